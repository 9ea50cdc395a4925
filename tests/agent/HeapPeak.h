#pragma once

// Test support: the most the heap grew, in bytes, above what it held when a HeapPeak was made, while it lives. It
// reads the allocator statistics of the sanitizers the tests run under (AddressSanitizer, ThreadSanitizer) right
// after every allocation of any thread: a peak always follows an allocation, so none is missed, and no clock or
// sampling is involved. Without a sanitizer Available() is false. One instance at a time.

#include <atomic>
#include <cstddef>

extern "C" {
// The sanitizers' allocator interface (sanitizer/allocator_interface.h, which g++ does not ship). Weak: absent from
// a build without a sanitizer.
std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*)) __attribute__((weak));
}

namespace zel::test {

class HeapPeak {
 public:
  static bool Available() {
    return &__sanitizer_get_current_allocated_bytes != nullptr && &__sanitizer_install_malloc_and_free_hooks != nullptr;
  }

  HeapPeak() {
    // Hooks cannot be removed: they are installed once and do nothing while no instance lives.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&AfterMalloc, &BeforeFree) != 0;
    static_cast<void>(installed);
    mStart = __sanitizer_get_current_allocated_bytes();
    Peak().store(mStart);
    Measuring().store(true);
  }
  ~HeapPeak() { Measuring().store(false); }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  std::size_t Bytes() const {
    const std::size_t peak = Peak().load();
    return peak > mStart ? peak - mStart : 0;
  }

 private:
  static std::atomic<bool>& Measuring() {
    static std::atomic<bool> measuring{false};
    return measuring;
  }
  static std::atomic<std::size_t>& Peak() {
    static std::atomic<std::size_t> peak{0};
    return peak;
  }
  static void AfterMalloc(const volatile void*, std::size_t) {
    if (!Measuring().load(std::memory_order_relaxed)) {
      return;
    }
    const std::size_t now = __sanitizer_get_current_allocated_bytes();
    std::size_t peak = Peak().load(std::memory_order_relaxed);
    while (now > peak && !Peak().compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  static void BeforeFree(const volatile void*) {}

  std::size_t mStart = 0;
};

}  // namespace zel::test
