/*
 * Keeps idle libcurl handles in one queue per host, so that later transfers can reuse them. Pop
 * takes from the front or creates a handle, and Push resets one and adds it at the back. Between
 * the two the handle belongs to the caller; the pool destroys what is still queued when it is
 * cleared or destructed.
 */
#include "http/KeepAlivePool.h"

#include "foundation/Checks.h"

#include <curl/curl.h>

namespace zel {

KeepAlivePool::HandleOps KeepAlivePool::CurlHandleOps() {
  return HandleOps{
      []() -> void* { return curl_easy_init(); },
      [](void* handle) { curl_easy_reset(static_cast<CURL*>(handle)); },
      [](void* handle) { curl_easy_cleanup(static_cast<CURL*>(handle)); },
  };
}

KeepAlivePool::KeepAlivePool() : KeepAlivePool(CurlHandleOps()) {}

KeepAlivePool::KeepAlivePool(HandleOps ops) : mOps(ops) {}

KeepAlivePool::~KeepAlivePool() {
  ClearAll();
}

void KeepAlivePool::ClearAll() {
  CriticalSection::ScopedLock guard(mLock);
  for (auto& [host, queue] : mConnections) {
    for (void* handle : queue) {
      mOps.destroy(handle);
    }
    queue.clear();
  }
  mConnections.clear();
}

void* KeepAlivePool::Pop(const std::string& host) {
  CriticalSection::ScopedLock guard(mLock);
  // Indexing adds an empty queue for a host not seen before.
  std::deque<void*>& queue = mConnections[host];
  if (queue.empty()) {
    // The new handle is not recorded here; it enters the pool when it is pushed.
    return mOps.create();
  }
  void* handle = queue.front();
  queue.pop_front();
  return handle;
}

void KeepAlivePool::Push(const std::string& host, void* connection) {
  CriticalSection::ScopedLock guard(mLock);
  ZEL_ASSERT(NULL != connection);
  ZEL_ASSERT(!host.empty());
  std::deque<void*>& queue = mConnections[host];
  if (queue.size() >= mMaxConnectionsPerHost) {
    mOps.destroy(connection);
    ZEL_LOG_DEBUG("Discarded extra connection for " << host);
    return;
  }
  // The reset drops the last transfer's options but keeps the handle's open connections, which are
  // what reuse gains.
  mOps.reset(connection);
  queue.push_back(connection);
}

void KeepAlivePool::Clear(const std::string& host) {
  CriticalSection::ScopedLock guard(mLock);
  ZEL_ASSERT(!host.empty());
  std::deque<void*>& queue = mConnections[host];
  for (void* handle : queue) {
    mOps.destroy(handle);
  }
  queue.clear();
}

std::size_t KeepAlivePool::GetIdleCount(const std::string& host) {
  CriticalSection::ScopedLock guard(mLock);
  // Uses find, so asking about an unknown host adds no entry.
  const auto found = mConnections.find(host);
  return found == mConnections.end() ? 0 : found->second.size();
}

}  // namespace zel
