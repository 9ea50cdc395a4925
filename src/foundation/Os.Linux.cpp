#include "foundation/Os.h"

#include <atomic>

namespace zel {

Os::Type DetectOs() {
  // This build runs only on Linux; the distribution and kernel are facts of the environment facade, not a type.
  return Os::Linux;
}

Os::Type GetRunningOs() {
  // 0 marks the cache as empty; detection never answers 0. Relaxed atomics keep two first callers race-free
  // without a lock: both store the same value.
  static std::atomic<int> cached{0};
  int os = cached.load(std::memory_order_relaxed);
  if (os == 0) {
    os = DetectOs();
    cached.store(os, std::memory_order_relaxed);
  }
  return static_cast<Os::Type>(os);
}

}  // namespace zel
