// Expiry: the block-cleanup cycle and its invariant (a block holds the greatest cleanup index of the versions that
// use it), the roll-back of an aborted backup, retention changes, deleted and missing configurations, and the
// deletion of expired versions, snapshots and empty directories.

#include "vaultdb/VaultDb.h"

#include "vaultdb/VaultRowsFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

namespace ExCode = zel::ExCode;
using zel::CURRENT_VERSION_INDEX;
using zel::KEEP_FOREVER_CLEANUP_INDEX;
using zel::test::CatchError;
using zel::test::ExpectVaultError;
using zel::test::LogCapture;
using zel::test::VersionRow;

constexpr std::int64_t kCurrent = CURRENT_VERSION_INDEX;
constexpr std::int64_t kForever = KEEP_FOREVER_CLEANUP_INDEX;

std::int64_t WeekOf(std::int64_t startDate, std::int64_t days, std::int64_t offset) {
  return (startDate + days * 86400 + offset) / 604800;
}

class VaultDbExpiryTest : public zel::test::VaultRowsFixture {
 protected:
  void SetUp() override {
    VaultRowsFixture::SetUp();
    AddConfiguration("a", 30);
    AddConfiguration("b", 30);
    for (int snapshot = 1; snapshot <= 4; ++snapshot) {
      AddSnapshot(snapshot, 1600000000 + snapshot * 86400, 1, snapshot % 2 == 1 ? "a" : "b");
    }
    AddBundle(1, 1000);
  }

  // Versions of configurations without a row (or with a row marked removed) cannot be inserted with foreign keys
  // on; the vault reaches that state when a configuration row is deleted.
  void AddFileWithoutConfigurationRow(const VersionRow& row) {
    Sql("pragma foreign_keys = off;");
    AddFile(row);
    Sql("pragma foreign_keys = on;");
  }

  std::string FileState(std::int64_t fileId) {
    return Value("select lastsnapshotid, cleanupindex from files where fileid = " + Text(fileId) + ";");
  }
};

// The invariant, case by case: the versions that use blocks 7, 8 and 9, where the blocks stand before the cycle,
// which fill the cycle runs, and where the blocks stand after it.
TEST_F(VaultDbExpiryTest, ACycleGivesEveryBlockTheGreatestIndexOfItsVersions) {
  struct Case {
    const char* name;
    std::vector<VersionRow> versions;
    std::map<std::int64_t, std::int64_t> before;
    std::function<void(zel::VaultDb&)> fill;
    int filled;  // rows of _tempblocks: blocks whose index changes
    std::map<std::int64_t, std::int64_t> after;
  };
  const Case cases[] = {
      {"a present version of A keeps a block shared with B's retired version current",
       {VersionRow(1).Configuration("a").Blocks({7}),
        VersionRow(2).Configuration("b").Last(2).Index(2900).Blocks({7, 8})},
       {{7, kCurrent}, {8, kCurrent}},
       [](zel::VaultDb& db) { db.FileBlockCleanupForBackupConfigurationId("b"); },
       1,
       {{7, kCurrent}, {8, 2900}}},
      {"once A's version is retired too, the block holds the greater index",
       {VersionRow(1).Configuration("a").Last(3).Index(2950).Blocks({7}),
        VersionRow(2).Configuration("b").Last(2).Index(2900).Blocks({7})},
       {{7, kCurrent}},
       [](zel::VaultDb& db) { db.FileBlockCleanupForLastSnapshot(3); },
       1,
       {{7, 2950}}},
      {"the other configuration's greater index wins over the scope's",
       {VersionRow(1).Configuration("a").Last(3).Index(2850).Blocks({7}),
        VersionRow(2).Configuration("b").Last(2).Index(2900).Blocks({7})},
       {{7, kCurrent}},
       [](zel::VaultDb& db) { db.FileBlockCleanupForLastSnapshot(3); },
       1,
       {{7, 2900}}},
      {"a present version outranks one kept indefinitely; blocks of the latter alone keep 1999999999",
       {VersionRow(1).Configuration("a").Blocks({7}),
        VersionRow(2).Configuration("b").Last(2).Index(kForever).Blocks({7, 8})},
       {{7, 0}, {8, 0}},
       [](zel::VaultDb& db) { db.FileBlockCleanupForBackupConfigurationId("b"); },
       2,
       {{7, kCurrent}, {8, kForever}}},
      {"a block used twice by one version counts once; blocks outside the scope stay",
       {VersionRow(1).Configuration("a").Last(3).Index(2950).Blocks({7, 7}),
        VersionRow(2).Configuration("b").Blocks({9})},
       {{7, kCurrent}, {9, 5}},
       [](zel::VaultDb& db) { db.FileBlockCleanupForLastSnapshot(3); },
       1,
       {{7, 2950}, {9, 5}}},
      {"a fill that finds nothing to change writes nothing",
       {VersionRow(1).Configuration("a").Blocks({7, 8})},
       {{7, kCurrent}, {8, kCurrent}},
       [](zel::VaultDb& db) { db.FileBlockCleanupForBackupConfigurationId("a"); },
       0,
       {{7, kCurrent}, {8, kCurrent}}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Sql("delete from fileblocks; delete from files; delete from blocks;");
    for (auto [block, index] : row.before) {
      AddBlock(block, 1, block * 10, 10, index);
    }
    for (const VersionRow& version : row.versions) {
      AddFile(version);
    }
    db.StartFileBlockCleanup();
    row.fill(db);
    EXPECT_EQ(Value("select count(*) from _tempblocks;"), Text(row.filled));
    const int changesBefore = TotalChanges();
    db.FinishFileBlockCleanup();
    EXPECT_EQ(TotalChanges() - changesBefore, row.filled);
    for (auto [block, index] : row.after) {
      EXPECT_EQ(BlockIndex(block), Text(index)) << "block " << block;
    }
  }
}

TEST_F(VaultDbExpiryTest, TheCycleMustBeStartedFinishedAndFilledOnce) {
  AddBlock(7, 1, 0, 10);
  AddFile(VersionRow(1).Configuration("a").Last(3).Index(2950).Blocks({7}));
  // Nothing registered yet: a fill or a finish fails instead of doing nothing.
  ExpectVaultError([&] { db.FileBlockCleanupForLastSnapshot(3); }, ExCode::Database);
  ExpectVaultError([&] { db.FinishFileBlockCleanup(); }, ExCode::Database);

  db.StartFileBlockCleanup();
  db.FileBlockCleanupForLastSnapshot(3);
  ExpectVaultError([&] { db.FileBlockCleanupForBackupConfigurationId("a"); }, ExCode::Database);  // block 7 again
  db.FinishFileBlockCleanup();
  EXPECT_EQ(BlockIndex(7), "2950");

  // The table is gone after a finish; only the aborted-backup fill (of a snapshot that never completed) brings it
  // back.
  ExpectVaultError([&] { db.FinishFileBlockCleanup(); }, ExCode::Database);
  ExpectVaultError([&] { db.FileBlockCleanupForLastSnapshot(3); }, ExCode::Database);
  AddSnapshot(5, 1600500000, 0, "a");
  db.FileBlockCleanupForAbortedBackup(5);
  EXPECT_EQ(Value("select count(*) from _tempblocks;"), "0");

  // A new start discards what an unfinished cycle left.
  Sql("insert into _tempblocks values (7, 1);");
  db.StartFileBlockCleanup();
  db.FinishFileBlockCleanup();
  EXPECT_EQ(BlockIndex(7), "2950");
}

// Snapshot 5 of configuration a was aborted after it had committed a new version of file 1 (blocks 7 and 8, raised
// to current) next to the older version that snapshot 3 retired (block 7), and an unrelated present version.
class VaultDbRollbackTest : public VaultDbExpiryTest {
 protected:
  void SetUp() override {
    VaultDbExpiryTest::SetUp();
    AddSnapshot(5, 1600500000, 0, "a");
    AddBlock(7, 1, 0, 10, kCurrent);
    AddBlock(8, 1, 10, 10, kCurrent);
    AddBlock(9, 1, 20, 10, kCurrent);
    AddFile(VersionRow(1).Configuration("a").Last(3).Index(2900).Blocks({7}));
    AddFile(VersionRow(2).Name("f1").Configuration("a").Added(5).Blocks({7, 8}));
    AddFile(VersionRow(3).Configuration("a").Blocks({9}));
  }

  std::vector<std::string> State() {
    std::vector<std::string> state = Rows("select fileid, lastsnapshotid, cleanupindex from files order by fileid;");
    for (const auto& rows : {Rows("select blockid, cleanupindex from blocks order by blockid;"),
                             Rows("select fileid, blockid from fileblocks order by fileid, idx;"),
                             Rows("select snapshotid, state from snapshots where snapshotid = 5;")}) {
      state.insert(state.end(), rows.begin(), rows.end());
    }
    return state;
  }

  // The backup engine's roll-back, inside its transaction.
  void RollBack(bool commit) {
    db.BeginTransaction();
    Sql("update snapshots set state = 10 where snapshotid = 5;");
    db.StartFileBlockCleanup();
    db.UpdateFileLastSnapshotIdandCleanupIndexForAbortedBackup(5);
    db.FileBlockCleanupForAbortedBackup(5);
    db.DeleteFilesForAbortedBackup(5);
    db.FinishFileBlockCleanup();
    db.SetIntKeyValue("lastcleanupindex", 2799);
    if (commit) {
      db.CommitTransaction();
    } else {
      db.RollbackTransaction();
    }
  }
};

TEST_F(VaultDbRollbackTest, ARollBackRemovesTheAbortedVersionsAndLowersTheirBlocks) {
  const std::vector<std::string> before = State();
  RollBack(false);  // nothing here commits on its own
  EXPECT_EQ(State(), before);

  RollBack(true);
  EXPECT_EQ(State(), (std::vector<std::string>{"1|3|2900", "3|2000000000|2000000000", "7|2900", "8|0", "9|2000000000",
                                               "1|7", "3|9", "5|10"}));
}

TEST_F(VaultDbRollbackTest, AnInterruptedSnapshotIsCleanedUpInOneWholeCycle) {
  // On a connection that never started a cycle: the cycle is the operation's own.
  db.CleanupAbortedSnapshot(5);
  EXPECT_EQ(FileState(2), "0|0");
  EXPECT_EQ(Rows("select blockid, cleanupindex from blocks order by blockid;"),
            (std::vector<std::string>{"7|2900", "8|0", "9|2000000000"}));
  EXPECT_EQ(Value("select count(*) from sqlite_temp_master where name = '_tempblocks';"), "0");

  // The next cleanup deletes the released versions as expired, and nothing else.
  db.DeleteExpiredFiles(1);
  EXPECT_EQ(Rows("select fileid from files order by fileid;"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(Value("select count(*) from fileblocks where fileid = 2;"), "0");
}

// A stop that comes after the snapshot was committed complete must not release what it added, whichever roll-back
// operation its caller reaches for: each one refuses, and the vault stays as it was.
TEST_F(VaultDbRollbackTest, NoRollBackOperationTouchesASnapshotThatCompleted) {
  struct Case {
    const char* name;
    std::function<void(zel::VaultDb&)> operation;
  };
  const Case cases[] = {
      {"the whole clean-up cycle", [](zel::VaultDb& db) { db.CleanupAbortedSnapshot(5); }},
      {"releasing its versions",
       [](zel::VaultDb& db) { db.UpdateFileLastSnapshotIdandCleanupIndexForAbortedBackup(5); }},
      {"the fill of its blocks",
       [](zel::VaultDb& db) {
         db.StartFileBlockCleanup();
         db.FileBlockCleanupForAbortedBackup(5);
       }},
      {"deleting its versions", [](zel::VaultDb& db) { db.DeleteFilesForAbortedBackup(5); }},
      {"marking it stopped", [](zel::VaultDb& db) { db.UpdateSnapshotState(5, zel::SnapshotState::Stopped); }},
      {"marking it stopped by request",
       [](zel::VaultDb& db) { db.UpdateSnapshotState(5, zel::SnapshotState::StoppedFlagged); }},
      {"marking it rolled back", [](zel::VaultDb& db) { db.UpdateSnapshotState(5, zel::SnapshotState::RolledBack); }},
      {"marking it in progress", [](zel::VaultDb& db) { db.UpdateSnapshotState(5, zel::SnapshotState::InProgress); }},
  };
  // Complete, and complete then expired: both were restorable once.
  for (const int state : {1, 9}) {
    Sql("update snapshots set state = " + Text(state) + " where snapshotid = 5;");
    const std::vector<std::string> before = State();
    for (const Case& row : cases) {
      SCOPED_TRACE(std::string(row.name) + " in state " + Text(state));
      ExpectVaultError([&] { row.operation(db); }, ExCode::AssertFailed);
      if (Value("select count(*) from sqlite_temp_master where name = '_tempblocks';") == "1") {
        EXPECT_EQ(Value("select count(*) from _tempblocks;"), "0");
        db.FinishFileBlockCleanup();
      }
      EXPECT_EQ(State(), before);
    }
  }

  // A snapshot the vault does not hold has nothing to roll back either.
  const std::vector<std::string> before = State();
  ExpectVaultError([&] { db.CleanupAbortedSnapshot(77); }, ExCode::AssertFailed);
  EXPECT_EQ(State(), before);
}

TEST_F(VaultDbExpiryTest, ARetentionChangeReindexesSnapshotsAndRetiredVersions) {
  constexpr std::uint32_t kOffset = 12345;
  AddSnapshot(5, 1600600000, 0, "a");       // in progress
  AddSnapshot(6, 1600700000, 10, "a");      // rolled back
  AddSnapshot(7, 1600800000, 9, "a", "7");  // expired: keeps its index
  AddSnapshot(8, 1600900000, 2, "a");       // stopped: no complete snapshot after version 12's last
  AddBlock(20, 1, 0, 10, kCurrent);
  AddFile(VersionRow(10).Configuration("a").Last(1).Index(1).Blocks({20}));  // retired by snapshot 3
  AddFile(VersionRow(11).Configuration("a"));                                // present
  AddFile(VersionRow(12).Configuration("a").Last(7).Index(1234));            // no complete snapshot after 7
  AddFile(VersionRow(13).Configuration("b").Last(2).Index(55));              // another configuration

  auto snapshotIndexes = [&] { return Rows("select snapshotid, cleanupindex from snapshots order by snapshotid;"); };
  auto expectDays = [&](std::int64_t days) {
    std::vector<std::string> expected;
    const std::int64_t starts[] = {1600086400, 1600172800, 1600259200, 1600345600,
                                   1600600000, 1600700000, 1600800000, 1600900000};
    for (int snapshot = 1; snapshot <= 8; ++snapshot) {
      const bool ofA = snapshot % 2 == 1 || snapshot >= 5;
      const std::string index = snapshot == 7 ? "7" : ofA ? Text(WeekOf(starts[snapshot - 1], days, kOffset)) : "NULL";
      expected.push_back(Text(snapshot) + "|" + index);
    }
    EXPECT_EQ(snapshotIndexes(), expected);
    EXPECT_EQ(FileState(10), "1|" + Text(WeekOf(1600259200, days, kOffset)));  // the backup that retired it
    EXPECT_EQ(FileState(11), "2000000000|2000000000");
    EXPECT_EQ(FileState(12), "7|1234");
    EXPECT_EQ(FileState(13), "2|55");
  };

  db.UpdateCleanupIndexesByDays("a", 10, kOffset);
  expectDays(10);

  db.UpdateCleanupIndexesByIndex("a", KEEP_FOREVER_CLEANUP_INDEX);
  EXPECT_EQ(snapshotIndexes(), (std::vector<std::string>{"1|1999999999", "2|NULL", "3|1999999999", "4|NULL",
                                                         "5|1999999999", "6|1999999999", "7|7", "8|1999999999"}));
  EXPECT_EQ(FileState(10), "1|1999999999");
  EXPECT_EQ(FileState(11), "2000000000|2000000000");
  EXPECT_EQ(FileState(12), "7|1999999999");

  Sql("update files set cleanupindex = 1234 where fileid = 12;");
  db.UpdateCleanupIndexesByDays("a", 45, kOffset);
  expectDays(45);

  // The blocks follow in the cycle for the configuration.
  db.StartFileBlockCleanup();
  db.FileBlockCleanupForBackupConfigurationId("a");
  db.FinishFileBlockCleanup();
  EXPECT_EQ(BlockIndex(20), Text(WeekOf(1600259200, 45, kOffset)));

  const auto error = CatchError([&] { db.UpdateCleanupIndexesByDays("a", -1, kOffset); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::AssertFailed);
  EXPECT_EQ(error->GetOriginatingDescription(), "cleanupDays >= 0");
  EXPECT_EQ(error->GetErrorCode(), ExCode::Rethrown);
}

// Configuration b is deleted; m has no row at all and r a row marked removed: both count as missing.
TEST_F(VaultDbExpiryTest, DeletedAndMissingConfigurationsRetireTheirPresentVersions) {
  AddConfiguration("r", 30, 1);
  const std::int64_t runId = db.AddBackupGarbageCollectionEntry();
  for (int block = 1; block <= 6; ++block) {
    AddBlock(block, 1, block * 10, 10, kCurrent);
  }
  AddFile(VersionRow(1).Configuration("a").Blocks({1, 2}));
  AddFileWithoutConfigurationRow(VersionRow(2).Configuration("m").Blocks({2, 3}));
  AddFileWithoutConfigurationRow(VersionRow(3).Configuration("r").Blocks({4}));
  AddFileWithoutConfigurationRow(VersionRow(4).Configuration("r").Name("g").Index(2950));  // 91 looks at the index
  AddFile(VersionRow(5).Configuration("b").Blocks({5}));
  AddFile(VersionRow(6).Configuration("b").Name("g").Last(3).Blocks({6}));  // 90 looks at the last snapshot

  constexpr int kMissingIndex = 2911;
  {
    LogCapture log;
    db.UpdateFileLastSnapshotIdandCleanupIndexForMissingBackupConfigurations(runId - 1, kMissingIndex);
    const std::string line =
        "Marked entries as missing their backup configuration {last_snapshot_id=" + Text(runId - 1) +
        ", cleanup_index=2911, changed_rows=2}";
    EXPECT_EQ(log.Messages("INFO"), std::vector<std::string>{line});
  }
  db.StartFileBlockCleanup();
  db.FileBlockCleanupForMissingBackupConfigurations();
  db.FinishFileBlockCleanup();
  const std::string retired = Text(runId - 1) + "|";
  EXPECT_EQ(FileState(1), "2000000000|2000000000");
  EXPECT_EQ(FileState(2), retired + "2911");
  EXPECT_EQ(FileState(3), retired + "2911");
  EXPECT_EQ(FileState(4), "2000000000|2950");
  EXPECT_EQ(FileState(5), "2000000000|2000000000");
  EXPECT_EQ(
      Rows("select blockid, cleanupindex from blocks order by blockid;"),
      (std::vector<std::string>{"1|2000000000", "2|2000000000", "3|2911", "4|2911", "5|2000000000", "6|2000000000"}));

  constexpr int kDeletedIndex = 2922;
  db.UpdateFileLastSnapshotIdandCleanupIndexForDeletedBackupConfigurations("b", runId - 1, kDeletedIndex);
  Sql("update backupconfigurations set removed = 1 where backupconfigurationid = 'b';");
  db.StartFileBlockCleanup();
  db.FileBlockCleanupForBackupConfigurationId("b");
  db.FinishFileBlockCleanup();
  EXPECT_EQ(FileState(5), retired + "2922");
  EXPECT_EQ(FileState(6), "3|2000000000");
  EXPECT_EQ(BlockIndex(5), "2922");
  EXPECT_EQ(BlockIndex(6), "2000000000");

  // The cycle for the run's last snapshot finds every retired block right already.
  db.StartFileBlockCleanup();
  db.FileBlockCleanupForLastSnapshot(runId - 1);
  EXPECT_EQ(Value("select count(*) from _tempblocks;"), "0");
  db.FinishFileBlockCleanup();
}

TEST_F(VaultDbExpiryTest, ExpiredVersionsAndSnapshotsGoOnlyOnceNothingHoldsThem) {
  Sql("update snapshots set cleanupindex = 2800 where snapshotid in (1, 2, 3);"
      "update snapshots set cleanupindex = 3000 where snapshotid = 4;");
  const std::int64_t runId = db.AddBackupGarbageCollectionEntry();  // its index is NULL: never expires
  AddBlock(7, 1, 0, 10, 2850);
  AddFile(VersionRow(1).Configuration("a").Last(2).Index(2850).Blocks({7}));  // added in 1, expires at 2900
  AddFile(VersionRow(2).Configuration("b").Added(2));                         // present, added in expired 2
  AddFile(VersionRow(3).Configuration("a").Name("g").Last(3).Index(2950));    // added in 1, expires later
  AddFile(VersionRow(4).Configuration("b").Added(4));

  db.DeleteExpiredFiles(2850);  // at or below every index: nothing goes
  EXPECT_EQ(Value("select count(*) from files;"), "4");

  db.DeleteExpiredFiles(2900);
  EXPECT_EQ(Rows("select fileid from files order by fileid;"), (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(Value("select count(*) from fileblocks;"), "0");
  EXPECT_EQ(BlockIndex(7), "2850");  // blocks wait for the next orphan marking

  db.DeleteExpiredSnapshots(2900);
  EXPECT_EQ(Rows("select snapshotid, state from snapshots order by snapshotid;"),
            (std::vector<std::string>{"1|9", "2|9", "4|1", Text(runId) + "|5"}));

  db.DeleteExpiredFiles(2951);
  db.DeleteExpiredSnapshots(2951);
  EXPECT_EQ(Rows("select snapshotid, state from snapshots order by snapshotid;"),
            (std::vector<std::string>{"2|9", "4|1", Text(runId) + "|5"}));
}

TEST_F(VaultDbExpiryTest, OrphanedBlocksAreCountedWhateverTheirIndex) {
  AddBlock(7, 1, 0, 10, kCurrent);
  AddBlock(8, 1, 10, 10, 0);
  AddBlock(9, 1, 20, 10, kCurrent);
  AddFile(VersionRow(1).Configuration("a").Blocks({9}));
  LogCapture log;
  db.FileBlockCleanupForOrphanedBlocks();
  EXPECT_EQ(log.Messages("INFO"), std::vector<std::string>{"Marked orphaned blocks {count=2}"});
  EXPECT_EQ(Rows("select blockid, cleanupindex from blocks order by blockid;"),
            (std::vector<std::string>{"7|0", "8|0", "9|2000000000"}));
}

// Directory 1 holds a version; below it a chain of 60 empty directories, each the only child of the one before.
TEST_F(VaultDbExpiryTest, EmptyDirectoriesGoTheDeepestFirstAtMost51LevelsPerCall) {
  AddDirectory(1, 0, "/d");
  std::string path = "/d";
  for (int id = 2; id <= 61; ++id) {
    path += "/" + Text(id);
    AddDirectory(id, id - 1, path);
  }
  AddDirectory(70, 0, "/lonely");
  AddFile(VersionRow(1).Configuration("a").Directory(1));
  AddFile(VersionRow(2).Configuration("a").Directory(0));

  db.DeleteUnusedDirectories();
  EXPECT_EQ(Value("select count(*) from directories;"), "11");  // 0, 1 and the chain's upper 9
  EXPECT_EQ(Value("select max(directoryid) from directories;"), "10");
  db.DeleteUnusedDirectories();
  EXPECT_EQ(Rows("select directoryid from directories order by directoryid;"), (std::vector<std::string>{"0", "1"}));

  AddDirectory(80, 1, "/d/x");
  db.DeleteDirectory(80);
  EXPECT_EQ(Value("select count(*) from directories;"), "2");
}

}  // namespace
