#include "foundation/PrivateHeap.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define ZEL_HEAP_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define ZEL_HEAP_LSAN 1
#endif
#endif

namespace zel {
namespace PrivateHeap {
namespace platform {

// The leak checker does not scan anonymous mappings, so objects on the C heap that are referenced only from
// private-heap blocks (the texts of std::string elements in a vector on the FastAllocator) would be reported as
// leaked. Registering each mapping as a root region makes the checker look inside.
namespace {
void RegisterRoot(void* address, std::size_t length) noexcept {
#ifdef ZEL_HEAP_LSAN
  __lsan_register_root_region(address, length);
#else
  (void)address;
  (void)length;
#endif
}

void UnregisterRoot(void* address, std::size_t length) noexcept {
#ifdef ZEL_HEAP_LSAN
  __lsan_unregister_root_region(address, length);
#else
  (void)address;
  (void)length;
#endif
}
}  // namespace

std::size_t PageSize() noexcept {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

void* MapPages(std::size_t length) noexcept {
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) {
    return nullptr;
  }
  // The blocks hold secrets: a core dump must not carry them. A kernel that refuses the advice still gives a
  // usable mapping.
  ::madvise(address, length, MADV_DONTDUMP);
  RegisterRoot(address, length);
  return address;
}

void UnmapPages(void* address, std::size_t length) noexcept {
  UnregisterRoot(address, length);
  ::munmap(address, length);
}

bool DiscardPages(void* address, std::size_t length) noexcept {
  return ::madvise(address, length, MADV_DONTNEED) == 0;
}

void* RemapPages(void* address, std::size_t oldLength, std::size_t newLength) noexcept {
  void* moved = ::mremap(address, oldLength, newLength, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) {
    return nullptr;
  }
  UnregisterRoot(address, oldLength);
  RegisterRoot(moved, newLength);
  return moved;
}

bool DrawRandom(std::uint64_t& value) noexcept {
  unsigned char bytes[sizeof(value)];
  std::size_t filled = 0;
  while (filled < sizeof(bytes)) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  std::memcpy(&value, bytes, sizeof(value));
  return true;
}

std::uint64_t TickCount() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

void Die(const char* message) noexcept {
  const std::size_t length = std::strlen(message);
  // Best effort: the process ends whether or not the line gets out.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, length);
  std::abort();
}

}  // namespace platform
}  // namespace PrivateHeap
}  // namespace zel
