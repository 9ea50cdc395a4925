// Garbage and bundle removal: the cleanup run's record, the garbage measurement, the remove list and its
// threshold, the delete flags, the flagged-bundle cursor and the deletion.

#include "vaultdb/VaultDb.h"

#include "vaultdb/SqlStatement.h"
#include "vaultdb/VaultRowsFixture.h"

#include <gtest/gtest.h>

namespace {

namespace ExCode = zel::ExCode;
using zel::test::ExpectVaultError;
using zel::test::LogCapture;

// Adds no rows of its own, so each test sets up the bundles, blocks and configurations it
// measures.
class VaultDbGarbageTest : public zel::test::VaultRowsFixture {};

TEST_F(VaultDbGarbageTest, ACleanupRunIsASnapshotWithoutConfigurationOrIndex) {
  AddConfiguration("c", 30);
  // A backup's snapshot leaves its bindings in the shared insert.
  {
    // The scope ends the statement's use before the cleanup run is recorded. The bound 2900 and
    // "c" are the values that would show up in the run's row if old bindings were carried over.
    SqlStatement insert(db.GetStatement(15));
    insert.Bind("@startdate", std::int64_t{1600000000});
    insert.Bind("@state", 0);
    insert.Bind("@cleanupindex", 2900);
    insert.Bind("@backupconfigurationid", std::string("c"));
    insert.Step();
  }
  // Read before the call, so the start date can be checked as "not earlier" without depending on
  // the exact second.
  const std::int64_t before = zel::NowAsTimeT();
  const std::int64_t runId = db.AddBackupGarbageCollectionEntry();
  EXPECT_EQ(runId, 2);
  const std::vector<std::string> row =
      Rows("select state, cleanupindex, backupconfigurationid, startdate >= " + Text(before) +
           " from snapshots where snapshotid = " + Text(runId) + ";");
  // State 5, a NULL index, an empty (not NULL) configuration id, and 1 for the start date
  // comparison.
  EXPECT_EQ(row, std::vector<std::string>{"5|NULL||1"});
}

TEST_F(VaultDbGarbageTest, GarbageIsWhatNoLiveBlockHolds) {
  AddBundle(1, 1000);
  AddBundle(2, 500);
  AddBundle(3, 300);
  // An index equal to the current one still counts as live; 2899 is the first that does not.
  // Bundle 1 therefore keeps 100 + 50 of its 1000 bytes, leaving 850 as garbage, including the 650
  // bytes that no block covers.
  AddBlock(11, 1, 0, 100, 2900);  // live at 2900
  AddBlock(12, 1, 100, 200, 2899);
  AddBlock(13, 1, 300, 50, zel::CURRENT_VERSION_INDEX);
  AddBlock(21, 2, 0, 500, 0);
  Sql("update blocks set notvalidflag = 1 where blockid = 13;");  // marks play no part
  LogCapture log;
  db.UpdateBundlesGarbageSize(2900);
  EXPECT_EQ(Rows("select bundleid, garbagesize from bundles order by bundleid;"),
            (std::vector<std::string>{"1|850", "2|500", "3|300"}));
  // The count covers bundle 3 too, which has no blocks and so is garbage in full.
  EXPECT_EQ(log.Messages("INFO"),
            std::vector<std::string>{"Updated garbage sizes on bundles {current_cleanup_index=2900, count=3}"});
}

TEST_F(VaultDbGarbageTest, TheRemoveListTakesWastefulSoundBundlesAndWhollyDeadDamagedOnes) {
  // With a threshold of 25, a sound bundle is listed from exactly 25 percent: 250 of 1000 is in,
  // 249 is out. A damaged one needs garbage equal to its total, which 0 of 0 meets, while an empty
  // sound bundle stays off.
  struct Case {
    std::int64_t id;
    const char* name;
    std::int64_t total;
    std::int64_t garbage;
    const char* notValid;
    bool listed;
  } cases[] = {
      {1, "a quarter garbage", 1000, 250, "0", true},
      {2, "just under a quarter", 1000, 249, "0", false},
      {3, "all garbage", 1000, 1000, "0", true},
      {4, "damaged with a live block", 1000, 999, "1", false},
      {5, "damaged and all garbage", 1000, 1000, "1", true},
      {6, "empty and sound", 0, 0, "0", false},
      {7, "empty and damaged", 0, 0, "1", true},
      {8, "mark unknown", 1000, 1000, "NULL", false},
  };
  std::vector<std::string> expected;
  std::int64_t expectedBytes = 0;
  for (const Case& row : cases) {
    AddBundle(row.id, row.total, "NULL", row.garbage);
    Sql("update bundles set notvalidflag = " + std::string(row.notValid) + " where bundleid = " + Text(row.id) + ";");
    if (row.listed) {
      expected.push_back(Text(row.id));
      expectedBytes += row.total;
    }
  }
  // No list has been created yet at this point, and the sum is 0 instead of an error.
  EXPECT_EQ(db.GetTotalBytesOfBundlesToBeRemoved(), 0u);
  db.UpdateBundlesDeleteFlag();  // an empty list flags nothing
  EXPECT_EQ(db.CountFlaggedBundles(), 0);

  db.CreateRemoveBundlesList(25);
  const std::vector<std::string> listed = Rows("select bundleid from backupsearch_removebundles order by bundleid;");
  for (const Case& row : cases) {
    EXPECT_EQ(std::count(listed.begin(), listed.end(), Text(row.id)), row.listed ? 1 : 0) << row.name;
  }
  // Whole bundle sizes are summed, not their garbage: 1000 + 1000 + 1000 + 0 = 3000.
  EXPECT_EQ(db.GetTotalBytesOfBundlesToBeRemoved(), static_cast<std::uint64_t>(expectedBytes));
  // A second creation fails while the list exists, and the first list must survive it unchanged.
  ExpectVaultError([&] { db.CreateRemoveBundlesList(25); }, ExCode::Database);
  EXPECT_EQ(Rows("select bundleid from backupsearch_removebundles order by bundleid;"), expected);
}

TEST_F(VaultDbGarbageTest, FlaggedBundlesAreWalkedThenDeletedWithTheirBlocks) {
  AddBundle(1, 1000, "NULL", 1000);
  // 99 of 400 is 24.75 percent, just below the threshold, so this bundle and its block must
  // outlive the deletion.
  AddBundle(2, 400, "NULL", 99);
  AddBundle(3, 700, "NULL", 700);
  AddBlock(11, 1, 0, 10, 0);
  AddBlock(21, 2, 0, 300);
  AddBlock(31, 3, 0, 10, 0);
  AddBlock(32, 3, 10, 10, 0);
  db.CreateRemoveBundlesList(25);
  db.UpdateBundlesDeleteFlag();
  EXPECT_EQ(db.CountFlaggedBundles(), 2);

  std::vector<std::string> walked;
  // The id is both input and output: each call moves on to the next flagged bundle after it, so
  // the walk starts below the lowest id.
  std::int64_t bundleId = -1;
  std::uint64_t size = 0;
  while (db.GetNextFlaggedBundle(bundleId, size)) {
    walked.push_back(Text(bundleId) + ":" + std::to_string(size));
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"1:1000", "3:700"}));
  EXPECT_EQ(bundleId, 3);  // the end leaves both alone
  EXPECT_EQ(size, 700u);

  LogCapture log;
  // Blocks go first. Deleting the bundles then runs the block deletion again, which finds nothing
  // left and logs the count of 0.
  db.DeleteFlaggedBundleBlocks();
  db.DeleteFlaggedBundles();
  EXPECT_EQ(log.Messages("INFO"),
            (std::vector<std::string>{"Deleted flagged blocks {count=3}", "Deleted flagged blocks {count=0}",
                                      "Deleted flagged bundles {count=2}"}));
  EXPECT_EQ(Rows("select bundleid from bundles;"), std::vector<std::string>{"2"});
  EXPECT_EQ(Rows("select blockid from blocks;"), std::vector<std::string>{"21"});
  EXPECT_EQ(db.CountFlaggedBundles(), 0);
}

}  // namespace
