#include "foundation/PrivateHeap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

// Layout. Small requests (below 256 KiB) are served from size classes; each class carves equal slots out of
// arenas of its own (at least 1 MiB, mapped from the OS and kept for the life of the process) and keeps a free
// list of released slots. Larger requests get a mapping of their own that goes back to the OS on release.
//
//   slot or mapping: [header 16 bytes][payload ...][footer 8 bytes at payload + RoundUp8(size)] [slack]
//
// The header holds the requested size, the size class and the state (in use or free; a free slot keeps the link
// of its free list in the header, so the heap never writes into a released payload). The footer is a keyed hash
// of the header's address and the size under a per-process secret: an overrun of the payload, a header changed
// behind the heap's back or a block copied elsewhere all fail it. Every mapping is listed in a sorted registry,
// so a release looks at a block's header only after the block's address has been found inside a mapping of the
// heap and on a slot boundary: a foreign pointer is recognised without reading memory the heap does not own.

namespace zel {
namespace PrivateHeap {
namespace {

struct BlockHeader {
  std::uint64_t sizeOrNext;  // in use: the requested size; free: the address of the next free header (0 ends)
  std::uint32_t sizeClass;   // index into kClassCapacity, or kLargeClass
  std::uint32_t state;       // kInUse or kFree
};

constexpr std::size_t kHeaderSize = sizeof(BlockHeader);
constexpr std::size_t kFooterSize = sizeof(std::uint64_t);
constexpr std::size_t kPayloadAlignment = 16;
constexpr std::size_t kLargeThreshold = 262144;
constexpr std::size_t kMinArenaSize = std::size_t{1} << 20;
constexpr std::size_t kMinSlotsPerArena = 8;
constexpr std::uint32_t kInUse = 0xC1EA4B1Bu;
constexpr std::uint32_t kFree = 0xF4EEB10Cu;
constexpr std::uint32_t kLargeClass = 0xFFFFFFFFu;
constexpr unsigned kFailuresPerSleep = 64;
constexpr unsigned kSleepMilliseconds = 50;

static_assert(kHeaderSize == kPayloadAlignment);

// Payload capacities: 16 to 128 in steps of 16, then four steps per doubling up to 256 KiB.
constexpr std::size_t kSmallStepClasses = 8;
constexpr std::size_t kClassCount = kSmallStepClasses + 11 * 4;

constexpr std::array<std::uint32_t, kClassCount> MakeClassCapacities() {
  std::array<std::uint32_t, kClassCount> capacities{};
  std::size_t index = 0;
  for (std::uint32_t capacity = 16; capacity <= 128; capacity += 16) {
    capacities[index++] = capacity;
  }
  for (std::uint32_t base = 128; index < kClassCount; base *= 2) {
    for (std::uint32_t step = 1; step <= 4; ++step) {
      capacities[index++] = base + step * (base / 4);
    }
  }
  return capacities;
}

constexpr std::array<std::uint32_t, kClassCount> kClassCapacity = MakeClassCapacities();
static_assert(kClassCapacity.back() >= kLargeThreshold - 1, "every small request needs a class");

constexpr std::size_t RoundUp(std::size_t value, std::size_t unit) {
  return (value + unit - 1) / unit * unit;
}

// Capacities are multiples of 16, so header + capacity + one footer rounds to capacity + 32 and every slot keeps
// its payload 16-aligned; the footer at RoundUp8(size) <= capacity always fits.
constexpr std::size_t SlotSize(std::uint32_t sizeClass) {
  return RoundUp(kHeaderSize + kClassCapacity[sizeClass] + kFooterSize, kPayloadAlignment);
}

std::uint32_t ClassFor(std::size_t size) {
  if (size <= 128) {
    return size == 0 ? 0 : static_cast<std::uint32_t>((size - 1) / 16);
  }
  const auto found = std::lower_bound(kClassCapacity.begin(), kClassCapacity.end(), size);
  return static_cast<std::uint32_t>(found - kClassCapacity.begin());
}

struct Region {
  std::uintptr_t begin;
  std::uintptr_t end;
  std::uint32_t sizeClass;  // the class of every slot in an arena, or kLargeClass for a mapping of one block
};

struct ClassState {
  BlockHeader* freeHead;
  std::uintptr_t carveNext;  // next uncarved slot of the newest arena
  std::uintptr_t carveEnd;
};

struct Heap {
  // Written once during set-up, read after gReady.
  std::uint64_t secret;
  std::size_t pageSize;
  // Guarded by lock.
  std::atomic<std::uint32_t> lock;
  std::array<ClassState, kClassCount> classes;
  Region* regions;  // sorted by begin, in a mapping of its own
  std::size_t regionCount;
  std::size_t regionCapacity;
  std::size_t regionBytes;
};

// Constant-initialised, so the heap works for constructors of static objects in any order.
constinit Heap gHeap{};
constinit std::atomic<bool> gReady{false};
constinit std::atomic<std::uint32_t> gSetUpLock{0};
constinit std::atomic<testing::ReleaseObserver> gObserver{nullptr};

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void AcquireSpin(std::atomic<std::uint32_t>& word) noexcept {
  unsigned failures = 0;
  while (word.load(std::memory_order_relaxed) != 0 || word.exchange(1, std::memory_order_acquire) != 0) {
    if (++failures % kFailuresPerSleep == 0) {
      platform::SleepMilliseconds(kSleepMilliseconds);
    } else {
      CpuRelax();
    }
  }
}

void ReleaseSpin(std::atomic<std::uint32_t>& word) noexcept {
  word.exchange(0, std::memory_order_release);
}

class SpinGuard {
 public:
  explicit SpinGuard(std::atomic<std::uint32_t>& word) noexcept : mWord(word) { AcquireSpin(mWord); }
  ~SpinGuard() { ReleaseSpin(mWord); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  std::atomic<std::uint32_t>& mWord;
};

std::uint64_t Mix(std::uint64_t value) noexcept {
  value ^= value >> 30;
  value *= 0xBF58476D1CE4E5B9ull;
  value ^= value >> 27;
  value *= 0x94D049BB133111EBull;
  value ^= value >> 31;
  return value;
}

void EnsureSetUp() noexcept {
  if (gReady.load(std::memory_order_acquire)) {
    return;
  }
  SpinGuard guard(gSetUpLock);
  if (gReady.load(std::memory_order_relaxed)) {
    return;
  }
  gHeap.pageSize = platform::PageSize();
  std::uint64_t secret = 0;
  if (!platform::DrawRandom(secret)) {
    secret = Mix(platform::TickCount() ^ reinterpret_cast<std::uintptr_t>(&secret));
  }
  gHeap.secret = secret;
  gReady.store(true, std::memory_order_release);
}

std::byte* PayloadOf(BlockHeader* header) noexcept {
  return reinterpret_cast<std::byte*>(header) + kHeaderSize;
}

std::uint64_t* FooterOf(BlockHeader* header, std::uint64_t size) noexcept {
  // The payload is 16-aligned and the offset a multiple of 8: an aligned 8-byte word.
  return reinterpret_cast<std::uint64_t*>(PayloadOf(header) + RoundUp(size, kFooterSize));
}

std::uint64_t FooterCheck(const BlockHeader* header, std::uint64_t size) noexcept {
  return Mix(Mix(reinterpret_cast<std::uintptr_t>(header) ^ gHeap.secret) + size);
}

void* StartBlock(void* slot, std::uint32_t sizeClass, std::size_t size) noexcept {
  auto* header = ::new (slot) BlockHeader{size, sizeClass, kInUse};
  *FooterOf(header, size) = FooterCheck(header, size);
  return PayloadOf(header);
}

// --- Registry of mappings ---------------------------------------------------------------------------------

Region* FindRegion(std::uintptr_t address) noexcept {
  Region* first = gHeap.regions;
  Region* last = first + gHeap.regionCount;
  Region* after =
      std::upper_bound(first, last, address, [](std::uintptr_t a, const Region& region) { return a < region.begin; });
  if (after == first) {
    return nullptr;
  }
  Region* candidate = after - 1;
  return address < candidate->end ? candidate : nullptr;
}

bool ReserveRegions(std::size_t count) noexcept {
  if (count <= gHeap.regionCapacity) {
    return true;
  }
  const std::size_t capacity = std::max(gHeap.regionCapacity * 2, gHeap.pageSize / sizeof(Region));
  const std::size_t bytes = RoundUp(capacity * sizeof(Region), gHeap.pageSize);
  void* storage = platform::MapPages(bytes);
  if (storage == nullptr) {
    return false;
  }
  auto* regions = static_cast<Region*>(storage);
  if (gHeap.regionCount > 0) {
    std::memcpy(regions, gHeap.regions, gHeap.regionCount * sizeof(Region));
  }
  if (gHeap.regions != nullptr) {
    platform::UnmapPages(gHeap.regions, gHeap.regionBytes);
  }
  gHeap.regions = regions;
  gHeap.regionCapacity = bytes / sizeof(Region);
  gHeap.regionBytes = bytes;
  return true;
}

bool AddRegion(const Region& region) noexcept {
  if (!ReserveRegions(gHeap.regionCount + 1)) {
    return false;
  }
  Region* first = gHeap.regions;
  Region* last = first + gHeap.regionCount;
  Region* at = std::upper_bound(first, last, region.begin,
                                [](std::uintptr_t a, const Region& existing) { return a < existing.begin; });
  std::memmove(at + 1, at, static_cast<std::size_t>(last - at) * sizeof(Region));
  *at = region;
  ++gHeap.regionCount;
  return true;
}

void RemoveRegion(Region* region) noexcept {
  Region* last = gHeap.regions + gHeap.regionCount;
  std::memmove(region, region + 1, static_cast<std::size_t>(last - region - 1) * sizeof(Region));
  --gHeap.regionCount;
}

// --- Blocks -----------------------------------------------------------------------------------------------

struct Located {
  BlockHeader* header;
  Region* region;
};

// The header of a block in use that passes every check, or null. Reads nothing outside the heap's mappings.
Located Locate(const void* block) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  if (address % kPayloadAlignment != 0 || address < kHeaderSize) {
    return {};
  }
  const std::uintptr_t headerAddress = address - kHeaderSize;
  Region* region = FindRegion(headerAddress);
  if (region == nullptr) {
    return {};
  }
  std::size_t capacity = 0;  // the most the size can be
  if (region->sizeClass == kLargeClass) {
    if (headerAddress != region->begin) {
      return {};
    }
    capacity = region->end - region->begin - kHeaderSize - kFooterSize;
  } else {
    const std::size_t slot = SlotSize(region->sizeClass);
    const std::uintptr_t offset = headerAddress - region->begin;
    if (offset % slot != 0 || offset + slot > region->end - region->begin) {
      return {};
    }
    capacity = kClassCapacity[region->sizeClass];
  }
  auto* header = reinterpret_cast<BlockHeader*>(headerAddress);
  if (header->state != kInUse || header->sizeClass != region->sizeClass) {
    return {};
  }
  // Bounds the footer's place before it is read.
  const std::uint64_t size = header->sizeOrNext;
  if (size > capacity || RoundUp(size, kFooterSize) > capacity) {
    return {};
  }
  if (*FooterOf(header, size) != FooterCheck(header, size)) {
    return {};
  }
  return {header, region};
}

bool LargeLength(std::size_t size, std::size_t& length) noexcept {
  const std::size_t overhead = kHeaderSize + kFooterSize + kFooterSize + gHeap.pageSize;
  if (size > std::numeric_limits<std::size_t>::max() / 2 - overhead) {
    return false;
  }
  length = RoundUp(kHeaderSize + RoundUp(size, kFooterSize) + kFooterSize, gHeap.pageSize);
  return true;
}

void* AllocateLarge(std::size_t size) noexcept {
  std::size_t length = 0;
  if (!LargeLength(size, length)) {
    return nullptr;
  }
  void* mapping = platform::MapPages(length);
  if (mapping == nullptr) {
    return nullptr;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(mapping);
  if (!AddRegion({begin, begin + length, kLargeClass})) {
    platform::UnmapPages(mapping, length);
    return nullptr;
  }
  return StartBlock(mapping, kLargeClass, size);
}

bool AddArena(std::uint32_t sizeClass) noexcept {
  const std::size_t slot = SlotSize(sizeClass);
  const std::size_t length = std::max(kMinArenaSize, RoundUp(slot * kMinSlotsPerArena, gHeap.pageSize));
  void* mapping = platform::MapPages(length);
  if (mapping == nullptr) {
    return false;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(mapping);
  if (!AddRegion({begin, begin + length, sizeClass})) {
    platform::UnmapPages(mapping, length);
    return false;
  }
  ClassState& state = gHeap.classes[sizeClass];
  state.carveNext = begin;
  state.carveEnd = begin + length / slot * slot;
  return true;
}

void* AllocateLocked(std::size_t size) noexcept {
  if (size >= kLargeThreshold) {
    return AllocateLarge(size);
  }
  const std::uint32_t sizeClass = ClassFor(size);
  ClassState& state = gHeap.classes[sizeClass];
  void* slot = nullptr;
  if (state.freeHead != nullptr) {
    slot = state.freeHead;
    state.freeHead = reinterpret_cast<BlockHeader*>(static_cast<std::uintptr_t>(state.freeHead->sizeOrNext));
  } else {
    if (state.carveNext == state.carveEnd && !AddArena(sizeClass)) {
      return nullptr;
    }
    slot = reinterpret_cast<void*>(state.carveNext);
    state.carveNext += SlotSize(sizeClass);
  }
  return StartBlock(slot, sizeClass, size);
}

// Takes a located block back. Invalidates every Region pointer.
void ReleaseLocated(const Located& located) noexcept {
  BlockHeader* header = located.header;
  if (header->sizeClass == kLargeClass) {
    const Region region = *located.region;
    RemoveRegion(located.region);
    platform::UnmapPages(reinterpret_cast<void*>(region.begin), region.end - region.begin);
    return;
  }
  ClassState& state = gHeap.classes[header->sizeClass];
  header->state = kFree;
  header->sizeOrNext = reinterpret_cast<std::uintptr_t>(state.freeHead);
  state.freeHead = header;
}

void* ResizeLarge(const Located& located, std::size_t size) noexcept {
  std::size_t newLength = 0;
  if (!LargeLength(size, newLength)) {
    return nullptr;
  }
  const Region region = *located.region;
  const std::size_t oldLength = region.end - region.begin;
  void* mapping = reinterpret_cast<void*>(region.begin);
  if (newLength != oldLength) {
    mapping = platform::RemapPages(mapping, oldLength, newLength);
    if (mapping == nullptr) {
      return nullptr;
    }
    // One out, one in: the registry does not grow, so this cannot fail.
    RemoveRegion(located.region);
    const auto begin = reinterpret_cast<std::uintptr_t>(mapping);
    AddRegion({begin, begin + newLength, kLargeClass});
  }
  return StartBlock(mapping, kLargeClass, size);
}

void* ResizeLocked(void* block, std::size_t size) noexcept {
  const Located located = Locate(block);
  if (located.header == nullptr) {
    platform::Die("zel::PrivateHeap: resize of a block that is foreign, damaged or not in use\n");
  }
  const std::uint32_t sizeClass = located.header->sizeClass;
  if (sizeClass == kLargeClass && size >= kLargeThreshold) {
    return ResizeLarge(located, size);
  }
  if (sizeClass != kLargeClass && size < kLargeThreshold && ClassFor(size) == sizeClass) {
    return StartBlock(located.header, sizeClass, size);
  }
  const std::size_t oldSize = located.header->sizeOrNext;
  void* moved = AllocateLocked(size);
  if (moved == nullptr) {
    return nullptr;
  }
  std::memcpy(moved, block, std::min<std::size_t>(oldSize, size));
  // The allocation may have changed the registry; find the old block again.
  ReleaseLocated(Locate(block));
  return moved;
}

}  // namespace

void* Allocate(std::size_t size) noexcept {
  EnsureSetUp();
  SpinGuard guard(gHeap.lock);
  return AllocateLocked(size);
}

void* AllocateZeroed(std::size_t count, std::size_t size) noexcept {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    return nullptr;
  }
  EnsureSetUp();
  SpinGuard guard(gHeap.lock);
  void* block = AllocateLocked(total);
  // A large block is a fresh mapping, which the OS hands out zeroed; a small slot may have been used before.
  if (block != nullptr && total < kLargeThreshold) {
    std::memset(block, 0, total);
  }
  return block;
}

void* Resize(void* block, std::size_t size) noexcept {
  if (block == nullptr) {
    return Allocate(size);
  }
  EnsureSetUp();
  SpinGuard guard(gHeap.lock);
  return ResizeLocked(block, size);
}

void Release(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
  EnsureSetUp();
  SpinGuard guard(gHeap.lock);
  const Located located = Locate(block);
  if (located.header == nullptr) {
    platform::Die("zel::PrivateHeap: release of a block that is foreign, damaged or not in use\n");
  }
  if (const testing::ReleaseObserver observer = gObserver.load(std::memory_order_acquire)) {
    observer(block, located.header->sizeOrNext);
  }
  ReleaseLocated(located);
}

namespace testing {

void SetReleaseObserver(ReleaseObserver observer) noexcept {
  gObserver.store(observer, std::memory_order_release);
}

bool IsInUse(const void* block) noexcept {
  if (block == nullptr) {
    return false;
  }
  EnsureSetUp();
  SpinGuard guard(gHeap.lock);
  return Locate(block).header != nullptr;
}

}  // namespace testing

}  // namespace PrivateHeap
}  // namespace zel
