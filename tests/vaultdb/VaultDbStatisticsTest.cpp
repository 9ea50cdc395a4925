// Summaries of the vault: stored bytes, completed snapshots, file and block bytes by retention, garbage.

#include "vaultdb/VaultDb.h"

#include "vaultdb/SnapshotInfo.h"
#include "vaultdb/SnapshotStats.h"
#include "vaultdb/VaultRowsFixture.h"

#include <gtest/gtest.h>

namespace {

namespace ExCode = zel::ExCode;
using zel::SnapshotInfo;
using zel::test::ExpectVaultError;
using zel::test::VersionRow;

class VaultDbStatisticsTest : public zel::test::VaultRowsFixture {};

TEST_F(VaultDbStatisticsTest, AnEmptyVaultHasNothing) {
  EXPECT_EQ(db.GetTotalBytesInVault(), 0);
  std::vector<SnapshotInfo> snapshots;
  db.ListSnapshots(snapshots);
  EXPECT_TRUE(snapshots.empty());
  EXPECT_FALSE(db.HasBackupHistory());
  EXPECT_FALSE(db.HasFiles());
  zel::SnapshotStats stats;
  // The field starts at 5 so that the zero sum below also proves that GetSnapshotStats overwrites
  // what the caller's struct held instead of adding to it.
  stats.mGarbageBytes = 5;
  db.GetSnapshotStats(stats);
  EXPECT_EQ(stats.mRetainedFileCount + stats.mExpiringFileCount + stats.mRetainedFileBytes + stats.mExpiringFileBytes +
                stats.mRetainedBlockBytes + stats.mExpiringBlockBytes + stats.mGarbageBytes,
            0);
}

TEST_F(VaultDbStatisticsTest, CompletedSnapshotsComeLatestFirstAfterWhatTheListHeld) {
  AddConfiguration("c", 30);
  AddSnapshot(1, 1600000000, 1, "c");
  AddSnapshot(2, 2300000000, 1, "c");  // after 2038: the start date is not cut to 32 bits
  // Rows 3 (state 0) and 4 (state 5) fall between the others by date, yet the expected list lacks
  // them: ListSnapshots keeps the rows with state 1.
  AddSnapshot(3, 1700000000, 0, "c");
  AddSnapshot(4, 1650000000, 5, "");
  AddSnapshot(5, 1650000001, 1, "c");
  EXPECT_TRUE(db.HasBackupHistory());
  EXPECT_FALSE(db.HasFiles());

  // Entry 99 has the oldest date and still stays in front: new entries are appended and ordered
  // among themselves, without sorting the caller's own.
  std::vector<SnapshotInfo> snapshots = {SnapshotInfo(99, 1)};
  db.ListSnapshots(snapshots);
  EXPECT_EQ(snapshots, (std::vector<SnapshotInfo>{SnapshotInfo(99, 1), SnapshotInfo(2, 2300000000),
                                                  SnapshotInfo(5, 1650000001), SnapshotInfo(1, 1600000000)}));

  // A failure is reported, not passed off as an empty list, and the caller's list stays as it was.
  Sql("drop table snapshots;");
  snapshots = {SnapshotInfo(99, 1)};
  ExpectVaultError([&] { db.ListSnapshots(snapshots); }, ExCode::Database);
  EXPECT_EQ(snapshots, std::vector<SnapshotInfo>{SnapshotInfo(99, 1)});
}

TEST_F(VaultDbStatisticsTest, StatisticsSplitRetainedFromExpiring) {
  AddConfiguration("c", 30);
  AddSnapshot(1, 1600000000, 1, "c");
  AddBundle(1, 1000, "NULL", 300);
  AddBundle(2, 500, "NULL", 20);
  // The two named indexes mean retained, 100 + 40 = 140 bytes; the plain indexes 2900 and 0 mean
  // expiring, 7 + 3 = 10 bytes.
  AddBlock(1, 1, 0, 100, zel::CURRENT_VERSION_INDEX);
  AddBlock(2, 1, 100, 40, zel::KEEP_FOREVER_CLEANUP_INDEX);
  AddBlock(3, 2, 0, 7, 2900);
  AddBlock(4, 2, 7, 3, 0);
  AddFile(VersionRow(1).Size(10));
  AddFile(VersionRow(2).Size(20).Last(0).Index(zel::KEEP_FOREVER_CLEANUP_INDEX));
  AddFile(VersionRow(3).Size(30).Last(0).Index(zel::KEEP_FOREVER_CLEANUP_INDEX).Name("g"));
  AddFile(VersionRow(4).Size(400).Last(0).Index(2900).Name("h"));
  EXPECT_TRUE(db.HasFiles());
  // The total adds the block sizes, 100 + 40 + 7 + 3, and not the 1000 + 500 given for the
  // bundles.
  EXPECT_EQ(db.GetTotalBytesInVault(), 150);

  zel::SnapshotStats stats;
  db.GetSnapshotStats(stats);
  // The cleanup index decides, not the last snapshot: files 2 and 3 have Last(0) and are still
  // retained, so 10 + 20 + 30 = 60, while file 4 is expiring.
  EXPECT_EQ(stats.mRetainedFileCount, 3);
  EXPECT_EQ(stats.mRetainedFileBytes, 60);
  EXPECT_EQ(stats.mExpiringFileCount, 1);
  EXPECT_EQ(stats.mExpiringFileBytes, 400);
  EXPECT_EQ(stats.mRetainedBlockBytes, 140);
  EXPECT_EQ(stats.mExpiringBlockBytes, 10);
  // Garbage is summed over both bundles from their last argument, 300 + 20.
  EXPECT_EQ(stats.mGarbageBytes, 320);
}

}  // namespace
