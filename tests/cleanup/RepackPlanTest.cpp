// The repacking plan: which bundles are repacked or only flagged, the new bundles by expiry week, and the order
// of the create, download and upload instructions, over bundle and block rows written directly.

#include "cleanup/CleanupTestSupport.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

using test::CleanupFixture;
using test::kCurrentWeek;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kGarbage = -1;

struct BlockRow {
  std::int64_t id;
  std::int64_t bundle;
  std::int64_t offset;
  std::int64_t size;
  std::int64_t cleanupIndex;  // kGarbage: no version uses the block
};

class RepackPlanTest : public CleanupFixture {
 protected:
  // Bundles (id, total size, marked not valid) and their blocks; live blocks belong to one current version.
  void BuildVault(const std::vector<std::tuple<std::int64_t, std::int64_t, bool>>& bundles,
                  const std::vector<BlockRow>& blocks) {
    auto vault = Build();
    const std::string config = vault->Configuration("cfg", 30);
    const std::int64_t snapshot = vault->Snapshot(config, test::kNow - 86400, kCurrentWeek + 10);
    for (const auto& [id, size, notValid] : bundles) {
      vault->Sql("insert into bundles (bundleid, md5, totalsize, garbagesize, deleteflag, notvalidflag) values (" +
                 std::to_string(id) + ", '', " + std::to_string(size) + ", 0, 0, " + (notValid ? "1" : "0") + ");");
    }
    std::vector<std::int64_t> live;
    for (const BlockRow& block : blocks) {
      const std::int64_t index = block.cleanupIndex == kGarbage ? CURRENT_VERSION_INDEX : block.cleanupIndex;
      vault->Sql(
          "insert into blocks (blockid, sha1, cleanupindex, size, bundleid, bundleoffset, notvalidflag) values (" +
          std::to_string(block.id) + ", 'sha-" + std::to_string(block.id) + "', " + std::to_string(index) + ", " +
          std::to_string(block.size) + ", " + std::to_string(block.bundle) + ", " + std::to_string(block.offset) +
          ", 0);");
      if (block.cleanupIndex != kGarbage) {
        live.push_back(block.id);
      }
    }
    vault->File(config, "f", snapshot, live);
    vault->Close();
  }
  // The plan, one "action bundle size" line per instruction.
  std::string Plan() {
    test::LogCapture log;
    Engine().ExecuteOpenDb();
    Engine().BeginCleanupRecord();
    Engine().IdentifyDeleteableData();
    Engine().GenerateRepackingInstructions();
    std::string plan;
    const char* names[] = {"create", "download", "upload"};
    for (const std::string& row :
         Rows("select action, bundleid, totalsize from backupsearch_instructions order by instructionid;")) {
      plan += names[row[0] - '0'] + row.substr(1) + "\n";
    }
    return plan;
  }
  std::string Moves(std::int64_t oldBundle) {
    std::string text;
    Engine().GetVaultDb()->GenerateRepackingInstructions(oldBundle, text);
    return text;
  }
};

TEST_F(RepackPlanTest, WhichBundlesAreRepackedAndWhereTheirBlocksGo) {
  const int now = kCurrentWeek;
  BuildVault({{1, 1000, false}, {2, 1000, false}, {3, 500, false}, {4, 1000, false}, {5, 1000, true}, {6, 1000, true}},
             {
                 {101, 1, 0, 750, now + 60},
                 {102, 1, 750, 250, kGarbage},  // 25 %: repacked
                 {201, 2, 0, 751, 1999999999},
                 {202, 2, 751, 249, kGarbage},  // 24.9 %: kept
                 {301, 3, 0, 500, kGarbage},    // all garbage: flagged only
                 {401, 4, 0, 300, now},
                 {402, 4, 300, 300, now + 1},   // two weeks, two new bundles
                 {403, 4, 600, 400, kGarbage},  //
                 {501, 5, 0, 500, now + 2},
                 {502, 5, 500, 500, kGarbage},  // damaged, live blocks: kept
                 {601, 6, 0, 1000, kGarbage},   // damaged, all garbage: flagged
             });
  EXPECT_EQ(Plan(),
            "create|7|0\n"
            "download|1|0\n"
            "create|8|0\n"
            "create|9|0\n"
            "download|4|0\n"
            "upload|8|300\n"
            "upload|9|300\n"
            "upload|7|750\n");
  EXPECT_EQ(Moves(1), "0\t750\t7\n");
  EXPECT_EQ(Moves(4), "0\t300\t8\n300\t300\t9\n");
  EXPECT_EQ(Moves(2), "");
  EXPECT_EQ(Rows("select bundleid from backupsearch_removebundles order by bundleid;"),
            (std::vector<std::string>{"1", "3", "4", "6"}));
  // Planned: the bytes of the bundles that go, and of the blocks that move.
  EXPECT_EQ(Engine().GetBytesTotal(), 1000u + 500 + 1000 + 1000 + 750 + 300 + 300);
}

TEST_F(RepackPlanTest, FullNewBundlesGoUpAfterTheDownloadThatCompletedThem) {
  // One expiry week (current + 53 and beyond): 6 MiB, then 5 MiB that no longer fits, then a block above the
  // limit, which gets a bundle of its own.
  BuildVault({{1, 8 * kMiB, false}, {2, 7 * kMiB, false}, {3, 15 * kMiB, false}},
             {
                 {11, 1, 0, 6 * kMiB, kCurrentWeek + 53},
                 {12, 1, 6 * kMiB, 2 * kMiB, kGarbage},
                 {21, 2, 0, 5 * kMiB, 1999999999},
                 {22, 2, 5 * kMiB, 2 * kMiB, kGarbage},
                 {31, 3, 0, 11 * kMiB, kCurrentWeek + 60},
                 {32, 3, 11 * kMiB, 4 * kMiB, kGarbage},
             });
  EXPECT_EQ(Plan(),
            "create|4|0\n"
            "download|1|0\n"
            "create|5|0\n"
            "download|2|0\n"
            "upload|4|6291456\n"
            "create|6|0\n"
            "download|3|0\n"
            "upload|5|5242880\n"
            "upload|6|11534336\n");
}

TEST_F(RepackPlanTest, BlocksOfTwoOldBundlesThatFitTogetherShareANewBundle) {
  // 5 MiB + 5 MiB is exactly the limit: it still fits.
  BuildVault({{5, 7 * kMiB, false}, {9, 7 * kMiB, false}}, {
                                                               {51, 5, kMiB, 5 * kMiB, 1999999999},
                                                               {52, 5, 0, kMiB, kGarbage},
                                                               {53, 5, 6 * kMiB, kMiB, kGarbage},
                                                               {91, 9, 0, 5 * kMiB, kCurrentWeek + 70},
                                                               {92, 9, 5 * kMiB, 2 * kMiB, kGarbage},
                                                           });
  EXPECT_EQ(Plan(),
            "create|10|0\n"
            "download|5|0\n"
            "download|9|0\n"
            "upload|10|10485760\n");
  EXPECT_EQ(Moves(5), "1048576\t5242880\t10\n");
  EXPECT_EQ(Moves(9), "0\t5242880\t10\n");
  EXPECT_EQ(Rows("select newbundleoffset from backupsearch_remapping order by remappingid;"),
            (std::vector<std::string>{"0", "5242880"}));
}

TEST_F(RepackPlanTest, NothingToRepack) {
  BuildVault({{1, 1000, false}}, {{11, 1, 0, 900, 1999999999}, {12, 1, 900, 100, kGarbage}});
  EXPECT_EQ(Plan(), "");
  EXPECT_EQ(Engine().GetBytesTotal(), 0u);
}

}  // namespace
}  // namespace zel
