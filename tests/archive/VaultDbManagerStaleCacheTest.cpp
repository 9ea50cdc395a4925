// The machine's vault database against storage's archives around a power cut: an archive is made only from a
// database file (and folder) put on the disk, and an opening takes the newest archive over a local file that lost
// the end of the archive's snapshot.

#include "archive/VaultDbManager.h"
#include "archive/VaultDbManagerFixture.h"
#include "support/LogCapture.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultDbTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zel::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(VaultDbManagerTest, AnArchiveIsMadeOnlyFromADatabaseFileAndFolderPutOnTheDisk) {
  // Each sync as "<file|folder> <path> <archive made yet>", and what SQLite kept beside the file then: a closed
  // database has neither log nor journal, and a sync of the file while it is still open would not hold its last
  // commits.
  std::vector<std::string> syncs;
  bool failSyncs = false;
  mConfigure = [&](VaultDbManager& manager) {
    manager.SetDiskSync([&](const Path& path, bool folder) {
      std::string companions;
      for (const char* companion : {"-wal", "-journal"}) {
        if (stdfs::exists(DbFile().string() + companion)) {
          companions += std::string(" ") + companion;
        }
      }
      syncs.push_back(
          std::string(folder ? "folder " : "file ") + path.ToString() + " " +
          (stdfs::exists(DbFile().string() + ".gz") || stdfs::exists(StoredArchive(2)) ? "archived" : "not archived") +
          companions);
      if (failSyncs) {
        ZEL_THROW(ExCode::WriteFailed, "FSYNC failed with 5 {path=" + path.ToString() + "}");
      }
    });
  };

  // A failed sync fails the close before any archive is made; the next close archives.
  failSyncs = true;
  auto manager = Manager();
  AddSnapshots(*manager->Open(true, true), 2);
  DbUploadInfo info;
  try {
    manager->Close(info, true);
    ADD_FAILURE() << "the close succeeded without a sync";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), ExCode::WriteFailed);
  }
  EXPECT_FALSE(stdfs::exists(StoredArchive(2)));
  EXPECT_FALSE(stdfs::exists(DbFile().string() + ".gz"));

  failSyncs = false;
  syncs.clear();
  manager->Open(true, true);
  manager->Close(info, true);
  EXPECT_THAT(syncs, ElementsAre("file " + DbFile().string() + " not archived",
                                 "folder " + mCacheDir.string() + " not archived"));
  EXPECT_TRUE(stdfs::exists(StoredArchive(2)));

  // A close without upload (a restore's) syncs nothing.
  syncs.clear();
  manager->Open(false, true);
  manager->Close();
  EXPECT_THAT(syncs, ElementsAre());
}

// An archive is made from the database file alone: a close that leaves commits in the write-ahead log (another
// connection reads an older state, so that neither the log's copy into the file nor the switch out of the log's
// mode can happen) fails as a failed sync does, before any archive is made; the next close archives them.
TEST_F(VaultDbManagerTest, ADatabaseThatKeepsCommitsInItsLogIsNotArchived) {
  auto manager = Manager();
  AddSnapshots(*manager->Open(true, true), 1);
  auto reader = std::make_unique<RawDb>(DbFile().string());
  reader->Exec("BEGIN; select count(*) from snapshots;");
  AddSnapshots(*manager->GetDatabase(), 1);
  // The close's checkpoint gives up on the reader at once rather than after the connection's busy time-out.
  manager->GetDatabase()->SetBusyTimeout(0);
  DbUploadInfo info;
  try {
    manager->Close(info, true);
    ADD_FAILURE() << "a database with commits in its log was archived";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), ExCode::WriteFailed) << e.GetFullDescription();
  }
  EXPECT_FALSE(stdfs::exists(StoredArchive(2)));
  EXPECT_FALSE(stdfs::exists(DbFile().string() + ".gz"));

  reader.reset();
  EXPECT_EQ(manager->Open(true, true)->GetLastSnapshotId(), 2);
  manager->Close(info, true);
  ASSERT_TRUE(stdfs::exists(StoredArchive(2)));
  auto elsewhere = Manager(mRoot.Get() / "new-machine");
  const VaultDbPtr fetched = elsewhere->Open(false, true);
  EXPECT_EQ(fetched->GetLastSnapshotId(), 2);
  EXPECT_EQ(fetched->GetSnapshotState(2), SnapshotState::Complete);
}

// A reader of the latest state (a browse's look) keeps the log from being cut, not from being copied whole into the
// file: the file alone holds every commit, and the close archives it.
TEST_F(VaultDbManagerTest, AReaderOfTheLatestStateDoesNotKeepTheDatabaseFromItsArchive) {
  auto manager = Manager();
  AddSnapshots(*manager->Open(true, true), 2);
  RawDb reader(DbFile().string());
  reader.Exec("BEGIN; select count(*) from snapshots;");
  manager->GetDatabase()->SetBusyTimeout(0);
  DbUploadInfo info;
  manager->Close(info, true);
  reader.Exec("COMMIT;");
  ASSERT_TRUE(stdfs::exists(StoredArchive(2)));
  auto elsewhere = Manager(mRoot.Get() / "new-machine");
  const VaultDbPtr fetched = elsewhere->Open(false, true);
  EXPECT_EQ(fetched->GetLastSnapshotId(), 2);
  EXPECT_EQ(fetched->GetSnapshotState(2), SnapshotState::Complete);
}

// Storage's newest archive holds snapshots 1 and 2 complete and the key value "marker" = "archived"; the machine's
// database is changed afterwards, as a power cut or a later run leaves it, and marked "local". An opening (a
// restore's, a cleanup's, a backup's) takes the archive where the local file holds the archive's snapshot unfinished
// or not at all, and keeps a local file that holds it finished or has gone past it.
TEST_F(VaultDbManagerTest, AnOpeningTakesTheArchiveOverALocalFileThatHoldsItsSnapshotUnfinished) {
  struct Case {
    const char* name;
    const char* change;  // SQL on the local file after the archive
    bool archiveTaken;
    const char* snapshots;  // "id|state" of the opened database, in order
  };
  const std::vector<Case> cases = {
      // The completion's commit lost (never on the disk, or undone by its journal after a power cut).
      {"completion lost", "update snapshots set state = 0 where snapshotid = 2;", true, "1|1 2|1"},
      // The same for a cleanup's run, whose archive is made once its database work is done.
      {"cleanup's end lost", "update snapshots set state = 5 where snapshotid = 2;", true, "1|1 2|1"},
      // Rolled back locally, by a backup before this mend: not held at all.
      {"rolled back", "update snapshots set state = 10 where snapshotid = 2;", true, "1|1 2|1"},
      // Finished as the archive holds it, with later work of its own (a cleanup deleting bundles).
      {"finished", "update snapshots set state = 8 where snapshotid = 2;", false, "1|1 2|8"},
      // A later backup in progress, cut: the local file is ahead of the archive, and its own backup rolls it back.
      {"newer run in progress",
       "insert into snapshots (snapshotid, startdate, state, cleanupindex, backupconfigurationid) "
       "values (3, 1600000000, 0, 2000000000, 'config');",
       false, "1|1 2|1 3|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(mStorageDir);
    stdfs::remove_all(mCacheDir);
    stdfs::create_directories(mStorageDir);
    ArchiveVault(2);
    {
      RawDb raw(DbFile().string());
      raw.Exec(std::string(c.change) + "insert or replace into keyvalues (key, strvalue) values ('marker', 'local');");
    }
    mStorage->reads = 0;
    LogCapture log(log4cxx::Level::getWarn());
    auto manager = Manager();
    const VaultDbPtr db = manager->Open(false, true);
    EXPECT_EQ(db->GetStrKeyValue("marker", ""), c.archiveTaken ? "archived" : "local");
    EXPECT_EQ(mStorage->reads, c.archiveTaken ? 1 : 0);
    std::string snapshots;
    for (std::int64_t id = 1; id <= db->GetLastSnapshotId(); ++id) {
      snapshots += (snapshots.empty() ? "" : " ") + std::to_string(id) + "|" + std::to_string(db->GetSnapshotState(id));
    }
    EXPECT_EQ(snapshots, c.snapshots);
    manager->Close();
    if (std::string(c.name) == "completion lost") {
      EXPECT_THAT(log.Messages("WARN"), Contains(HasSubstr("holds the newest archive's snapshot unfinished")));
    }
  }
}

// A local file that holds the archive's snapshot unfinished, and that archive turns out unusable: nothing better is
// to be had, and the local file stays as it is (its own backup rolls the snapshot back). The archive before it is
// usable but older than the local file, which holds that snapshot finished and more: it is never taken.
TEST_F(VaultDbManagerTest, AnUnusableArchiveLeavesALocalFileThatHoldsItsSnapshotUnfinished) {
  ArchiveVault(1);
  {
    auto manager = Manager();
    AddSnapshots(*manager->Open(true, true), 1);
    DbUploadInfo info;
    manager->Close(info, true);
  }
  ASSERT_TRUE(stdfs::exists(StoredArchive(1)));
  ASSERT_TRUE(stdfs::exists(StoredArchive(2)));
  {
    RawDb raw(DbFile().string());
    raw.Exec(
        "update snapshots set state = 0 where snapshotid = 2;"
        "insert or replace into keyvalues (key, strvalue) values ('marker', 'local');");
  }
  WriteWhole(StoredArchive(2), "not an archive");
  auto manager = Manager();
  const VaultDbPtr db = manager->Open(false, true);
  EXPECT_EQ(db->GetLastSnapshotId(), 2);
  EXPECT_EQ(db->GetSnapshotState(2), SnapshotState::InProgress);
  EXPECT_EQ(db->GetStrKeyValue("marker", ""), "local");
}

// A local file that holds the archive's snapshot unfinished, and an archive that cannot be fetched for a reason that
// is not its own. An opening that may not create the database (a restore's, a browse's) keeps the local file with a
// WARN: the snapshots before still restore from it, and the stale one is refused by the restore's own check. A
// backup's opening, and every opening through Reset (a cleanup's before its work), fails with the transfer's error:
// a run that writes must not build on the stale file.
TEST_F(VaultDbManagerTest, AnArchiveOutOfReachLeavesAReaderTheStaleFileAndFailsAWriter) {
  struct Case {
    const char* name;
    ExCode::Type code;
    std::function<void(VaultDbManager&)> configure;
  };
  const std::vector<Case> cases = {
      {"drive of the cache too full", ExCode::DiskFull,
       [](VaultDbManager& manager) { manager.SetFreeDiskSpaceProbe([](const Path&) { return 1; }); }},
      {"transfer fails", ExCode::HttpRequestFailed,
       [this](VaultDbManager&) {
         mStorage->beforeRead = [](const Path&) { ZEL_THROW(ExCode::HttpRequestFailed, "503 Service Unavailable"); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(mStorageDir);
    stdfs::remove_all(mCacheDir);
    stdfs::create_directories(mStorageDir);
    mStorage->beforeRead = nullptr;
    mConfigure = nullptr;
    ArchiveVault(2);
    {
      RawDb raw(DbFile().string());
      raw.Exec(
          "update snapshots set state = 0 where snapshotid = 2;"
          "insert or replace into keyvalues (key, strvalue) values ('marker', 'local');");
    }
    mConfigure = c.configure;
    auto manager = Manager();
    {
      LogCapture log(log4cxx::Level::getWarn());
      const VaultDbPtr db = manager->Open(false, true);
      EXPECT_EQ(db->GetStrKeyValue("marker", ""), "local");
      EXPECT_EQ(db->GetSnapshotState(1), SnapshotState::Complete);
      EXPECT_EQ(db->GetSnapshotState(2), SnapshotState::InProgress);
      EXPECT_THAT(log.Messages("WARN"), Contains(HasSubstr("is opened as it is {snapshot_id=2")));
    }
    for (const bool reset : {true, false}) {
      SCOPED_TRACE(reset ? "Reset" : "Open(true, true)");
      try {
        if (reset) {
          manager->Reset(false);
        } else {
          manager->Close();
          manager->Open(true, true);
        }
        ADD_FAILURE() << "a writer's opening took the stale file";
      } catch (const Exception& e) {
        EXPECT_EQ(e.GetOriginatingErrorCode(), c.code) << e.GetFullDescription();
      }
    }
    manager.reset();
    EXPECT_EQ(RawDb(DbFile().string()).Rows("select snapshotid, state from snapshots order by snapshotid;"),
              (std::vector<std::string>{"1|1", "2|0"}));
    EXPECT_FALSE(stdfs::exists(DbFile().string() + ".download"));
  }
  mStorage->beforeRead = nullptr;
}

}  // namespace
}  // namespace zel::test
