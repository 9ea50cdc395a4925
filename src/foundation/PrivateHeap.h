#pragma once

// The private heap: a process-wide allocator apart from the C runtime's heap (its memory comes straight from the
// operating system), used for clean strings, memory buffers and other text that may hold secrets.
//
// Thread-safe. Locks guard the heap's bookkeeping only: one per size class (its free list and arenas), one for
// large blocks, and a shared one for the list of mappings, which lookups share and only the rare changes hold
// alone. Zeroing, copying and every call to the OS (mapping, unmapping, remapping) happen outside them, so a
// thread waits for another only while that one updates a list of the same class. The locks spin briefly, then
// sleep until released. Budget: an allocation or release of a small block is one short hold of its class's lock
// (a release also shares the mappings' lock); a large one adds its mapping or unmapping, or the giving back of
// older kept mappings' pages, outside the locks. Benchmark: bench/PrivateHeapBench.cpp.
//
// Blocks are aligned to 16 bytes. Every block in use
// carries a footer check tied to this heap; releasing or resizing a block that fails the check (one the heap did
// not hand out, or whose footer was overwritten), or releasing a block that is not in use, aborts the process.
// The heap never fills or wipes a block itself (only AllocateZeroed zeroes); the clean allocators do the wiping.
// Requests of 256 KiB or more get a mapping of their own; on release the heap keeps a few such mappings (up to
// 32 of at most 8 MiB each, 64 MiB in all) for the next large requests: one released goes to the list as its newest,
// and the oldest go back to the OS when it is full (longer mappings always do). The mappings released last keep their
// pages while they fit KEPT_RESIDENT_BYTES; older ones give their pages back to the OS while they wait (they read as
// zero when reused), so that the memory the kept mappings hold is bounded by it. A request takes a kept mapping that
// kept its pages before one that did not, so that a buffer taken again and again is not faulted in anew each time.
// Smaller blocks are kept by the heap for reuse. Every mapping of the heap is left out of core dumps, since its blocks
// hold secrets. Set up on the first request from any thread; never torn down. Exhaustion is reported by a null result,
// never by an exception or a log line.

#include <cstddef>
#include <cstdint>

namespace zel {
namespace PrivateHeap {

// The most bytes of released large mappings whose pages the heap keeps (see above).
inline constexpr std::size_t KEPT_RESIDENT_BYTES = std::size_t{8} << 20;

// A block of at least size bytes with unspecified contents, or null.
void* Allocate(std::size_t size) noexcept;

// count * size bytes, all zero; null when the heap cannot supply them or when count * size overflows.
void* AllocateZeroed(std::size_t count, std::size_t size) noexcept;

// Null block: as Allocate. Otherwise a block of the new size holding the old contents up to the smaller size,
// possibly moved (the old block is then released without being overwritten); null on failure, the old block
// then left as it was.
void* Resize(void* block, std::size_t size) noexcept;

// Returns the block to the heap; null does nothing.
void Release(void* block) noexcept;

// Hooks for tests only; the program never calls them.
namespace testing {

// Called by Release for every valid block, under the heap's locks, just before the block goes back: the block
// and the size it was last allocated or resized to. The observer must not call the heap. Null removes it.
using ReleaseObserver = void (*)(const void* block, std::size_t size) noexcept;
void SetReleaseObserver(ReleaseObserver observer) noexcept;

// True when block is the start of a block the heap handed out and that is in use with an intact footer.
bool IsInUse(const void* block) noexcept;

}  // namespace testing

// The platform layer under the heap (PrivateHeap.<platform>.cpp). Called without the heap's lock; none of them
// calls the heap.
namespace platform {

// The size of one page; mappings are made in multiples of it.
std::size_t PageSize() noexcept;
// Fresh zeroed read-write pages of length bytes (a multiple of PageSize()), left out of core dumps, or null.
void* MapPages(std::size_t length) noexcept;
void UnmapPages(void* address, std::size_t length) noexcept;
// Gives the pages' memory back to the OS; the mapping stays, and its pages read as zero at the next touch. False
// when the OS refused (the pages then keep their contents).
bool DiscardPages(void* address, std::size_t length) noexcept;
// Grows or shrinks a mapping, possibly moving it (it stays out of core dumps); null on failure, the old mapping
// then untouched.
void* RemapPages(void* address, std::size_t oldLength, std::size_t newLength) noexcept;
// 64 bits from the system's cryptographic random source; false when it cannot give them.
bool DrawRandom(std::uint64_t& value) noexcept;
// A value that changes with time (the fallback when there is no random source).
std::uint64_t TickCount() noexcept;
// Writes a line to the standard error without allocating, then aborts.
[[noreturn]] void Die(const char* message) noexcept;

}  // namespace platform

}  // namespace PrivateHeap
}  // namespace zel
