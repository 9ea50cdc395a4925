#include "foundation/PrivateHeap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

namespace heap = zel::PrivateHeap;

constexpr std::size_t kLarge = 262144;  // from here on a block gets a mapping of its own
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

unsigned char PatternByte(std::size_t index, unsigned seed) {
  return static_cast<unsigned char>((index * 31 + seed) & 0xFF);
}

void FillPattern(void* block, std::size_t size, unsigned seed) {
  auto* bytes = static_cast<unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = PatternByte(i, seed);
  }
}

// The first index whose byte differs from the pattern, or size.
std::size_t PatternMismatch(const void* block, std::size_t size, unsigned seed) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != PatternByte(i, seed)) {
      return i;
    }
  }
  return size;
}

TEST(PrivateHeapTest, BlocksOfEverySizeAreUsableAlignedAndTrackedUntilReleased) {
  const std::vector<std::size_t> sizes = {0,   1,    7,    8,      16,         17,     128,        129,
                                          640, 4096, 8191, 100000, kLarge - 1, kLarge, kLarge + 1, 3 * kLarge + 5};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    void* block = heap::Allocate(size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u);
    EXPECT_TRUE(heap::testing::IsInUse(block));
    FillPattern(block, size, 7);
    EXPECT_EQ(PatternMismatch(block, size, 7), size);
    heap::Release(block);
    EXPECT_FALSE(heap::testing::IsInUse(block));
  }
}

TEST(PrivateHeapTest, LiveBlocksNeverOverlap) {
  std::mt19937 random(42);
  std::uniform_int_distribution<std::size_t> sizeOf(0, 3000);
  struct Live {
    void* block;
    std::size_t size;
  };
  std::vector<Live> live;
  for (unsigned i = 0; i < 400; ++i) {
    const std::size_t size = i % 50 == 0 ? kLarge + i : sizeOf(random);
    void* block = heap::Allocate(size);
    ASSERT_NE(block, nullptr);
    FillPattern(block, size, i);
    live.push_back({block, size});
    if (i % 3 == 0) {  // release some on the way so that slots are reused
      const std::size_t victim = random() % live.size();
      ASSERT_EQ(PatternMismatch(live[victim].block, live[victim].size, static_cast<unsigned>(victim)),
                live[victim].size);
      heap::Release(live[victim].block);
      live[victim] = {nullptr, 0};
    }
  }
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (live[i].block != nullptr) {
      EXPECT_EQ(PatternMismatch(live[i].block, live[i].size, static_cast<unsigned>(i)), live[i].size) << i;
      heap::Release(live[i].block);
    }
  }
}

TEST(PrivateHeapTest, AllocateZeroedZeroesReusedBlocksAndRefusesOverflow) {
  for (const std::size_t size : {std::size_t{64}, std::size_t{2000}, kLarge * 2}) {
    SCOPED_TRACE("size " + std::to_string(size));
    void* dirty = heap::Allocate(size);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xFF, size);
    heap::Release(dirty);
    auto* zeroed = static_cast<unsigned char*>(heap::AllocateZeroed(size / 8, 8));
    ASSERT_NE(zeroed, nullptr);
    for (std::size_t i = 0; i < size; ++i) {
      ASSERT_EQ(zeroed[i], 0) << i;
    }
    heap::Release(zeroed);
  }
  EXPECT_EQ(heap::AllocateZeroed(kSizeMax / 2 + 1, 2), nullptr);
  EXPECT_EQ(heap::AllocateZeroed(kSizeMax, kSizeMax), nullptr);
  EXPECT_EQ(heap::AllocateZeroed(std::size_t{1} << 33, std::size_t{1} << 31), nullptr);
  void* empty = heap::AllocateZeroed(0, 16);
  EXPECT_NE(empty, nullptr);
  heap::Release(empty);
}

TEST(PrivateHeapTest, ExhaustionIsANullResultAndLeavesTheOldBlockAlone) {
  EXPECT_EQ(heap::Allocate(kSizeMax), nullptr);
  EXPECT_EQ(heap::Allocate(kSizeMax - 4096), nullptr);
  void* block = heap::Allocate(100);
  ASSERT_NE(block, nullptr);
  FillPattern(block, 100, 3);
  EXPECT_EQ(heap::Resize(block, kSizeMax - 16), nullptr);
  EXPECT_TRUE(heap::testing::IsInUse(block));
  EXPECT_EQ(PatternMismatch(block, 100, 3), 100u);
  heap::Release(block);
}

TEST(PrivateHeapTest, ResizeKeepsTheContentsUpToTheSmallerSize) {
  struct Row {
    const char* name;
    std::size_t from;
    std::size_t to;
  };
  const std::vector<Row> rows = {
      {"within its size class", 20, 30},
      {"small to larger class", 20, 5000},
      {"small to smaller", 5000, 20},
      {"small to zero", 100, 0},
      {"small to large", 1000, kLarge * 2},
      {"large grows", kLarge, kLarge * 5},
      {"large shrinks", kLarge * 5, kLarge + 10},
      {"large to small", kLarge * 2, 777},
      {"large same pages", kLarge + 8, kLarge + 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    void* block = heap::Allocate(row.from);
    ASSERT_NE(block, nullptr);
    FillPattern(block, row.from, 11);
    void* resized = heap::Resize(block, row.to);
    ASSERT_NE(resized, nullptr);
    EXPECT_TRUE(heap::testing::IsInUse(resized));
    if (resized != block) {
      EXPECT_FALSE(heap::testing::IsInUse(block));
    }
    const std::size_t kept = std::min(row.from, row.to);
    EXPECT_EQ(PatternMismatch(resized, kept, 11), kept);
    FillPattern(resized, row.to, 12);  // the whole new size is writable without damaging the footer
    heap::Release(resized);
  }
}

TEST(PrivateHeapTest, NullBlocksReleaseAsNothingAndResizeAsAllocate) {
  heap::Release(nullptr);
  void* block = heap::Resize(nullptr, 48);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(heap::testing::IsInUse(block));
  heap::Release(block);
  EXPECT_FALSE(heap::testing::IsInUse(nullptr));
}

TEST(PrivateHeapTest, ConcurrentUseKeepsEveryThreadsBlocksIntact) {
  constexpr unsigned kThreads = 6;
  constexpr unsigned kRounds = 3000;
  std::latch start(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      struct Live {
        void* block;
        std::size_t size;
        unsigned seed;
      };
      std::vector<Live> live;
      start.arrive_and_wait();
      for (unsigned round = 0; round < kRounds && failures[t].empty(); ++round) {
        const unsigned seed = t * 100000 + round;
        const unsigned action = random() % 4;
        if (action < 2 || live.empty()) {
          const std::size_t size = round % 500 == 0 ? kLarge + round : random() % 2048;
          void* block = heap::Allocate(size);
          if (block == nullptr) {
            failures[t] = "allocation failed";
            break;
          }
          FillPattern(block, size, seed);
          live.push_back({block, size, seed});
          continue;
        }
        const std::size_t index = random() % live.size();
        Live& entry = live[index];
        if (PatternMismatch(entry.block, entry.size, entry.seed) != entry.size) {
          failures[t] = "a block changed under its owner";
          break;
        }
        if (action == 2) {
          // Mostly small; now and then into, within or out of a mapping of its own.
          const std::size_t size = round % 7 == 0 ? kLarge + random() % (3 * kLarge) : random() % 4096;
          void* resized = heap::Resize(entry.block, size);
          if (resized == nullptr) {
            failures[t] = "resize failed";
            break;
          }
          FillPattern(resized, size, seed);
          entry = {resized, size, seed};
        } else {
          heap::Release(entry.block);
          entry = live.back();
          live.pop_back();
        }
      }
      for (const Live& entry : live) {
        if (failures[t].empty() && PatternMismatch(entry.block, entry.size, entry.seed) != entry.size) {
          failures[t] = "a block changed under its owner";
        }
        heap::Release(entry.block);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (unsigned t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
  }
}

// Mappings registered by many threads at once: the list of mappings grows (outside the lock) while others use
// it, and every block stays where it was put.
TEST(PrivateHeapTest, ManyLargeBlocksFromManyThreadsAtOnce) {
  constexpr unsigned kThreads = 6;
  constexpr unsigned kBlocksPerThread = 120;
  std::latch start(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<unsigned char*> blocks;
      start.arrive_and_wait();
      for (unsigned i = 0; i < kBlocksPerThread; ++i) {
        auto* block = static_cast<unsigned char*>(heap::AllocateZeroed(1, kLarge + i * 64));
        if (block == nullptr || block[0] != 0 || block[kLarge - 1] != 0) {
          failures[t] = "no zeroed block";
          break;
        }
        block[0] = static_cast<unsigned char>(t);
        block[kLarge - 1] = static_cast<unsigned char>(i);
        blocks.push_back(block);
      }
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (failures[t].empty() && (blocks[i][0] != t || blocks[i][kLarge - 1] != static_cast<unsigned char>(i) ||
                                    !heap::testing::IsInUse(blocks[i]))) {
          failures[t] = "a block changed under its owner";
        }
        heap::Release(blocks[i]);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (unsigned t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
  }
}

// The "VmFlags" line of the mapping that holds address, from /proc/self/smaps; empty when none does.
std::string MappingFlags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  std::string line;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = begin <= target && target < end;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

// Bytes of [block, block + size) in resident pages; a range the heap has given back to the OS counts as none.
std::size_t ResidentBytes(const void* block, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(block) / page * page;
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + size + page - 1) / page * page;
  std::vector<unsigned char> pages((end - begin) / page);
  if (::mincore(reinterpret_cast<void*>(begin), end - begin, pages.data()) != 0) {
    return 0;
  }
  return static_cast<std::size_t>(std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; })) *
         page;
}

// Released large blocks are kept for reuse, but the pages of no more of them than the resident bound: six written
// blocks of 3 MiB, released, hold at most the bound (other tests' kept mappings may take part of it). Taken again,
// each comes back whole and, asked for zeroed, all zero, whether its pages were kept or given back.
TEST(PrivateHeapTest, ReleasedLargeBlocksKeepTheirPagesOnlyWithinTheBound) {
  constexpr std::size_t kSize = std::size_t{3} << 20;
  constexpr int kCount = 6;
  std::vector<void*> blocks;
  for (int i = 0; i < kCount; ++i) {
    blocks.push_back(heap::Allocate(kSize));
    ASSERT_NE(blocks.back(), nullptr);
    FillPattern(blocks.back(), kSize, static_cast<unsigned>(i));
    ASSERT_GE(ResidentBytes(blocks.back(), kSize), kSize);
  }
  for (void* block : blocks) {
    heap::Release(block);
  }
  std::size_t resident = 0;
  for (void* block : blocks) {
    resident += ResidentBytes(block, kSize);
  }
  EXPECT_LE(resident, heap::KEPT_RESIDENT_BYTES) << "of " << kCount * kSize << " released";

  std::vector<void*> again;
  std::size_t reused = 0;
  for (int i = 0; i < kCount; ++i) {
    auto* block = static_cast<unsigned char*>(heap::AllocateZeroed(kSize, 1));
    ASSERT_NE(block, nullptr);
    reused += std::count(blocks.begin(), blocks.end(), block);
    EXPECT_EQ(std::count(block, block + kSize, 0), static_cast<std::ptrdiff_t>(kSize)) << i;
    FillPattern(block, kSize, 40);
    EXPECT_EQ(PatternMismatch(block, kSize, 40), kSize);
    again.push_back(block);
  }
  EXPECT_GT(reused, 0u);
  for (void* block : again) {
    heap::Release(block);
  }
}

// A large buffer taken again and again (a restore cycles a few sizes) keeps its pages between the rounds, so none is
// faulted in anew, whatever was kept before it: the block released last keeps them while older kept blocks (here
// cold ones, too small to serve it) give theirs back, or leave the list when it is full; and a request takes a kept
// block with its pages before one of the same size without.
TEST(PrivateHeapTest, ALargeBlockReleasedAndTakenAgainKeepsItsPages) {
  constexpr std::size_t kHot = std::size_t{3} << 20;
  constexpr std::size_t kCold = std::size_t{1} << 20;
  const struct {
    const char* name;
    int hotFirst;  // blocks of the hot size released first
    std::size_t colds;
  } rows[] = {
      {"one of its size, then cold ones past the resident bound", 1, heap::KEPT_RESIDENT_BYTES / kCold + 1},
      {"more cold ones than the list keeps (32)", 0, 33},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Released in this order, two more of the hot size last.
    std::vector<std::pair<void*, std::size_t>> older;
    for (int i = 0; i < row.hotFirst; ++i) {
      older.emplace_back(heap::Allocate(kHot), kHot);
    }
    for (std::size_t i = 0; i < row.colds; ++i) {
      older.emplace_back(heap::Allocate(kCold), kCold);
    }
    older.emplace_back(heap::Allocate(kHot), kHot);
    older.emplace_back(heap::Allocate(kHot), kHot);
    for (const auto& [block, size] : older) {
      ASSERT_NE(block, nullptr);
      FillPattern(block, size, 3);
    }
    for (const auto& [block, size] : older) {
      heap::Release(block);
    }

    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      auto* block = static_cast<unsigned char*>(heap::AllocateZeroed(kHot, 1));
      ASSERT_NE(block, nullptr);
      // The block released last, its pages in. One that gave them back (or a new one) comes zeroed from the OS and
      // is not written: only the pages of its header and footer are in.
      EXPECT_GE(ResidentBytes(block, kHot), kHot) << "the block released last lost its pages";
      EXPECT_EQ(std::count(block, block + kHot, 0), static_cast<std::ptrdiff_t>(kHot));
      FillPattern(block, kHot, 40);
      heap::Release(block);
    }
  }
}

// The blocks hold secrets: no mapping of the heap goes into a core dump, also after it has been moved.
TEST(PrivateHeapTest, MappingsAreLeftOutOfCoreDumps) {
  void* small = heap::Allocate(100);
  void* large = heap::Allocate(kLarge * 2);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  EXPECT_NE(MappingFlags(small).find(" dd"), std::string::npos) << MappingFlags(small);
  EXPECT_NE(MappingFlags(large).find(" dd"), std::string::npos) << MappingFlags(large);
  void* grown = heap::Resize(large, kLarge * 40);
  ASSERT_NE(grown, nullptr);
  EXPECT_NE(MappingFlags(grown).find(" dd"), std::string::npos) << MappingFlags(grown);
  heap::Release(grown);
  heap::Release(small);
}

// Death tests fork; the thread-safe style re-runs the binary so that no thread of another test is in the way.
class PrivateHeapDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

constexpr const char* kRefused = "foreign, damaged or not in use";

TEST_F(PrivateHeapDeathTest, ReleasingOrResizingADamagedBlockAborts) {
  for (const std::size_t size : {std::size_t{24}, std::size_t{1000}, kLarge}) {
    SCOPED_TRACE("size " + std::to_string(size));
    EXPECT_DEATH(
        {
          auto* block = static_cast<unsigned char*>(heap::Allocate(size));
          block[size] ^= 0x01;  // one bit past the end: the footer
          heap::Release(block);
        },
        kRefused);
    EXPECT_DEATH(
        {
          auto* block = static_cast<unsigned char*>(heap::Allocate(size));
          std::memset(block, 0x4B, size + 8);
          heap::Resize(block, size * 2);
        },
        kRefused);
  }
}

TEST_F(PrivateHeapDeathTest, ReleasingAForeignBlockAborts) {
  EXPECT_DEATH(
      {
        void* fromMalloc = std::malloc(64);
        heap::Release(fromMalloc);
      },
      kRefused);
  EXPECT_DEATH(
      {
        alignas(16) unsigned char onStack[64] = {};
        heap::Release(onStack + 16);
      },
      kRefused);
  EXPECT_DEATH(
      {
        auto* block = static_cast<unsigned char*>(heap::Allocate(200));
        heap::Release(block + 48);  // inside a block of ours
      },
      kRefused);
  EXPECT_DEATH(
      {
        auto* block = static_cast<unsigned char*>(heap::Allocate(kLarge));
        heap::Release(block + 4096);
      },
      kRefused);
}

TEST_F(PrivateHeapDeathTest, ReleasingABlockNotInUseAborts) {
  // A large block's mapping is kept for reuse after its release: releasing it again is refused all the same.
  for (const std::size_t size : {std::size_t{32}, kLarge}) {
    SCOPED_TRACE("size " + std::to_string(size));
    EXPECT_DEATH(
        {
          void* block = heap::Allocate(size);
          heap::Release(block);
          heap::Release(block);
        },
        kRefused);
  }
  EXPECT_DEATH(
      {
        void* block = heap::Allocate(32);
        void* moved = heap::Resize(block, 5000);
        if (moved != block) {
          heap::Release(block);
        } else {
          std::abort();
        }
      },
      kRefused);
}

}  // namespace
