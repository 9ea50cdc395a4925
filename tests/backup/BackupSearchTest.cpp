// The backup search: what it decides for each kind of change since the latest snapshot, what it reports for
// folders it cannot list and inclusions that are gone, and what it leaves alone.

#include "EngineTestSupport.h"

#include "support/LogCapture.h"
#include "vaultdb/VaultDb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <map>

namespace zel {
namespace {

using test::EngineWorld;
using test::LogCapture;
using test::NoiseBytes;
using test::TreeFolder;
using test::WriteFile;
using ::testing::Contains;
using ::testing::HasSubstr;
namespace stdfs = std::filesystem;

// The findings of the search below a folder: relative path -> status.
std::map<std::string, int> Findings(VaultDb& db, const stdfs::path& root) {
  std::map<std::string, int> findings;
  FoundFile found;
  while (db.GetNextFoundFile(static_cast<FoundFileStatus::Type>(15), found)) {
    const std::string folder = found.mPath;
    const std::string base = root.string();
    if (folder.rfind(base, 0) != 0) {
      continue;
    }
    std::string relative = folder.substr(base.size());
    relative = (relative.empty() ? std::string() : relative.substr(1) + "/") + found.mFilename;
    findings[relative] = found.mStatus;
  }
  return findings;
}

TEST(BackupSearchTest, EachKindOfChangeGetsItsStatus) {
  EngineWorld world;
  const TreeFolder extra("extra");
  VaultBackupEngine::Settings settings = world.MakeSettings();
  settings.mInclusions->emplace_back(extra.Get().string(), FsFilter::Folder);
  settings.mCacheDirectory = Path((world.mTree / "cache").string());
  const auto& tree = world.mTree;
  for (const char* name : {"unchanged.txt", "mtime.txt", "size.txt", "mode.txt", "gone.txt", "Case.txt",
                           "became-folder", "recovery.txt", "gonefolder/inner.txt", "locked/inner.txt"}) {
    WriteFile(tree / name, NoiseBytes(300, 1));
  }
  WriteFile(tree / "a.txt", "a");
  WriteFile(tree / "b.txt", "b");
  stdfs::create_symlink("a.txt", tree / "link.txt");
  WriteFile(extra / "e.txt", NoiseBytes(300, 2));
  WriteFile(tree / "cache/agent.db", "not backed up");
  const test::RunResult first = world.RunBackup(settings);
  ASSERT_TRUE(first.Succeeded());
  EXPECT_TRUE(world.OpenVault()->Rows("select filename from files where filename='agent.db'").empty());

  const auto later = stdfs::last_write_time(tree / "mtime.txt") + std::chrono::hours(1);
  stdfs::last_write_time(tree / "mtime.txt", later);
  const auto sizeTime = stdfs::last_write_time(tree / "size.txt");
  WriteFile(tree / "size.txt", NoiseBytes(301, 1));
  stdfs::last_write_time(tree / "size.txt", sizeTime);
  stdfs::permissions(tree / "mode.txt", stdfs::perms::owner_exec, stdfs::perm_options::add);
  stdfs::remove(tree / "gone.txt");
  WriteFile(tree / "new.txt", NoiseBytes(200, 3));
  stdfs::rename(tree / "Case.txt", tree / "case.txt");
  stdfs::remove_all(tree / "gonefolder");
  stdfs::remove(tree / "link.txt");
  stdfs::create_symlink("b.txt", tree / "link.txt");
  stdfs::remove(tree / "became-folder");
  stdfs::create_directory(tree / "became-folder");
  stdfs::remove_all(extra.Get());
  world.mSource->mUnlistable.insert((tree / "locked").string());
  world.OpenVault()->Exec("update files set notvalidflag=1 where filename='recovery.txt'");

  std::unique_ptr<VaultDbManager> manager = world.MakeManager();
  BackupEngineReport report;
  VaultBackupEngine engine(world.mSource, world.mStorage, *manager, settings, report, world.MakeSeams());
  LogCapture log;
  engine.ExecuteOpenDb();
  engine.ResolveBackupConfigurationId();
  engine.ExecuteSearch();

  const std::map<std::string, int> expected = {
      {"a.txt", FoundFileStatus::Unchanged},
      {"b.txt", FoundFileStatus::Unchanged},
      {"unchanged.txt", FoundFileStatus::Unchanged},
      {"mtime.txt", FoundFileStatus::Updated},
      {"size.txt", FoundFileStatus::Updated},
      {"mode.txt", FoundFileStatus::Updated},
      {"gone.txt", FoundFileStatus::Missing},
      {"new.txt", FoundFileStatus::New},
      {"case.txt", FoundFileStatus::New},  // names compare exactly
      {"Case.txt", FoundFileStatus::Missing},
      {"gonefolder", FoundFileStatus::Missing},
      {"gonefolder/inner.txt", FoundFileStatus::Missing},
      {"link.txt", FoundFileStatus::Updated},       // its target text changed
      {"became-folder", FoundFileStatus::Updated},  // a file replaced by a folder
      {"recovery.txt", FoundFileStatus::Updated},   // its stored version uses a damaged block
      // A folder that cannot be listed keeps what it held: no row for its files, neither missing nor changed.
      {"locked", FoundFileStatus::Unchanged},
  };
  const std::map<std::string, int> findings = Findings(*manager->GetDatabase(), tree.Get());
  EXPECT_EQ(findings, expected);
  // The inclusion that is gone: its files are missing.
  EXPECT_EQ(Findings(*manager->GetDatabase(), extra.Get()),
            (std::map<std::string, int>{{"e.txt", FoundFileStatus::Missing}}));

  // Files to back up: the changed and new files (not folders, not missing ones), with their sizes.
  EXPECT_EQ(report.mFilesToBackUp, 7);
  EXPECT_EQ(report.mBytesTotal.load(), 300u + 301 + 300 + 200 + 300 + 300 + std::string("b.txt").size());
  EXPECT_EQ(report.mInaccessibleFolderCount, 1);
  EXPECT_EQ(report.mMissingSelectionCount, 1);
  std::map<std::string, std::int32_t> errors;
  for (const BackupEngineReport::Error& error : report.GetErrors()) {
    errors[error.mPath] = error.mType;
  }
  EXPECT_EQ(errors,
            (std::map<std::string, std::int32_t>{{(tree / "locked").string(), 104}, {extra.Get().string(), 103}}));
  EXPECT_THAT(log.Messages("ERROR"),
              Contains("Backup: Several folders are missing or could not be accessed. Please check folder "
                       "permissions."));
  EXPECT_THAT(log.Messages("ERROR"), Contains("Backup: Several files and/or folders specified in the "
                                              "configuration's inclusions list are missing."));
  EXPECT_THAT(log.Messages("WARN"), Contains(HasSubstr("Backup Search: Skipping item in stowagent cache directory: ")));
  EXPECT_THAT(log.Messages("DEBUG"), Contains(HasSubstr("Backup Search: BLOCK recovery backup of file \"")));

  // The rest of the run keeps the unlisted folder's file current and retires what is gone.
  engine.ExecuteBackup();
  engine.ExecuteCloseDb(true);
  auto db = world.OpenVault();
  const std::string inner =
      "select lastsnapshotid from files join directories using (directoryid) where filename='inner.txt' and path=";
  EXPECT_EQ(db->Value(inner + "'" + (tree / "gonefolder").string() + "'"), "1");
  EXPECT_EQ(db->Value(inner + "'" + (tree / "locked").string() + "'"), "2000000000");
  EXPECT_EQ(db->Value("select count(*) from files where filename='recovery.txt'"), "2");
}

// A tree wider than the search lists ahead of its comparisons, each folder with a file: a folder removed once its
// parent was listed (handed out, then gone when its own turn comes) has its files missing; one that cannot be
// listed keeps them; the others give their findings folder by folder as ever.
TEST(BackupSearchTest, FoldersThatVanishOrCannotBeListedWhileTheSearchListsAhead) {
  EngineWorld world;
  const auto& tree = world.mTree;
  for (int i = 0; i < 12; ++i) {
    WriteFile(tree / ("d" + std::to_string(i)) / "f.txt", NoiseBytes(100, i));
  }
  ASSERT_TRUE(world.RunBackup().Succeeded());
  stdfs::remove(tree / "d1" / "f.txt");
  WriteFile(tree / "d10" / "new.txt", NoiseBytes(50, 20));
  world.mSource->mUnlistable.insert((tree / "d7").string());
  const std::string root = tree.Get().string();
  world.mSource->mAfterList = [&tree, root](const Path& folder, std::vector<FileStat>&) {
    if (folder.GetText() == root) {
      stdfs::remove_all(tree / "d3");
    }
  };

  std::unique_ptr<VaultDbManager> manager = world.MakeManager();
  BackupEngineReport report;
  VaultBackupEngine engine(world.mSource, world.mStorage, *manager, world.MakeSettings(), report, world.MakeSeams());
  engine.ExecuteOpenDb();
  engine.ResolveBackupConfigurationId();
  engine.ExecuteSearch();

  std::map<std::string, int> expected;
  for (int i = 0; i < 12; ++i) {
    const std::string folder = "d" + std::to_string(i);
    expected[folder] = FoundFileStatus::Unchanged;
    expected[folder + "/f.txt"] = FoundFileStatus::Unchanged;
  }
  expected["d1/f.txt"] = FoundFileStatus::Missing;
  expected["d3/f.txt"] = FoundFileStatus::Missing;
  expected.erase("d7/f.txt");
  expected["d10/new.txt"] = FoundFileStatus::New;
  EXPECT_EQ(Findings(*manager->GetDatabase(), tree.Get()), expected);
  EXPECT_EQ(report.mFilesToBackUp, 1);
  EXPECT_EQ(report.mInaccessibleFolderCount, 1);
}

// A stop while the search waits for a folder still being listed ahead: the search ends interrupted with nothing
// recorded, and the listing is interrupted too rather than left running.
TEST(BackupSearchTest, AStopWhileAFolderIsListedAheadEndsTheSearchWithNothingRecorded) {
  EngineWorld world;
  const auto& tree = world.mTree;
  for (int i = 0; i < 8; ++i) {
    WriteFile(tree / ("d" + std::to_string(i)) / "f.txt", NoiseBytes(100, i));
  }
  const std::string held = (tree / "d5").string();
  boost::mutex mutex;
  boost::condition_variable changed;
  bool arrived = false;
  bool listingInterrupted = false;
  world.mSource->mAfterList = [&](const Path& folder, std::vector<FileStat>&) {
    if (folder.GetText() != held) {
      return;
    }
    boost::unique_lock<boost::mutex> lock(mutex);
    arrived = true;
    changed.notify_all();
    try {
      changed.wait_for(lock, boost::chrono::seconds(30), [] { return false; });
    } catch (const boost::thread_interrupted&) {
      listingInterrupted = true;
      throw;
    }
  };

  std::unique_ptr<VaultDbManager> manager = world.MakeManager();
  BackupEngineReport report;
  VaultBackupEngine engine(world.mSource, world.mStorage, *manager, world.MakeSettings(), report, world.MakeSeams());
  engine.ExecuteOpenDb();
  engine.ResolveBackupConfigurationId();
  bool stopped = false;
  boost::thread search([&] {
    try {
      engine.ExecuteSearch();
    } catch (const boost::thread_interrupted&) {
      stopped = true;
    }
  });
  {
    boost::unique_lock<boost::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, boost::chrono::seconds(30), [&] { return arrived; }));
  }
  search.interrupt();
  search.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(listingInterrupted);
  EXPECT_TRUE(Findings(*manager->GetDatabase(), tree.Get()).empty());
}

TEST(BackupSearchTest, AFailingDatabaseRollsTheSearchBackAndNamesItself) {
  EngineWorld world;
  WriteFile(world.mTree / "a.txt", "a");
  std::unique_ptr<VaultDbManager> manager = world.MakeManager();
  BackupEngineReport report;
  VaultBackupEngine engine(world.mSource, world.mStorage, *manager, world.MakeSettings(), report, world.MakeSeams());
  engine.ExecuteOpenDb();
  engine.ResolveBackupConfigurationId();
  // A transaction the search did not begin is not rolled back by it: its BEGIN fails and that error comes out.
  manager->GetDatabase()->BeginTransaction();
  LogCapture log;
  const Exception e = test::ThrownError([&] { engine.ExecuteSearch(); });
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::Database);
  EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
  EXPECT_EQ(e.GetStackTrace().back()->ToString().find("VaultBackupEngine.Search") != std::string::npos, true);
  EXPECT_THAT(log.Messages("ERROR"), Contains(HasSubstr("Exception: ")));
  manager->GetDatabase()->CommitTransaction();  // still the caller's, still open
}

}  // namespace
}  // namespace zel
