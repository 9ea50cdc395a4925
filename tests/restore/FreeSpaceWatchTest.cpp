// When the restore looks at the free space of the volume it writes to: before the first item and at every change of
// volume, as the items since the last look approach the room the volume had beyond its minimum, and on bounds of bytes
// and items; a volume with too little room is refused.

#include "restore/FreeSpaceWatch.h"

#include "foundation/Path.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zel {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kMinimum = 500 * kMiB;  // kept free when the configuration names no minimum

// One item to the watch: looked at (Check) when due, then counted.
struct Step {
  std::uint64_t device;
  std::uint64_t bytes;
};

class FreeSpaceWatchTest : public ::testing::Test {
 protected:
  FreeSpaceWatchTest() {
    mProbe.minimums = [] { return boost::property_tree::ptree(); };
    mProbe.freeBytes = [this](const Path&) {
      ++mLooks;
      return mFree;
    };
    mProbe.inodes = [](const Path&, std::uint64_t& total, std::uint64_t& free) {
      total = 0;
      free = 0;
    };
  }

  // Runs the steps; the indexes of those before which the volume was looked at, and of the one refused (-1: none).
  // Every byte counted leaves the volume, as the restore's writes do.
  std::vector<int> Run(FreeSpaceWatch& watch, const std::vector<Step>& steps, int& refused) {
    std::vector<int> looked;
    refused = -1;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (watch.Due(steps[i].device, steps[i].bytes)) {
        looked.push_back(static_cast<int>(i));
        try {
          watch.Check(Path("/volume"), steps[i].device, steps.size() - i);
        } catch (const Exception& e) {
          EXPECT_EQ(e.GetErrorCode(), ExCode::DiskFull);
          refused = static_cast<int>(i);
          break;
        }
      }
      watch.Count(steps[i].bytes);
      mFree -= std::min(mFree, steps[i].bytes);
    }
    return looked;
  }

  DiskSpaceProbe mProbe;
  std::uint64_t mFree = ~std::uint64_t{0};
  int mLooks = 0;
};

std::vector<Step> Items(std::size_t count, std::uint64_t device, std::uint64_t bytes) {
  return std::vector<Step>(count, Step{device, bytes});
}

TEST_F(FreeSpaceWatchTest, TheVolumeIsLookedAtWhenItsRoomMayHaveRunShort) {
  struct Row {
    const char* name;
    std::uint64_t free;
    std::vector<Step> steps;
    std::vector<int> looked;
    int refusedAt;
  };
  std::vector<Step> twoVolumes = Items(3, 7, 100);
  twoVolumes.push_back({8, 100});
  twoVolumes.push_back({8, 100});
  twoVolumes.push_back({7, 100});
  const Row rows[] = {
      {"small items on one roomy volume: the first, then every ITEMS_BETWEEN_CHECKS-th",
       100000 * kMiB,
       Items(2 * FreeSpaceWatch::ITEMS_BETWEEN_CHECKS + 1, 7, 100),
       {0, 1000, 2000},
       -1},
      {"at every change of volume", 100000 * kMiB, twoVolumes, {0, 3, 5}, -1},
      {"a volume not known: every tenth item", 100000 * kMiB, Items(25, 0, 100), {0, 10, 20}, -1},
      {"large items: every BYTES_BETWEEN_CHECKS", 100000 * kMiB, Items(5, 7, 40 * kMiB), {0, 2, 4}, -1},
      // 4 MiB of room: looked at once the items since may take half of it (each item 1 MiB and a block), so before
      // every item here; the look after the fifth item finds the volume below its minimum.
      {"near the minimum: as half the room is used", kMinimum + 4 * kMiB, Items(8, 7, kMiB), {0, 1, 2, 3, 4, 5}, 5},
      {"one item larger than half the room is looked at before",
       kMinimum + 4 * kMiB,
       std::vector<Step>{{7, 100}, {7, 3 * kMiB}},
       {0, 1},
       -1},
      {"too little room at the first look", kMinimum - 1, Items(3, 7, 100), {0}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mFree = row.free;
    FreeSpaceWatch watch(mProbe, "Restore");
    int refused = -1;
    EXPECT_EQ(Run(watch, row.steps, refused), row.looked);
    EXPECT_EQ(refused, row.refusedAt);
  }
}

// However large the items, none is written while the volume is below its minimum: the look that finds it so refuses
// the restore first.
TEST_F(FreeSpaceWatchTest, NoItemIsWrittenOnceTheVolumeIsBelowItsMinimum) {
  for (const std::uint64_t item : {std::uint64_t{4096}, std::uint64_t{256 * 1024}, 3 * kMiB, 40 * kMiB}) {
    SCOPED_TRACE(item);
    mFree = kMinimum + 100 * kMiB;
    FreeSpaceWatch watch(mProbe, "Restore");
    int writtenBelow = 0;
    bool refused = false;
    while (!refused) {
      if (watch.Due(7, item)) {
        try {
          watch.Check(Path("/volume"), 7, 1);
        } catch (const Exception& e) {
          EXPECT_EQ(e.GetErrorCode(), ExCode::DiskFull);
          refused = true;
          continue;
        }
      }
      watch.Count(item);
      writtenBelow += mFree < kMinimum ? 1 : 0;
      mFree -= std::min(mFree, item);
    }
    EXPECT_EQ(writtenBelow, 0);
  }
}

}  // namespace
}  // namespace zel
