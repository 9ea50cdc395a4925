#include "foundation/PrivateHeap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

// Layout. Small requests (below 256 KiB) are served from size classes; each class carves equal slots out of
// arenas of its own (at least 1 MiB, mapped from the OS and kept for the life of the process) and keeps a free
// list of released slots. Larger requests get a mapping of their own; a released one is kept for reuse (it stays
// registered, its header marked free), and the oldest kept go back to the OS to make room for it.
//
//   slot or mapping: [header 16 bytes][payload ...][footer 8 bytes at payload + RoundUp8(size)] [slack]
//
// The header holds the requested size, the size class and the state (in use or free; a free slot keeps the link
// of its free list in the header, so the heap never writes into a released payload). The footer is a keyed hash
// of the header's address and the size under a per-process secret: an overrun of the payload, a header changed
// behind the heap's back or a block copied elsewhere all fail it. Every mapping is listed in a sorted registry,
// so a release looks at a block's header only after the block's address has been found inside a mapping of the
// heap and on a slot boundary: a foreign pointer is recognised without reading memory the heap does not own.
//
// Locks. The registry has a shared lock: lookups share it, changes (a mapping added or removed) hold it alone.
// Each size class has a lock of its own for its free list, its arena and the state of its slots' headers; one
// more lock does the same for large blocks and the kept mappings. Order: the registry's first, then one class
// lock or the large lock. A thread that allocates or releases small blocks of one size so waits only for
// others using the same class, and for the rare changes of the registry.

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
// Of the kept mappings, those released most recently keep their pages while these fit: a restore cycles through a
// few sizes of large buffers, so a few hot ones spare the page faults. The others give their pages back to the OS
// (they come back zeroed at the next touch), so that the kept list costs address space rather than memory.
constexpr std::size_t kMaxKeptResidentBytes = KEPT_RESIDENT_BYTES;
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

// A mapping whose large block was released; it stays in the registry, its header marked free. Resident: its pages
// were kept (they hold what the last owner left, wiped by the clean allocators); otherwise they were given back and
// it reads as zero, its header too (a state that is not in use either).
struct KeptMapping {
  std::uintptr_t begin;
  std::size_t length;
  bool resident;
  std::uint64_t released;  // the heap's count of kept releases when it was released: lower is older
};

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

constexpr unsigned kSpins = 128;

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
  std::atomic<std::uint32_t> mState{0};
};

// The registry's lock: many readers or one writer. Readers are never held back by a writer that only waits, so
// a reader stalled while it holds the lock delays writers alone, never other readers. Writers are rare (a
// mapping added or removed). Constant-initialised; never allocates.
class SharedHeapLock {
 public:
  void LockShared() noexcept {
    for (unsigned spin = 0;; ++spin) {
      std::uint32_t state = mState.load(std::memory_order_relaxed);
      if ((state & kWriter) == 0) {
        if (mState.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      if (spin < kSpins) {
        CpuRelax();
      } else {
        mState.wait(state, std::memory_order_relaxed);
      }
    }
  }

  void UnlockShared() noexcept {
    if (mState.fetch_sub(1, std::memory_order_release) == 1) {
      mState.notify_all();  // a writer may wait for the last reader
    }
  }

  void Lock() noexcept {
    for (unsigned spin = 0;; ++spin) {
      std::uint32_t expected = 0;
      if (mState.compare_exchange_weak(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      if (spin < kSpins) {
        CpuRelax();
      } else {
        mState.wait(expected, std::memory_order_relaxed);
      }
    }
  }

  void Unlock() noexcept {
    mState.store(0, std::memory_order_release);
    mState.notify_all();
  }

 private:
  static constexpr std::uint32_t kWriter = 0x80000000u;

  std::atomic<std::uint32_t> mState{0};  // the number of readers, or kWriter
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

class ReadGuard {
 public:
  explicit ReadGuard(SharedHeapLock& lock) noexcept : mLock(lock) { mLock.LockShared(); }
  ~ReadGuard() { mLock.UnlockShared(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  SharedHeapLock& mLock;
};

class WriteGuard {
 public:
  explicit WriteGuard(SharedHeapLock& lock) noexcept : mLock(lock) { mLock.Lock(); }
  ~WriteGuard() { mLock.Unlock(); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  SharedHeapLock& mLock;
};

// One size class, on a cache line of its own so that classes in use on different cores do not slow each other.
struct alignas(64) ClassState {
  HeapLock lock;
  // Guarded by lock, with the state of every header of the class's slots.
  BlockHeader* freeHead;
  std::uintptr_t carveNext;  // next uncarved slot of the newest arena
  std::uintptr_t carveEnd;
};

struct Heap {
  // Written once during set-up, read after gReady.
  std::uint64_t secret;
  std::size_t pageSize;

  SharedHeapLock registryLock;
  // Guarded by registryLock (changed only while it is held alone).
  Region* regions;  // sorted by begin, in a mapping of its own
  std::size_t regionCount;
  std::size_t regionCapacity;
  std::size_t regionBytes;
  std::size_t reservedRegions;  // entries kept free for mappings being moved by mremap, outside the registry

  std::array<ClassState, kClassCount> classes;

  alignas(64) HeapLock largeLock;
  // Guarded by largeLock, with the state of every large block's header.
  std::array<KeptMapping, kMaxKeptMappings> kept;
  std::size_t keptCount;
  std::size_t keptBytes;
  std::size_t keptResidentBytes;
  std::uint64_t keptReleases;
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

BlockHeader* HeaderOf(void* block) noexcept {
  return reinterpret_cast<BlockHeader*>(static_cast<std::byte*>(block) - kHeaderSize);
}

std::uint64_t* FooterOf(BlockHeader* header, std::uint64_t size) noexcept {
  // The payload is 16-aligned and the offset a multiple of 8: an aligned 8-byte word.
  return reinterpret_cast<std::uint64_t*>(PayloadOf(header) + RoundUp(size, kFooterSize));
}

std::uint64_t FooterCheck(const BlockHeader* header, std::uint64_t size) noexcept {
  return Mix(Mix(reinterpret_cast<std::uintptr_t>(header) ^ gHeap.secret) + size);
}

// Writes the header and footer of a block the caller owns (taken from a free list or carved, or in a mapping not
// registered yet, or its own block being resized), so it runs without a lock: the first touch of a page may
// fault.
void* StartBlock(void* slot, std::uint32_t sizeClass, std::size_t size) noexcept {
  auto* header = ::new (slot) BlockHeader{size, sizeClass, kInUse};
  *FooterOf(header, size) = FooterCheck(header, size);
  return PayloadOf(header);
}

// --- Registry of mappings -----------------------------------------------------------------------------------

// Under the registry lock.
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

// Storage for the registry (or a mapping to give back), mapped and unmapped outside every lock.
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
// lock is released); otherwise wanted is set to the size of storage that would do. Registry lock held alone.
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

// Inserts a region; the caller has made room for it (or holds a reservation it gives back). Registry lock held
// alone.
void AddRegionLocked(const Region& region) noexcept {
  Region* first = gHeap.regions;
  Region* last = first + gHeap.regionCount;
  Region* at = std::upper_bound(first, last, region.begin,
                                [](std::uintptr_t a, const Region& existing) { return a < existing.begin; });
  std::memmove(at + 1, at, static_cast<std::size_t>(last - at) * sizeof(Region));
  *at = region;
  ++gHeap.regionCount;
}

// Registry lock held alone.
void RemoveRegionLocked(Region* region) noexcept {
  Region* last = gHeap.regions + gHeap.regionCount;
  std::memmove(region, region + 1, static_cast<std::size_t>(last - region - 1) * sizeof(Region));
  --gHeap.regionCount;
}

// Runs `locked` with the registry lock held alone once the registry has room for one more entry (which
// `locked` may use or not), growing the registry outside the lock as often as needed. False when storage for
// the registry cannot be had.
template <typename Locked>
bool WithRoomForOneRegion(Locked&& locked) noexcept {
  Storage spare;
  for (;;) {
    Storage retired;
    std::size_t wanted = 0;
    bool done = false;
    {
      WriteGuard guard(gHeap.registryLock);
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

// Where a block would lie: its header, the mapping around it and the most its size can be; header null when the
// address is not the start of a slot or large block of the heap. Reads no header. Under the registry lock.
struct Place {
  BlockHeader* header;
  Region* region;
  std::size_t capacity;
  std::uint32_t sizeClass;
};

Place FindPlace(const void* block) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  if (address % kPayloadAlignment != 0 || address < kHeaderSize) {
    return {};
  }
  const std::uintptr_t headerAddress = address - kHeaderSize;
  Region* region = FindRegion(headerAddress);
  if (region == nullptr) {
    return {};
  }
  std::size_t capacity = 0;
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
  return {reinterpret_cast<BlockHeader*>(headerAddress), region, capacity, region->sizeClass};
}

// The lock that guards the state of the block's header.
HeapLock& OwnerLock(const Place& place) noexcept {
  return place.sizeClass == kLargeClass ? gHeap.largeLock : gHeap.classes[place.sizeClass].lock;
}

// Whether the block at place is in use with an intact footer. Under the registry lock and the owner lock.
bool InUse(const Place& place) noexcept {
  const BlockHeader* header = place.header;
  if (header == nullptr || header->state != kInUse || header->sizeClass != place.sizeClass) {
    return false;
  }
  // Bounds the footer's place before it is read.
  const std::uint64_t size = header->sizeOrNext;
  if (size > place.capacity || RoundUp(size, kFooterSize) > place.capacity) {
    return false;
  }
  return *FooterOf(place.header, size) == FooterCheck(header, size);
}

// The size of a block in use, dying when it is not one. Takes the locks itself.
std::size_t CheckedSize(void* block, const char* refusal, std::uint32_t& sizeClass) noexcept {
  ReadGuard registry(gHeap.registryLock);
  const Place place = FindPlace(block);
  if (place.header != nullptr) {
    LockGuard owner(OwnerLock(place));
    if (InUse(place)) {
      sizeClass = place.sizeClass;
      return place.header->sizeOrNext;
    }
  }
  platform::Die(refusal);
}

bool LargeLength(std::size_t size, std::size_t& length) noexcept {
  const std::size_t overhead = kHeaderSize + kFooterSize + kFooterSize + gHeap.pageSize;
  if (size > std::numeric_limits<std::size_t>::max() / 2 - overhead) {
    return false;
  }
  length = RoundUp(kHeaderSize + RoundUp(size, kFooterSize) + kFooterSize, gHeap.pageSize);
  return true;
}

// --- Kept mappings (all under the large lock) ----------------------------------------------------------------

// Whether a released mapping of length bytes fits the kept list.
bool KeptHasRoomLocked(std::size_t length) noexcept {
  return gHeap.keptCount < kMaxKeptMappings && length <= kMaxKeptLength && gHeap.keptBytes + length <= kMaxKeptBytes;
}

void AddKeptLocked(const KeptMapping& mapping) noexcept {
  gHeap.kept[gHeap.keptCount++] = mapping;
  gHeap.keptBytes += mapping.length;
  if (mapping.resident) {
    gHeap.keptResidentBytes += mapping.length;
  }
}

KeptMapping RemoveKeptLocked(std::size_t index) noexcept {
  const KeptMapping taken = gHeap.kept[index];
  gHeap.kept[index] = gHeap.kept[--gHeap.keptCount];
  gHeap.keptBytes -= taken.length;
  if (taken.resident) {
    gHeap.keptResidentBytes -= taken.length;
  }
  return taken;
}

// The index of the oldest kept mapping whose pages are kept (resident) or given back (not), or keptCount.
std::size_t OldestKeptLocked(bool resident) noexcept {
  std::size_t oldest = gHeap.keptCount;
  for (std::size_t i = 0; i < gHeap.keptCount; ++i) {
    if (gHeap.kept[i].resident == resident &&
        (oldest == gHeap.keptCount || gHeap.kept[i].released < gHeap.kept[oldest].released)) {
      oldest = i;
    }
  }
  return oldest;
}

// A kept mapping of at least length bytes and at most twice that, taken out of the kept list: the smallest of those
// that kept their pages, else the smallest of the others (zeroed tells whether its pages were given back); null when
// there is none. Under the large lock.
void* TakeKeptMappingLocked(std::size_t length, bool& zeroed) noexcept {
  std::size_t best = gHeap.keptCount;
  for (std::size_t i = 0; i < gHeap.keptCount; ++i) {
    const KeptMapping& candidate = gHeap.kept[i];
    if (candidate.length < length || candidate.length / 2 > length) {
      continue;
    }
    if (best == gHeap.keptCount || candidate.resident > gHeap.kept[best].resident ||
        (candidate.resident == gHeap.kept[best].resident && candidate.length < gHeap.kept[best].length)) {
      best = i;
    }
  }
  if (best == gHeap.keptCount) {
    return nullptr;
  }
  const KeptMapping taken = RemoveKeptLocked(best);
  zeroed = !taken.resident;
  return reinterpret_cast<void*>(taken.begin);
}

// zeroed tells whether the block is known to be all zero (a fresh mapping).
void* AllocateLarge(std::size_t size, bool& zeroed) noexcept {
  std::size_t length = 0;
  if (!LargeLength(size, length)) {
    return nullptr;
  }
  void* kept = nullptr;
  bool keptZeroed = false;
  {
    LockGuard guard(gHeap.largeLock);
    kept = TakeKeptMappingLocked(length, keptZeroed);
  }
  if (kept != nullptr) {
    // Still registered, but its header says free until this rewrites it: nobody else can take it meanwhile.
    zeroed = keptZeroed;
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
// Under the class's lock.
void* TakeSlotLocked(ClassState& state, std::size_t slotSize) noexcept {
  if (state.freeHead != nullptr) {
    void* slot = state.freeHead;
    state.freeHead = reinterpret_cast<BlockHeader*>(static_cast<std::uintptr_t>(state.freeHead->sizeOrNext));
    return slot;
  }
  if (state.carveNext == state.carveEnd) {
    return nullptr;
  }
  void* slot = reinterpret_cast<void*>(state.carveNext);
  state.carveNext += slotSize;
  return slot;
}

void* AllocateSmall(std::size_t size) noexcept {
  const std::uint32_t sizeClass = ClassFor(size);
  ClassState& state = gHeap.classes[sizeClass];
  const std::size_t slotSize = SlotSize(sizeClass);
  const std::size_t arenaLength = std::max(kMinArenaSize, RoundUp(slotSize * kMinSlotsPerArena, gHeap.pageSize));
  for (;;) {
    void* slot = nullptr;
    {
      LockGuard guard(state.lock);
      slot = TakeSlotLocked(state, slotSize);
    }
    if (slot != nullptr) {
      return StartBlock(slot, sizeClass, size);
    }
    // The class is exhausted: a new arena, mapped outside every lock.
    void* mapping = platform::MapPages(arenaLength);
    if (mapping == nullptr) {
      return nullptr;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(mapping);
    bool installed = false;
    const bool registered = WithRoomForOneRegion([&] {
      LockGuard guard(state.lock);
      // Another thread may have refilled the class meanwhile: then its slots are used first and this arena goes
      // back.
      if (state.freeHead != nullptr || state.carveNext != state.carveEnd) {
        slot = TakeSlotLocked(state, slotSize);
        return;
      }
      AddRegionLocked({begin, begin + arenaLength, sizeClass});
      state.carveNext = begin;
      state.carveEnd = begin + arenaLength / slotSize * slotSize;
      slot = TakeSlotLocked(state, slotSize);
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

constexpr const char kReleaseRefused[] =
    "zel::PrivateHeap: release of a block that is foreign, damaged or not in use\n";
constexpr const char kResizeRefused[] = "zel::PrivateHeap: resize of a block that is foreign, damaged or not in use\n";

// Mappings that leave the kept list to make room for one released: their pages to be given back (listed again
// without them where there is room) or the whole mapping to go back to the OS. Filled under the large lock, handled
// outside every lock.
struct Evicted {
  std::array<KeptMapping, kMaxKeptMappings> mappings;
  std::array<bool, kMaxKeptMappings> unmap;
  std::size_t count = 0;
};

// Gives a mapping that left the registry's kept list back to the OS: out of the registry (which needs its lock
// alone), then unmapped. No lock held.
void UnmapLarge(std::uintptr_t begin, std::size_t length) noexcept {
  {
    WriteGuard registry(gHeap.registryLock);
    RemoveRegionLocked(FindRegion(begin));
  }
  platform::UnmapPages(reinterpret_cast<void*>(begin), length);
}

// Keeps a released mapping with its pages, as the newest of the kept list: where the list has no room for it, its
// oldest mappings go back to the OS (those without pages first), and then the oldest of those that kept their pages
// give them back until the resident bound holds again (both listed in evicted). False for a mapping too long to be
// kept. Under the large lock.
bool KeepReleasedLocked(std::uintptr_t begin, std::size_t length, Evicted& evicted) noexcept {
  static_assert(kMaxKeptLength <= kMaxKeptResidentBytes && kMaxKeptLength <= kMaxKeptBytes,
                "a mapping that may be kept fits the list and the resident bound alone");
  if (length > kMaxKeptLength) {
    return false;
  }
  while (!KeptHasRoomLocked(length)) {
    std::size_t oldest = OldestKeptLocked(false);
    if (oldest == gHeap.keptCount) {
      oldest = OldestKeptLocked(true);
    }
    evicted.mappings[evicted.count] = RemoveKeptLocked(oldest);
    evicted.unmap[evicted.count++] = true;
  }
  while (gHeap.keptResidentBytes + length > kMaxKeptResidentBytes) {
    evicted.mappings[evicted.count] = RemoveKeptLocked(OldestKeptLocked(true));
    evicted.unmap[evicted.count++] = false;
  }
  AddKeptLocked({begin, length, true, ++gHeap.keptReleases});
  return true;
}

// The mappings evicted from the kept list: pages given back, then listed again while there is room, else unmapped.
// Until listed again a mapping is registered and not in use, so a release or resize of it is refused as for any
// free block, and nobody takes it while its pages go. No lock held.
void HandleEvicted(Evicted& evicted) noexcept {
  for (std::size_t i = 0; i < evicted.count; ++i) {
    KeptMapping mapping = evicted.mappings[i];
    if (!evicted.unmap[i] && platform::DiscardPages(reinterpret_cast<void*>(mapping.begin), mapping.length)) {
      mapping.resident = false;
      LockGuard guard(gHeap.largeLock);
      if (KeptHasRoomLocked(mapping.length)) {
        AddKeptLocked(mapping);
        continue;
      }
    }
    UnmapLarge(mapping.begin, mapping.length);
  }
}

// Checks the block and takes it back: a slot goes back on its free list; a large block's mapping is kept for
// reuse, with its pages, as the newest of the kept list (KeepReleasedLocked), else it leaves the registry and goes
// back to the OS. The release observer sees the block when observe is set.
void ReleaseBlock(void* block, bool observe) noexcept {
  Evicted evicted;
  bool kept = false;
  std::uintptr_t begin = 0;
  std::size_t length = 0;
  {
    ReadGuard registry(gHeap.registryLock);
    const Place place = FindPlace(block);
    if (place.header == nullptr) {
      platform::Die(kReleaseRefused);
    }
    LockGuard owner(OwnerLock(place));
    if (!InUse(place)) {
      platform::Die(kReleaseRefused);
    }
    if (const testing::ReleaseObserver observer = gObserver.load(std::memory_order_acquire); observe && observer) {
      observer(block, place.header->sizeOrNext);
    }
    BlockHeader* header = place.header;
    if (place.sizeClass != kLargeClass) {
      ClassState& state = gHeap.classes[place.sizeClass];
      header->state = kFree;
      header->sizeOrNext = reinterpret_cast<std::uintptr_t>(state.freeHead);
      state.freeHead = header;
      return;
    }
    begin = place.region->begin;
    length = place.region->end - place.region->begin;
    // Free from here on, so that a second release is refused even before the mapping leaves the registry.
    header->state = kFree;
    kept = KeepReleasedLocked(begin, length, evicted);
  }
  HandleEvicted(evicted);
  if (!kept) {
    UnmapLarge(begin, length);
  }
}

// Grows or shrinks a large block that stays large. The mapping leaves the registry (its entry stays reserved)
// while mremap runs outside the lock, and comes back at its new place.
void* ResizeLarge(void* block, std::size_t size) noexcept {
  std::size_t newLength = 0;
  if (!LargeLength(size, newLength)) {
    return nullptr;
  }
  BlockHeader* header = HeaderOf(block);
  std::size_t oldLength = 0;
  {
    WriteGuard registry(gHeap.registryLock);
    const Place place = FindPlace(block);
    LockGuard owner(gHeap.largeLock);
    // Checked again: another thread may have released the same pointer meanwhile.
    if (place.header != header || place.sizeClass != kLargeClass || !InUse(place)) {
      platform::Die(kResizeRefused);
    }
    oldLength = place.region->end - place.region->begin;
    if (newLength != oldLength) {
      RemoveRegionLocked(place.region);
      ++gHeap.reservedRegions;
    }
  }
  if (newLength == oldLength) {
    return StartBlock(header, kLargeClass, size);
  }
  void* moved = platform::RemapPages(header, oldLength, newLength);
  const auto begin = reinterpret_cast<std::uintptr_t>(moved != nullptr ? moved : header);
  const std::size_t length = moved != nullptr ? newLength : oldLength;
  if (moved != nullptr) {
    // Not reachable by anyone else until it is registered again.
    block = StartBlock(moved, kLargeClass, size);
  }
  WriteGuard registry(gHeap.registryLock);
  --gHeap.reservedRegions;
  AddRegionLocked({begin, begin + length, kLargeClass});
  return moved != nullptr ? block : nullptr;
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
  const std::size_t oldSize = CheckedSize(block, kResizeRefused, sizeClass);
  if (sizeClass == kLargeClass && size >= kLargeThreshold) {
    return ResizeLarge(block, size);
  }
  if (sizeClass != kLargeClass && size < kLargeThreshold && ClassFor(size) == sizeClass) {
    // Same slot: only the size and the footer change, and the block is the caller's.
    return StartBlock(HeaderOf(block), sizeClass, size);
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
  ReadGuard registry(gHeap.registryLock);
  const Place place = FindPlace(block);
  if (place.header == nullptr) {
    return false;
  }
  LockGuard owner(OwnerLock(place));
  return InUse(place);
}

}  // namespace testing

}  // namespace PrivateHeap
}  // namespace zel
