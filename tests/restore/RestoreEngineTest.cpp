// The restore engine over vaults built item by item: a tree restored whole with its events, progress and report;
// the item and file rules (overwrite, earlier files and names left by a crashed run, integrity failures, links,
// unknown types, blocks marked not valid); the walk's free-space checks, filters and destination mapping; a stop
// in the middle of a large file; paths and links from the vault that would lead out of the destination.

#include "restore/FileWriteBehind.h"
#include "restore/MadeFolderRecord.h"
#include "restore/RestoreTestSupport.h"
#include "restore/VaultRecursiveIterator.h"

#include "bundles/VolumeManager.h"
#include "support/LogCapture.h"
#include "vaultdb/VaultDbTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace zel {
namespace {

using test::Brief;
using test::LogCapture;
namespace stdfs = std::filesystem;
using test::ReadRaw;
using test::RestoreRun;
using test::RestoreWorld;
using test::TreeContents;
using test::UnixAttributes;
using test::WithoutReadingAnyFolder;
using test::WriteRaw;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Noise(std::size_t size, std::uint64_t seed) {
  return test::Incompressible(size, seed);
}

class RestoreEngineTest : public ::testing::Test {
 protected:
  RestoreWorld mWorld;
};

TEST_F(RestoreEngineTest, ATreeIsRestoredWhole) {
  const std::string big = Noise(5 * test::kBlockBytes + 123, 1);
  const std::string shared = Noise(2 * test::kBlockBytes, 2) + big.substr(0, test::kBlockBytes);
  mWorld.AddDirectory(Path("/src"), "docs");
  mWorld.AddFile(Path("/src/docs"), "big.bin", big, UnixAttributes(0100640, 1650000123));
  mWorld.AddFile(Path("/src/docs"), "small.txt", "in line");
  mWorld.AddFile(Path("/src/docs"), "empty", "");
  mWorld.AddFile(Path("/src/other"), "shared.bin", shared);  // its last block is big.bin's first
  mWorld.AddLink(Path("/src/docs"), "to-big", "big.bin", false);
  mWorld.AddLink(Path("/src"), "to-docs", "docs", true);
  mWorld.Finish();

  const std::unique_ptr<RestoreRun> run = mWorld.Restore();
  ASSERT_TRUE(run->Succeeded()) << (run->error ? run->error->GetFullDescription() : "interrupted");
  EXPECT_THAT(run->Errors(), ElementsAre());
  const std::map<std::string, std::string> expected = {
      {"src", "D"},
      {"src/docs", "D"},
      {"src/docs/big.bin", Brief(big)},
      {"src/docs/small.txt", Brief("in line")},
      {"src/docs/empty", Brief("")},
      {"src/docs/to-big", "L big.bin"},
      {"src/other", "D"},
      {"src/other/shared.bin", Brief(shared)},
      {"src/to-docs", "L docs"},
  };
  EXPECT_EQ(TreeContents(mWorld.Destination()), expected);
  struct stat status {};
  ASSERT_EQ(::stat(mWorld.Restored("/src/docs/big.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(status.st_mtime, 1650000123);

  EXPECT_EQ(run->report.mFilesRestored, 7);
  EXPECT_EQ(run->report.mBytesRestored, big.size() + shared.size() + 7);
  EXPECT_EQ(run->bytesRemaining, 0u);
  EXPECT_EQ(run->fileCount, 7u);
  EXPECT_THAT(run->events, ElementsAre("VaultDbDownloadInProgress request-9", "VaultDbDownloadCompleted request-9",
                                       "RestoreInProgress "));
  ASSERT_GE(run->progress.size(), 2u);
  EXPECT_THAT(run->progress.front(), HasSubstr("\"BytesCompleted\":0"));
  EXPECT_THAT(run->progress.back(), HasSubstr("\"BytesRemaining\":0"));
}

}  // namespace
}  // namespace zel

namespace zel {
namespace {

std::int64_t ModificationTime(const stdfs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mtime;
}

// Restores on a thread of its own and stops it (an interruption of that thread) the first time stopAt says so: asked
// before each step the hook given (one of world.mDestinationFs's) is called for, on the thread that does it.
std::unique_ptr<RestoreRun> RestoreStoppedAt(RestoreWorld& world, const std::function<bool(const Path&)>& stopAt,
                                             std::function<void(const Path&)>& hook,
                                             const VaultRestoreEngine::Settings* settings = nullptr) {
  std::atomic<boost::thread*> restoring{nullptr};
  hook = [&](const Path& path) {
    if (stopAt(path)) {
      restoring.load()->interrupt();
    }
  };
  std::unique_ptr<RestoreRun> run;
  test::Gate started;
  boost::thread thread([&] {
    started.Wait();
    run = settings != nullptr ? world.Restore(*settings) : world.Restore();
  });
  restoring = &thread;
  started.Open();
  thread.join();
  hook = nullptr;
  return run;
}

// Asked before each write into a file, or (atMake) before each file is made.
std::unique_ptr<RestoreRun> RestoreStoppedAt(RestoreWorld& world, const std::function<bool(const Path&)>& stopAt,
                                             bool atMake = false) {
  return RestoreStoppedAt(world, stopAt,
                          atMake ? world.mDestinationFs->beforeCreate : world.mDestinationFs->beforeWrite);
}

// The names the restore of one file may leave beside it.
std::vector<std::string> LeftBeside(const stdfs::path& file) {
  std::vector<std::string> left;
  for (const char* suffix : {".restore.atmpw", ".agent.aoldw", ".quvo_integrity_check_failed"}) {
    if (stdfs::exists(stdfs::symlink_status(file.string() + suffix))) {
      left.push_back(suffix);
    }
  }
  // Scratch names of the restore's own.
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.front() == '.' && name.size() == 31 && name.ends_with(".restore.atmpw")) {
      left.push_back(name);
    }
  }
  return left;
}

// One file "x" of three blocks restored over what the row prepares at its destination.
TEST(RestoreFileTest, StatesOfTheDestination) {
  struct Row {
    const char* name;
    bool overwrite;
    std::function<void(const stdfs::path& d)> prepare;
    std::function<void(RestoreWorld& world)> fault;  // before the restore
    bool restored;                                   // D holds the vault's content afterwards
    std::vector<std::string> errors;                 // the report's records ("<type> <code>")
    std::function<void(const stdfs::path& d)> check;
  };
  const auto existing = [](const stdfs::path& d) {
    WriteRaw(d, "the user's current file");
    stdfs::last_write_time(d, stdfs::file_time_type::clock::now() - std::chrono::hours(100));
  };
  const auto unchanged = [](const stdfs::path& d) { EXPECT_EQ(ReadRaw(d), "the user's current file"); };
  const auto failingStorage = [](RestoreWorld& world) {
    world.mStorage->SetBeforeRead([](int, const Path&) { test::FailWrite("storage unavailable"); });
  };
  const std::vector<Row> rows = {
      {"overwrite off, an earlier file stays as it was", false, existing, {}, false, {}, unchanged},
      {"overwrite on, the earlier file is replaced", true, existing, {}, true, {}, {}},
      {"overwrite off, nothing there", false, {}, {}, true, {}, {}},
      // A file left under the old name and a restore that goes through: RestoreSafetyTest.
      {"a failing item never moves a file left under the old name over the current one",
       true,
       [&existing](const stdfs::path& d) {
         existing(d);
         WriteRaw(d.string() + ".agent.aoldw", "left by a crashed run");
       },
       failingStorage,
       false,
       {"101 3018"},
       [&unchanged](const stdfs::path& d) {
         unchanged(d);
         EXPECT_EQ(ReadRaw(d.string() + ".agent.aoldw"), "left by a crashed run");
       }},
      {"a folder at the destination is moved back unchanged when the file cannot take its place",
       true,
       [](const stdfs::path& d) {
         stdfs::create_directories(d);
         WriteRaw(d / "inside", "kept");
       },
       {},
       false,
       {"101 3035"},
       [](const stdfs::path& d) { EXPECT_EQ(ReadRaw(d / "inside"), "kept"); }},
      {"a user's x.meta.json beside x survives the replacement of x",
       true,
       [&existing](const stdfs::path& d) {
         existing(d);
         WriteRaw(d.string() + ".meta.json", "the user's notes, not JSON");
       },
       {},
       true,
       {},
       [](const stdfs::path& d) { EXPECT_EQ(ReadRaw(d.string() + ".meta.json"), "the user's notes, not JSON"); }},
      {"a user's x.meta.json survives the undoing of a failed item",
       true,
       [](const stdfs::path& d) {
         stdfs::create_directories(d);
         WriteRaw(d.string() + ".meta.json", R"({"user": true})");
       },
       {},
       false,
       {"101 3035"},
       [](const stdfs::path& d) {
         EXPECT_TRUE(stdfs::is_directory(d));
         EXPECT_EQ(ReadRaw(d.string() + ".meta.json"), R"({"user": true})");
       }},
  };
  const std::string content = Noise(2 * test::kBlockBytes + 500, 9);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    world.AddFile(Path("/data"), "x", content, UnixAttributes(0100600, 1600000000));
    world.Finish();
    const stdfs::path d = world.Restored("/data/x");
    stdfs::create_directories(d.parent_path());
    if (row.prepare) {
      row.prepare(d);
    }
    if (row.fault) {
      row.fault(world);
    }
    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mOverwriteFiles = row.overwrite;
    const std::unique_ptr<RestoreRun> run = world.Restore(settings);
    ASSERT_TRUE(run->Succeeded());
    std::vector<std::string> errors;
    for (const RestoreEngineReport::Error& error : run->report.GetErrors()) {
      errors.push_back(std::to_string(error.mType) + " " + std::to_string(error.mCode));
    }
    EXPECT_EQ(errors, row.errors);
    EXPECT_EQ(run->report.mFilesRestored, row.errors.empty() ? 1 : 0);
    // A failed item takes back the bytes its blocks added on the way.
    EXPECT_EQ(run->report.mBytesRestored, row.errors.empty() ? content.size() : 0u);
    EXPECT_EQ(run->bytesRemaining, row.errors.empty() ? 0u : content.size());
    if (row.restored) {
      EXPECT_EQ(ReadRaw(d), content);
      EXPECT_EQ(ModificationTime(d), 1600000000);
      EXPECT_TRUE(LeftBeside(d).empty());
    } else {
      EXPECT_NE(ModificationTime(d), 1600000000);
      for (const std::string& left : LeftBeside(d)) {
        EXPECT_THAT(left, Not(HasSubstr(".restore.atmpw")));
      }
    }
    if (row.check) {
      row.check(d);
    }
  }
}

TEST(RestoreFileTest, ContentThatFailsItsCheckIsKeptAsideAndTheDestinationIsUntouched) {
  RestoreWorld world;
  const std::string content = Noise(3 * test::kBlockBytes, 4);
  world.AddFile(Path("/data"), "f", content);
  world.Finish();
  // One byte of the stored block flipped, and the bundle's MD5 gone, as in a vault damaged before its upload.
  const stdfs::path bundle = world.StorageFolder() / VolumeManager::GetBundlePath(test::kRestoreVaultId, 1).ToString();
  std::string bytes = ReadRaw(bundle);
  bytes[100] ^= 0x20;
  WriteRaw(bundle, bytes);
  world.Sql("update bundles set md5=''");
  const stdfs::path d = world.Restored("/data/f");
  stdfs::create_directories(d.parent_path());
  WriteRaw(d, "the user's version");
  stdfs::last_write_time(d, stdfs::file_time_type::clock::now() - std::chrono::hours(10));
  const std::int64_t before = ModificationTime(d);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mOverwriteFiles = true;
    const std::unique_ptr<RestoreRun> run = world.Restore(settings);
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre("106 " + d.string()));
    EXPECT_EQ(ReadRaw(d), "the user's version");
    EXPECT_EQ(ModificationTime(d), before);
    const std::string kept = ReadRaw(d.string() + ".quvo_integrity_check_failed");
    EXPECT_EQ(kept.size(), content.size());
    EXPECT_NE(kept, content);
    EXPECT_THAT(LeftBeside(d), ElementsAre(".quvo_integrity_check_failed"));
  }

  // With its MD5 the damaged bundle is refused before any byte reaches the file.
  RestoreWorld checked;
  checked.AddFile(Path("/data"), "f", content);
  checked.Finish();
  const stdfs::path checkedBundle =
      checked.StorageFolder() / VolumeManager::GetBundlePath(test::kRestoreVaultId, 1).ToString();
  WriteRaw(checkedBundle, bytes);
  const std::unique_ptr<RestoreRun> run = checked.Restore();
  EXPECT_THAT(run->Errors(), ElementsAre("101 /data/f 5002"));
  EXPECT_FALSE(stdfs::exists(checked.Restored("/data/f")));
  EXPECT_TRUE(LeftBeside(checked.Restored("/data/f")).empty());
}

// Content that fails its check is an error of the report and no restored file: it counts neither as a file nor with
// its bytes, which stay to come, on every way a file is written (in line, one block, several blocks; waiting for its
// batch's sync, or synced on its own by the walk). The file beside it counts alone.
TEST(RestoreFileTest, AFileWhoseContentFailsItsCheckIsNotCountedAsRestored) {
  const struct {
    const char* name;
    std::size_t size;
  } contents[] = {{"in line", 60}, {"one block", test::kBlockBytes - 3}, {"several blocks", 3 * test::kBlockBytes}};
  for (const auto& content : contents) {
    for (const bool waits : {true, false}) {
      SCOPED_TRACE(std::string(content.name) + (waits ? ", waiting for its batch" : ", synced by the walk"));
      RestoreWorld world;
      world.mDestinationFs->wholeFileSystemSyncs = waits;
      const std::string good = Noise(content.size, 61);
      const std::int64_t bad = world.AddFile(Path("/data"), "bad", Noise(content.size, 62));
      world.AddFile(Path("/data"), "good", good);
      world.Finish();
      world.Sql("update files set digest='not its digest' where fileid=" + std::to_string(bad));
      const std::unique_ptr<RestoreRun> run = world.Restore();
      ASSERT_TRUE(run->Succeeded());
      EXPECT_THAT(run->Errors(), ElementsAre("106 " + world.Restored("/data/bad").string()));
      EXPECT_THAT(run->report.Counted(), ElementsAre("/data/good"));
      EXPECT_EQ(run->report.mFilesRestored, 1);
      EXPECT_EQ(run->report.mBytesRestored, good.size());
      EXPECT_EQ(run->bytesRemaining, content.size);
      EXPECT_FALSE(stdfs::exists(world.Restored("/data/bad")));
      EXPECT_EQ(ReadRaw(world.Restored("/data/good")), good);
    }
  }
}

// The walk's records are reused from page to page: a record whose stored bytes are fewer than its recorded size
// must not lend it the bytes of the file read into the same record before (here, a page of 'S' files earlier).
TEST(RestoreFileTest, AFileWhoseStoredBytesFallShortHoldsNoneOfAnotherFilesBytes) {
  RestoreWorld world;
  for (std::size_t i = 0; i < VaultRecursiveIterator::PAGE_FILES; ++i) {
    world.AddFile(Path("/data"), "a" + std::to_string(1000 + i), std::string(90, 'S'));
  }
  const std::int64_t shortFile = world.AddFile(Path("/data"), "b", "tiny");
  world.Finish();
  world.Sql("update files set size=90 where fileid=" + std::to_string(shortFile));
  const std::unique_ptr<RestoreRun> run = world.Restore(world.MakeSettings());
  const std::string kept = ReadRaw(world.Restored("/data/b").string() + ".quvo_integrity_check_failed");
  EXPECT_EQ(kept.substr(0, 4), "tiny");
  EXPECT_EQ(kept.find('S'), std::string::npos) << kept;
}

TEST(RestoreFileTest, AStopInTheMiddleOfALargeFileLeavesNoTemporaryFile) {
  RestoreWorld world;
  // Blocks go to the file together while the writer is busy, up to about 0.5 MiB a write: at the stop at most three
  // such writes are handed over (one written, one being written, one gathered), far less than the file.
  world.AddFile(Path("/data"), "large", Noise(640 * test::kBlockBytes, 5));
  world.AddFile(Path("/data"), "after", "never restored");
  world.Finish();
  std::atomic<int> writes{0};
  // The second write of the file: the stop reaches the restore at the next block.
  const std::unique_ptr<RestoreRun> run = RestoreStoppedAt(world, [&](const Path&) { return ++writes == 2; });
  ASSERT_TRUE(run != nullptr);
  EXPECT_TRUE(run->interrupted);
  // The blocks are written behind the fetches: those already handed over when the stop came may still be written.
  EXPECT_GE(writes, 2);
  EXPECT_LE(writes, 2 + static_cast<int>(FileWriteBehind::QUEUE_DEPTH));
  EXPECT_TRUE(LeftBeside(world.Restored("/data/large")).empty());
  EXPECT_FALSE(stdfs::exists(world.Restored("/data/large")));
  EXPECT_FALSE(stdfs::exists(world.Restored("/data/after")));
  EXPECT_EQ(run->report.mFilesRestored, 0);
}

// The files of a folder wait, verified, under their temporary names for one sync before they take their names: a
// stop while a later file is written still puts the waiting ones in place, whole, and leaves no temporary.
TEST(RestoreFileTest, AStopPutsTheVerifiedFilesThatWaitInPlace) {
  RestoreWorld world;
  const std::string first = Noise(test::kBlockBytes + 7, 6);
  world.AddFile(Path("/data"), "first", first);
  world.AddFile(Path("/data"), "second", "in line");
  world.AddFile(Path("/data"), "large", Noise(640 * test::kBlockBytes, 5));
  world.Finish();
  // The stop comes once a quarter MiB of the large file is written: blocks go to it together, up to about 0.5 MiB a
  // write, so that what is handed over by then is far less than the file.
  const std::uint64_t stopAfter = first.size() + 7 + 256 * 1024;
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> stopped{false};
  world.mDestinationFs->beforeWriteOf = [&](const Path&, std::uint64_t bytes) { written += bytes; };
  const std::unique_ptr<RestoreRun> run =
      RestoreStoppedAt(world, [&](const Path&) { return written >= stopAfter && !stopped.exchange(true); });
  ASSERT_TRUE(run != nullptr);
  EXPECT_TRUE(run->interrupted);
  const stdfs::path data = world.Restored("/data");
  EXPECT_EQ(Brief(ReadRaw(data / "first")), Brief(first));
  EXPECT_EQ(ReadRaw(data / "second"), "in line");
  EXPECT_FALSE(stdfs::exists(data / "large"));
  EXPECT_TRUE(LeftBeside(data / "first").empty());
  EXPECT_EQ(run->report.mFilesRestored, 2);
  const std::vector<std::string>& operations = world.mDestinationFs->operations;
  // One sync puts the waiting files on the disk, one more their names.
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "sync file system data"), 2);
}

// What a waiting file's name replaced goes only once that name is on the disk: not with the sync before the renames,
// but with the next one (the next batch's here, the last one otherwise), so that a crash in between leaves the new
// file or the earlier one under each name.
TEST(RestoreFileTest, WhatAFileReplacedGoesOnlyAfterTheSyncThatFollowsItsName) {
  RestoreWorld world;
  world.AddFile(Path("/data"), "x", "the new x");
  // A full batch behind x, in another folder: x's batch is placed before the last of them.
  for (std::size_t i = 0; i < VaultRestoreEngine::PENDING_FILES_MAX; ++i) {
    world.AddFile(Path("/data/more"), "f" + std::to_string(i), "in line");
  }
  world.Finish();
  stdfs::create_directories(world.Restored("/data"));
  WriteRaw(world.Restored("/data/x"), "an earlier x");
  VaultRestoreEngine::Settings settings = world.MakeSettings();
  settings.mOverwriteFiles = true;
  const std::unique_ptr<RestoreRun> run = world.Restore(settings);
  ASSERT_TRUE(run->Succeeded());
  EXPECT_THAT(run->Errors(), ElementsAre());
  EXPECT_EQ(ReadRaw(world.Restored("/data/x")), "the new x");
  EXPECT_FALSE(stdfs::exists(world.Restored("/data/x.agent.aoldw")));
  const std::vector<std::string>& operations = world.mDestinationFs->operations;
  std::vector<std::size_t> syncs;
  std::size_t named = 0;
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (operations[i].rfind("sync file system ", 0) == 0) {
      syncs.push_back(i);
    } else if (operations[i].rfind("rename ", 0) == 0 && operations[i].size() > 2 &&
               operations[i].substr(operations[i].size() - 2) == " x") {
      named = i;
    } else if (operations[i] == "delete x.agent.aoldw") {
      dropped = i;
    }
  }
  ASSERT_EQ(syncs.size(), 3u);  // the first batch's, the second's, the names' at the end
  EXPECT_LT(syncs[0], named);
  EXPECT_LT(named, syncs[1]);
  EXPECT_LT(syncs[1], dropped);
  EXPECT_LT(dropped, syncs[2]);
  EXPECT_EQ(std::count_if(operations.begin(), operations.end(),
                          [](const std::string& op) { return op.rfind("sync folder ", 0) == 0; }),
            0);
}

// A folder item in the place of a file (overwrite on) moves the file aside, takes the name, and lets the file go only
// once a sync has put the folder's name on the disk: a crash in between leaves one or the other under the name; and a
// sync puts the file's removal on the disk before the restore returns. Both ways of making the folder: with its
// recorded mode at once, and without a mode (its attributes given after).
TEST(RestoreFileTest, AFolderReplacingAFileLetsItGoOnlyAfterASync) {
  BasicFileAttributes noMode = UnixAttributes(040755, 1600000000);
  noMode.mHasMode = false;
  for (const bool modeRecorded : {true, false}) {
    SCOPED_TRACE(modeRecorded ? "mode recorded" : "no mode");
    RestoreWorld world;
    if (modeRecorded) {
      world.AddDirectory(Path("/data"), "d");
    } else {
      world.AddDirectory(Path("/data"), "d", noMode);
    }
    world.Finish();
    stdfs::create_directories(world.Restored("/data"));
    WriteRaw(world.Restored("/data/d"), "the user's d");
    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mOverwriteFiles = true;
    const std::unique_ptr<RestoreRun> run = world.Restore(settings);
    ASSERT_TRUE(run->Succeeded());
    EXPECT_TRUE(stdfs::is_directory(world.Restored("/data/d")));
    EXPECT_FALSE(stdfs::exists(world.Restored("/data/d.agent.aoldw")));
    const std::vector<std::string>& operations = world.mDestinationFs->operations;
    const auto named = std::find_if(operations.begin(), operations.end(), [](const std::string& op) {
      return op.rfind("rename ", 0) == 0 && op.size() > 2 && op.substr(op.size() - 2) == " d";
    });
    const auto dropped = std::find(operations.begin(), operations.end(), "delete d.agent.aoldw");
    ASSERT_NE(named, operations.end());
    ASSERT_NE(dropped, operations.end());
    const auto isSync = [](const std::string& op) { return op.rfind("sync", 0) == 0; };
    EXPECT_TRUE(std::any_of(named, dropped, isSync))
        << "the file moved aside went before a sync put the folder's name on the disk";
    EXPECT_TRUE(std::any_of(dropped, operations.end(), isSync)) << "no sync put the file's removal on the disk";
  }
}

// Folders made or given their attributes are names like any other: a restore of folders alone ends with them on
// the disk, by one sync of the file system where the files of a folder wait for one (where that fails, each folder
// given names and each folder item are synced on their own, and an item whose sync fails too no longer counts as
// restored), else by a sync of each folder's own folder and of the folder itself at once.
TEST(RestoreFileTest, ARestoreOfFoldersAloneEndsWithTheirNamesOnTheDisk) {
  const struct {
    const char* name;
    bool wholeFileSystem;
    bool fileSystemSyncFails;
    bool folderSyncsFail;
  } rows[] = {{"one sync of the file system", true, false, false},
              {"it fails, the folders' own syncs pass", true, true, false},
              {"it fails, and so do the folders' own syncs", true, true, true},
              {"a sync of each folder at once", false, false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    world.mDestinationFs->wholeFileSystemSyncs = row.wholeFileSystem;
    world.AddDirectory(Path("/data"), "a");
    world.AddDirectory(Path("/data/a"), "b");
    world.AddDirectory(Path("/data"), "c");
    world.Finish();
    world.mDestinationFs->beforeSyncFileSystem = [&](const Path&) {
      if (row.fileSystemSyncFails) {
        ZEL_THROW(ExCode::WriteFailed, "Could not sync the file system to the disk: Input/output error");
      }
    };
    world.mDestinationFs->beforeSyncFolder = [&](const Path&) {
      if (row.folderSyncsFail) {
        ZEL_THROW(ExCode::WriteFailed, "Could not sync the folder to the disk: Input/output error");
      }
    };
    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    for (const char* folder : {"/data/a", "/data/a/b", "/data/c"}) {
      EXPECT_TRUE(stdfs::is_directory(world.Restored(folder))) << folder;
    }
    const std::vector<std::string>& operations = world.mDestinationFs->operations;
    const auto isNamed = [](const std::string& name) {
      return [name](const std::string& op) {
        return op.rfind("rename ", 0) == 0 && op.size() > name.size() &&
               op.substr(op.size() - name.size() - 1) == " " + name;
      };
    };
    const auto after = [&](const std::string& name, const std::string& sync) {
      const auto named = std::find_if(operations.begin(), operations.end(), isNamed(name));
      return named != operations.end() && std::find(named, operations.end(), sync) != operations.end();
    };
    if (!row.wholeFileSystem) {
      // Each folder's own folder, and the folder itself, synced through the descriptor its mode was given through (a
      // sync of a held folder): "a" as the folder of "b" and as itself.
      EXPECT_TRUE(after("a", "sync folder data"));
      EXPECT_TRUE(after("b", "sync folder a"));
      for (const std::string folder : {"a", "b", "c"}) {
        EXPECT_TRUE(after(folder, "sync folder " + folder)) << folder;
      }
      EXPECT_EQ(std::count(operations.begin(), operations.end(), "sync folder a"), 2);
    } else {
      EXPECT_TRUE(after("c", "sync file system data"));
    }
    if (row.fileSystemSyncFails) {
      EXPECT_TRUE(after("c", "sync folder data"));
      EXPECT_TRUE(after("c", "sync folder a"));
    }
    if (row.fileSystemSyncFails && !row.folderSyncsFail) {
      EXPECT_TRUE(after("c", "sync a"));
      EXPECT_TRUE(after("c", "sync b"));
      EXPECT_TRUE(after("c", "sync c"));
    }
    if (row.folderSyncsFail) {
      EXPECT_THAT(run->Errors(), ElementsAre("101 /data/a 3018", "101 /data/a/b 3018", "101 /data/c 3018"));
      EXPECT_THAT(run->report.Counted(), ElementsAre());
    } else {
      EXPECT_THAT(run->Errors(), ElementsAre());
      EXPECT_THAT(run->report.Counted(), ElementsAre("/data/a", "/data/a/b", "/data/c"));
    }
    EXPECT_EQ(run->report.mFilesRestored, static_cast<int>(run->report.Counted().size()));
  }
}

// A waiting file's temporary name is a name like any other to a later item of the folder (one named so in the
// snapshot, or one whose own temporary name is the same): the waiting files take their names first, and neither item
// moves or removes the other's content.
TEST(RestoreFileTest, AnItemNamedAsAWaitingFilesTemporaryLeavesThatFileAlone) {
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    RestoreWorld world;
    const std::string temporary = RestoreDestination(world.mDestinationFs, Path())
                                      .ScratchNameFor(Path("/data/a"), VaultRestoreEngine::TEMPORARY_SUFFIX)
                                      .GetLeaf();
    world.AddFile(Path("/data"), "a", "the first file");
    world.AddFile(Path("/data"), temporary, "a file named as the first one's temporary");
    world.Finish();
    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mOverwriteFiles = overwrite;
    const std::unique_ptr<RestoreRun> run = world.Restore(settings);
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre());
    const stdfs::path data = world.Restored("/data");
    EXPECT_EQ(ReadRaw(data / "a"), "the first file");
    EXPECT_EQ(ReadRaw(data / temporary), "a file named as the first one's temporary");
  }
}

// A failed sync of the whole file system may be another file's lost write: each waiting file is then synced on its
// own, and only one whose own sync fails takes no name (it fails as an item does, its temporary goes, the counts
// leave it out). The next folder's files, in the same batch on the same file system, are synced on their own too and
// restored. The last sync, which puts the names on the disk, fails too: each folder given names is then synced on its
// own, and where that fails as well, its files no longer count as restored (errors of the report); what is under
// their names stays, as nothing tells whether the names reached the disk.
TEST(RestoreFileTest, AFailedSyncOfTheFileSystemFailsOnlyTheFilesWhoseOwnSyncFails) {
  const struct {
    bool firstFails;       // a's own sync fails
    bool writeFails;       // b's write failed before: b fails once, and is not synced
    bool folderSyncsFail;  // the folders' own syncs fail
  } cases[] = {{false, false, false}, {false, false, true}, {true, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.firstFails) + std::to_string(c.writeFails) + std::to_string(c.folderSyncsFail));
    RestoreWorld world;
    const std::string a = Noise(2 * test::kBlockBytes, 8);
    world.AddFile(Path("/data"), "a", a);
    world.AddFile(Path("/data"), "b", "in line");
    world.AddFile(Path("/other"), "c", "in line too");
    world.Finish();
    world.mDestinationFs->beforeSyncFileSystem = [](const Path& folder) {
      if (folder.GetLeaf() == "data") {
        ZEL_THROW(ExCode::WriteFailed, "Could not sync the file system to the disk: Input/output error");
      }
    };
    std::atomic<int> entrySyncs{0};
    world.mDestinationFs->beforeSyncEntry = [&](const Path&) {
      if (++entrySyncs == 1 && c.firstFails) {
        ZEL_THROW(ExCode::WriteFailed, "Could not sync the file to the disk: Input/output error");
      }
    };
    world.mDestinationFs->beforeSyncFolder = [&](const Path&) {
      if (c.folderSyncsFail) {
        ZEL_THROW(ExCode::WriteFailed, "Could not sync the folder to the disk: Input/output error");
      }
    };
    const std::string bTemporary =
        RestoreDestination(world.mDestinationFs, Path())
            .ScratchNameFor(Path(world.Restored("/data/b").string()), VaultRestoreEngine::TEMPORARY_SUFFIX)
            .GetLeaf();
    world.mDestinationFs->beforeWrite = [&](const Path& path) {
      if (c.writeFails && path.GetLeaf() == bTemporary) {
        ZEL_THROW(ExCode::WriteFailed, "WRITE failed with Input/output error (5)");
      }
    };
    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    EXPECT_EQ(entrySyncs, c.writeFails ? 2 : 3);
    const std::vector<std::string>& operations = world.mDestinationFs->operations;
    EXPECT_THAT(operations, Contains("sync folder data"));
    EXPECT_THAT(operations, Contains("sync folder other"));
    const stdfs::path data = world.Restored("/data");
    if (c.folderSyncsFail) {
      EXPECT_THAT(run->Errors(), ElementsAre("101 /data/a 3018", "101 /data/b 3018", "101 /other/c 3018"));
      EXPECT_THAT(run->report.Counted(), ElementsAre());
    } else if (c.firstFails) {
      EXPECT_THAT(run->Errors(), ElementsAre("101 /data/a 3018"));
      EXPECT_FALSE(stdfs::exists(data / "a"));
      EXPECT_THAT(run->report.Counted(), ElementsAre("/data/b", "/other/c"));
    } else {
      EXPECT_EQ(run->Errors(),
                c.writeFails ? std::vector<std::string>{"101 /data/b 3018"} : std::vector<std::string>{});
      EXPECT_THAT(run->report.Counted(), c.writeFails ? ElementsAreArray({"/data/a", "/other/c"})
                                                      : ElementsAreArray({"/data/a", "/data/b", "/other/c"}));
    }
    if (!c.firstFails) {
      EXPECT_EQ(Brief(ReadRaw(data / "a")), Brief(a));
    }
    EXPECT_EQ(stdfs::exists(data / "b"), !c.writeFails);
    if (!c.writeFails) {
      EXPECT_EQ(ReadRaw(data / "b"), "in line");
    }
    EXPECT_TRUE(LeftBeside(data / "b").empty());
    EXPECT_EQ(ReadRaw(world.Restored("/other/c")), "in line too");
    EXPECT_EQ(run->report.mFilesRestored, static_cast<int>(run->report.Counted().size()));
    std::uint64_t bytes = 0;
    if (!c.folderSyncsFail) {
      bytes = std::string("in line too").size() + (c.writeFails ? 0 : std::string("in line").size()) +
              (c.firstFails ? 0 : a.size());
    }
    EXPECT_EQ(run->report.mBytesRestored, bytes);
  }
}

// A name is on the disk only with the names of the folders above it that this run made: where the sync of the file
// system fails, each folder this run made on the way to a name (on the way to an item, or for a folder item) has the
// folder above it synced as well, up to the first folder that was there before (the destination here). Where one of
// those syncs fails, every item below that folder fails with it: a folder item (its name lies in the folder made on
// the way) and the files in it as well as the files in a folder made on the way.
TEST(RestoreFileTest, AFailedSyncOfTheFileSystemSyncsTheNamesOfTheFoldersTheRunMade) {
  const struct {
    const char* name;
    const char* failingFolder;  // whose own sync fails ("": none)
    std::vector<std::string> errors;
    std::vector<std::string> counted;
  } rows[] = {
      {"every folder's own sync passes", "", {}, {"/data/a", "/data/a/g", "/data/x/f"}},
      {"the sync of the folder above the first one made fails",
       "dest",
       {"101 /data/a 3018", "101 /data/a/g 3018", "101 /data/x/f 3018"},
       {}},
      {"the sync of a folder made on the way fails",
       "data",
       {"101 /data/a 3018", "101 /data/a/g 3018", "101 /data/x/f 3018"},
       {}},
      {"the sync of the folder the file lies in fails", "x", {"101 /data/x/f 3018"}, {"/data/a", "/data/a/g"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    ASSERT_EQ(world.Destination().filename(), "dest");
    // "data" and "x" are made on the way, "a" for its item.
    world.AddDirectory(Path("/data"), "a");
    world.AddFile(Path("/data/a"), "g", "in line");
    world.AddFile(Path("/data/x"), "f", "in line too");
    world.Finish();
    world.mDestinationFs->beforeSyncFileSystem = [](const Path&) {
      ZEL_THROW(ExCode::WriteFailed, "Could not sync the file system to the disk: Input/output error");
    };
    world.mDestinationFs->beforeSyncFolder = [&](const Path& folder) {
      if (folder.GetLeaf() == row.failingFolder) {
        ZEL_THROW(ExCode::WriteFailed, "Could not sync the folder to the disk: Input/output error");
      }
    };
    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    EXPECT_EQ(run->Errors(), row.errors);
    EXPECT_EQ(run->report.Counted(), row.counted);
    EXPECT_EQ(run->report.mFilesRestored, static_cast<int>(row.counted.size()));
    // What lies under the names stays: nothing tells whether they reached the disk.
    EXPECT_EQ(ReadRaw(world.Restored("/data/a/g")), "in line");
    EXPECT_EQ(ReadRaw(world.Restored("/data/x/f")), "in line too");
    // The folders of the files' names synced after the last of them was given, and above each folder made the one
    // its name lies in, synced after that name was given (once is enough for a name).
    const std::vector<std::string>& operations = world.mDestinationFs->operations;
    const auto syncedAfterLastNamed = [&](const std::vector<std::string>& names, const std::string& folder) {
      const auto lastNamed = std::find_if(operations.rbegin(), operations.rend(), [&](const std::string& op) {
        return op.rfind("rename ", 0) == 0 && std::any_of(names.begin(), names.end(), [&](const std::string& name) {
                 return op.size() > name.size() && op.substr(op.size() - name.size() - 1) == " " + name;
               });
      });
      return lastNamed != operations.rend() &&
             std::find(lastNamed.base(), operations.end(), "sync folder " + folder) != operations.end();
    };
    if (*row.failingFolder == '\0') {
      EXPECT_TRUE(syncedAfterLastNamed({"f", "g"}, "a"));
      EXPECT_TRUE(syncedAfterLastNamed({"f", "g"}, "x"));
      EXPECT_TRUE(syncedAfterLastNamed({"a", "x"}, "data"));
      EXPECT_TRUE(syncedAfterLastNamed({"data"}, "dest"));
    }
  }
}

// Where each item is synced on its own (a file system that one sync does not put on the disk as a sync of each file
// would), an item counts only once the names of the folders this run made on the way to it are on the disk too: after
// its own folder, the folder above each folder made is synced, up to the first one that was there before the run (the
// destination here), once for each folder made however many items lie in it. Where such a sync fails, the item fails
// as it does when its own folder's sync fails, a file, a link and a folder item alike: every item below the folder
// whose name could not be synced. What lies under their names stays.
TEST(RestoreFileTest, AnItemSyncedOnItsOwnCountsOnlyWithTheNamesOfTheFoldersTheRunMade) {
  const std::vector<std::string> items = {"/data/a", "/data/a/g", "/data/x/f1", "/data/x/f2", "/data/y/l"};
  std::vector<std::string> allFailed;
  for (const std::string& item : items) {
    allFailed.push_back("101 " + item + " 3018");
  }
  const struct {
    const char* name;
    const char* failingFolder;  // whose own sync fails ("": none)
    std::vector<std::string> errors;
    std::vector<std::string> counted;
  } rows[] = {
      {"every sync passes", "", {}, items},
      {"the sync of the folder above the first one made fails", "dest", allFailed, {}},
      {"the sync of a folder made on the way fails", "data", allFailed, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    ASSERT_EQ(world.Destination().filename(), "dest");
    world.mDestinationFs->wholeFileSystemSyncs = false;
    // "data", "x" and "y" are made on the way, "a" for its item.
    world.AddDirectory(Path("/data"), "a");
    world.AddFile(Path("/data/a"), "g", "in line");
    world.AddFile(Path("/data/x"), "f1", "in line too");
    world.AddFile(Path("/data/x"), "f2", std::string(3 * test::kBlockBytes, 'f'));
    world.AddLink(Path("/data/y"), "l", "f1", false);
    world.Finish();
    world.mDestinationFs->beforeSyncFolder = [&](const Path& folder) {
      if (folder.GetLeaf() == row.failingFolder) {
        ZEL_THROW(ExCode::WriteFailed, "Could not sync the folder to the disk: Input/output error");
      }
    };
    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    EXPECT_EQ(run->Errors(), row.errors);
    EXPECT_EQ(run->report.Counted(), row.counted);
    EXPECT_EQ(run->report.mFilesRestored, static_cast<int>(row.counted.size()));
    EXPECT_TRUE(stdfs::is_directory(world.Restored("/data/a")));
    EXPECT_EQ(ReadRaw(world.Restored("/data/a/g")), "in line");
    EXPECT_EQ(ReadRaw(world.Restored("/data/x/f1")), "in line too");
    EXPECT_TRUE(stdfs::is_symlink(world.Restored("/data/y/l")));
    if (*row.failingFolder == '\0') {
      // The name of "data" once, and in it the names of "a" (with its item), "x" and "y", each once.
      const std::vector<std::string>& operations = world.mDestinationFs->operations;
      EXPECT_EQ(std::count(operations.begin(), operations.end(), "sync folder dest"), 1);
      EXPECT_EQ(std::count(operations.begin(), operations.end(), "sync folder data"), 3);
    }
  }
}

// The kernel reports a folder's lost write once: a sync of the folder that failed may pass when asked again, although
// the names given in it before never reached the disk. A folder whose sync failed is therefore never synced again in
// the run: every later item whose name lies in it, or below a folder this run made in it, fails as the first one did
// (an error of the report, not counted), where each item is synced on its own and where the sync of the file system
// fails alike. Here "x" and "data" are made on the way, "a" for its item; each folder's sync fails once only.
TEST(RestoreFileTest, AFolderWhoseSyncFailedOnceFailsEveryLaterItemThatReliesOnIt) {
  const std::vector<std::string> allFailed = {"101 /data/x/a 3018", "101 /data/x/f1 3018", "101 /data/x/f2 3018"};
  const struct {
    const char* name;
    bool wholeFileSystemSyncs;  // else each item is synced on its own
    const char* failingFolder;
  } rows[] = {
      {"items synced on their own, the folder they lie in", false, "x"},
      {"items synced on their own, the folder above one made", false, "data"},
      {"items synced on their own, the folder above the first one made", false, "dest"},
      {"the sync of the file system fails, the folder the names lie in", true, "x"},
      {"the sync of the file system fails, the folder above one made", true, "data"},
      {"the sync of the file system fails, the folder above the first one made", true, "dest"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    ASSERT_EQ(world.Destination().filename(), "dest");
    world.mDestinationFs->wholeFileSystemSyncs = row.wholeFileSystemSyncs;
    world.AddDirectory(Path("/data/x"), "a");
    world.AddFile(Path("/data/x"), "f1", "in line");
    world.AddFile(Path("/data/x"), "f2", std::string(3 * test::kBlockBytes, 'f'));
    world.Finish();
    world.mDestinationFs->beforeSyncFileSystem = [](const Path&) {
      ZEL_THROW(ExCode::WriteFailed, "Could not sync the file system to the disk: Input/output error");
    };
    std::atomic<int> failures{0};
    world.mDestinationFs->beforeSyncFolder = [&](const Path& folder) {
      if (folder.GetLeaf() == row.failingFolder && ++failures == 1) {
        ZEL_THROW(ExCode::WriteFailed, "Could not sync the folder to the disk: Input/output error");
      }
    };
    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    EXPECT_EQ(run->Errors(), allFailed);
    EXPECT_THAT(run->report.Counted(), ElementsAre());
    EXPECT_EQ(run->report.mFilesRestored, 0);
    // Never asked again: a sync that passed would say nothing of the names given before.
    const std::vector<std::string>& operations = world.mDestinationFs->operations;
    EXPECT_EQ(std::count(operations.begin(), operations.end(), std::string("sync folder ") + row.failingFolder), 1);
    // What lies under the names stays: nothing tells whether they reached the disk.
    EXPECT_TRUE(stdfs::is_directory(world.Restored("/data/x/a")));
    EXPECT_EQ(ReadRaw(world.Restored("/data/x/f1")), "in line");
    EXPECT_EQ(ReadRaw(world.Restored("/data/x/f2")), std::string(3 * test::kBlockBytes, 'f'));
  }
}

// A folder item's own sync (of the folder itself: its owner, mode and mark) is a sync of that folder as well: where it
// failed, the folder is never synced again in the run, and every file restored into it afterwards fails with the
// folder item (an error of the report, not counted), where each item is synced on its own (through the descriptor its
// mode was given through) and where the sync of the file system fails alike (its sync of each folder item then runs
// beside the walk, by the folder's name). The sync fails once only.
TEST(RestoreFileTest, AFolderItemWhoseOwnSyncFailedFailsTheFilesRestoredIntoIt) {
  for (const bool wholeFileSystemSyncs : {false, true}) {
    SCOPED_TRACE(wholeFileSystemSyncs ? "the sync of the file system fails" : "items synced on their own");
    RestoreWorld world;
    world.mDestinationFs->wholeFileSystemSyncs = wholeFileSystemSyncs;
    world.AddDirectory(Path("/data"), "x");
    world.AddFile(Path("/data/x"), "f1", "in line");
    world.AddFile(Path("/data/x"), "f2", std::string(3 * test::kBlockBytes, 'f'));
    world.Finish();
    world.mDestinationFs->beforeSyncFileSystem = [](const Path&) {
      ZEL_THROW(ExCode::WriteFailed, "Could not sync the file system to the disk: Input/output error");
    };
    // The first sync of "x" is the folder item's own, whichever way it goes.
    std::atomic<int> failures{0};
    const auto failFirst = [&](const Path& path) {
      if (path.GetLeaf() == "x" && ++failures == 1) {
        ZEL_THROW(ExCode::WriteFailed, "Could not sync the folder to the disk: Input/output error");
      }
    };
    world.mDestinationFs->beforeSyncEntry = failFirst;
    world.mDestinationFs->beforeSyncFolder = failFirst;
    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre("101 /data/x 3018", "101 /data/x/f1 3018", "101 /data/x/f2 3018"));
    EXPECT_THAT(run->report.Counted(), ElementsAre());
    EXPECT_EQ(run->report.mFilesRestored, 0);
    // The folder is never synced again, by either way.
    const std::vector<std::string>& operations = world.mDestinationFs->operations;
    EXPECT_EQ(std::count(operations.begin(), operations.end(), wholeFileSystemSyncs ? "sync x" : "sync folder x"), 1);
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "sync x") +
                  std::count(operations.begin(), operations.end(), "sync folder x"),
              1);
    EXPECT_TRUE(stdfs::is_directory(world.Restored("/data/x")));
    EXPECT_EQ(ReadRaw(world.Restored("/data/x/f1")), "in line");
    EXPECT_EQ(ReadRaw(world.Restored("/data/x/f2")), std::string(3 * test::kBlockBytes, 'f'));
  }
}

// A restore remembers the name of a folder it made only until a sync put that name on the disk: a restore of many
// folders (chains of ten, each a folder item) holds the names of the batches still to be synced at most while it
// runs (a few hundred entries here), far fewer than one for each folder it made, and none once it ended; where one
// sync of the file system serves, and where each folder is synced on its own.
TEST(RestoreFileTest, TheNamesOfTheFoldersARestoreMadeAreForgottenOnceASyncPutThemOnTheDisk) {
  constexpr int kDepth = 10;
  const struct {
    const char* name;
    bool wholeFileSystem;
    int chains;
  } rows[] = {{"one sync of the file system", true, 200}, {"each folder synced on its own", false, 20}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    world.mDestinationFs->wholeFileSystemSyncs = row.wholeFileSystem;
    world.mDb->BeginCommitBatch();
    for (int chain = 0; chain < row.chains; ++chain) {
      Path folder("/data");
      std::string name = "c" + std::to_string(chain);
      for (int depth = 0; depth < kDepth; ++depth) {
        world.AddDirectory(folder, name);
        folder = folder / Path(name);
        name = "d" + std::to_string(depth);
      }
    }
    world.mDb->EndCommitBatch();
    world.Finish();
    const VaultRestoreEngine* engine = nullptr;
    std::size_t made = 0;
    std::size_t most = 0;
    world.mDestinationFs->afterMakeDir = [&](const Path&) {
      ++made;
      most = std::max(most, engine->GetDestination().NameRecords());
    };
    const std::unique_ptr<RestoreRun> run =
        world.Restore(world.MakeSettings(), [&](VaultRestoreEngine& restoring) { engine = &restoring; });
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre());
    EXPECT_EQ(run->report.mFilesRestored, row.chains * kDepth);
    EXPECT_GT(made, static_cast<std::size_t>(row.chains * kDepth));
    EXPECT_LT(most, made / 2);
    EXPECT_EQ(run->nameRecordsLeft, 0u);
  }
}

// The name of a folder the run made is forgotten (taken as on the disk) on a sync of its file system only where that
// sync tells: it began after the name was given (the batch was sealed after it), no sync of that file system failed in
// the run before, and the folder the name was given in is not one whose own sync failed. Under a low limit of
// descriptors each folder's files are a batch of their own, sealed and synced beside the walk when it comes to the next
// folder and placed when it comes to the one after. A link counts only once the names of the folders made on the way
// to it are on the disk: where "c"'s name is still to be synced, the link below it has "b" synced, which always fails
// here, and so fails with it; a link counted there relied on a name no sync carried.
TEST(RestoreFileTest, TheNameOfAFolderMadeIsTakenAsSyncedOnlyWhereTheSyncCarriedIt) {
  enum class FirstSync { HeldWhileTheWalkMakesFolders, Fails, Passes };
  const struct {
    const char* name;
    std::vector<std::string> items;  // "l..." a link, else a file
    FirstSync firstSync;             // the first sync of the file system (the first batch's)
    std::vector<std::string> errors;
    std::vector<std::string> counted;
  } rows[] = {
      {"names given while the batch before was in its sync",
       {"/data/a/f", "/data/b/c/g", "/data/b/c/d/link"},
       FirstSync::HeldWhileTheWalkMakesFolders,
       {"101 /data/b/c/d/link 3018"},
       {"/data/a/f", "/data/b/c/g"}},
      {"names synced on a file system a sync of which failed before",
       {"/data/a/f", "/data/b/c/g", "/data/e/h", "/data/b/c/d/link"},
       FirstSync::Fails,
       {"101 /data/b/c/d/link 3018"},
       {"/data/a/f", "/data/b/c/g", "/data/e/h"}},
      {"a name given in a folder whose own sync failed",
       {"/data/b/l", "/data/b/c/g", "/data/e/h", "/data/b/c/d/link"},
       FirstSync::Passes,
       {"101 /data/b/l 3018", "101 /data/b/c/d/link 3018"},
       {"/data/b/c/g", "/data/e/h"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    for (const std::string& item : row.items) {
      const Path path(item);
      Path parent = path.GetParent();
      parent.RemoveTrailingSeparator();
      if (path.GetLeaf().front() == 'l') {
        world.AddLink(parent, path.GetLeaf(), "g", false);
      } else {
        world.AddFile(parent, path.GetLeaf(), "in line " + item);
      }
    }
    world.Finish();
    world.mDestinationFs->beforeSyncFolder = [](const Path& folder) {
      if (folder.GetLeaf() == "b") {
        ZEL_THROW(ExCode::WriteFailed, "Could not sync the folder to the disk: Input/output error");
      }
    };
    std::atomic<int> fileSystemSyncs{0};
    world.mDestinationFs->beforeSyncFileSystem = [&](const Path&) {
      if (++fileSystemSyncs == 1 && row.firstSync == FirstSync::Fails) {
        ZEL_THROW(ExCode::WriteFailed, "Could not sync the file system to the disk: Input/output error");
      }
    };
    // The first batch's sync has put the file system on the disk, and is held there while the walk names "b" and "c":
    // their names came after it.
    test::Gate synced;
    test::Gate named;
    std::atomic<bool> held{false};
    bool namedWhileHeld = false;
    const bool hold = row.firstSync == FirstSync::HeldWhileTheWalkMakesFolders;
    world.mDestinationFs->afterSyncFileSystem = [&](const Path&) {
      if (fileSystemSyncs == 1 && hold) {
        held = true;
        synced.Open();
        EXPECT_TRUE(named.Wait());
        held = false;
      }
    };
    world.mDestinationFs->beforeRename = [&](const Path&, const Path& to) {
      if (hold && to.GetLeaf() == "b") {
        EXPECT_TRUE(synced.Wait());
        namedWhileHeld = held;
      }
      if (hold && to.GetLeaf() == "c") {
        named.Open();
      }
    };
    std::unique_ptr<RestoreRun> run;
    {
      const test::LoweredDescriptorLimit lowered(64);
      ASSERT_TRUE(lowered.Lowered());
      run = world.Restore();
    }
    ASSERT_TRUE(run->Succeeded());
    EXPECT_EQ(run->Errors(), row.errors);
    EXPECT_EQ(run->report.Counted(), row.counted);
    if (row.firstSync == FirstSync::HeldWhileTheWalkMakesFolders) {
      EXPECT_TRUE(namedWhileHeld) << "the first batch's sync was not held while the walk named \"b\"";
    }
  }
}

// A folder whose mode denies its owner reading (d-wx------) counts as restored when a user other than root restores
// it, as it does for root: its own sync goes through the descriptor its owner and mode were given through, opened
// while it could be read, not through an open its mode now refuses. So on every way the sync goes: each folder synced
// on its own (a file system one sync does not serve), one sync of the file system, and where that fails (each folder
// then synced on its own beside the walk). A folder made for its item, and one that was there, given the mode with
// overwrite.
TEST(RestoreFileTest, AFolderItsOwnerMayNotReadIsRestoredByAnotherUserThanRoot) {
  const struct {
    const char* name;
    bool wholeFileSystem;
    bool fileSystemSyncFails;
  } rows[] = {{"each folder synced on its own", false, false},
              {"one sync of the file system", true, false},
              {"the sync of the file system fails", true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    world.mDestinationFs->wholeFileSystemSyncs = row.wholeFileSystem;
    world.AddDirectory(Path("/data"), "kept", UnixAttributes(040300, 1600000000));
    world.AddDirectory(Path("/data"), "made", UnixAttributes(040300, 1600000000));
    world.Finish();
    stdfs::create_directories(world.Restored("/data/kept"));
    world.mDestinationFs->beforeSyncFileSystem = [&](const Path&) {
      if (row.fileSystemSyncFails) {
        ZEL_THROW(ExCode::WriteFailed, "Could not sync the file system to the disk: Input/output error");
      }
    };
    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mOverwriteFiles = true;
    const stdfs::path unreadable = world.mFolder.Get() / "unreadable";
    stdfs::create_directory(unreadable);
    stdfs::permissions(unreadable, stdfs::perms::owner_write | stdfs::perms::owner_exec);
    std::unique_ptr<RestoreRun> run;
    {
      const WithoutReadingAnyFolder anotherUser;
      const int opened = ::open(unreadable.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const int error = errno;
      if (opened >= 0) {
        ::close(opened);
      }
      ASSERT_EQ(opened, -1) << "the restore's thread still reads every folder";
      ASSERT_EQ(error, EACCES);
      run = world.Restore(settings);
    }
    ASSERT_TRUE(run->Succeeded());
    std::string described;
    for (const RestoreEngineReport::Error& error : run->report.GetErrors()) {
      described += "\n" + error.mPath + ": " + error.mDescription;
    }
    EXPECT_THAT(run->Errors(), ElementsAre()) << described;
    EXPECT_THAT(run->report.Counted(), ElementsAre("/data/kept", "/data/made"));
    for (const char* folder : {"/data/kept", "/data/made"}) {
      EXPECT_EQ(stdfs::status(world.Restored(folder)).permissions() & stdfs::perms::all,
                stdfs::perms::owner_write | stdfs::perms::owner_exec)
          << folder;
    }
  }
}

// A folder whose recorded mode denies its owner reading, writing or searching it keeps its owner's access while its
// contents are restored, and has its mode once the walk is done with it: a user other than root gets the whole tree,
// a folder of the same kind inside it included, with the recorded modes in the end. So for a folder the restore makes
// and for one that was there (given its mode with overwrite: its recorded owner and mode with the owner's access added
// while its contents come, not the wider mode it had), where files wait for one sync and where each item is synced on
// its own (a folder its owner may not read through the descriptor its mode was given through).
TEST(RestoreFileTest, AFolderWhoseModeDeniesItsOwnerGetsItsContentsThenItsMode) {
  const struct {
    std::uint32_t mode;
    bool existing;
    bool wholeFileSystem;
  } rows[] = {{0500, false, true},  {0300, false, true},  {0600, false, true}, {0000, false, true},
              {0300, false, false}, {0000, false, false}, {0500, true, true},  {0300, true, false}};
  for (const auto& row : rows) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", row.mode);
    SCOPED_TRACE(std::string("mode ") + octal + (row.existing ? ", there before" : ", made") +
                 (row.wholeFileSystem ? ", one sync of the file system" : ", each item synced on its own"));
    RestoreWorld world;
    world.mDestinationFs->wholeFileSystemSyncs = row.wholeFileSystem;
    const std::string several = Noise(2 * test::kBlockBytes + 9, 71);
    world.AddDirectory(Path("/data"), "x", UnixAttributes(040000 | row.mode, 1600000000));
    world.AddFile(Path("/data/x"), "f", "in line");
    world.AddDirectory(Path("/data/x"), "inner", UnixAttributes(040500, 1600000000));
    world.AddDirectory(Path("/data/x"), "open", UnixAttributes(040755, 1600000000));
    world.AddLink(Path("/data/x"), "link", "f", false);
    world.AddFile(Path("/data/x/inner"), "g", several);
    world.AddFile(Path("/data/x/open"), "h", "in line too");
    world.Finish();
    const stdfs::path x = world.Restored("/data/x");
    if (row.existing) {
      // Open to everyone before: it is theirs no longer while its contents come.
      stdfs::create_directories(x);
      stdfs::permissions(x, stdfs::perms::all);
    }
    // The mode of x while its file is made.
    std::optional<stdfs::perms> whileFilled;
    world.mDestinationFs->beforeCreate = [&](const Path& path) {
      if (stdfs::path(path.ToString()).parent_path() == x && !whileFilled) {
        whileFilled = stdfs::status(x).permissions() & stdfs::perms::all;
      }
    };
    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mOverwriteFiles = true;
    std::unique_ptr<RestoreRun> run;
    {
      const WithoutReadingAnyFolder anotherUser;
      run = world.Restore(settings);
    }
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre());
    EXPECT_EQ(whileFilled, std::optional<stdfs::perms>(stdfs::perms::owner_all));
    EXPECT_THAT(run->report.Counted(), ElementsAre("/data/x", "/data/x/f", "/data/x/inner", "/data/x/inner/g",
                                                   "/data/x/link", "/data/x/open", "/data/x/open/h"));
    EXPECT_EQ(run->report.mFilesRestored, 7);
    EXPECT_EQ(stdfs::status(x).permissions() & stdfs::perms::all, static_cast<stdfs::perms>(row.mode));
    EXPECT_EQ(stdfs::status(x / "inner").permissions() & stdfs::perms::all, static_cast<stdfs::perms>(0500));
    EXPECT_EQ(ReadRaw(x / "f"), "in line");
    EXPECT_EQ(Brief(ReadRaw(x / "inner" / "g")), Brief(several));
    EXPECT_EQ(ReadRaw(x / "open" / "h"), "in line too");
    std::error_code noLink;
    EXPECT_EQ(stdfs::read_symlink(x / "link", noLink), "f") << noLink.message();
    // No mark of a folder made on the way is left on it.
    EXPECT_EQ(::getxattr(x.c_str(), RestoreDestination::MADE_MARK, nullptr, 0), -1);
    // The test's folder can go again whoever runs it.
    std::error_code gone;
    stdfs::permissions(x / "inner", stdfs::perms::owner_all, stdfs::perm_options::add, gone);
    stdfs::permissions(x, stdfs::perms::owner_all, stdfs::perm_options::add, gone);
  }
}

// A folder put off whose mode cannot be given once its contents are in is an error of the report and does not count;
// it stays as made on the way (its owner's alone, marked), its contents count, and the next run, without overwrite,
// gives it its mode and counts it.
TEST(RestoreFileTest, AFolderPutOffWhoseModeCannotBeGivenGetsItInTheNextRun) {
  RestoreWorld world;
  world.AddDirectory(Path("/data"), "x", UnixAttributes(040500, 1600000000));
  world.AddFile(Path("/data/x"), "f", "in line");
  world.Finish();
  const stdfs::path x = world.Restored("/data/x");
  world.mDestinationFs->beforeSetAttributes = [](const Path& path) {
    if (path.GetLeaf() == "x") {
      ZEL_THROW(ExCode::WriteFailed, "Cannot set the mode of the folder (1: Operation not permitted)");
    }
  };
  // Put off: the restore passes no folder's mode.
  const WithoutReadingAnyFolder anotherUser;
  const std::unique_ptr<RestoreRun> first = world.Restore();
  ASSERT_TRUE(first->Succeeded());
  EXPECT_THAT(first->Errors(), ElementsAre("101 /data/x 3018"));
  EXPECT_THAT(first->report.Counted(), ElementsAre("/data/x/f"));
  EXPECT_EQ(stdfs::status(x).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_EQ(ReadRaw(x / "f"), "in line");

  world.mDestinationFs->beforeSetAttributes = nullptr;
  const std::unique_ptr<RestoreRun> next = world.Restore();
  ASSERT_TRUE(next->Succeeded());
  EXPECT_THAT(next->Errors(), ElementsAre());
  EXPECT_THAT(next->report.Counted(), ElementsAre("/data/x", "/data/x/f"));
  EXPECT_EQ(stdfs::status(x).permissions() & stdfs::perms::all, static_cast<stdfs::perms>(0500));
  std::error_code gone;
  stdfs::permissions(x, stdfs::perms::owner_all, stdfs::perm_options::add, gone);
}

// An existing folder whose mode denies its owner, opened to them for its contents by a restore without overwrite,
// carries a mark of the mode it had until that mode is given back: a run killed in between (the folder as it was while
// its file was made, put back after the run) leaves the next run to give it back, without overwrite its earlier mode,
// with overwrite its recorded one; a folder whose mode its owner changed since keeps that mode. The mark goes either
// way.
TEST(RestoreFileTest, AnExistingFolderOpenedByAKilledRunGetsItsModeBackInTheNext) {
  constexpr const char* kOpenedMark = "user.stowagent.restore-opened";
  enum class Next { WithoutOverwrite, WithOverwrite, ModeChangedMeanwhile };
  const struct {
    const char* name;
    Next next;
    std::uint32_t mode;  // the folder's in the end
  } rows[] = {
      {"the next run without overwrite", Next::WithoutOverwrite, 0555},
      {"the next run with overwrite", Next::WithOverwrite, 0500},
      {"its mode changed by its owner before the next run", Next::ModeChangedMeanwhile, 0750},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    world.AddDirectory(Path("/data"), "x", UnixAttributes(040500, 1600000000));
    world.AddFile(Path("/data/x"), "f", "in line");
    world.Finish();
    const stdfs::path x = world.Restored("/data/x");
    stdfs::create_directories(x);
    stdfs::permissions(x, static_cast<stdfs::perms>(0555));
    // The folder while its file is made, as a kill would leave it.
    std::optional<stdfs::perms> killedMode;
    std::string killedMark;
    world.mDestinationFs->beforeCreate = [&](const Path& path) {
      if (stdfs::path(path.ToString()).parent_path() == x && !killedMode) {
        killedMode = stdfs::status(x).permissions() & stdfs::perms::all;
        char value[256];
        const ssize_t size = ::getxattr(x.c_str(), kOpenedMark, value, sizeof value);
        killedMark = size > 0 ? std::string(value, static_cast<std::size_t>(size)) : std::string();
      }
    };
    std::unique_ptr<RestoreRun> first;
    {
      const WithoutReadingAnyFolder anotherUser;
      first = world.Restore();
    }
    ASSERT_TRUE(first->Succeeded());
    EXPECT_THAT(first->Errors(), ElementsAre());
    EXPECT_EQ(stdfs::status(x).permissions() & stdfs::perms::all, static_cast<stdfs::perms>(0555));
    ASSERT_EQ(killedMode, std::optional<stdfs::perms>(static_cast<stdfs::perms>(0755)));
    EXPECT_FALSE(killedMark.empty()) << "no mark of its earlier mode while it is opened";
    world.mDestinationFs->beforeCreate = nullptr;
    // What the kill left: the file not yet there, the folder opened, with its mark.
    stdfs::remove(x / "f");
    stdfs::permissions(x, static_cast<stdfs::perms>(0755));
    if (!killedMark.empty()) {
      ASSERT_EQ(::setxattr(x.c_str(), kOpenedMark, killedMark.data(), killedMark.size(), 0), 0);
    }
    if (row.next == Next::ModeChangedMeanwhile) {
      stdfs::permissions(x, static_cast<stdfs::perms>(0750));
    }

    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mOverwriteFiles = row.next == Next::WithOverwrite;
    std::unique_ptr<RestoreRun> next;
    {
      const WithoutReadingAnyFolder anotherUser;
      next = world.Restore(settings);
    }
    ASSERT_TRUE(next->Succeeded());
    EXPECT_THAT(next->Errors(), ElementsAre());
    EXPECT_EQ(ReadRaw(x / "f"), "in line");
    EXPECT_EQ(stdfs::status(x).permissions() & stdfs::perms::all, static_cast<stdfs::perms>(row.mode));
    EXPECT_EQ(::getxattr(x.c_str(), kOpenedMark, nullptr, 0), -1);
  }
}

// A folder put off and left because a file in it failed is an error of the report whose message says what is true of
// that folder: one made on the way (by this run or an earlier one) keeps its owner's access and its mark, to get its
// mode in the next run; an existing folder of the user's that the run did not change (without overwrite) keeps the
// owner and mode it has; another user's folder, which the run may not change, keeps them too.
TEST(RestoreFileTest, AFolderLeftSaysWhatBecomesOfItByItsKind) {
  const bool root = ::geteuid() == 0;
  enum class Before { Nothing, MadeOnTheWay, UsersOwn0700, UsersOwn0755, AnotherUsers };
  const struct {
    const char* name;
    Before before;
    const char* says;
  } rows[] = {
      {"made by this run", Before::Nothing, "keeps its owner's access (mode 0700) and the mark"},
      {"made on the way by an earlier run", Before::MadeOnTheWay, "keeps its owner's access (mode 0700) and the mark"},
      {"the user's own, 0700", Before::UsersOwn0700, "keeps the owner and mode it has"},
      {"the user's own, 0755", Before::UsersOwn0755, "keeps the owner and mode it has"},
      {"another user's", Before::AnotherUsers, "another user's folder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.before == Before::AnotherUsers && !root) {
      continue;  // only root gives a folder to another user
    }
    RestoreWorld world;
    world.AddDirectory(Path("/data"), "x", UnixAttributes(040500, 1600000000));
    world.AddFile(Path("/data/x"), "f", "in line");
    world.AddFile(Path("/data/x"), "g", Noise(2 * test::kBlockBytes + 1, 5));
    world.Finish();
    const stdfs::path x = world.Restored("/data/x");
    const WithoutReadingAnyFolder anotherUser;
    if (row.before == Before::MadeOnTheWay) {
      VaultRestoreEngine::Settings oneFile = world.MakeSettings();
      oneFile.mInclusions->push_back(FsFilter("/data/x/f", FsFilter::File));
      ASSERT_TRUE(world.Restore(oneFile)->Succeeded());
    } else if (row.before != Before::Nothing) {
      stdfs::create_directories(x);
      if (row.before == Before::AnotherUsers) {
        const WithoutReadingAnyFolder asRoot(true);
        ASSERT_EQ(::chown(x.c_str(), 1234, 1234), 0);
      }
      stdfs::permissions(x, static_cast<stdfs::perms>(row.before == Before::UsersOwn0700   ? 0700
                                                      : row.before == Before::UsersOwn0755 ? 0755
                                                                                           : 0777));
    }
    world.mDestinationFs->beforeWrite = [](const Path&) { ZEL_THROW(ExCode::WriteFailed, "Input/output error"); };
    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    std::string said;
    for (const RestoreEngineReport::Error& error : run->report.GetErrors()) {
      said += error.mPath == "/data/x" ? error.mDescription : std::string();
    }
    EXPECT_THAT(said, HasSubstr(row.says));
    if (row.before != Before::Nothing && row.before != Before::MadeOnTheWay) {
      EXPECT_THAT(said, Not(HasSubstr("0700")));
    }
    std::error_code gone;
    stdfs::permissions(x, stdfs::perms::owner_all, stdfs::perm_options::add, gone);
  }
}

// A folder whose recorded mode denies its owner writing it is given that mode only once all its contents came: a run
// stopped or ended by a full volume while a file inside was written, or one in which that file failed, leaves it (and
// the folder of the same kind around it) as made on the way, its owner's alone and marked, so that the next run, by a
// user other than root and without overwrite, puts the file in and gives the modes. A folder of the kind beside them,
// whose contents all came, gets its mode where the run went on to its end; a stop while the modes are given at the end
// takes effect after the folder under way (the one beside, the first of the three in that pass).
TEST(RestoreFileTest, AFolderWhoseContentsDidNotAllComeIsLeftToTheNextRunAsMadeOnTheWay) {
  enum class End { StoppedInAFile, VolumeFull, FileFailed, StoppedWhileModesAreGiven };
  constexpr auto kMade = stdfs::perms::owner_all;
  constexpr auto kGiven = static_cast<stdfs::perms>(0500);
  const struct {
    const char* name;
    End end;
    bool wholeFileSystem;
    stdfs::perms besideFirst;  // the mode of the folder beside after the first run
  } rows[] = {{"stopped while a file inside was written", End::StoppedInAFile, true, kMade},
              {"stopped, each item synced on its own", End::StoppedInAFile, false, kMade},
              {"the volume filled up", End::VolumeFull, true, kMade},
              {"a file inside failed", End::FileFailed, true, kGiven},
              {"a file inside failed, each item synced on its own", End::FileFailed, false, kGiven},
              {"stopped while the modes are given", End::StoppedWhileModesAreGiven, true, kGiven}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    world.mDestinationFs->wholeFileSystemSyncs = row.wholeFileSystem;
    const std::string large = Noise(8 * test::kBlockBytes + 5, 23);
    world.AddDirectory(Path("/data"), "y", UnixAttributes(040500, 1600000000));
    for (int i = 0; i < 6; ++i) {
      world.AddFile(Path("/data/y"), "c" + std::to_string(i), "beside");
    }
    world.AddDirectory(Path("/data"), "x", UnixAttributes(040500, 1600000000));
    world.AddFile(Path("/data/x"), "a", "in line");
    world.AddDirectory(Path("/data/x"), "inner", UnixAttributes(040500, 1600000000));
    world.AddFile(Path("/data/x/inner"), "b", large);
    world.Finish();
    const stdfs::path x = world.Restored("/data/x");
    const stdfs::path y = world.Restored("/data/y");
    const auto in = [](const Path& path, const char* leaf) {
      Path folder = path.GetParent();
      folder.RemoveTrailingSeparator();
      return folder.GetLeaf() == leaf;
    };
    const auto mode = [](const stdfs::path& path) { return stdfs::status(path).permissions() & stdfs::perms::all; };
    std::unique_ptr<RestoreRun> first;
    std::unique_ptr<RestoreRun> next;
    {
      const WithoutReadingAnyFolder anotherUser;
      std::atomic<int> writes{0};
      if (row.end == End::VolumeFull) {
        // The volume is full once a folder is made in x (inner): the check before the eleventh item (b) ends the run.
        world.mDestinationFs->afterMakeDir = [&](const Path& path) {
          if (in(path, "x")) {
            world.mFreeBytes = 0;
          }
        };
      }
      world.mDestinationFs->beforeWrite = [&](const Path& path) {
        if (row.end == End::FileFailed && in(path, "inner") && ++writes == 2) {
          ZEL_THROW(ExCode::WriteFailed, "Input/output error");
        }
      };
      if (row.end == End::StoppedInAFile) {
        first = RestoreStoppedAt(world, [&](const Path& path) { return in(path, "inner") && ++writes == 2; });
      } else if (row.end == End::StoppedWhileModesAreGiven) {
        first = RestoreStoppedAt(
            world, [](const Path& path) { return path.GetLeaf() == "y"; }, world.mDestinationFs->beforeSetAttributes);
      } else {
        first = world.Restore();
      }
      world.mDestinationFs->beforeWrite = nullptr;
      world.mDestinationFs->afterMakeDir = nullptr;
      world.mFreeBytes = ~std::uint64_t{0};
      switch (row.end) {
        case End::FileFailed:
          EXPECT_TRUE(first->Succeeded());
          EXPECT_THAT(first->Errors(), ElementsAre(::testing::StartsWith("101 /data/x/inner/b "),
                                                   "101 /data/x/inner 3018", "101 /data/x 3018"));
          EXPECT_THAT(first->report.Counted(),
                      ::testing::AllOf(Contains("/data/x/a"), Contains("/data/y"), Not(Contains("/data/x")),
                                       Not(Contains("/data/x/inner"))));
          break;
        case End::VolumeFull:
          ASSERT_TRUE(first->error.has_value());
          EXPECT_EQ(first->error->GetOriginatingErrorCode(), ExCode::DiskFull);
          break;
        default:
          EXPECT_TRUE(first->interrupted);
      }
      // Each folder whose contents did not all come is still its owner's alone, an error of the report that says
      // the next restore gives its mode.
      EXPECT_THAT(first->Errors(), ::testing::IsSupersetOf({"101 /data/x/inner 3018", "101 /data/x 3018"}));
      for (const RestoreEngineReport::Error& error : first->report.GetErrors()) {
        if (error.mPath == "/data/x") {
          EXPECT_THAT(error.mDescription, HasSubstr("the next restore of it puts in what is missing"));
        }
      }
      EXPECT_EQ(mode(x), kMade);
      EXPECT_EQ(mode(x / "inner"), kMade);
      EXPECT_EQ(mode(y), row.besideFirst);
      next = world.Restore();
    }
    ASSERT_TRUE(next->Succeeded());
    EXPECT_THAT(next->Errors(), ElementsAre());
    EXPECT_THAT(next->report.Counted(), ::testing::IsSupersetOf({"/data/x", "/data/x/inner"}));
    for (const stdfs::path& folder : {x / "inner", x, y}) {
      EXPECT_EQ(mode(folder), kGiven) << folder;
    }
    EXPECT_EQ(Brief(ReadRaw(x / "inner" / "b")), Brief(large));
    EXPECT_EQ(ReadRaw(x / "a"), "in line");
    std::error_code gone;
    for (const stdfs::path& folder : {x / "inner", x, y}) {
      stdfs::permissions(folder, stdfs::perms::owner_all, stdfs::perm_options::add, gone);
    }
  }
}

// The error of reading the file (relative to the folder) as the user and group would, none of root's capabilities kept:
// 0 when it opens. The folder is opened first, as root: the levels above it do not count, the folder's own mode does
// (the name is looked up in it).
int ReadAs(std::uint32_t uid, std::uint32_t gid, const stdfs::path& folder, const std::string& relative) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Raw system calls: the child of a process with threads may call nothing else.
    const int from = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY));
    if (from < 0 || ::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      ::_exit(255);
    }
    const long opened = ::syscall(SYS_openat, from, relative.c_str(), O_RDONLY);
    ::_exit(opened >= 0 ? 0 : errno);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Octal(std::uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// A restore that passes no folder's mode, over an earlier complete one whose folders deny their owner (0000, 0100,
// 0300, in one of 0500): each existing folder gets its owner's access for its contents without being opened for
// reading, and its recorded mode (with overwrite) or its earlier one (without) back at the end, also where a file
// inside failed (its own folder too) and where the run was stopped. Before, each of the three and its file failed
// (3015), and the 0500 folder was left 0700.
TEST(RestoreFileTest, ARestoreOverAnEarlierOneOpensEachFolderItsOwnerMayNotWriteAndGivesItsModeBack) {
  enum class Second { Whole, AFileFails, Stopped };
  const struct {
    const char* name;
    bool overwrite;
    Second second;
  } rows[] = {{"without overwrite", false, Second::Whole},
              {"with overwrite", true, Second::Whole},
              {"with overwrite, a file inside fails", true, Second::AFileFails},
              {"with overwrite, stopped at a file inside", true, Second::Stopped}};
  const struct {
    const char* path;
    std::uint32_t mode;
  } folders[] = {{"/data/top", 0500}, {"/data/top/a", 0000}, {"/data/top/b", 0100}, {"/data/top/c", 0300}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    const std::string large = Noise(3 * test::kBlockBytes + 1, 9);
    for (const auto& folder : folders) {
      const Path path(folder.path);
      Path parent = path.GetParent();
      parent.RemoveTrailingSeparator();
      world.AddDirectory(parent, path.GetLeaf(), UnixAttributes(040000 | folder.mode, 1600000000));
    }
    for (const char* leaf : {"a", "b", "c"}) {
      world.AddFile(Path(std::string("/data/top/") + leaf), std::string("f") + leaf, large + leaf);
    }
    world.Finish();
    const auto mode = [&](const char* path) {
      return Octal(static_cast<std::uint32_t>(stdfs::status(world.Restored(path)).permissions() & stdfs::perms::all));
    };
    std::unique_ptr<RestoreRun> first;
    std::unique_ptr<RestoreRun> second;
    {
      const WithoutReadingAnyFolder anotherUser;
      first = world.Restore();
      ASSERT_TRUE(first->Succeeded());
      ASSERT_THAT(first->Errors(), ElementsAre());
      VaultRestoreEngine::Settings settings = world.MakeSettings();
      settings.mOverwriteFiles = row.overwrite;
      std::atomic<int> writes{0};
      const auto inB = [](const Path& path) { return path.ToString().find("/top/b/") != std::string::npos; };
      if (row.second == Second::Stopped) {
        // When fb is made: the walk has fc to come, whatever thread writes fb.
        second = RestoreStoppedAt(
            world, [&](const Path& path) { return inB(path) && ++writes == 1; }, world.mDestinationFs->beforeCreate,
            &settings);
        EXPECT_TRUE(second->interrupted);
      } else {
        world.mDestinationFs->beforeWrite = [&](const Path& path) {
          if (row.second == Second::AFileFails && inB(path) && ++writes == 1) {
            ZEL_THROW(ExCode::WriteFailed, "Input/output error");
          }
        };
        second = world.Restore(settings);
        world.mDestinationFs->beforeWrite = nullptr;
        ASSERT_TRUE(second->Succeeded());
        if (row.second == Second::AFileFails) {
          EXPECT_THAT(second->Errors(), ElementsAre("101 /data/top/b/fb 3018"));
        } else {
          EXPECT_THAT(second->Errors(), ElementsAre());
          EXPECT_EQ(second->report.mFilesRestored, 7);
        }
      }
    }
    for (const auto& folder : folders) {
      EXPECT_EQ(mode(folder.path), Octal(folder.mode)) << folder.path;
    }
    for (const char* leaf : {"a", "b", "c"}) {
      const std::string file = std::string("/data/top/") + leaf + "/f" + leaf;
      EXPECT_EQ(Brief(ReadRaw(world.Restored(file))), Brief(large + leaf)) << file;
    }
    // The test's folder can go again whoever runs it.
    std::error_code gone;
    for (const auto& folder : folders) {
      stdfs::permissions(world.Restored(folder.path), stdfs::perms::owner_all, stdfs::perm_options::add, gone);
    }
  }
}

// A folder put off (its contents first) below which an item failed deeper down than its own children, under folders
// that are not put off, is left as made on the way all the same, an error of the report; the next run fills it and
// gives it its mode.
TEST(RestoreFileTest, AFolderWithAFailureDeepBelowItIsLeftToTheNextRun) {
  RestoreWorld world;
  const std::string large = Noise(3 * test::kBlockBytes + 7, 31);
  world.AddDirectory(Path("/data"), "x", UnixAttributes(040500, 1600000000));
  world.AddDirectory(Path("/data/x"), "open", UnixAttributes(040755, 1600000000));
  world.AddDirectory(Path("/data/x/open"), "deep", UnixAttributes(040755, 1600000000));
  world.AddFile(Path("/data/x/open/deep"), "b", large);
  world.Finish();
  const stdfs::path x = world.Restored("/data/x");
  const WithoutReadingAnyFolder anotherUser;
  std::atomic<int> writes{0};
  world.mDestinationFs->beforeWrite = [&](const Path& path) {
    if (path.ToString().find("/deep/") != std::string::npos && ++writes == 1) {
      ZEL_THROW(ExCode::WriteFailed, "Input/output error");
    }
  };
  const std::unique_ptr<RestoreRun> first = world.Restore();
  world.mDestinationFs->beforeWrite = nullptr;
  ASSERT_TRUE(first->Succeeded());
  EXPECT_THAT(first->Errors(), ElementsAre("101 /data/x/open/deep/b 3018", "101 /data/x 3018"));
  EXPECT_THAT(first->report.Counted(), Not(Contains("/data/x")));
  EXPECT_EQ(stdfs::status(x).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  const std::unique_ptr<RestoreRun> next = world.Restore();
  ASSERT_TRUE(next->Succeeded());
  EXPECT_THAT(next->Errors(), ElementsAre());
  EXPECT_THAT(next->report.Counted(), ::testing::IsSupersetOf({"/data/x", "/data/x/open/deep/b"}));
  EXPECT_EQ(stdfs::status(x).permissions() & stdfs::perms::all, static_cast<stdfs::perms>(0500));
  EXPECT_EQ(Brief(ReadRaw(x / "open" / "deep" / "b")), Brief(large));
  std::error_code gone;
  stdfs::permissions(x, stdfs::perms::owner_all, stdfs::perm_options::add, gone);
}

// Root (a process that passes every folder's mode) gives each folder its recorded owner and mode as it restores it,
// whatever later fails below it: a file that fails inside a folder of the user's of mode 0555, itself inside one of
// mode 0500, leaves both with their owner and mode, and the user reads the file the restore counted. So too when the
// run is stopped while that file is written, and after a second run.
TEST(RestoreFileTest, RootGivesEachFolderItsOwnerAndModeWhateverFailsBelowIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root (CI runs as root)";
  }
  constexpr std::uint32_t kUser = 4321;
  constexpr std::uint32_t kGroup = 4322;
  const auto ofTheUser = [&](BasicFileAttributes attributes) {
    attributes.mUid = kUser;
    attributes.mHasUid = true;
    attributes.mGid = kGroup;
    attributes.mHasGid = true;
    return attributes;
  };
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped while the file below is written" : "a file below fails");
    RestoreWorld world;
    const std::string large = Noise(4 * test::kBlockBytes + 3, 5);
    world.AddDirectory(Path("/data"), "victim", ofTheUser(UnixAttributes(040555, 1600000000)));
    world.AddFile(Path("/data/victim"), "f1.txt", "counted", ofTheUser(UnixAttributes(0100640, 1650000000)));
    world.AddDirectory(Path("/data/victim"), "inner", ofTheUser(UnixAttributes(040500, 1600000000)));
    world.AddDirectory(Path("/data/victim/inner"), "leaf", ofTheUser(UnixAttributes(040755, 1600000000)));
    world.AddFile(Path("/data/victim/inner/leaf"), "bad.bin", large, ofTheUser(UnixAttributes(0100644, 1650000000)));
    world.Finish();
    const auto isBad = [](const Path& path) { return path.ToString().find("/leaf/") != std::string::npos; };
    std::atomic<int> writes{0};
    std::unique_ptr<RestoreRun> run;
    if (stopped) {
      // When bad.bin is made: its blocks, fetched on the walk, come after.
      run = RestoreStoppedAt(
          world, [&](const Path& path) { return isBad(path) && ++writes == 1; }, true);
      EXPECT_TRUE(run->interrupted);
    } else {
      world.mDestinationFs->beforeWrite = [&](const Path& path) {
        if (isBad(path) && ++writes == 1) {
          ZEL_THROW(ExCode::WriteFailed, "Input/output error");
        }
      };
      run = world.Restore();
      world.mDestinationFs->beforeWrite = nullptr;
      ASSERT_TRUE(run->Succeeded());
      EXPECT_THAT(run->Errors(), ElementsAre("101 /data/victim/inner/leaf/bad.bin 3018"));
    }
    EXPECT_THAT(run->report.Counted(), Contains("/data/victim/f1.txt"));
    const stdfs::path victim = world.Restored("/data/victim");
    for (int pass = 1; pass <= 2; ++pass) {
      SCOPED_TRACE(pass == 1 ? "after the run" : "after a second run");
      struct stat status {};
      ASSERT_EQ(::lstat(victim.c_str(), &status), 0);
      EXPECT_EQ(Octal(status.st_mode & 07777) + " " + std::to_string(status.st_uid), "0555 4321");
      ASSERT_EQ(::lstat((victim / "inner").c_str(), &status), 0);
      EXPECT_EQ(Octal(status.st_mode & 07777) + " " + std::to_string(status.st_uid), "0500 4321");
      EXPECT_EQ(ReadAs(kUser, kGroup, victim, "f1.txt"), 0) << "the user cannot read f1.txt";
      if (pass == 1) {
        world.mDestinationFs->beforeWrite = [&](const Path& path) {
          if (isBad(path)) {
            ZEL_THROW(ExCode::WriteFailed, "Input/output error");
          }
        };
        const std::unique_ptr<RestoreRun> second = world.Restore();
        world.mDestinationFs->beforeWrite = nullptr;
        EXPECT_TRUE(second->Succeeded());
      }
    }
  }
}

// A folder put off that a user other than root leaves for the next run carries a mark that user may set (a "user."
// attribute) rather than an entry of the record of folders made, which cost a sync of the record for each folder;
// the next run knows it by that mark and gives it its mode.
TEST(RestoreFileTest, AFolderLeftForTheNextRunByAUserCarriesAMarkOfTheUsers) {
  RestoreWorld world;
  world.mDestinationFs->refuseTrustedMarks = true;
  world.AddDirectory(Path("/data"), "x", UnixAttributes(040500, 1600000000));
  world.AddFile(Path("/data/x"), "f", Noise(2 * test::kBlockBytes + 1, 3));
  world.Finish();
  const stdfs::path x = world.Restored("/data/x");
  const stdfs::path record = world.VaultFolder() / MadeFolderRecord::FILE_NAME;
  const WithoutReadingAnyFolder anotherUser;
  world.mDestinationFs->beforeWrite = [](const Path&) { ZEL_THROW(ExCode::WriteFailed, "Input/output error"); };
  const std::unique_ptr<RestoreRun> first = world.Restore();
  world.mDestinationFs->beforeWrite = nullptr;
  ASSERT_TRUE(first->Succeeded());
  EXPECT_THAT(first->Errors(), ElementsAre("101 /data/x/f 3018", "101 /data/x 3018"));
  EXPECT_EQ(stdfs::status(x).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_GT(::getxattr(x.c_str(), RestoreDestination::USER_MADE_MARK, nullptr, 0), 0);
  EXPECT_EQ(stdfs::exists(record) ? ReadRaw(record).find("+ ") : std::string::npos, std::string::npos)
      << "the folder is in the record";
  const std::unique_ptr<RestoreRun> next = world.Restore();
  ASSERT_TRUE(next->Succeeded());
  EXPECT_THAT(next->Errors(), ElementsAre());
  for (const RestoreEngineReport::Error& error : next->report.GetErrors()) {
    ADD_FAILURE() << error.mPath << ": " << error.mDescription;
  }
  EXPECT_EQ(stdfs::status(x).permissions() & stdfs::perms::all, static_cast<stdfs::perms>(0500));
  EXPECT_EQ(::getxattr(x.c_str(), RestoreDestination::USER_MADE_MARK, nullptr, 0), -1);
  std::error_code gone;
  stdfs::permissions(x, stdfs::perms::owner_all, stdfs::perm_options::add, gone);
}

// Where no mark can be set on a folder made on the way, its entry in the restore's record (appended, after the record's
// first write of the run, which is synced whole) is on the disk before what lies in that folder is: before the sync
// of the batch that carries the names of the files waiting there (they count before it, and are taken back where it
// fails), and before each item synced on its own counts.
TEST(RestoreFileTest, TheRecordOfTheFoldersMadeIsOnTheDiskBeforeTheirContents) {
  for (const bool wholeFileSystemSyncs : {true, false}) {
    SCOPED_TRACE(wholeFileSystemSyncs ? "one sync of the file system for a batch" : "each item synced on its own");
    RestoreWorld world;
    world.mDestinationFs->refuseMarks = true;
    world.mDestinationFs->wholeFileSystemSyncs = wholeFileSystemSyncs;
    for (const char* folder : {"a", "b", "c"}) {
      world.AddFile(Path(std::string("/data/") + folder), "f", std::string("in ") + folder);
    }
    world.Finish();
    auto recordFs = boost::make_shared<test::DestinationFs>(Path(world.VaultFolder().string()));
    world.mRecordFs = recordFs;
    bool unsynced = false;  // a line appended to the record and not synced since
    recordFs->beforeWrite = [&](const Path& path) {
      unsynced = unsynced || path.GetLeaf() == MadeFolderRecord::FILE_NAME;
    };
    recordFs->beforeFlush = [&](const Path& path) {
      unsynced = unsynced && path.GetLeaf() != MadeFolderRecord::FILE_NAME;
    };
    int batchSyncs = 0;
    world.mDestinationFs->beforeSyncFileSystem = [&](const Path&) {
      ++batchSyncs;
      EXPECT_FALSE(unsynced) << "a batch synced before the record";
    };
    int counted = 0;
    world.mOnCounted = [&](const std::string& path) {
      ++counted;
      EXPECT_TRUE(wholeFileSystemSyncs || !unsynced) << path << " counted before the record was synced";
    };
    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre());
    EXPECT_EQ(counted, 3);
    EXPECT_EQ(batchSyncs > 0, wholeFileSystemSyncs);
    // The folders made: "data" and the three in it.
    const std::string record = ReadRaw(world.VaultFolder() / MadeFolderRecord::FILE_NAME);
    EXPECT_EQ(std::count(record.begin(), record.end(), '+'), 4) << record;
  }
}

// A sync of the record of the folders made that fails may have lost the lines it was to carry, and a later sync of the
// same file would pass without them: the record is written again whole (a new file, synced, given the name) before
// the batch's sync, and nothing fails. Where that fails too, the files of the batch whose folders the record was to
// hold are not known to be marked after a crash: they fail (an error of the report each, not counted), and the next run
// restores them.
TEST(RestoreFileTest, AFailedSyncOfTheRecordOfTheFoldersMadeIsMadeGoodOrFailsTheBatch) {
  for (const bool rewriteFails : {false, true}) {
    SCOPED_TRACE(rewriteFails ? "the record cannot be written again" : "the record written again");
    RestoreWorld world;
    world.mDestinationFs->refuseMarks = true;
    for (const char* folder : {"a", "b", "c"}) {
      world.AddFile(Path(std::string("/data/") + folder), "f", std::string("in ") + folder);
    }
    world.Finish();
    auto recordFs = boost::make_shared<test::DestinationFs>(Path(world.VaultFolder().string()));
    world.mRecordFs = recordFs;
    bool syncFailed = false;
    bool rewritten = false;  // written whole since the sync failed
    recordFs->beforeFlush = [&](const Path& path) {
      if (!syncFailed && path.GetLeaf() == MadeFolderRecord::FILE_NAME) {
        syncFailed = true;
        ZEL_THROW(ExCode::WriteFailed, "fsync failed: Input/output error");
      }
    };
    recordFs->beforeWrite = [&](const Path& path) {
      const std::string leaf = path.GetLeaf();
      if (syncFailed && leaf.rfind(std::string(".") + MadeFolderRecord::FILE_NAME, 0) == 0) {
        if (rewriteFails) {
          ZEL_THROW(ExCode::WriteFailed, "write failed: No space left on device");
        }
        rewritten = true;
      }
    };
    world.mDestinationFs->beforeSyncFileSystem = [&](const Path&) {
      EXPECT_TRUE(!syncFailed || rewritten || rewriteFails) << "a batch synced before the record was written again";
    };
    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    ASSERT_TRUE(syncFailed);
    if (!rewriteFails) {
      EXPECT_TRUE(rewritten);
      const std::string record = ReadRaw(world.VaultFolder() / MadeFolderRecord::FILE_NAME);
      EXPECT_EQ(std::count(record.begin(), record.end(), '+'), 4) << record;
      EXPECT_THAT(run->Errors(), ElementsAre());
      EXPECT_THAT(run->report.Counted(), ElementsAre("/data/a/f", "/data/b/f", "/data/c/f"));
      continue;
    }
    EXPECT_THAT(run->Errors(), ElementsAre("101 /data/a/f 3018", "101 /data/b/f 3018", "101 /data/c/f 3018"));
    EXPECT_THAT(run->report.Counted(), ElementsAre());
    EXPECT_FALSE(stdfs::exists(world.Restored("/data/a/f")));
    recordFs->beforeFlush = nullptr;
    recordFs->beforeWrite = nullptr;
    const std::unique_ptr<RestoreRun> next = world.Restore();
    ASSERT_TRUE(next->Succeeded());
    EXPECT_THAT(next->Errors(), ElementsAre());
    EXPECT_EQ(ReadRaw(world.Restored("/data/c/f")), "in c");
  }
}

// Entries of the record of the folders made that a failed sync may have lost stay to be put on the disk until the
// record is written again whole: what relies on them later fails as well (here a second file of the same folder, each
// item synced on its own, so that no folder is added between them), and counts once a rewrite passes.
TEST(RestoreFileTest, TheRecordsEntriesAFailedSyncMayHaveLostStayPendingUntilItIsWrittenAgain) {
  const struct {
    const char* name;
    int rewritesFailing;
    std::vector<std::string> errors;
    std::vector<std::string> counted;
  } rows[] = {
      {"written again at the second file", 1, {"101 /data/a/f1 3018"}, {"/data/a/f2"}},
      {"never written again", 1000, {"101 /data/a/f1 3018", "101 /data/a/f2 3018"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    world.mDestinationFs->refuseMarks = true;
    world.mDestinationFs->wholeFileSystemSyncs = false;
    world.AddFile(Path("/data/a"), "f1", "one");
    world.AddFile(Path("/data/a"), "f2", "two");
    world.Finish();
    auto recordFs = boost::make_shared<test::DestinationFs>(Path(world.VaultFolder().string()));
    world.mRecordFs = recordFs;
    bool syncFailed = false;
    int rewritesFailed = 0;
    bool rewritten = false;  // written whole since the sync failed
    recordFs->beforeFlush = [&](const Path& path) {
      if (!syncFailed && path.GetLeaf() == MadeFolderRecord::FILE_NAME) {
        syncFailed = true;
        ZEL_THROW(ExCode::WriteFailed, "fsync failed: Input/output error");
      }
    };
    recordFs->beforeWrite = [&](const Path& path) {
      if (syncFailed && path.GetLeaf().rfind(std::string(".") + MadeFolderRecord::FILE_NAME, 0) == 0 && !rewritten) {
        if (rewritesFailed < row.rewritesFailing) {
          ++rewritesFailed;
          ZEL_THROW(ExCode::WriteFailed, "write failed: No space left on device");
        }
        rewritten = true;
      }
    };
    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    ASSERT_TRUE(syncFailed);
    EXPECT_THAT(run->Errors(), ElementsAreArray(row.errors));
    EXPECT_THAT(run->report.Counted(), ElementsAreArray(row.counted));
    EXPECT_EQ(rewritten, !row.counted.empty());
    if (row.counted.empty()) {
      continue;
    }
    // "data" and "a".
    const std::string record = ReadRaw(world.VaultFolder() / MadeFolderRecord::FILE_NAME);
    EXPECT_EQ(std::count(record.begin(), record.end(), '+'), 2) << record;
  }
}

// A restore of links alone gives no file a name to wait for a sync of the file system, even where files would: each
// link counts only once the names of the folders made on the way to it are on the disk as well, synced before it
// counts as where each item is synced on its own, once for each folder made; a failure there fails the link.
TEST(RestoreFileTest, ARestoreOfLinksAloneCountsThemOnlyWithTheNamesOfTheFoldersItMade) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the sync of the folder above the first one made fails" : "every sync passes");
    RestoreWorld world;
    ASSERT_EQ(world.Destination().filename(), "dest");
    ASSERT_TRUE(world.mDestinationFs->wholeFileSystemSyncs);
    world.AddLink(Path("/data/y"), "l1", "elsewhere", false);
    world.AddLink(Path("/data/y"), "l2", "elsewhere", true);
    world.Finish();
    world.mDestinationFs->beforeSyncFolder = [&](const Path& folder) {
      if (fails && folder.GetLeaf() == "dest") {
        ZEL_THROW(ExCode::WriteFailed, "Could not sync the folder to the disk: Input/output error");
      }
    };
    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    if (fails) {
      EXPECT_THAT(run->Errors(), ElementsAre("101 /data/y/l1 3018", "101 /data/y/l2 3018"));
      EXPECT_THAT(run->report.Counted(), ElementsAre());
    } else {
      EXPECT_THAT(run->Errors(), ElementsAre());
      EXPECT_THAT(run->report.Counted(), ElementsAre("/data/y/l1", "/data/y/l2"));
    }
    EXPECT_EQ(run->report.mFilesRestored, static_cast<int>(run->report.Counted().size()));
    EXPECT_TRUE(stdfs::is_symlink(world.Restored("/data/y/l1")));
    EXPECT_TRUE(stdfs::is_symlink(world.Restored("/data/y/l2")));
    const std::vector<std::string>& operations = world.mDestinationFs->operations;
    const auto firstNamed = std::find_if(operations.begin(), operations.end(), [](const std::string& op) {
      return op.rfind("rename ", 0) == 0 && op.substr(op.size() - 3) == " l1";
    });
    ASSERT_NE(firstNamed, operations.end());
    const std::vector<std::string> after(firstNamed, operations.end());
    EXPECT_THAT(after, Contains("sync folder y"));
    EXPECT_THAT(after, Contains("sync folder data"));
    EXPECT_THAT(after, Contains("sync folder dest"));
    if (!fails) {
      EXPECT_EQ(std::count(operations.begin(), operations.end(), "sync folder data"), 1);
      EXPECT_EQ(std::count(operations.begin(), operations.end(), "sync folder dest"), 1);
    }
  }
}

// Two batches of one folder: the first one's sync returns while the second one's files are written. Its sync may
// take a lost write of the second's (the kernel reports it once per open folder, and both batches hold the same one),
// and the second's own sync then passes: once a sync of the file system has failed, every later batch on it has each
// file synced on its own, and the file whose sync fails takes no name. The sync that carries the first batch's names
// may fail too, and their folder's own sync with it: those files then no longer count as restored.
TEST(RestoreFileTest, ASyncErrorIsNeverLostToAnotherBatch) {
  const struct {
    const char* name;
    int failingFileSystemSync;  // which sync of the file system fails (1: the first batch's)
    bool folderSyncFails;
  } rows[] = {{"the first batch's sync takes the second batch's lost write", 1, false},
              {"the sync that carries the first batch's names fails, and so does their folder's", 2, true}};
  const std::size_t firstBatch = VaultRestoreEngine::PENDING_FILES_MAX;
  const std::size_t files = firstBatch + 2;
  const auto name = [](std::size_t i) { return "f" + std::to_string(1000 + i); };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    for (std::size_t i = 0; i < files; ++i) {
      world.AddFile(Path("/data"), name(i), "file " + std::to_string(i));
    }
    world.Finish();
    const std::string lostTemporary = RestoreDestination(world.mDestinationFs, Path())
                                          .ScratchNameFor(Path(world.Restored("/data/" + name(files - 1)).string()),
                                                          VaultRestoreEngine::TEMPORARY_SUFFIX)
                                          .GetLeaf();
    std::atomic<int> fileSystemSyncs{0};
    world.mDestinationFs->beforeSyncFileSystem = [&](const Path&) {
      if (++fileSystemSyncs == row.failingFileSystemSync) {
        ZEL_THROW(ExCode::WriteFailed, "Could not sync the file system to the disk: Input/output error");
      }
    };
    // The last file's write was lost: its own sync reports it, whichever sync of the file system took it.
    world.mDestinationFs->beforeSyncEntry = [&](const Path& path) {
      if (row.failingFileSystemSync == 1 && path.GetLeaf() == lostTemporary) {
        ZEL_THROW(ExCode::WriteFailed, "Could not sync the file to the disk: Input/output error");
      }
    };
    world.mDestinationFs->beforeSyncFolder = [&](const Path&) {
      if (row.folderSyncFails) {
        ZEL_THROW(ExCode::WriteFailed, "Could not sync the folder to the disk: Input/output error");
      }
    };
    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    const stdfs::path data = world.Restored("/data");
    std::vector<std::string> counted;
    if (row.failingFileSystemSync == 1) {
      EXPECT_THAT(run->Errors(), ElementsAre("101 /data/" + name(files - 1) + " 3018"));
      EXPECT_FALSE(stdfs::exists(data / name(files - 1)));
      EXPECT_TRUE(LeftBeside(data / name(files - 1)).empty());
      for (std::size_t i = 0; i + 1 < files; ++i) {
        counted.push_back("/data/" + name(i));
      }
    } else {
      // What lies under the first batch's names stays: nothing tells whether they reached the disk.
      EXPECT_EQ(run->report.GetErrorCount(), static_cast<int>(firstBatch));
      EXPECT_EQ(ReadRaw(data / name(0)), "file 0");
      for (std::size_t i = firstBatch; i < files; ++i) {
        counted.push_back("/data/" + name(i));
      }
    }
    EXPECT_EQ(run->report.Counted(), counted);
    EXPECT_EQ(run->report.mFilesRestored, static_cast<int>(counted.size()));
  }
}

// A full batch is synced beside the walk: while its sync is held, the walk makes the next batch's files. No file takes
// its name before a sync that began after it was made has returned, or its own sync (where the held one fails); a
// stop while the sync is held leaves every file made under its name, none under a scratch name.
TEST(RestoreFileTest, TheWalkGoesOnWhileAFullBatchIsSyncedAndNoNameComesBeforeItsSync) {
  enum class Held { Returns, FailsAfterwards, WhileTheWalkIsStopped };
  const struct {
    const char* name;
    Held held;
  } rows[] = {{"the sync returns", Held::Returns},
              {"the sync fails: each file is synced on its own", Held::FailsAfterwards},
              {"a stop comes while the sync is held", Held::WhileTheWalkIsStopped}};
  const std::size_t firstBatch = VaultRestoreEngine::PENDING_FILES_MAX;
  const std::size_t files = firstBatch + 2 * VaultRestoreEngine::GATHERED_JOBS_MAX;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    for (std::size_t i = 0; i < files; ++i) {
      world.AddFile(Path("/data"), "f" + std::to_string(1000 + i), "file " + std::to_string(i));
    }
    world.Finish();
    std::mutex mutex;
    std::map<std::string, bool> synced;  // by scratch name: each file made
    std::vector<std::string> syncing;    // made when the sync under way began
    std::vector<std::string> namedUnsynced;
    int fileSystemSyncs = 0;
    test::Gate laterFileMade;
    bool walkWentOn = false;
    world.mDestinationFs->beforeSyncFileSystem = [&](const Path&) {
      bool first = false;
      {
        const std::lock_guard<std::mutex> lock(mutex);
        first = fileSystemSyncs++ == 0;
        syncing.clear();
        for (const auto& [name, done] : synced) {
          syncing.push_back(name);
        }
      }
      if (first) {
        walkWentOn = laterFileMade.Wait();
        if (row.held == Held::FailsAfterwards) {
          ZEL_THROW(ExCode::WriteFailed, "Could not sync the file system to the disk: Input/output error");
        }
      }
    };
    world.mDestinationFs->afterSyncFileSystem = [&](const Path&) {
      const std::lock_guard<std::mutex> lock(mutex);
      for (const std::string& name : syncing) {
        synced[name] = true;
      }
    };
    world.mDestinationFs->beforeSyncEntry = [&](const Path& path) {
      const std::lock_guard<std::mutex> lock(mutex);
      synced[path.GetLeaf()] = true;
    };
    world.mDestinationFs->beforeRename = [&](const Path& from, const Path& to) {
      const std::lock_guard<std::mutex> lock(mutex);
      const auto made = synced.find(from.GetLeaf());
      if (made != synced.end() && !made->second) {
        namedUnsynced.push_back(to.GetLeaf());
      }
    };
    const std::unique_ptr<RestoreRun> run = RestoreStoppedAt(
        world,
        [&](const Path& path) {
          bool later = false;
          {
            const std::lock_guard<std::mutex> lock(mutex);
            synced.emplace(path.GetLeaf(), false);
            later = synced.size() > firstBatch;
          }
          if (later) {
            laterFileMade.Open();
          }
          return later && row.held == Held::WhileTheWalkIsStopped;
        },
        /*atMake=*/true);

    EXPECT_TRUE(walkWentOn);
    EXPECT_THAT(namedUnsynced, ElementsAre());
    EXPECT_EQ(run->interrupted, row.held == Held::WhileTheWalkIsStopped);
    EXPECT_THAT(run->Errors(), ElementsAre());
    const std::map<std::string, std::string> left = TreeContents(world.Restored("/data"));
    std::size_t restored = 0;
    for (const auto& [name, content] : left) {
      ASSERT_EQ(name.rfind("f", 0), 0u) << name;
      EXPECT_EQ(content, Brief("file " + std::to_string(std::stoul(name.substr(1)) - 1000))) << name;
      ++restored;
    }
    EXPECT_EQ(restored, synced.size());
    EXPECT_EQ(static_cast<std::size_t>(run->report.mFilesRestored), restored);
    if (row.held != Held::WhileTheWalkIsStopped) {
      EXPECT_EQ(restored, files);
    } else {
      EXPECT_GT(restored, firstBatch);
    }
  }
}

// What a restore left under a folder: each entry's content (TreeContents) with, for a file, its mode and time.
std::map<std::string, std::string> TreeWithAttributes(const stdfs::path& root) {
  std::map<std::string, std::string> tree = TreeContents(root);
  for (auto& [relative, described] : tree) {
    struct stat status {};
    if (described != "D" && ::lstat((root / relative).c_str(), &status) == 0) {
      described += " mode " + std::to_string(status.st_mode);
      // Content that failed its check keeps the time it was written.
      if (!relative.ends_with(".quvo_integrity_check_failed")) {
        described += " time " + std::to_string(status.st_mtime);
      }
    }
  }
  return tree;
}

// Where the files of a folder wait for one sync, files of one piece are written beside the walk, several at once;
// elsewhere each is written by the walk in turn. Both restores of one snapshot leave the same tree (content, mode,
// time) and the same report, a file whose write fails, one whose making fails and one whose content fails its check
// included.
TEST(RestoreFileTest, FilesWrittenAtOnceComeOutAsFilesWrittenOneAtATime) {
  RestoreWorld world;
  const std::uint32_t modes[] = {0100600, 0100640, 0100644, 0100755};
  // The files of one piece (in line or one block), by folder and name.
  std::vector<std::pair<std::string, std::string>> onePiece;
  for (int folder = 0; folder < 3; ++folder) {
    for (int i = 0; i < 30; ++i) {
      // In line, one block, several blocks.
      const std::size_t sizes[] = {static_cast<std::size_t>(20 + i), test::kBlockBytes - i, 2 * test::kBlockBytes + i};
      const std::string parent = "/data/d" + std::to_string(folder);
      const std::string name = "f" + std::to_string(i);
      world.AddFile(Path(parent), name, Noise(sizes[i % 3], 100 * folder + i),
                    UnixAttributes(modes[i % 4], 1650000000 + i));
      if (i % 3 != 2) {
        onePiece.emplace_back(parent, name);
      }
    }
  }
  const std::int64_t bad = world.AddFile(Path("/data/d1"), "bad", Noise(test::kBlockBytes, 998));
  world.AddFile(Path("/data/d2"), "broken", Noise(test::kBlockBytes, 999));
  world.AddFile(Path("/data/d0"), "broken in line", "a write of this fails");
  world.AddFile(Path("/data/d1"), "unmade", "the making of this fails");
  // Files of several blocks that end behind the walk where they wait: one whose last block's write fails, one whose
  // digest differs.
  world.AddFile(Path("/data/d0"), "broken last block", Noise(2 * test::kBlockBytes + 7, 997));
  const std::int64_t badSeveral = world.AddFile(Path("/data/d2"), "bad several", Noise(2 * test::kBlockBytes + 5, 996));
  world.Finish();
  world.Sql("update files set digest='not its digest' where fileid in (" + std::to_string(bad) + ", " +
            std::to_string(badSeveral) + ")");

  struct Outcome {
    std::map<std::string, std::string> tree;
    std::vector<std::string> errors;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool besideTheWalk = false;  // a file of one piece written on a thread other than the walk's
  };
  // writers: the content writers' threads (below 0: none start).
  const auto restore = [&](const std::string& into, bool oneSync, int writers) {
    const stdfs::path root = world.Destination() / into;
    RestoreDestination names(world.mDestinationFs, Path());
    const auto temporaryOf = [&](const std::string& parent, const std::string& name) {
      return names.ScratchNameFor(Path((root / parent.substr(1) / name).string()), VaultRestoreEngine::TEMPORARY_SUFFIX)
          .GetLeaf();
    };
    const std::set<std::string> broken = {temporaryOf("/data/d2", "broken"), temporaryOf("/data/d0", "broken in line")};
    const std::string unmade = temporaryOf("/data/d1", "unmade");
    const std::string brokenLast = temporaryOf("/data/d0", "broken last block");
    std::uint64_t brokenLastWritten = 0;
    std::set<std::string> onePieceTemporaries;
    for (const auto& [parent, name] : onePiece) {
      onePieceTemporaries.insert(temporaryOf(parent, name));
    }
    // The walk runs on this thread.
    const std::thread::id walk = std::this_thread::get_id();
    std::mutex mutex;
    Outcome outcome;
    world.mDestinationFs->wholeFileSystemSyncs = oneSync;
    world.mFileWriters = writers;
    world.mDestinationFs->beforeWrite = [&](const Path& path) {
      if (onePieceTemporaries.count(path.GetLeaf()) != 0 && std::this_thread::get_id() != walk) {
        const std::lock_guard<std::mutex> lock(mutex);
        outcome.besideTheWalk = true;
      }
      if (broken.count(path.GetLeaf()) != 0) {
        ZEL_THROW(ExCode::WriteFailed, "WRITE failed with Input/output error (5)");
      }
    };
    // The write that carries its third and last block, alone or with the blocks before it.
    world.mDestinationFs->beforeWriteOf = [&](const Path& path, std::uint64_t bytes) {
      if (path.GetLeaf() == brokenLast) {
        brokenLastWritten += bytes;
        if (brokenLastWritten > 2 * test::kBlockBytes) {
          ZEL_THROW(ExCode::WriteFailed, "WRITE failed with Input/output error (5)");
        }
      }
    };
    world.mDestinationFs->beforeCreate = [&](const Path& path) {
      if (path.GetLeaf() == unmade) {
        ZEL_THROW(ExCode::OpenFailed, "Cannot open file (13: Permission denied)");
      }
    };
    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mDestination = Path(root.string());
    const std::unique_ptr<RestoreRun> run = world.Restore(settings);
    world.mDestinationFs->beforeWrite = nullptr;
    world.mDestinationFs->beforeWriteOf = nullptr;
    world.mDestinationFs->beforeCreate = nullptr;
    EXPECT_TRUE(run->Succeeded());
    outcome.tree = TreeWithAttributes(root);
    for (std::string error : run->Errors()) {
      const std::size_t at = error.find(root.string());
      if (at != std::string::npos) {
        error.replace(at, root.string().size(), "<root>");
      }
      outcome.errors.push_back(error);
    }
    std::sort(outcome.errors.begin(), outcome.errors.end());
    outcome.files = run->report.mFilesRestored;
    outcome.bytes = run->report.mBytesRestored;
    return outcome;
  };
  const Outcome oneAtATime = restore("one", false, 0);
  EXPECT_THAT(oneAtATime.errors, ElementsAre("101 /data/d0/broken in line 3018", "101 /data/d0/broken last block 3018",
                                             "101 /data/d1/unmade 3015", "101 /data/d2/broken 3018",
                                             "106 <root>/data/d1/bad", "106 <root>/data/d2/bad several"));
  EXPECT_EQ(oneAtATime.tree.count("data/d1/unmade"), 0u);
  EXPECT_EQ(oneAtATime.tree.count("data/d1/bad.quvo_integrity_check_failed"), 1u);
  EXPECT_EQ(oneAtATime.tree.count("data/d2/broken"), 0u);
  EXPECT_EQ(oneAtATime.tree.count("data/d0/broken last block"), 0u);
  EXPECT_EQ(oneAtATime.tree.count("data/d2/bad several.quvo_integrity_check_failed"), 1u);
  // The 90 files whole; the two whose content failed its check do not count.
  EXPECT_EQ(oneAtATime.files, 90u);
  EXPECT_FALSE(oneAtATime.besideTheWalk);
  // Written beside the walk; and where no writer thread starts, by the walk itself.
  for (const int writers : {3, -1}) {
    SCOPED_TRACE(writers);
    const Outcome waiting = restore("waiting" + std::to_string(writers), true, writers);
    EXPECT_EQ(waiting.errors, oneAtATime.errors);
    EXPECT_EQ(waiting.tree, oneAtATime.tree);
    EXPECT_EQ(waiting.files, oneAtATime.files);
    EXPECT_EQ(waiting.bytes, oneAtATime.bytes);
    EXPECT_EQ(waiting.besideTheWalk, writers > 0);
  }
}

// A restored file whose name is the one a file that failed its check is kept under (a restore of a folder that held
// such a file when it was backed up) is never put out of its place by that content: where the files wait for their
// batch as where the walk names each, the name holds either the restored file or, failed and reported, not it.
TEST(RestoreFileTest, ContentThatFailedItsCheckNeverReplacesARestoredFile) {
  RestoreWorld world;
  const std::string good = Noise(test::kBlockBytes - 3, 51);
  const std::int64_t bad = world.AddFile(Path("/data"), "x", Noise(test::kBlockBytes, 52));
  world.AddFile(Path("/data"), std::string("x") + VaultRestoreEngine::INTEGRITY_FAILED_SUFFIX, good);
  world.Finish();
  world.Sql("update files set digest='not its digest' where fileid=" + std::to_string(bad));
  const std::string keptName = std::string("x") + VaultRestoreEngine::INTEGRITY_FAILED_SUFFIX;
  for (const bool overwrite : {false, true}) {
    for (const bool oneSync : {false, true}) {
      SCOPED_TRACE(std::string(overwrite ? "overwrite" : "no overwrite") + (oneSync ? ", waiting" : ", walk"));
      const stdfs::path root = world.Destination() / (std::to_string(overwrite) + std::to_string(oneSync));
      world.mDestinationFs->wholeFileSystemSyncs = oneSync;
      VaultRestoreEngine::Settings settings = world.MakeSettings();
      settings.mDestination = Path(root.string());
      settings.mOverwriteFiles = overwrite;
      const std::unique_ptr<RestoreRun> run = world.Restore(settings);
      ASSERT_TRUE(run->Succeeded());
      const std::vector<std::string> errors = run->Errors();
      const bool reported = std::any_of(errors.begin(), errors.end(), [&](const std::string& error) {
        return error.find("/data/" + keptName + " ") != std::string::npos;
      });
      if (!reported) {
        EXPECT_EQ(Brief(ReadRaw(root / "data" / keptName)), Brief(good))
            << "a file reported restored lost its content to the content that failed its check";
      }
    }
  }
}

// A file of several blocks that waits for its batch ends behind the walk: the walk makes the next file while the
// first one's writes are still held (its three blocks fit the write-behind's buffers), and both come out whole, with
// their modes and times.
TEST(RestoreFileTest, TheWalkGoesOnBeforeAFileOfSeveralBlocksHasEnded) {
  RestoreWorld world;
  const std::string first = Noise(2 * test::kBlockBytes + 11, 41);
  const std::string second = Noise(2 * test::kBlockBytes + 5, 42);
  world.AddFile(Path("/data"), "first", first, UnixAttributes(0100640, 1650000000));
  world.AddFile(Path("/data"), "second", second, UnixAttributes(0100604, 1650000100));
  world.Finish();
  RestoreDestination names(world.mDestinationFs, Path());
  const auto temporaryOf = [&](const std::string& name) {
    return names.ScratchNameFor(Path(world.Restored("/data/" + name).string()), VaultRestoreEngine::TEMPORARY_SUFFIX)
        .GetLeaf();
  };
  const std::string firstTemporary = temporaryOf("first");
  const std::string secondTemporary = temporaryOf("second");
  test::Gate secondMade;
  std::atomic<bool> held{false};
  std::atomic<bool> walkWentOn{false};
  // The first file's first write waits until the walk makes the second file.
  world.mDestinationFs->beforeWrite = [&](const Path& path) {
    if (path.GetLeaf() == firstTemporary && !held.exchange(true)) {
      walkWentOn = secondMade.Wait();
    }
  };
  world.mDestinationFs->beforeCreate = [&](const Path& path) {
    if (path.GetLeaf() == secondTemporary) {
      secondMade.Open();
    }
  };
  const std::unique_ptr<RestoreRun> run = world.Restore();
  world.mDestinationFs->beforeWrite = nullptr;
  world.mDestinationFs->beforeCreate = nullptr;
  EXPECT_TRUE(walkWentOn) << "the walk waited for the end of the first file before it made the second";
  EXPECT_TRUE(run->Succeeded());
  EXPECT_TRUE(run->Errors().empty());
  EXPECT_EQ(run->report.mFilesRestored, 2u);
  const stdfs::path data = world.Restored("/data");
  const std::pair<const char*, std::uint32_t> modes[] = {{"first", 0100640u}, {"second", 0100604u}};
  for (const auto& [name, mode] : modes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Brief(ReadRaw(data / name)), Brief(name == std::string("first") ? first : second));
    struct stat status {};
    ASSERT_EQ(::stat((data / name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode, mode);
    EXPECT_TRUE(LeftBeside(data / name).empty());
  }
  EXPECT_EQ(ModificationTime(data / "first"), 1650000000);
  EXPECT_EQ(ModificationTime(data / "second"), 1650000100);
}

// A stop while files are written beside the walk: every file that has its name is whole and has its recorded mode,
// the report counts exactly those, and no temporary stays. The stop comes with files handed to the writers (their
// files made there, or still to be made) and files gathered and not yet handed over (not a whole batch of them):
// those too are written, closed and placed.
TEST(RestoreFileTest, AStopWhileFilesAreWrittenAtOnceLeavesOnlyWholeFiles) {
  RestoreWorld world;
  world.mFileWriters = 3;
  // The 40th file is of several blocks: the walk makes it itself, and the stop comes there, on the walk's thread.
  constexpr int kStopAt = 39;
  static_assert(kStopAt % VaultRestoreEngine::GATHERED_JOBS_MAX != 0);
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "f" + std::to_string(i);
    contents[name] = Noise(i == kStopAt ? 2 * test::kBlockBytes + i : test::kBlockBytes - i, 300 + i);
    world.AddFile(Path("/data"), name, contents[name], UnixAttributes(0100640, 1650000000));
  }
  world.Finish();
  RestoreDestination names(world.mDestinationFs, Path());
  const std::string stopAt = names
                                 .ScratchNameFor(Path(world.Restored("/data/f" + std::to_string(kStopAt)).string()),
                                                 VaultRestoreEngine::TEMPORARY_SUFFIX)
                                 .GetLeaf();
  const std::size_t descriptors = test::OpenDescriptors();
  const std::unique_ptr<RestoreRun> run = RestoreStoppedAt(
      world, [&](const Path& path) { return path.GetLeaf() == stopAt; }, /*atMake=*/true);
  ASSERT_TRUE(run != nullptr);
  EXPECT_TRUE(run->interrupted);
  EXPECT_EQ(test::OpenDescriptors(), descriptors);
  const stdfs::path data = world.Restored("/data");
  std::uint64_t present = 0;
  for (const auto& [name, content] : contents) {
    SCOPED_TRACE(name);
    if (!stdfs::exists(data / name)) {
      continue;
    }
    ++present;
    EXPECT_EQ(Brief(ReadRaw(data / name)), Brief(content));
    struct stat status {};
    ASSERT_EQ(::stat((data / name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode, 0100640u);
  }
  EXPECT_GT(present, 0u);
  EXPECT_LT(present, contents.size());
  EXPECT_EQ(run->report.mFilesRestored, present);
  EXPECT_TRUE(LeftBeside(data / "f0").empty());
}

}  // namespace
}  // namespace zel

namespace zel {
namespace {

using test::WindowsAttributes;

TEST_F(RestoreEngineTest, ItemsThatAreNotRestored) {
  mWorld.AddFile(Path("/data"), "first", "before");
  const std::int64_t invalid = mWorld.AddFile(Path("/data"), "invalid", Noise(test::kBlockBytes, 3));
  VaultFile odd = mWorld.NewItem(static_cast<VaultFileType::Type>(5), Path("/data"), "odd", UnixAttributes(0, 1));
  mWorld.Commit(odd);
  BasicFileAttributes windowsLink = WindowsAttributes();
  windowsLink.mTarget = "C:\\target";
  VaultFile crossPlatform =
      mWorld.NewItem(VaultFileType::SymbolicLinkToFile, Path("C:\\data", PathStyle::Windows), "link", windowsLink);
  mWorld.Commit(crossPlatform);
  mWorld.AddFile(Path("/data"), "last", "after");
  mWorld.Finish();
  mWorld.Sql("update files set notvalidflag=1 where fileid=" + std::to_string(invalid));

  LogCapture capture(log4cxx::Level::getError());
  const std::unique_ptr<RestoreRun> run = mWorld.Restore();
  ASSERT_TRUE(run->Succeeded());
  EXPECT_THAT(run->Errors(),
              ElementsAre("108 /data/invalid", "101 /data/odd 9012", "107 " + mWorld.Restored("/data/link").string()));
  // The link of another platform counts as restored; the invalid file and the unknown item do not.
  EXPECT_EQ(run->report.mFilesRestored, 3);
  EXPECT_EQ(ReadRaw(mWorld.Restored("/data/first")), "before");
  EXPECT_EQ(ReadRaw(mWorld.Restored("/data/last")), "after");
  EXPECT_FALSE(stdfs::exists(mWorld.Restored("/data/invalid")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(mWorld.Restored("/data/link"))));
  // The invalid file's bytes were never restored: the run ends with bytes remaining.
  EXPECT_EQ(run->bytesRemaining, test::kBlockBytes);
  EXPECT_THAT(capture.Messages("ERROR"), ::testing::Contains("Unrecognized item type in vault: 5"));
  EXPECT_THAT(capture.Messages("ERROR"),
              ::testing::Contains("Error in restore accounting: restore completed with 4096 bytes remaining."));
}

TEST_F(RestoreEngineTest, LinksAtTheDestination) {
  mWorld.AddLink(Path("/data"), "kept", "vault-target", false);
  mWorld.AddLink(Path("/data"), "replaced", "vault-target", false);
  mWorld.AddLink(Path("/data"), "folder", "vault-target", true);
  mWorld.Finish();
  stdfs::create_directories(mWorld.Restored("/data/folder"));
  stdfs::create_symlink("user-target", mWorld.Restored("/data/kept"));
  WriteRaw(mWorld.Restored("/data/replaced"), "a file");

  const std::unique_ptr<RestoreRun> off = mWorld.Restore();
  EXPECT_THAT(off->Errors(), ElementsAre());
  EXPECT_EQ(stdfs::read_symlink(mWorld.Restored("/data/kept")), "user-target");
  EXPECT_EQ(ReadRaw(mWorld.Restored("/data/replaced")), "a file");

  VaultRestoreEngine::Settings settings = mWorld.MakeSettings();
  settings.mOverwriteFiles = true;
  const std::unique_ptr<RestoreRun> on = mWorld.Restore(settings);
  // A real folder is never removed to make room for a link.
  EXPECT_THAT(on->Errors(), ElementsAre("101 /data/folder 3035"));
  EXPECT_EQ(stdfs::read_symlink(mWorld.Restored("/data/kept")), "vault-target");
  EXPECT_EQ(stdfs::read_symlink(mWorld.Restored("/data/replaced")), "vault-target");
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(mWorld.Restored("/data/folder"))));
}

TEST_F(RestoreEngineTest, PathsAndLinksFromTheVaultNeverLeadOutOfTheDestination) {
  const stdfs::path outside = mWorld.mFolder.Get() / "outside";
  stdfs::create_directories(outside);
  mWorld.AddLink(Path("/data"), "evil", outside.string(), true);
  mWorld.AddFile(Path("/data/evil"), "planted", "through the link");
  mWorld.AddFile(Path("/data/../../outside"), "escaped", "through dots");
  mWorld.AddFile(Path("/data"), "..", "as a name");
  mWorld.AddFile(Path("/data"), "fine", "restored");
  mWorld.Finish();

  const std::unique_ptr<RestoreRun> run = mWorld.Restore();
  ASSERT_TRUE(run->Succeeded());
  EXPECT_THAT(run->Errors(),
              ElementsAre("101 /data/evil/planted 3022", "101 /data/../../outside/escaped 5007", "101 /data/.. 5007"));
  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_EQ(stdfs::read_symlink(mWorld.Restored("/data/evil")), outside);
  EXPECT_EQ(ReadRaw(mWorld.Restored("/data/fine")), "restored");
}

TEST_F(RestoreEngineTest, WithoutADestinationFolderItemsGoBackButNeverThroughTheRestoresOwnLinks) {
  const stdfs::path original = mWorld.mFolder.Get() / "original";
  const stdfs::path outside = mWorld.mFolder.Get() / "outside";
  stdfs::create_directories(outside);
  const Path data((original / "data").string());
  mWorld.AddFile(data, "file", "back home");
  mWorld.AddLink(data, "evil", outside.string(), true);
  mWorld.AddFile(data / Path("evil"), "planted", "through the link");
  mWorld.Finish();

  VaultRestoreEngine::Settings settings = mWorld.MakeSettings();
  settings.mDestination = Path();
  const std::unique_ptr<RestoreRun> run = mWorld.Restore(settings);
  EXPECT_THAT(run->Errors(), ElementsAre("101 " + (original / "data" / "evil" / "planted").string() + " 3022"));
  EXPECT_EQ(ReadRaw(original / "data" / "file"), "back home");
  EXPECT_TRUE(stdfs::is_empty(outside));
}

TEST_F(RestoreEngineTest, FreeSpaceIsCheckedBeforeEveryTenthItem) {
  for (int i = 0; i < 25; ++i) {
    mWorld.AddFile(Path("/data"), "f" + std::to_string(i), "item " + std::to_string(i));
  }
  mWorld.Finish();
  const std::string destination = mWorld.Destination().string();
  const std::string data = (mWorld.Destination() / "data").string();
  // The first check comes before the items' folder is made, so it asks the nearest folder there is by path; the later
  // ones ask the folder the restore holds by its descriptor, where the probe can.
  struct Row {
    const char* name;
    bool heldQuery;
    std::vector<std::string> checked;
  };
  const Row rows[] = {
      {"asked by path", false, {destination, data, data}},
      {"asked through the held folder", true, {destination, "held " + data, "held " + data}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mWorld.mHeldSpaceQuery = row.heldQuery;
    mWorld.mFreeBytes = ~std::uint64_t{0};
    mWorld.mFreeSpacePaths.clear();
    mWorld.mDestinationFs->afterMakeDir = nullptr;
    {
      // Inodes run short: each check logs the items still to come.
      mWorld.mTotalInodes = 100;
      LogCapture capture(log4cxx::Level::getError());
      const std::unique_ptr<RestoreRun> run = mWorld.Restore();
      EXPECT_EQ(run->report.mFilesRestored, 25);
      EXPECT_THAT(mWorld.mFreeSpacePaths, ElementsAreArray(row.checked));
      std::vector<std::string> required;
      for (const std::string& message : capture.Messages("ERROR")) {
        const std::size_t at = message.find("required inode num: ");
        if (at != std::string::npos) {
          required.push_back(message.substr(at + 20));
        }
      }
      EXPECT_THAT(required, ElementsAre("25", "15", "5"));
    }
    // The volume fills once the items' folder is made: the second check ends the restore, after ten items.
    stdfs::remove_all(mWorld.Destination() / "data");
    mWorld.mFreeSpacePaths.clear();
    mWorld.mDestinationFs->afterMakeDir = [this](const Path&) { mWorld.mFreeBytes = 1; };
    const std::unique_ptr<RestoreRun> run = mWorld.Restore();
    ASSERT_TRUE(run->error.has_value());
    EXPECT_EQ(run->error->GetOriginatingErrorCode(), ExCode::DiskFull);
    EXPECT_EQ(run->report.mFilesRestored, 10);
    EXPECT_THAT(mWorld.mFreeSpacePaths, ElementsAre(row.checked[0], row.checked[1]));
    stdfs::remove_all(mWorld.Destination() / "data");
  }
  mWorld.mDestinationFs->afterMakeDir = nullptr;
  // Too little space ends the restore at the first check, before any item.
  mWorld.mFreeBytes = 1;
  stdfs::remove_all(mWorld.Destination() / "data");
  const std::unique_ptr<RestoreRun> run = mWorld.Restore();
  ASSERT_TRUE(run->error.has_value());
  EXPECT_EQ(run->error->GetOriginatingErrorCode(), ExCode::DiskFull);
  EXPECT_THAT(run->Errors(), ElementsAre());
  EXPECT_EQ(run->report.mFilesRestored, 0);
  EXPECT_FALSE(stdfs::exists(mWorld.Destination() / "data"));
}

// The volume fills up while the restore writes to it (64 KiB above its minimum, 16 KiB files): the restore ends with
// 3042 at the next check, long before its last item.
TEST_F(RestoreEngineTest, AVolumeThatFillsUpDuringTheRestoreEndsIt) {
  constexpr int kFiles = 200;
  const std::string content(16 * 1024, 'c');
  for (int i = 0; i < kFiles; ++i) {
    mWorld.AddFile(Path("/data"), "f" + std::to_string(i), content + std::to_string(i));
  }
  mWorld.Finish();
  mWorld.mFreeBytes = GetDefaultMinimumDiskSpace() + 64 * 1024;
  // Every byte written leaves the volume.
  mWorld.mDestinationFs->beforeWriteOf = [this](const Path&, std::uint64_t bytes) { mWorld.mFreeBytes -= bytes; };
  const std::unique_ptr<RestoreRun> run = mWorld.Restore();
  ASSERT_TRUE(run->error.has_value());
  EXPECT_EQ(run->error->GetOriginatingErrorCode(), ExCode::DiskFull);
  EXPECT_LT(run->report.mFilesRestored, kFiles / 2);
}

TEST_F(RestoreEngineTest, DriveFoldersAndFilters) {
  const BasicFileAttributes windows = WindowsAttributes();
  mWorld.AddFile(Path("C:\\x", PathStyle::Windows), "f", "on C", windows);
  mWorld.AddFile(Path("D:\\x", PathStyle::Windows), "f", "on D", windows);
  mWorld.Finish();
  struct Row {
    const char* name;
    std::vector<FsFilter> inclusions;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Row> rows = {
      {"a selection that spans drives keeps a folder per drive",
       {},
       {{"C", "D"},
        {"C/x", "D"},
        {"C/x/f", test::Brief("on C")},
        {"D", "D"},
        {"D/x", "D"},
        {"D/x/f", test::Brief("on D")}}},
      {"one drive, one inclusion: no drive folder",
       {FsFilter("C:\\x", FsFilter::Folder)},
       {{"x", "D"}, {"x/f", test::Brief("on C")}}},
      {"two inclusions on one drive keep the drive folder",
       {FsFilter("D:\\x", FsFilter::Folder), FsFilter("D:\\y", FsFilter::Folder)},
       {{"D", "D"}, {"D/x", "D"}, {"D/x/f", test::Brief("on D")}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stdfs::remove_all(mWorld.Destination());
    stdfs::create_directories(mWorld.Destination());
    VaultRestoreEngine::Settings settings = mWorld.MakeSettings();
    settings.mInclusions->assign(row.inclusions.begin(), row.inclusions.end());
    const std::unique_ptr<RestoreRun> run = mWorld.Restore(settings);
    EXPECT_THAT(run->Errors(), ElementsAre());
    EXPECT_EQ(TreeContents(mWorld.Destination()), row.expected);
  }
  // A Wildcard filter is refused: the file systems have no wildcard matching to give it.
  VaultRestoreEngine::Settings settings = mWorld.MakeSettings();
  settings.mInclusions->emplace_back("C:\\*.txt", FsFilter::Wildcard);
  const std::unique_ptr<RestoreRun> run = mWorld.Restore(settings);
  ASSERT_TRUE(run->error.has_value());
  EXPECT_EQ(run->error->GetOriginatingErrorCode(), ExCode::NotSupported);
}

// The selection is marked for the block reads and the bundle order in runs of files: files left out by an exclusion
// or whose record cannot be read split the runs, and only the selection's bundles are downloaded, each once.
TEST_F(RestoreEngineTest, OnlyTheSelectionsBundlesAreDownloaded) {
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= 7; ++i) {
    // Two blocks each, two files to a bundle at most: f1 and f7 share their content.
    ids.push_back(mWorld.AddFile(Path("/data"), "f" + std::to_string(i),
                                 test::Incompressible(2 * test::kBlockBytes, i == 7 ? 1 : i)));
  }
  mWorld.Finish();
  mWorld.Sql("update files set metadata='not json {' where fileid=" + std::to_string(ids[3]));
  std::set<std::string> selected;
  std::set<std::string> all;
  {
    test::RawDb db(mWorld.DbFile().string());
    const auto bundlesOf = [&](const std::string& names) {
      std::set<std::string> paths;
      for (const std::string& bundle : db.Rows("select distinct bundleid from blocks join fileblocks using (blockid) "
                                               "join files using (fileid) where filename in (" +
                                               names + ")")) {
        paths.insert(VolumeManager::GetBundlePath(test::kRestoreVaultId, std::stoll(bundle)).ToString());
      }
      return paths;
    };
    selected = bundlesOf("'f1', 'f3', 'f6', 'f7'");
    all = bundlesOf("'f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7'");
  }
  ASSERT_LT(selected.size(), all.size());
  std::mutex mutex;
  std::map<std::string, int> downloads;
  mWorld.mStorage->SetBeforeRead([&](int, const Path& path) {
    const std::lock_guard<std::mutex> lock(mutex);
    ++downloads[path.ToString()];
  });

  VaultRestoreEngine::Settings settings = mWorld.MakeSettings();
  settings.mExclusions->emplace_back("/data/f2", FsFilter::File);
  settings.mExclusions->emplace_back("/data/f5", FsFilter::File);
  const std::unique_ptr<RestoreRun> run = mWorld.Restore(settings);
  ASSERT_TRUE(run->Succeeded());
  EXPECT_THAT(run->Errors(), ElementsAre("101 /data/f4 5007"));
  const auto content = [](int seed) { return Brief(test::Incompressible(2 * test::kBlockBytes, seed)); };
  EXPECT_EQ(TreeContents(mWorld.Destination()), (std::map<std::string, std::string>{{"data", "D"},
                                                                                    {"data/f1", content(1)},
                                                                                    {"data/f3", content(3)},
                                                                                    {"data/f6", content(6)},
                                                                                    {"data/f7", content(1)}}));
  std::map<std::string, int> expected;
  for (const std::string& bundle : selected) {
    expected[bundle] = 1;
  }
  EXPECT_EQ(downloads, expected);
  EXPECT_EQ(run->bytesRemaining, 0u);
}

TEST_F(RestoreEngineTest, AnEmptySelectionCompletesWithNothingDone) {
  mWorld.AddFile(Path("/data"), "f", "x");
  mWorld.Finish();
  VaultRestoreEngine::Settings settings = mWorld.MakeSettings();
  settings.mInclusions->emplace_back("/elsewhere", FsFilter::Folder);
  const std::unique_ptr<RestoreRun> run = mWorld.Restore(settings);
  ASSERT_TRUE(run->Succeeded());
  EXPECT_THAT(run->events, ElementsAre("VaultDbDownloadInProgress request-9", "VaultDbDownloadCompleted request-9",
                                       "RestoreInProgress "));
  ASSERT_EQ(run->progress.size(), 2u);
  EXPECT_THAT(run->progress[1], HasSubstr("\"BytesTotal\":0"));
  EXPECT_EQ(run->report.mFilesRestored, 0);
  EXPECT_TRUE(stdfs::is_empty(mWorld.Destination()));
}

TEST_F(RestoreEngineTest, AVaultDatabaseThatCannotBeOpenedFailsTheRestore) {
  mWorld.AddFile(Path("/data"), "f", "x");
  mWorld.Finish();
  stdfs::remove(mWorld.DbFile());
  LogCapture capture(log4cxx::Level::getWarn());
  const std::unique_ptr<RestoreRun> run = mWorld.Restore();
  ASSERT_TRUE(run->error.has_value());
  EXPECT_EQ(run->error->GetErrorCode(), ExCode::RestoreDatabase);
  EXPECT_EQ(run->error->GetDescription(), "opening DB");
  EXPECT_THAT(run->events, ElementsAre("VaultDbDownloadInProgress request-9", "VaultDbDownloadFailed request-9"));
  // A failing run dumps the configuration states.
  EXPECT_THAT(capture.Messages("WARN"), ::testing::Contains(HasSubstr("config state at ")));
}

TEST_F(RestoreEngineTest, ListingADirectoryOpensTheDatabase) {
  mWorld.AddFile(Path("/data"), "f", "x");
  mWorld.Finish();
  RestoreRun run;
  VaultDbManager manager(Path(mWorld.VaultFolder().string()), test::kRestoreVaultId, mWorld.mStorage, false, "", "");
  VaultRestoreEngine engine(mWorld.mDestinationFs, mWorld.mStorage, manager, "request-9", mWorld.MakeSettings(),
                            run.report, mWorld.MakeSeams(run));
  VaultFileStatMap entries;
  engine.ListDirectory(Path("/data"), entries);
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.count("f"), 1u);
  EXPECT_THAT(run.events, ElementsAre("VaultDbDownloadInProgress request-9", "VaultDbDownloadCompleted request-9"));
  test::ExpectError([&] { engine.ListDirectory(Path("/nowhere"), entries); }, ExCode::NoSuchDirectory,
                    "Not such directory found in database {path=/nowhere}");
  RestoreEngine::SnapshotList snapshots;
  engine.ListSnapshots(snapshots);
  EXPECT_EQ(snapshots, (RestoreEngine::SnapshotList{{0, mWorld.mSnapshotId}}));
}

}  // namespace
}  // namespace zel

namespace zel {
namespace {

TEST(RestoreEngineConfigurationTest, ConfigurationsLoadedReachTheReportOnlyWhileTheEngineLives) {
  RestoreWorld world;
  world.Finish();
  RestoreRun run;
  std::function<void(boost::shared_ptr<DispatcherEvent>)> handler;
  int states = 0;
  VaultRestoreEngine::Seams seams = world.MakeSeams(run);
  seams.subscribe = [&](const std::string& channel, std::function<void(boost::shared_ptr<DispatcherEvent>)> h) {
    EXPECT_EQ(channel, "ConfigurationLoaded");
    handler = std::move(h);
    return boost::signals2::connection();
  };
  seams.configurationState = [&states] {
    ++states;
    return std::string("{}");
  };
  {
    VaultDbManager manager(Path(world.VaultFolder().string()), test::kRestoreVaultId, world.mStorage, false, "", "");
    VaultRestoreEngine engine(world.mDestinationFs, world.mStorage, manager, "", world.MakeSettings(), run.report,
                              std::move(seams));
    ASSERT_TRUE(handler);
    handler(nullptr);
    EXPECT_EQ(states, 1);
    EXPECT_EQ(run.report.GetConfigStates().size(), 1u);
  }
  // A notification that was under way when the engine went reaches nothing.
  handler(nullptr);
  EXPECT_EQ(states, 1);
}

}  // namespace
}  // namespace zel
