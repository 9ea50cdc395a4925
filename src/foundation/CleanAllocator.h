#pragma once

// Standard allocators over the private heap that keep secrets from lingering: every block is filled with 0x4B
// when it is handed out and again before it goes back, over exactly the n * sizeof(T) bytes that were asked for.
//
// zel::CleanAllocator serves the clean strings, the wiping text stream and other containers of secret text;
// zel::FastAllocator serves element arrays (vectors of std::string and std::wstring) with the same behaviour.
// Both are stateless: any two instances are equal and a block may be returned through any of them.
// allocate throws std::bad_alloc when the heap has no block (never fills a null block); deallocate never throws.
// Thread-safe as the heap is.

#include "foundation/PrivateHeap.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

namespace zel {
namespace detail {

constexpr unsigned char kWipeByte = 0x4B;

// Fills bytes with 0x4B in a way the optimiser must keep, even when the block is about to be freed: the barrier
// tells the compiler the memory may be read afterwards.
inline void WipeBytes(void* block, std::size_t size) noexcept {
  if (size == 0) {
    return;
  }
  std::memset(block, kWipeByte, size);
  asm volatile("" : : "r"(block) : "memory");
}

template <typename T>
T* AllocateWiped(std::size_t count) {
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
    throw std::bad_array_new_length();
  }
  void* block = PrivateHeap::Allocate(count * sizeof(T));
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  WipeBytes(block, count * sizeof(T));
  return static_cast<T*>(block);
}

template <typename T>
void DeallocateWiped(T* block, std::size_t count) noexcept {
  if (block == nullptr) {
    return;
  }
  WipeBytes(block, count * sizeof(T));
  PrivateHeap::Release(block);
}

// The one implementation behind both names; the tag keeps the two allocator types apart.
template <typename T, typename Tag>
class WipingAllocator {
 public:
  static_assert(alignof(T) <= 16, "the private heap aligns blocks to 16 bytes");

  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  template <typename U>
  struct rebind {
    using other = WipingAllocator<U, Tag>;
  };

  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U, Tag>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t count) { return detail::AllocateWiped<T>(count); }
  void deallocate(T* block, std::size_t count) noexcept { detail::DeallocateWiped(block, count); }

  template <typename U>
  bool operator==(const WipingAllocator<U, Tag>&) const noexcept {
    return true;
  }
};

struct CleanAllocatorTag {};
struct FastAllocatorTag {};

}  // namespace detail

template <typename T>
using CleanAllocator = detail::WipingAllocator<T, detail::CleanAllocatorTag>;

template <typename T>
using FastAllocator = detail::WipingAllocator<T, detail::FastAllocatorTag>;

}  // namespace zel
