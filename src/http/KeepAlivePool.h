#pragma once

// zel::KeepAlivePool: idle libcurl easy handles per host, so that a later request to the same host reuses a handle
// and with it the connection libcurl keeps open inside it. The HTTP client owns one.
//
// Hosts are the request's host text exactly (port included when named): two spellings of one host are two
// queues. Handles come back in the order they were given (FIFO); at most five wait per host, a sixth is freed.
// A handle given back is reset, so the next request starts from libcurl's default options with the handle's
// connection, name-lookup cache and TLS session data.
//
// Ownership: Pop hands the caller a handle it then owns (a new one when the host has none; a null result of the
// creation is passed on); Push takes ownership back. Every handle still queued is freed by Clear or the destructor.
//
// Threads: every operation takes the pool's one lock for its whole run, libcurl calls included; the lock is a leaf,
// never held during a transfer. Errors: Push and Clear assert (9001) a non-null handle and a non-empty host, with
// the lock released on the way out and the handle left to the caller.

#include "foundation/CriticalSection.h"

#include <boost/noncopyable.hpp>

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace zel {

class KeepAlivePool : private boost::noncopyable {
 public:
  // How handles are made, reset and freed. The default is libcurl's easy interface; tests count the calls.
  struct HandleOps {
    void* (*create)();
    void (*reset)(void* handle);
    void (*destroy)(void* handle);
  };
  static HandleOps CurlHandleOps();

  static constexpr std::size_t kMaxConnectionsPerHost = 5;

  KeepAlivePool();
  explicit KeepAlivePool(HandleOps ops);
  ~KeepAlivePool();

  // The host's oldest idle handle, or a new one.
  void* Pop(const std::string& host);
  // Resets and queues the handle, or frees it when the host already has five ("Discarded extra connection for "
  // and the host at DEBUG).
  void Push(const std::string& host, void* connection);
  // Frees every idle handle of the host.
  void Clear(const std::string& host);
  // Frees every idle handle of every host (the owner's teardown).
  void ClearAll();

  // Idle handles of the host (0 for a host never seen).
  std::size_t GetIdleCount(const std::string& host);

 private:
  // Set at construction.
  const HandleOps mOps;
  const std::size_t mMaxConnectionsPerHost = kMaxConnectionsPerHost;

  CriticalSection mLock;
  // Guarded by mLock. An entry, once made, stays until the pool is destroyed.
  std::unordered_map<std::string, std::deque<void*>> mConnections;
};

}  // namespace zel
