#pragma once

// Test support: a TCP relay on 127.0.0.1, port 0, in front of a server on 127.0.0.1 (the fake store or the Swift
// peer), that can drop a connection in the middle of what the client sends. It relays bytes and does not look
// into them, so TLS passes through end to end and the client still talks to "localhost".
//
// Threads: one accepting thread and one per relayed connection, all joined by the destructor; the members may be
// called from any thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel::test {

class FaultProxy {
 public:
  explicit FaultProxy(std::uint16_t upstreamPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t Port() const { return mPort; }
  // "localhost:PORT"
  std::string Host() const;

  // Once: the first connection on which the client has sent more than clientBytes is reset right there, in both
  // directions, after exactly clientBytes have been relayed.
  void CutOnceAfter(std::uint64_t clientBytes);
  int Cuts() const { return mCuts.load(); }
  int Connections() const { return mConnections.load(); }

 private:
  void AcceptLoop();
  void Relay(int client);

  const std::uint16_t mUpstreamPort;
  std::uint16_t mPort = 0;
  int mListenFd = -1;
  int mStopFd = -1;  // an eventfd that wakes every loop when the proxy stops
  std::atomic<std::uint64_t> mCutAfter{0};
  std::atomic<int> mCuts{0};
  std::atomic<int> mConnections{0};
  std::thread mAcceptor;
  std::mutex mMutex;
  // Guarded by mMutex.
  std::vector<std::thread> mRelays;
};

}  // namespace zel::test
