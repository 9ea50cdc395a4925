#include "foundation/PrivateHeap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

// Layout. Small requests (below 256 KiB) are served from size classes; each class carves equal slots out of
// arenas of its own (at least 1 MiB, mapped from the OS and kept for the life of the process) and keeps a free
// list of released slots. Larger requests get a mapping of their own; a released one is kept for reuse while
// the kept list has room (it stays registered, its header marked free), else it goes back to the OS.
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
// Released mappings of large blocks kept for the next large request: mapping and unmapping (and faulting the
// pages in again) costs far more than reusing one.
constexpr std::size_t kMaxKeptMappings = 32;
constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxKeptLength = std::size_t{8} << 20;
constexpr std::uint32_t kInUse = 0xC1EA4B1Bu;
constexpr std::uint32_t kFree = 0xF4EEB10Cu;
constexpr std::uint32_t kLargeClass = 0xFFFFFFFFu;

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

// A mapping whose large block was released; it stays in the registry, its header marked free.
struct KeptMapping {
  std::uintptr_t begin;
  std::size_t length;
};

struct ClassState {
  BlockHeader* freeHead;
  std::uintptr_t carveNext;  // next uncarved slot of the newest arena
  std::uintptr_t carveEnd;
};

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A lock that spins briefly and then sleeps in the kernel until it is released: 0 free, 1 held, 2 held with
// sleepers. Constant-initialised; never allocates. The heap holds it only for its bookkeeping, so a short spin
// usually suffices, and a thread that must sleep is woken as soon as the holder lets go.
class HeapLock {
 public:
  void Lock() noexcept {
    std::uint32_t expected = 0;
    if (mState.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    for (unsigned spin = 0; spin < kSpins; ++spin) {
      CpuRelax();
      expected = 0;
      if (mState.load(std::memory_order_relaxed) == 0 &&
          mState.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
    }
    while (mState.exchange(2, std::memory_order_acquire) != 0) {
      mState.wait(2, std::memory_order_relaxed);
    }
  }

  void Unlock() noexcept {
    if (mState.exchange(0, std::memory_order_release) == 2) {
      mState.notify_one();
    }
  }

 private:
  static constexpr unsigned kSpins = 128;

  std::atomic<std::uint32_t> mState{0};
};

class LockGuard {
 public:
  explicit LockGuard(HeapLock& lock) noexcept : mLock(lock) { mLock.Lock(); }
  ~LockGuard() { mLock.Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  HeapLock& mLock;
};

struct Heap {
  // Written once during set-up, read after gReady.
  std::uint64_t secret;
  std::size_t pageSize;
  HeapLock lock;
  // Guarded by lock.
  std::array<ClassState, kClassCount> classes;
  Region* regions;  // sorted by begin, in a mapping of its own
  std::size_t regionCount;
  std::size_t regionCapacity;
  std::size_t regionBytes;
  std::size_t reservedRegions;  // entries kept free for mappings being moved by mremap, outside the registry
  std::array<KeptMapping, kMaxKeptMappings> kept;
  std::size_t keptCount;
  std::size_t keptBytes;
};

// Constant-initialised, so the heap works for constructors of static objects in any order.
constinit Heap gHeap{};
constinit std::atomic<bool> gReady{false};
constinit HeapLock gSetUpLock{};
constinit std::atomic<testing::ReleaseObserver> gObserver{nullptr};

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
  LockGuard guard(gSetUpLock);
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

// Writes the header and footer of a block the caller owns (taken from a free list or carved under the lock, or
// in a mapping not registered yet), so it runs outside the lock: the first touch of a page may fault.
void* StartBlock(void* slot, std::uint32_t sizeClass, std::size_t size) noexcept {
  auto* header = ::new (slot) BlockHeader{size, sizeClass, kInUse};
  *FooterOf(header, size) = FooterCheck(header, size);
  return PayloadOf(header);
}

// --- Registry of mappings (guarded by the lock) -------------------------------------------------------------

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

// Storage for the registry, mapped and unmapped outside the lock.
struct Storage {
  void* address = nullptr;
  std::size_t bytes = 0;
};

void Unmap(Storage& storage) noexcept {
  if (storage.address != nullptr) {
    platform::UnmapPages(storage.address, storage.bytes);
    storage = Storage();
  }
}

// Whether the registry has room for `extra` more entries besides the reserved ones. When it has not and spare
// is large enough, the registry moves into spare (the old storage goes to retired, to be unmapped after the
// lock is released); otherwise wanted is set to the size of storage that would do.
bool MakeRoomLocked(std::size_t extra, Storage& spare, Storage& retired, std::size_t& wanted) noexcept {
  const std::size_t needed = gHeap.regionCount + gHeap.reservedRegions + extra;
  if (needed <= gHeap.regionCapacity) {
    return true;
  }
  if (spare.address != nullptr && spare.bytes / sizeof(Region) >= needed) {
    if (gHeap.regionCount > 0) {
      std::memcpy(spare.address, gHeap.regions, gHeap.regionCount * sizeof(Region));
    }
    retired = {gHeap.regions, gHeap.regionBytes};
    gHeap.regions = static_cast<Region*>(spare.address);
    gHeap.regionCapacity = spare.bytes / sizeof(Region);
    gHeap.regionBytes = spare.bytes;
    spare = Storage();
    return true;
  }
  const std::size_t capacity = std::max({gHeap.regionCapacity * 2, needed, gHeap.pageSize / sizeof(Region)});
  wanted = RoundUp(capacity * sizeof(Region), gHeap.pageSize);
  return false;
}

// Inserts a region; the caller has made room for it (or holds a reservation it gives back).
void AddRegionLocked(const Region& region) noexcept {
  Region* first = gHeap.regions;
  Region* last = first + gHeap.regionCount;
  Region* at = std::upper_bound(first, last, region.begin,
                                [](std::uintptr_t a, const Region& existing) { return a < existing.begin; });
  std::memmove(at + 1, at, static_cast<std::size_t>(last - at) * sizeof(Region));
  *at = region;
  ++gHeap.regionCount;
}

void RemoveRegionLocked(Region* region) noexcept {
  Region* last = gHeap.regions + gHeap.regionCount;
  std::memmove(region, region + 1, static_cast<std::size_t>(last - region - 1) * sizeof(Region));
  --gHeap.regionCount;
}

// Runs `locked` under the lock once the registry has room for one more entry (which `locked` may use or not),
// growing the registry outside the lock as often as needed. False when storage for the registry cannot be had.
template <typename Locked>
bool WithRoomForOneRegion(Locked&& locked) noexcept {
  Storage spare;
  for (;;) {
    Storage retired;
    std::size_t wanted = 0;
    bool done = false;
    {
      LockGuard guard(gHeap.lock);
      if (MakeRoomLocked(1, spare, retired, wanted)) {
        locked();
        done = true;
      }
    }
    Unmap(retired);
    Unmap(spare);
    if (done) {
      return true;
    }
    spare = {platform::MapPages(wanted), wanted};
    if (spare.address == nullptr) {
      return false;
    }
  }
}

// --- Blocks -----------------------------------------------------------------------------------------------

struct Located {
  BlockHeader* header;
  Region* region;
};

// The header of a block in use that passes every check, or null. Reads nothing outside the heap's mappings.
// Under the lock.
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

// The smallest kept mapping of at least length bytes and at most twice that, taken out of the kept list; null
// when there is none. Under the lock.
void* TakeKeptMappingLocked(std::size_t length) noexcept {
  std::size_t best = gHeap.keptCount;
  for (std::size_t i = 0; i < gHeap.keptCount; ++i) {
    const std::size_t candidate = gHeap.kept[i].length;
    if (candidate >= length && candidate / 2 <= length &&
        (best == gHeap.keptCount || candidate < gHeap.kept[best].length)) {
      best = i;
    }
  }
  if (best == gHeap.keptCount) {
    return nullptr;
  }
  const KeptMapping taken = gHeap.kept[best];
  gHeap.kept[best] = gHeap.kept[--gHeap.keptCount];
  gHeap.keptBytes -= taken.length;
  return reinterpret_cast<void*>(taken.begin);
}

// zeroed tells whether the block is known to be all zero (a fresh mapping).
void* AllocateLarge(std::size_t size, bool& zeroed) noexcept {
  std::size_t length = 0;
  if (!LargeLength(size, length)) {
    return nullptr;
  }
  void* kept = nullptr;
  {
    LockGuard guard(gHeap.lock);
    kept = TakeKeptMappingLocked(length);
  }
  if (kept != nullptr) {
    // Still registered, but its header says free until this rewrites it: nobody else can take it meanwhile.
    zeroed = false;
    return StartBlock(kept, kLargeClass, size);
  }
  void* mapping = platform::MapPages(length);
  if (mapping == nullptr) {
    return nullptr;
  }
  // Nobody can reach the mapping before it is registered.
  void* block = StartBlock(mapping, kLargeClass, size);
  const auto begin = reinterpret_cast<std::uintptr_t>(mapping);
  if (!WithRoomForOneRegion([&] { AddRegionLocked({begin, begin + length, kLargeClass}); })) {
    platform::UnmapPages(mapping, length);
    return nullptr;
  }
  zeroed = true;
  return block;
}

// A slot of the class taken off its free list or carved from its newest arena, or null when both are empty.
// Under the lock.
void* TakeSlotLocked(std::uint32_t sizeClass) noexcept {
  ClassState& state = gHeap.classes[sizeClass];
  if (state.freeHead != nullptr) {
    void* slot = state.freeHead;
    state.freeHead = reinterpret_cast<BlockHeader*>(static_cast<std::uintptr_t>(state.freeHead->sizeOrNext));
    return slot;
  }
  if (state.carveNext == state.carveEnd) {
    return nullptr;
  }
  void* slot = reinterpret_cast<void*>(state.carveNext);
  state.carveNext += SlotSize(sizeClass);
  return slot;
}

void* AllocateSmall(std::size_t size) noexcept {
  const std::uint32_t sizeClass = ClassFor(size);
  const std::size_t slotSize = SlotSize(sizeClass);
  const std::size_t arenaLength = std::max(kMinArenaSize, RoundUp(slotSize * kMinSlotsPerArena, gHeap.pageSize));
  for (;;) {
    void* slot = nullptr;
    {
      LockGuard guard(gHeap.lock);
      slot = TakeSlotLocked(sizeClass);
    }
    if (slot != nullptr) {
      return StartBlock(slot, sizeClass, size);
    }
    // The class is exhausted: a new arena, mapped outside the lock.
    void* mapping = platform::MapPages(arenaLength);
    if (mapping == nullptr) {
      return nullptr;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(mapping);
    bool installed = false;
    const bool registered = WithRoomForOneRegion([&] {
      ClassState& state = gHeap.classes[sizeClass];
      // Another thread may have refilled the class meanwhile: then its slots are used first and this arena
      // goes back.
      if (state.freeHead != nullptr || state.carveNext != state.carveEnd) {
        slot = TakeSlotLocked(sizeClass);
        return;
      }
      AddRegionLocked({begin, begin + arenaLength, sizeClass});
      state.carveNext = begin;
      state.carveEnd = begin + arenaLength / slotSize * slotSize;
      slot = TakeSlotLocked(sizeClass);
      installed = true;
    });
    if (!installed) {
      platform::UnmapPages(mapping, arenaLength);
      if (!registered) {
        return nullptr;
      }
    }
    if (slot != nullptr) {
      return StartBlock(slot, sizeClass, size);
    }
  }
}

void* AllocateAny(std::size_t size, bool& zeroed) noexcept {
  zeroed = false;
  return size >= kLargeThreshold ? AllocateLarge(size, zeroed) : AllocateSmall(size);
}

// What Release does under the lock with a block that passed its checks: a slot goes back on its free list; a
// large block's mapping is kept for reuse while there is room, else it leaves the registry and is returned for
// unmapping after the lock is released. Invalidates every Region pointer.
Storage ReleaseLocated(const Located& located) noexcept {
  BlockHeader* header = located.header;
  if (header->sizeClass == kLargeClass) {
    const Region region = *located.region;
    const std::size_t length = region.end - region.begin;
    if (gHeap.keptCount < kMaxKeptMappings && length <= kMaxKeptLength && gHeap.keptBytes + length <= kMaxKeptBytes) {
      header->state = kFree;
      gHeap.kept[gHeap.keptCount++] = {region.begin, length};
      gHeap.keptBytes += length;
      return Storage();
    }
    RemoveRegionLocked(located.region);
    return {reinterpret_cast<void*>(region.begin), length};
  }
  ClassState& state = gHeap.classes[header->sizeClass];
  header->state = kFree;
  header->sizeOrNext = reinterpret_cast<std::uintptr_t>(state.freeHead);
  state.freeHead = header;
  return Storage();
}

// Grows or shrinks a large block that stays large. The mapping leaves the registry (its entry stays reserved)
// while mremap runs outside the lock, and comes back at its new place.
void* ResizeLarge(void* block, std::size_t size) noexcept {
  std::size_t newLength = 0;
  if (!LargeLength(size, newLength)) {
    return nullptr;
  }
  auto* header = reinterpret_cast<BlockHeader*>(static_cast<std::byte*>(block) - kHeaderSize);
  std::size_t oldLength = 0;
  {
    LockGuard guard(gHeap.lock);
    // Checked again: the caller's block, but another thread may have released the same pointer meanwhile.
    const Located located = Locate(block);
    if (located.header != header || header->sizeClass != kLargeClass) {
      platform::Die("zel::PrivateHeap: resize of a block that is foreign, damaged or not in use\n");
    }
    oldLength = located.region->end - located.region->begin;
    if (newLength != oldLength) {
      RemoveRegionLocked(located.region);
      ++gHeap.reservedRegions;
    }
  }
  void* mapping = header;
  if (newLength != oldLength) {
    void* moved = platform::RemapPages(header, oldLength, newLength);
    const auto begin = reinterpret_cast<std::uintptr_t>(moved != nullptr ? moved : mapping);
    const std::size_t length = moved != nullptr ? newLength : oldLength;
    if (moved != nullptr) {
      // Not reachable by anyone else until it is registered again.
      mapping = moved;
      block = StartBlock(mapping, kLargeClass, size);
    }
    LockGuard guard(gHeap.lock);
    --gHeap.reservedRegions;
    AddRegionLocked({begin, begin + length, kLargeClass});
    return moved != nullptr ? block : nullptr;
  }
  return StartBlock(mapping, kLargeClass, size);
}

// Checks the block and takes it back; the release observer sees it when observe is set.
void ReleaseBlock(void* block, bool observe) noexcept {
  Storage unmap;
  {
    LockGuard guard(gHeap.lock);
    const Located located = Locate(block);
    if (located.header == nullptr) {
      platform::Die("zel::PrivateHeap: release of a block that is foreign, damaged or not in use\n");
    }
    if (const testing::ReleaseObserver observer = gObserver.load(std::memory_order_acquire); observe && observer) {
      observer(block, located.header->sizeOrNext);
    }
    unmap = ReleaseLocated(located);
  }
  Unmap(unmap);
}

}  // namespace

void* Allocate(std::size_t size) noexcept {
  EnsureSetUp();
  bool zeroed = false;
  return AllocateAny(size, zeroed);
}

void* AllocateZeroed(std::size_t count, std::size_t size) noexcept {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    return nullptr;
  }
  EnsureSetUp();
  bool zeroed = false;
  void* block = AllocateAny(total, zeroed);
  // A fresh mapping comes zeroed from the OS; a slot or a kept mapping may have been used before.
  if (block != nullptr && !zeroed) {
    std::memset(block, 0, total);
  }
  return block;
}

void* Resize(void* block, std::size_t size) noexcept {
  if (block == nullptr) {
    return Allocate(size);
  }
  EnsureSetUp();
  std::uint32_t sizeClass = 0;
  std::size_t oldSize = 0;
  {
    LockGuard guard(gHeap.lock);
    const Located located = Locate(block);
    if (located.header == nullptr) {
      platform::Die("zel::PrivateHeap: resize of a block that is foreign, damaged or not in use\n");
    }
    sizeClass = located.header->sizeClass;
    oldSize = located.header->sizeOrNext;
  }
  if (sizeClass == kLargeClass && size >= kLargeThreshold) {
    return ResizeLarge(block, size);
  }
  if (sizeClass != kLargeClass && size < kLargeThreshold && ClassFor(size) == sizeClass) {
    // Same slot: only the size and the footer change, and the block is the caller's.
    return StartBlock(static_cast<std::byte*>(block) - kHeaderSize, sizeClass, size);
  }
  bool zeroed = false;
  void* moved = AllocateAny(size, zeroed);
  if (moved == nullptr) {
    return nullptr;
  }
  std::memcpy(moved, block, std::min<std::size_t>(oldSize, size));
  ReleaseBlock(block, false);
  return moved;
}

void Release(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
  EnsureSetUp();
  ReleaseBlock(block, true);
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
  LockGuard guard(gHeap.lock);
  return Locate(block).header != nullptr;
}

}  // namespace testing

}  // namespace PrivateHeap
}  // namespace zel
