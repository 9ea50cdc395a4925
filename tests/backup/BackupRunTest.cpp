// Backup runs end to end over a test tree into local storage: what the vault holds after a first run, a run that
// finds nothing new and a run with changes; items that fail; stops during the read and during the upload wait;
// the opening after a crash; failures of the final step, of the free-space check and of an upload.

#include "EngineTestSupport.h"

#include "bundles/BundleManager.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "restore/RestoreEngineReport.h"
#include "restore/VaultRestoreEngine.h"
#include "support/LogCapture.h"
#include "tasks/DispatcherEvent.h"
#include "vaultdb/VaultDb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zel {
namespace {

using test::EngineWorld;
using test::Gate;
using test::LogCapture;
using test::NoiseBytes;
using test::RawDb;
using test::RunResult;
using test::WriteFile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The content of a stored file version, put back together from its inline bytes or its blocks.
std::string StoredContent(EngineWorld& world, RawDb& db, const std::string& fileId) {
  const std::vector<std::string> inlineRows = db.Rows("select hex(blockdata) from files where fileid=" + fileId);
  std::string content;
  const std::vector<std::string> blocks =
      db.Rows("select blockid from fileblocks where fileid=" + fileId + " order by idx");
  if (blocks.empty()) {
    const std::string hex = inlineRows.empty() ? std::string() : inlineRows.front();
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      content += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return content;
  }
  auto vault = boost::make_shared<VaultDb>();
  vault->Open(Path((world.VaultCacheFolder() / (std::string(test::kVaultId) + "-backup.db")).string()));
  BundleManager reader(vault, world.mStorage, test::kVaultId, Path(world.VaultCacheFolder().string()),
                       &world.mTaskmaster, 1);
  if (world.mEncrypted) {
    reader.SetMasterKey(world.mStorage->GetMasterKey());
  }
  for (const std::string& block : blocks) {
    MemoryBuffer buffer(0, MemoryBuffer::kDefaultMaxCapacity, false);
    MemoryStream out(buffer);
    const std::uint64_t length = reader.GetBlock(std::stoll(block), out);
    content += buffer.ToString(length, 0);
  }
  vault->Close();
  return content;
}

// The run must have succeeded; otherwise its exception fails the test.
void ExpectSucceeded(const RunResult& run) {
  if (!run.Succeeded()) {
    try {
      run.rethrow();
    } catch (const Exception& e) {
      ADD_FAILURE() << e.GetFullDescription();
    } catch (const boost::thread_interrupted&) {
      ADD_FAILURE() << "interrupted";
    }
  }
}

Exception RunError(const RunResult& run) {
  try {
    if (run.rethrow) {
      run.rethrow();
    }
  } catch (const Exception& e) {
    return e;
  } catch (const boost::thread_interrupted&) {
  }
  ADD_FAILURE() << "the run did not fail with a zel::Exception";
  return Exception("test", "test", 0, ExCode::None, std::string("none"));
}

class BackupRunTest : public ::testing::Test {
 protected:
  // The state of the snapshot and the lastsnapshotid, cleanupindex of a file's versions, oldest first.
  std::string SnapshotState(std::int64_t snapshotId) {
    return mWorld.OpenVault()->Value("select state from snapshots where snapshotid=" + std::to_string(snapshotId));
  }
  std::vector<std::string> Versions(const std::string& name) {
    return mWorld.OpenVault()->Rows(
        "select addedinsnapshotid, lastsnapshotid, cleanupindex from files where "
        "filename='" +
        name + "' order by fileid");
  }

  EngineWorld mWorld;
};

class BackupRunEndToEndTest : public BackupRunTest, public ::testing::WithParamInterface<bool> {};

// First run, a run that finds nothing new, a run with one file changed and one deleted; plain and encrypted,
// into local storage made by the volume manager.
TEST_P(BackupRunEndToEndTest, FirstRunUnchangedRunAndChangedRun) {
  const bool encrypted = GetParam();
  VaultBackupEngine::Settings settings = mWorld.MakeSettings();
  mWorld.UseVolumeManagerStorage(encrypted ? "volume password" : "", settings);
  const std::map<std::string, std::string> files = {
      {"a.txt", "alpha"},
      {"ninety-nine.txt", std::string(99, 'n')},
      {"hundred.txt", std::string(100, 'h')},
      {"empty.txt", ""},
      {"big.bin", NoiseBytes(300000, 1)},
      {"copy1.bin", NoiseBytes(120000, 2)},
      {"copy2.bin", NoiseBytes(120000, 2)},
      {"sub/d.txt", NoiseBytes(5000, 3)},
      {"sub/deeper/e.jpg", NoiseBytes(250000, 4)},
  };
  for (const auto& [name, content] : files) {
    WriteFile(mWorld.mTree / name, content);
  }
  std::filesystem::create_symlink("a.txt", mWorld.mTree / "link-to-file");
  std::filesystem::create_directory_symlink("sub", mWorld.mTree / "link-to-folder");

  const RunResult first = mWorld.RunBackup(settings);
  ExpectSucceeded(first);
  EXPECT_EQ(SnapshotState(first.snapshotId), "1");
  const std::vector<std::string> firstBundles = mWorld.StoredBundles();
  EXPECT_FALSE(firstBundles.empty());
  {
    auto db = mWorld.OpenVault();
    for (const auto& [name, content] : files) {
      SCOPED_TRACE(name);
      const std::string leaf = std::filesystem::path(name).filename().string();
      const std::string fileId = db->Value("select fileid from files where filename='" + leaf + "'");
      ASSERT_FALSE(fileId.empty());
      EXPECT_TRUE(StoredContent(mWorld, *db, fileId) == content);
    }
    // Inline below 100 bytes, blocks from 100 on; equal content is stored once.
    EXPECT_EQ(db->Value("select count(*) from fileblocks join files using (fileid) where filename='ninety-nine.txt'"),
              "0");
    EXPECT_EQ(db->Value("select count(*) from fileblocks join files using (fileid) where filename='hundred.txt'"), "1");
    EXPECT_EQ(db->Rows("select blockid from fileblocks join files using (fileid) where filename='copy1.bin'"),
              db->Rows("select blockid from fileblocks join files using (fileid) where filename='copy2.bin'"));
    EXPECT_EQ(db->Rows("select type, size from files where filename like 'link-to-%' order by filename"),
              (std::vector<std::string>{"2|0", "3|0"}));
    EXPECT_EQ(db->Value("select count(*) from files where addedinsnapshotid=1"),
              std::to_string(first.report->mFilesBackedUp));
  }
  std::uint64_t regularBytes = 0;
  for (const auto& entry : files) {
    regularBytes += entry.second.size();
  }
  EXPECT_EQ(first.report->mFilesRead, files.size());
  EXPECT_EQ(first.report->mBytesCompleted.load(), regularBytes);
  // The search counts a link's own size (its target text) among the bytes to deduplicate.
  EXPECT_EQ(first.report->mBytesTotal.load(), regularBytes + std::string("a.txt").size());
  EXPECT_GT(first.report->mBytesInDb, 0u);
  // Stored once: the copy's and the link's bytes are not stored again; noise does not compress.
  EXPECT_GT(first.report->mBytesBackedUp, regularBytes - 120000 - 1000);
  EXPECT_LT(first.report->mBytesBackedUp, regularBytes - 120000 + 1000);

  const RunResult second = mWorld.RunBackup(settings);
  ExpectSucceeded(second);
  EXPECT_EQ(SnapshotState(second.snapshotId), "1");
  EXPECT_EQ(mWorld.StoredBundles(), firstBundles);
  EXPECT_EQ(second.report->mFilesBackedUp + second.report->mFilesBackedUpStatus4, 0);
  EXPECT_EQ(second.report->mBytesBackedUp, 0u);
  EXPECT_EQ(second.report->mFilesToBackUp, 0);

  // One file changed in its first bytes, one deleted, the rest as it was.
  std::string changed = files.at("big.bin");
  changed.replace(0, 1000, NoiseBytes(1000, 9));
  WriteFile(mWorld.mTree / "big.bin", changed);
  // Same size: the search sees the change by the modification time, which counts in whole seconds.
  std::filesystem::last_write_time(mWorld.mTree / "big.bin",
                                   std::filesystem::last_write_time(mWorld.mTree / "big.bin") + std::chrono::hours(1));
  std::filesystem::remove(mWorld.mTree / "sub/d.txt");
  LogCapture log;
  const RunResult third = mWorld.RunBackup(settings);
  ExpectSucceeded(third);
  const std::int64_t n = third.snapshotId;
  EXPECT_EQ(SnapshotState(n), "1");
  const std::string runIndex =
      mWorld.OpenVault()->Value("select cleanupindex from snapshots where snapshotid=" + std::to_string(n));
  EXPECT_EQ(Versions("big.bin"), (std::vector<std::string>{"1|" + std::to_string(n - 1) + "|" + runIndex,
                                                           std::to_string(n) + "|2000000000|2000000000"}));
  EXPECT_EQ(Versions("d.txt"), (std::vector<std::string>{"1|" + std::to_string(n - 1) + "|" + runIndex}));
  EXPECT_THAT(log.Messages("DEBUG"), Contains(HasSubstr("File flagged for cleanup: ")));
  EXPECT_EQ(third.report->mFilesBackedUpStatus4, 1);
  EXPECT_EQ(third.report->mFilesBackedUp, 0);
  EXPECT_EQ(third.report->mFilesToBackUp, 1);
  // Only the changed block went into a new bundle.
  EXPECT_EQ(mWorld.StoredBundles().size(), firstBundles.size() + 1);
  EXPECT_GT(third.report->mBytesBackedUp, 0u);
  EXPECT_LT(third.report->mBytesBackedUp, 100000u);
  auto db = mWorld.OpenVault();
  EXPECT_TRUE(StoredContent(mWorld, *db,
                            db->Value("select fileid from files where filename='big.bin' and "
                                      "lastsnapshotid=2000000000")) == changed);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, BackupRunEndToEndTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Encrypted" : "Plain"; });

// The current versions of one path: their file ids (one, when the vault is sound).
std::vector<std::string> CurrentVersionIds(RawDb& db, const std::filesystem::path& path) {
  return db.Rows(
      "select fileid from files join directories using (directoryid) where lastsnapshotid=2000000000 and path='" +
      path.parent_path().string() + "' and filename='" + path.filename().string() + "'");
}

// After every run: each of the files has exactly one current version, holding what the file holds now, and no
// name anywhere in the vault has two current versions.
void ExpectOneCurrentVersionEachWithTheLatestContent(EngineWorld& world,
                                                     const std::map<std::filesystem::path, std::string>& files) {
  auto db = world.OpenVault();
  for (const auto& [path, content] : files) {
    SCOPED_TRACE(path.string());
    const std::vector<std::string> current = CurrentVersionIds(*db, path);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_TRUE(StoredContent(world, *db, current.front()) == content);
  }
  EXPECT_EQ(db->Value("select count(*) from (select 1 from files where lastsnapshotid=2000000000 group by "
                      "directoryid, filename having count(*) > 1)"),
            "0");
}

// Restores a snapshot of the world's vault into a fresh folder as the restore job does, from storage and
// the vault cache the runs left; every regular file that came back, by its path in the tree, with its content.
std::map<std::filesystem::path, std::string> RestoreSnapshot(EngineWorld& world, std::int64_t snapshotId) {
  return test::RestoredFiles(world, snapshotId);
}

// Inclusions that overlap, over three runs with every file changed between them: the walk hands each path out
// once, so each run finds each name once, retires its previous version and keeps the new one current alone.
// A second finding of a name would be taken as new and leave the old version current beside it.
TEST(BackupOverlapTest, OverlappingInclusionsKeepOneCurrentVersionWithTheLatestContent) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, FsFilter::Type>> inclusions;  // relative to the tree; "" is the tree
  } rows[] = {
      {"a folder, then a folder inside it", {{"", FsFilter::Folder}, {"sub", FsFilter::Folder}}},
      {"a folder inside, then its ancestor", {{"sub", FsFilter::Folder}, {"", FsFilter::Folder}}},
      {"a folder, then a file inside it", {{"", FsFilter::Folder}, {"sub/deep.txt", FsFilter::File}}},
      {"a file, then the folder that holds it", {{"top.txt", FsFilter::File}, {"", FsFilter::Folder}}},
      {"a deep file, then the top", {{"sub/inner/leaf.bin", FsFilter::File}, {"", FsFilter::Folder}}},
      {"the same folder twice", {{"", FsFilter::Folder}, {"sub", FsFilter::Folder}, {"sub/", FsFilter::Folder}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EngineWorld world;
    VaultBackupEngine::Settings settings = world.MakeSettings();
    settings.mInclusions->clear();
    for (const auto& [relative, type] : row.inclusions) {
      settings.mInclusions->emplace_back((relative.empty() ? world.mTree.Get() : world.mTree / relative).string(),
                                         type);
    }
    std::map<std::filesystem::path, std::string> files;
    std::int64_t latest = -1;
    for (std::uint32_t run = 0; run < 3; ++run) {
      files = {
          {world.mTree / "top.txt", "top, run " + std::to_string(run) + std::string(run, '+')},
          {world.mTree / "sub/deep.txt", NoiseBytes(300 + run, run)},
          {world.mTree / "sub/other.txt", NoiseBytes(400 + run, 10 + run)},
          {world.mTree / "sub/inner/leaf.bin", NoiseBytes(70000 + run, 20 + run)},
      };
      for (const auto& [path, content] : files) {
        WriteFile(path, content);
      }
      const RunResult result = world.RunBackup(settings);
      ExpectSucceeded(result);
      ExpectOneCurrentVersionEachWithTheLatestContent(world, files);
      latest = result.snapshotId;
    }
    // The latest snapshot restores what the tree holds now, not the content of an earlier run.
    EXPECT_TRUE(RestoreSnapshot(world, latest) == files);
  }
}

// Sets a file's modification time (and its access time) to seconds + nanoseconds.
void SetModificationTime(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The status-change time of a file, in nanoseconds.
std::int64_t ChangeTimeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
}

// Changes that leave the size and the modification time's whole seconds as they were: a rewrite within the same
// second, and a rewrite whose modification time is then set back to the one backed up (archive tools, touch -r).
// The next run backs the file up again, and its latest snapshot restores the new content.
TEST(BackupChangeDetectionTest, ChangesWithinOneSecondOrWithTheTimeSetBackAreBackedUpAgain) {
  constexpr std::int64_t kSecond = 1700000000;
  const struct {
    const char* name;
    long nanosecondsAfter;  // the modification time after the rewrite, within kSecond
  } rows[] = {
      {"rewritten within the same second", 900000000},
      {"modification time set back to the one backed up", 100000000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EngineWorld world;
    const std::filesystem::path file = world.mTree / "data.bin";
    const std::string before = NoiseBytes(4096, 1);
    const std::string after = NoiseBytes(4096, 2);
    WriteFile(file, before);
    SetModificationTime(file, kSecond, 100000000);
    ExpectSucceeded(world.RunBackup());
    const std::int64_t changeTimeBackedUp = ChangeTimeOf(file);

    WriteFile(file, after);
    SetModificationTime(file, kSecond, row.nanosecondsAfter);
    // A backup run takes longer than the clock's tick, so the status-change time has moved.
    ASSERT_NE(ChangeTimeOf(file), changeTimeBackedUp);
    const RunResult second = world.RunBackup();
    ExpectSucceeded(second);
    EXPECT_EQ(second.report->mFilesToBackUp, 1);
    EXPECT_EQ(second.report->mFilesBackedUpStatus4, 1);
    EXPECT_TRUE(RestoreSnapshot(world, second.snapshotId) ==
                (std::map<std::filesystem::path, std::string>{{file, after}}));
    // Once stored, the same state of the file is unchanged again.
    const RunResult third = world.RunBackup();
    ExpectSucceeded(third);
    EXPECT_EQ(third.report->mFilesToBackUp, 0);
  }
}

// A vault written before the stamps were kept (schema 20: no stamp columns, device ids 0). The first run after the
// upgrade reads again only the files whose status changed at or after the start of the snapshot that stored their
// version: a change made under the older agent that left the size and the modification time's whole seconds as they
// were (data.bin, rewritten and its time set back, as touch -r, tar -x and cp -p do) is backed up; a file untouched
// since is not read and gets its stamp recorded. From then on a change within the same second is seen.
TEST(BackupChangeDetectionTest, TheFirstRunAfterTheUpgradeReadsTheFilesWhoseStatusChangedSinceTheyWereStored) {
  constexpr std::int64_t kSecond = 1700000000;
  EngineWorld world;
  for (int i = 0; i < 5; ++i) {
    WriteFile(world.mTree / ("f" + std::to_string(i) + ".bin"), NoiseBytes(3000 + i, i));
  }
  WriteFile(world.mTree / "sub/small.txt", "small");
  const std::filesystem::path data = world.mTree / "data.bin";
  WriteFile(data, NoiseBytes(4096, 1));
  SetModificationTime(data, kSecond, 100000000);
  ExpectSucceeded(world.RunBackup());
  std::int64_t start = 0;
  {
    auto db = world.OpenVault();
    db->Exec(
        "ALTER TABLE files DROP COLUMN mtimens; ALTER TABLE files DROP COLUMN ctimens; "
        "UPDATE files SET deviceid=0, devicefileid=0; PRAGMA user_version=20;");
    start = std::stoll(db->Value("select startdate from snapshots")) * 1000000000;
  }
  // The tree was written within the second its snapshot began. The status the file system reports says instead,
  // for as long as a file stays as it is, that its status last changed a nanosecond before that start (f4.bin: at
  // that very start, and so it is read again).
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> settled;  // path: real ctime, reported ctime
  for (const auto& entry : std::filesystem::recursive_directory_iterator(world.mTree.Get())) {
    if (entry.is_regular_file() && entry.path() != data) {
      const bool atStart = entry.path().filename() == "f4.bin";
      settled[entry.path().string()] = {ChangeTimeOf(entry.path()), atStart ? start : start - 1};
    }
  }
  world.mSource->mAdjustStatus = [settled](FileStat& status) {
    const auto found = settled.find(status.mPath.GetText());
    if (found != settled.end() && status.mChange.ctimeNs == found->second.first) {
      status.mChange.ctimeNs = found->second.second;
    }
  };
  // Under the older agent: data.bin rewritten with other bytes of its size, its time set back.
  const std::string rewritten = NoiseBytes(4096, 2);
  WriteFile(data, rewritten);
  SetModificationTime(data, kSecond, 100000000);

  const RunResult upgraded = world.RunBackup();
  ExpectSucceeded(upgraded);
  EXPECT_EQ(upgraded.report->mFilesRead, 2u);
  EXPECT_EQ(upgraded.report->mFilesToBackUp, 2);
  EXPECT_TRUE(RestoreSnapshot(world, upgraded.snapshotId).at(data) == rewritten) << "the restore gives the old bytes";
  {
    auto db = world.OpenVault();
    EXPECT_EQ(db->Value("PRAGMA user_version"), "21");
    EXPECT_EQ(db->Value("select count(*) from files where type=0 and lastsnapshotid=2000000000 and "
                        "(mtimens is null or ctimens is null)"),
              "0");
    EXPECT_EQ(db->Value("select count(*) from files where type<>0 and mtimens is not null"), "0");
    EXPECT_EQ(db->Rows("select filename from files where addedinsnapshotid=" + std::to_string(upgraded.snapshotId) +
                       " order by filename"),
              (std::vector<std::string>{"data.bin", "f4.bin"}));
  }

  const std::filesystem::path changed = world.mTree / "f2.bin";
  const std::filesystem::file_time_type time = std::filesystem::last_write_time(changed);
  WriteFile(changed, NoiseBytes(3002, 99));
  std::filesystem::last_write_time(changed, time);
  const RunResult next = world.RunBackup();
  ExpectSucceeded(next);
  EXPECT_EQ(next.report->mFilesToBackUp, 1);
  EXPECT_EQ(next.report->mFilesRead, 1u);
}

// File systems take their times from a clock that moves in ticks (4 ms at HZ=250 on kernels before 6.13): a rewrite
// within the tick of the change before it leaves both times as they were. One that keeps whole seconds (ext4 with
// 128-byte inodes, HFS+, sshfs) does so for a rewrite anywhere within the same second; and one whose times come from
// a server (a network or user-space file system) does so for as long as the server's clock, which may lag this
// machine's or run ahead of it, is in that second. A stamp is trusted only once that window has passed:
// - a file whose status has not settled is read once it has, after the other files of the run, and its stamp is
//   then trusted;
// - a stamp the first run after the upgrade records without reading the file, within that window, is not trusted:
//   the next run reads the file again, and from a stamp recorded later on the file is trusted again.
// The fake file system plays such a kernel for data.bin: every status says the same times whatever the file holds.
TEST(BackupChangeDetectionTest, AStampReadWithinTheClockTickOrTheSecondOfItsStatusChangeIsNotTrusted) {
  static constexpr std::int64_t kSecond = 1700000000;
  static constexpr std::int64_t kSecondNs = kSecond * 1000000000;
  static constexpr std::int64_t kTick = FileChangeStamp::kRacyWindowNs;
  static constexpr std::int64_t kAllowance = FileChangeStamp::kServerClockAllowanceNs;
  const struct {
    const char* name;
    std::int64_t mtimeNs;  // the times of every status
    std::int64_t ctimeNs;
    bool server;                       // the times come from a server's clock (what the file system's type tells)
    std::int64_t look;                 // the status clock of the run that stores the stamp
    std::int64_t settles;              // the first moment of the status clock from which the stamp is trusted
    std::int64_t later;                // the status clock of the runs after the rewrite
    std::int64_t slowExamination = 0;  // how long the first examination's status takes (the status clock moves on)
  } rows[] = {
      {"times of nanoseconds, a look 1 ms after the change", kSecondNs + 100000000, kSecondNs + 200000000, false,
       kSecondNs + 201000000, kSecondNs + 200000000 + kTick, kSecondNs + 1200000000},
      {"times of whole seconds, a look 0.35 s after the second began", kSecondNs, kSecondNs, false,
       kSecondNs + 350000000, kSecondNs + 1000000000 + kTick, kSecondNs + 2000000000},
      // A status read slowly may show a change made while it was read, after the clock read before it.
      {"times of whole seconds, a look 50 ms before the second, whose status takes 110 ms", kSecondNs, kSecondNs, false,
       kSecondNs - 50000000, kSecondNs + 1000000000 + kTick, kSecondNs + 2000000000, 110000000},
      // A server's times come in whole seconds, or two (a FAT disk shared), and its clock may lag this machine's:
      // a look 1.05 s into the second does not settle them, and one a step after the look does.
      {"a server's whole seconds, a look 1.05 s after the second began", kSecondNs, kSecondNs, true,
       kSecondNs + 1050000000, kSecondNs + 1050000000 + 2000000000 + kTick, kSecondNs + 6000000000},
      // This machine's clock stamps the times: one ahead of it settles only once the clock has passed it by the
      // window, not a step after the look (the clock reaches that second later, and a rewrite then leaves it).
      {"this machine's whole seconds, a look half a second before the second", kSecondNs, kSecondNs, false,
       kSecondNs - 500000000, kSecondNs + 1000000000 + kTick, kSecondNs + 2000000000},
      // A server's clock may stand ahead by more than the allowance: its time ahead of this machine's settles only a
      // step after a look at it, whatever the distance (and the run waits no longer than that).
      {"a server's times an hour ahead, a look 0.2 s after this machine's second began", kSecondNs + 100000000,
       kSecondNs + 3600000000000, true, kSecondNs + 200000000, kSecondNs + 200000000 + kTick, kSecondNs + 1200000000},
  };
  for (const auto& row : rows) {
    for (const bool upgraded : {false, true}) {
      SCOPED_TRACE(std::string(row.name) +
                   (upgraded ? ", recorded by the first run after the upgrade" : ", stored by a read"));
      EngineWorld world;
      const std::filesystem::path data = world.mTree / "data.bin";
      std::atomic<bool> examining{false};
      std::atomic<bool> examined{false};
      world.mSource->mBeforeStat = [&](const Path& path) {
        if (path.GetText() == data.string() && !examined.exchange(true)) {
          examining = true;
        }
      };
      world.mSource->mAdjustStatus = [&](FileStat& status) {
        if (status.mPath.GetText() == data.string()) {
          status.mChange.mtimeNs = row.mtimeNs;
          status.mChange.ctimeNs = row.ctimeNs;
          status.mChange.clockAllowanceNs = row.server ? kAllowance : 0;
          if (examining.exchange(false)) {
            world.mStatusNow += row.slowExamination;
          }
        }
      };
      // The earliest status clock at which data.bin was read.
      std::atomic<std::int64_t> firstRead{std::numeric_limits<std::int64_t>::max()};
      world.mSource->mBeforeRead = [&](const Path& path) {
        if (path.GetText() == data.string()) {
          std::int64_t seen = firstRead.load();
          const std::int64_t now = world.mStatusNow.load();
          while (now < seen && !firstRead.compare_exchange_weak(seen, now)) {
          }
        }
      };
      const auto write = [&data](std::uint32_t seed) {
        WriteFile(data, NoiseBytes(4096, seed));
        SetModificationTime(data, kSecond, 100000000);
      };
      write(1);
      if (upgraded) {
        ExpectSucceeded(world.RunBackup());
        world.OpenVault()->Exec(
            "ALTER TABLE files DROP COLUMN mtimens; ALTER TABLE files DROP COLUMN ctimens; "
            "UPDATE files SET deviceid=0, devicefileid=0; PRAGMA user_version=20;");
      }
      firstRead = std::numeric_limits<std::int64_t>::max();
      examined = false;
      world.mStatusNow = row.look;
      const RunResult looked = world.RunBackup();
      ExpectSucceeded(looked);
      EXPECT_TRUE(looked.report->GetErrors().empty());
      if (!upgraded) {
        EXPECT_EQ(looked.report->mFilesRead, 1u);
        EXPECT_GE(firstRead.load(), row.settles) << "read before its status settled";
        EXPECT_EQ(world.mStatusWaits.load(), 1);
        EXPECT_LE(world.mStatusNow.load(), row.settles) << "waited longer than its status took to settle";
        // Read after its window, the file as stored is trusted from then on.
        world.mStatusNow = row.later;
        const RunResult next = world.RunBackup();
        ExpectSucceeded(next);
        EXPECT_EQ(next.report->mFilesRead, 0u);
        continue;
      }
      EXPECT_EQ(looked.report->mFilesRead, 0u);

      // Rewritten within the same tick or second: the status says what it said before.
      const std::string rewritten = NoiseBytes(4096, 2);
      write(2);
      world.mStatusNow = row.later;
      const RunResult next = world.RunBackup();
      ExpectSucceeded(next);
      EXPECT_EQ(next.report->mFilesRead, 1u);
      EXPECT_TRUE(RestoreSnapshot(world, next.snapshotId).at(data) == rewritten) << "the restore gives the old bytes";

      const RunResult settled = world.RunBackup();
      ExpectSucceeded(settled);
      EXPECT_EQ(settled.report->mFilesRead, 0u);
    }
  }
}

// On a file system of whole seconds a write within the second of the status a reading starts from leaves the status
// as it was, so that the reading's end cannot see it. The fake file system plays one for data.bin: every status
// shows the whole second in which the file was last written, by the status clock, which stands in the second of the
// file's last write when the run starts. A file written while the run examines it is read once its second is over
// (after the other files: the run is not held up for it), and so is never stored as a mixture of two contents
// reported as a success: one whose writer stopped within that second is stored whole; one written on and on is
// stored from its last reading, with an error that names it.
TEST(BackupChangeDetectionTest, AFileWrittenWhileItIsReadOnAFileSystemOfWholeSecondsIsNeverStoredAsAMixture) {
  static constexpr std::int64_t kSecondNs = std::int64_t{1700000000} * 1000000000;
  constexpr std::size_t kSize = 300000;
  constexpr int kCallsPerRead = kSize / 0x8000 + 2;  // its reads of 32 KiB, and the one that finds the end
  const struct {
    const char* name;
    bool keepsWriting;  // the writer goes on past the second of the first status
  } rows[] = {
      {"a writer that stops within the second", false},
      {"a writer that keeps writing", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EngineWorld world;
    const std::filesystem::path data = world.mTree / "data.bin";
    const std::filesystem::path other = world.mTree / "other.bin";
    WriteFile(data, NoiseBytes(kSize, 1));
    WriteFile(other, NoiseBytes(5000, 3));
    std::atomic<std::int64_t> writtenIn{kSecondNs};  // the whole second of data.bin's last write
    world.mSource->mAdjustStatus = [&](FileStat& status) {
      if (status.mPath.GetText() == data.string()) {
        status.mChange.mtimeNs = writtenIn.load();
        status.mChange.ctimeNs = writtenIn.load();
      }
    };
    // Files in the order their first reads came; data.bin is rewritten in place as its reading takes in its third
    // piece, while the writer is at work.
    std::mutex mutex;
    std::vector<std::string> readOrder;
    std::map<std::string, int> reads;
    int writes = 0;
    world.mSource->mBeforeRead = [&](const Path& path) {
      std::lock_guard<std::mutex> lock(mutex);
      if (++reads[path.GetText()] == 1) {
        readOrder.push_back(path.GetLeaf());
      }
      const std::int64_t now = world.mStatusNow.load();
      const bool writing = row.keepsWriting || now < kSecondNs + 1000000000;
      if (path.GetText() == data.string() && (reads[path.GetText()] - 1) % kCallsPerRead == 2 && writing) {
        ++writes;
        const int file = ::open(data.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(file, 0);
        const std::string content = NoiseBytes(kSize, 10 + writes);
        EXPECT_EQ(::pwrite(file, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
        ::close(file);
        writtenIn = now - now % 1000000000;
      }
    };
    world.mStatusNow = kSecondNs + 350000000;
    const RunResult run = world.RunBackup();
    ExpectSucceeded(run);
    EXPECT_EQ(run.report->mFilesRead, 2u);
    EXPECT_EQ(readOrder, (std::vector<std::string>{"other.bin", "data.bin"})) << "data.bin held the run up";
    const std::string stored = RestoreSnapshot(world, run.snapshotId).at(data);
    const bool whole = stored == test::ReadRaw(data);
    if (!row.keepsWriting) {
      EXPECT_TRUE(whole) << "stored a mixture";
      EXPECT_TRUE(run.report->GetErrors().empty());
      continue;
    }
    // Written on and on: whatever its last reading holds, the run says so.
    ASSERT_EQ(run.report->GetErrors().size(), 1u) << (whole ? "" : "stored a mixture, errors 0");
    EXPECT_EQ(run.report->GetErrors().front().mType, BackupErrorType::Unknown);
    EXPECT_THAT(run.report->GetErrors().front().mPath, HasSubstr(data.string()));
  }
}

// A status-change time ahead of this machine's clock, on a file system whose times come from that clock (a file
// written while the clock ran ahead: a clock set back since by NTP, a virtual machine reverted, a FAT disk stamped
// by a device whose clock runs ahead), is never trusted: once the clock reaches that second, a rewrite of the same
// size within it leaves the status as it was. A run while the time lies ahead reads the file (a change while it is
// read would move the time back) or records its stamp without a reading, and keeps the stamp early either way, so
// that the next run reads the file again: here, one whose clock stands within that second, just after such a
// rewrite. Once the clock has passed the time by the window, the stamp is trusted. The fake file system shows the
// same times in every status of data.bin, as a kernel would for such a rewrite.
TEST(BackupChangeDetectionTest, AStatusChangeTimeAheadOfThisMachinesClockIsTrustedOnlyOnceTheClockHasPassedIt) {
  static constexpr std::int64_t kSecondNs = std::int64_t{1700000000} * 1000000000;
  static constexpr std::int64_t kWindow = 1000000000 + FileChangeStamp::kRacyWindowNs;  // whole seconds
  const struct {
    const char* name;
    std::int64_t ctimeNs;  // of every status of data.bin (its modification time too)
    std::int64_t look;     // the status clock of the run that stores or records the stamp
  } rows[] = {
      {"an hour ahead", kSecondNs + 3600 * std::int64_t{1000000000}, kSecondNs},
      {"the window and a nanosecond ahead", kSecondNs + 2000000000, kSecondNs + 2000000000 - kWindow - 1},
  };
  for (const auto& row : rows) {
    for (const bool recorded : {false, true}) {
      SCOPED_TRACE(std::string(row.name) +
                   (recorded ? ", recorded by the first run after the upgrade" : ", stored by a read"));
      EngineWorld world;
      const std::filesystem::path data = world.mTree / "data.bin";
      world.mSource->mAdjustStatus = [&](FileStat& status) {
        if (status.mPath.GetText() == data.string()) {
          status.mChange.mtimeNs = row.ctimeNs;
          status.mChange.ctimeNs = row.ctimeNs;
          status.mChange.clockAllowanceNs = 0;
        }
      };
      // The metadata's modification time stays as it was too.
      const auto write = [&data](const std::string& content) {
        WriteFile(data, content);
        SetModificationTime(data, 1700000000, 100000000);
      };
      write(NoiseBytes(4096, 1));
      if (recorded) {
        ExpectSucceeded(world.RunBackup());
        world.OpenVault()->Exec(
            "ALTER TABLE files DROP COLUMN mtimens; ALTER TABLE files DROP COLUMN ctimens; "
            "UPDATE files SET deviceid=0, devicefileid=0; PRAGMA user_version=20;");
      }
      world.mStatusNow = row.look;
      const RunResult looked = world.RunBackup();
      ExpectSucceeded(looked);
      EXPECT_TRUE(looked.report->GetErrors().empty());
      EXPECT_EQ(looked.report->mFilesRead, recorded ? 0u : 1u);
      EXPECT_EQ(world.mStatusWaits.load(), 0) << "a time this far ahead needs no wait";

      // Rewritten as the clock passes through that second: the status says what it said before.
      const std::string rewritten = NoiseBytes(4096, 2);
      write(rewritten);
      world.mStatusNow = row.ctimeNs + 500000000;
      const RunResult next = world.RunBackup();
      ExpectSucceeded(next);
      EXPECT_TRUE(next.report->GetErrors().empty());
      EXPECT_EQ(next.report->mFilesRead, 1u);
      EXPECT_TRUE(RestoreSnapshot(world, next.snapshotId).at(data) == rewritten) << "the restore gives the old bytes";

      const RunResult settled = world.RunBackup();
      ExpectSucceeded(settled);
      EXPECT_EQ(settled.report->mFilesRead, 0u);
    }
  }
}

// On a file system of whole seconds whose times come from this machine's clock, data.bin's status-change time lies
// two seconds ahead of the clock when the run starts, so a write while it is read would move it back; or three
// seconds behind it, settled. But the clock enters that second while data.bin is read (as its reading takes in its
// third piece: the clock reaches it, or is set back into it), and the file is rewritten in place then: its status
// shows the same second as before, and the reading's end cannot see the write. The fake file system shows the whole
// second of the file's last write, by the status clock, in every status. The reading is not kept: the file is read
// again once the clock has passed its second by the window, and stored whole when its writer stopped within that
// second; when it writes on, its last reading is stored with an error that names it. A reading that starts while the
// status lies ahead and ends once the clock has passed its second by the window is not kept either: the clock went
// through the whole second while the file was read.
TEST(BackupChangeDetectionTest, AFileWrittenAsTheClockComesIntoTheSecondOfItsStatusIsNeverStoredAsAMixture) {
  static constexpr std::int64_t kSecondNs = std::int64_t{1700000000} * 1000000000;
  static constexpr std::int64_t kFileSecondNs = kSecondNs + 2000000000;  // of data.bin's first status
  constexpr std::size_t kSize = 300000;
  constexpr int kCallsPerRead = kSize / 0x8000 + 2;  // its reads of 32 KiB, and the one that finds the end
  const struct {
    const char* name;
    std::int64_t startsAt;  // the status clock when the run starts
    bool keepsWriting;      // the writer goes on past the second of the first status
    bool readsOnPast;       // the first reading goes on until the clock has passed that second by the window
  } rows[] = {
      {"ahead, a writer that stops within the second", kSecondNs + 350000000, false, false},
      {"behind, the clock set back into its second, a writer that stops within it", kSecondNs + 5000000000, false,
       false},
      {"ahead, a writer that keeps writing", kSecondNs + 350000000, true, false},
      // Ahead as the reading starts, settled as it ends: neither end alone says the status stood still.
      {"ahead, a reading long enough for the clock to pass the second", kSecondNs + 350000000, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EngineWorld world;
    const std::filesystem::path data = world.mTree / "data.bin";
    WriteFile(data, NoiseBytes(kSize, 1));
    std::atomic<std::int64_t> writtenIn{kFileSecondNs};  // the whole second of data.bin's last write
    world.mSource->mAdjustStatus = [&](FileStat& status) {
      if (status.mPath.GetText() == data.string()) {
        status.mChange.mtimeNs = writtenIn.load();
        status.mChange.ctimeNs = writtenIn.load();
      }
    };
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    world.mSource->mBeforeRead = [&](const Path& path) {
      if (path.GetText() != data.string()) {
        return;
      }
      const int call = reads++;
      if (row.readsOnPast && call == 4) {
        world.mStatusNow = kFileSecondNs + 1500000000;
      }
      if (call % kCallsPerRead != 2) {
        return;
      }
      // The clock comes into the file's second while its first reading goes on.
      std::int64_t now = world.mStatusNow.load();
      if (writes == 0) {
        now = kFileSecondNs + 300000000;
        world.mStatusNow = now;
      }
      if (row.keepsWriting || now < kFileSecondNs + 1000000000) {
        const int file = ::open(data.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(file, 0);
        const std::string content = NoiseBytes(kSize, 10 + ++writes);
        EXPECT_EQ(::pwrite(file, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
        ::close(file);
        writtenIn = now - now % 1000000000;
      }
    };
    world.mStatusNow = row.startsAt;
    const RunResult run = world.RunBackup();
    ExpectSucceeded(run);
    EXPECT_EQ(run.report->mFilesRead, 1u);
    EXPECT_GE(reads.load(), 2 * kCallsPerRead) << "the first reading was kept";
    const bool whole = RestoreSnapshot(world, run.snapshotId).at(data) == test::ReadRaw(data);
    world.mSource->mBeforeRead = nullptr;
    if (!row.keepsWriting) {
      EXPECT_TRUE(whole) << "stored a mixture";
      EXPECT_TRUE(run.report->GetErrors().empty());
      // Read once the clock had passed its second: the stamp is trusted.
      const RunResult next = world.RunBackup();
      ExpectSucceeded(next);
      EXPECT_EQ(next.report->mFilesRead, 0u);
      continue;
    }
    // Written on and on: whatever its last reading holds, the run says so, and the next run reads it again.
    ASSERT_EQ(run.report->GetErrors().size(), 1u) << (whole ? "" : "stored a mixture, errors 0");
    EXPECT_EQ(run.report->GetErrors().front().mType, BackupErrorType::Unknown);
    EXPECT_THAT(run.report->GetErrors().front().mPath, HasSubstr(data.string()));
    const RunResult next = world.RunBackup();
    ExpectSucceeded(next);
    EXPECT_EQ(next.report->mFilesRead, 1u);
    EXPECT_TRUE(RestoreSnapshot(world, next.snapshotId).at(data) == test::ReadRaw(data));
  }
}

// Rewrites the file in place with content of its size, as a database or a disk image is written, and gives it a
// modification time of its own (nanoseconds into a second of 2023), so that its status shows the change whatever
// the clock's tick. Called on a reader's thread.
void RewriteInPlace(const std::filesystem::path& path, const std::string& content, long nanoseconds) {
  const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(file, 0) << path;
  EXPECT_EQ(::pwrite(file, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  ::close(file);
  SetModificationTime(path, 1700000000, nanoseconds);
}

// A file rewritten while it is read is read once more: the version stored holds what the second read found, one
// content and not a mixture of the two (the blocks of the first read are not in its list), under the status that
// read began with, so the next run finds the file as it was stored. What the first read stored is counted among the
// run's new bytes all the same.
TEST_F(BackupRunTest, AFileChangedWhileItIsReadIsReadAgain) {
  constexpr std::size_t kSize = 3000000;
  const std::filesystem::path data = mWorld.mTree / "data.bin";
  const std::string rewritten = NoiseBytes(kSize, 2);
  WriteFile(data, NoiseBytes(kSize, 1));
  WriteFile(mWorld.mTree / "other.bin", NoiseBytes(5000, 3));
  std::atomic<int> reads{0};
  mWorld.mSource->mBeforeRead = [&](const Path& path) {
    // Once the first read has taken in 2.5 MiB: more than the read-ahead holds for the engine (2 MiB, and the block
    // being cut), so the engine has taken, and stored, blocks of the old content by then.
    if (path.GetText() == data.string() && ++reads == 81) {
      RewriteInPlace(data, rewritten, 500000000);
    }
  };
  const RunResult run = mWorld.RunBackup();
  ExpectSucceeded(run);
  EXPECT_TRUE(run.report->GetErrors().empty());
  EXPECT_EQ(run.report->mFilesRead, 2u);
  {
    auto db = mWorld.OpenVault();
    EXPECT_TRUE(StoredContent(mWorld, *db, db->Value("select fileid from files where filename='data.bin'")) ==
                rewritten)
        << "the version holds a mixture";
    // The first read stored blocks that no file names; the report's new bytes count them, once, with the rest:
    // every byte the run's bundles hold.
    EXPECT_NE(db->Value("select count(*) from blocks where blockid not in (select blockid from fileblocks)"), "0")
        << "the first read stored nothing";
    EXPECT_EQ(std::to_string(run.report->mBytesBackedUp), db->Value("select sum(totalsize) from bundles"));
  }
  EXPECT_TRUE(RestoreSnapshot(mWorld, run.snapshotId).at(data) == rewritten) << "the restore gives a mixture";

  mWorld.mSource->mBeforeRead = nullptr;
  const RunResult next = mWorld.RunBackup();
  ExpectSucceeded(next);
  EXPECT_EQ(next.report->mFilesRead, 0u);
}

// A file rewritten again and again while it is read is read twice, no more: the version stored holds its last read,
// the run succeeds, and its report carries a warning that names the file. The stamp stored is the one that read
// began with, so the next run reads the file again and stores what it holds by then.
TEST_F(BackupRunTest, AFileThatKeepsChangingWhileItIsReadIsStoredFromItsLastReadWithAWarning) {
  constexpr std::size_t kSize = 300000;
  constexpr int kCallsPerRead = kSize / 0x8000 + 2;  // its reads of 32 KiB, and the one that finds the end
  const std::filesystem::path data = mWorld.mTree / "data.bin";
  WriteFile(data, NoiseBytes(kSize, 1));
  std::atomic<int> reads{0};
  mWorld.mSource->mBeforeRead = [&](const Path& path) {
    if (path.GetText() == data.string()) {
      const int n = ++reads;
      RewriteInPlace(data, NoiseBytes(kSize, 10 + n), n);
    }
  };
  const RunResult run = mWorld.RunBackup();
  ExpectSucceeded(run);
  EXPECT_EQ(SnapshotState(run.snapshotId), "1");
  EXPECT_EQ(run.report->mFilesRead, 1u);
  EXPECT_EQ(reads.load(), 2 * kCallsPerRead);
  EXPECT_EQ(Versions("data.bin"), (std::vector<std::string>{"1|2000000000|2000000000"}));
  ASSERT_EQ(run.report->GetErrors().size(), 1u);
  EXPECT_EQ(run.report->GetErrors().front().mType, BackupErrorType::Unknown);
  EXPECT_THAT(run.report->GetErrors().front().mPath, HasSubstr(data.string()));

  mWorld.mSource->mBeforeRead = nullptr;
  const RunResult next = mWorld.RunBackup();
  ExpectSucceeded(next);
  EXPECT_EQ(next.report->mFilesRead, 1u);
  EXPECT_TRUE(next.report->GetErrors().empty());
  EXPECT_TRUE(RestoreSnapshot(mWorld, next.snapshotId).at(data) == NoiseBytes(kSize, 10 + reads.load()));
}

// A listing that names an entry twice, as a faulty file system may: the search classifies each name once per
// folder, so the second finding neither becomes a second current version nor leaves the old one current.
TEST_F(BackupRunTest, ANameListedTwiceIsClassifiedOnce) {
  mWorld.mSource->mAfterList = [this](const Path& folder, std::vector<FileStat>& entries) {
    if (folder.GetText() != mWorld.mTree.Get().string()) {
      return;
    }
    const std::vector<FileStat> listed = entries;
    entries.insert(entries.end(), listed.begin(), listed.end());
  };
  std::map<std::filesystem::path, std::string> files;
  std::int64_t latest = -1;
  for (std::uint32_t run = 0; run < 3; ++run) {
    files = {
        {mWorld.mTree / "a.txt", "a, run " + std::to_string(run) + std::string(run, '+')},
        {mWorld.mTree / "b.bin", NoiseBytes(5000 + run, run)},
        {mWorld.mTree / "sub" / "c.bin", NoiseBytes(7000 + run, 10 + run)},
    };
    for (const auto& [path, content] : files) {
      WriteFile(path, content);
    }
    const RunResult result = mWorld.RunBackup();
    ExpectSucceeded(result);
    ExpectOneCurrentVersionEachWithTheLatestContent(mWorld, files);
    latest = result.snapshotId;
  }
  EXPECT_TRUE(RestoreSnapshot(mWorld, latest) == files);
}

// Names that Unicode calls equal but that differ in their bytes (composed and decomposed) are two entries of a
// Linux volume: two folders and two files, each backed up under its own name with its own content, run after run.
TEST_F(BackupRunTest, CanonicallyEqualNamesThatDifferInBytesAreKeptApart) {
  const std::string composed = "Caf\xC3\xA9";
  const std::string decomposed = "Cafe\xCC\x81";
  std::map<std::filesystem::path, std::string> files;
  std::int64_t latest = -1;
  for (std::uint32_t run = 0; run < 3; ++run) {
    files = {
        {mWorld.mTree / composed / "note.txt", NoiseBytes(300 + run, run)},
        {mWorld.mTree / decomposed / "note.txt", NoiseBytes(500 + run, 10 + run)},
        {mWorld.mTree / (composed + ".txt"), "composed, run " + std::to_string(run) + std::string(run, '+')},
        {mWorld.mTree / (decomposed + ".txt"), "decomposed, run " + std::to_string(run) + std::string(run, '+') + "!"},
    };
    for (const auto& [path, content] : files) {
      WriteFile(path, content);
    }
    const RunResult result = mWorld.RunBackup();
    ExpectSucceeded(result);
    EXPECT_TRUE(result.report->GetErrors().empty());
    ExpectOneCurrentVersionEachWithTheLatestContent(mWorld, files);
    latest = result.snapshotId;
  }
  EXPECT_TRUE(RestoreSnapshot(mWorld, latest) == files);
}

// A FIFO or a socket has no content a backup could read (opening a FIFO would wait for a writer): the search
// leaves it out with one INFO line, run after run, and never reports it as a failed item.
TEST_F(BackupRunTest, SpecialFilesAreLeftOutWithAnInfoLineNotAnError) {
  WriteFile(mWorld.mTree / "a.txt", NoiseBytes(300, 1));
  const std::filesystem::path fifo = mWorld.mTree / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path socketPath = mWorld.mTree / "sock";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.string().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    LogCapture log;
    const RunResult result = mWorld.RunBackup();
    ExpectSucceeded(result);
    EXPECT_TRUE(result.report->GetErrors().empty());
    for (const std::filesystem::path& special : {fifo, socketPath}) {
      const std::vector<std::string> info = log.Messages("INFO");
      EXPECT_EQ(
          std::count(info.begin(), info.end(),
                     "Backup Search: Skipping a special file (FIFO, socket or device) {path=" + special.string() + "}"),
          1)
          << special;
    }
    EXPECT_EQ(mWorld.OpenVault()->Value("select count(*) from files where filename in ('pipe', 'sock')"), "0");
    EXPECT_EQ(Versions("a.txt"), (std::vector<std::string>{"1|2000000000|2000000000"}));
  }
  ::close(sock);
}

// Blocks found in the vault again: one that only a retired version still used is made current again (revived),
// one marked bad is stored again under a new id that takes over its uses.
TEST_F(BackupRunTest, BlocksFoundAgainAreRevivedOrReplacedWhenBad) {
  const std::string content = NoiseBytes(60000, 7);
  WriteFile(mWorld.mTree / "a.bin", content);
  ExpectSucceeded(mWorld.RunBackup());
  std::filesystem::remove(mWorld.mTree / "a.bin");
  ExpectSucceeded(mWorld.RunBackup());
  const std::string blocksOfA = "select blockid from fileblocks join files using (fileid) where filename='a.bin'";
  const std::vector<std::string> blocks = mWorld.OpenVault()->Rows(blocksOfA);
  ASSERT_FALSE(blocks.empty());
  const std::string blockList = "(" + [&] {
    std::string list;
    for (const std::string& block : blocks) {
      list += (list.empty() ? "" : ",") + block;
    }
    return list;
  }() + ")";
  EXPECT_EQ(mWorld.OpenVault()->Value("select count(*) from blocks where cleanupindex=2000000000 and blockid in " +
                                      blockList),
            "0");

  WriteFile(mWorld.mTree / "b.bin", content);
  const std::vector<std::string> bundles = mWorld.StoredBundles();
  ExpectSucceeded(mWorld.RunBackup());
  EXPECT_EQ(mWorld.StoredBundles(), bundles);
  EXPECT_EQ(mWorld.OpenVault()->Rows("select blockid from fileblocks join files using (fileid) where filename='b.bin'"),
            blocks);
  EXPECT_EQ(mWorld.OpenVault()->Value("select count(*) from blocks where cleanupindex=2000000000 and blockid in " +
                                      blockList),
            std::to_string(blocks.size()));

  mWorld.OpenVault()->Exec("update blocks set notvalidflag=1 where blockid in " + blockList);
  WriteFile(mWorld.mTree / "c.bin", content);
  const RunResult rebased = mWorld.RunBackup();
  ExpectSucceeded(rebased);
  EXPECT_EQ(mWorld.StoredBundles().size(), bundles.size() + 1);
  auto db = mWorld.OpenVault();
  EXPECT_EQ(db->Value("select count(*) from blocks where blockid in " + blockList), "0");
  const std::vector<std::string> newBlocks =
      db->Rows("select blockid from fileblocks join files using (fileid) where filename='c.bin'");
  EXPECT_EQ(newBlocks.size(), blocks.size());
  EXPECT_EQ(db->Rows("select blockid from fileblocks join files using (fileid) where filename='b.bin'"), newBlocks);
  EXPECT_TRUE(StoredContent(mWorld, *db, db->Value("select fileid from files where filename='b.bin'")) == content);
}

TEST_F(BackupRunTest, FailedItemsAreReportedAndChangedOnesKeepTheirPreviousVersion) {
  for (const char* name : {"v.txt", "x.txt", "y.txt", "kept.txt"}) {
    WriteFile(mWorld.mTree / name, NoiseBytes(500, 1));
  }
  ExpectSucceeded(mWorld.RunBackup());
  for (const char* name : {"v.txt", "x.txt", "y.txt", "z.txt", "w.txt"}) {
    WriteFile(mWorld.mTree / name, NoiseBytes(700, 2));
  }
  mWorld.mSource->mBeforeOpen = [](const Path& path) {
    if (path.GetLeaf() == "x.txt" || path.GetLeaf() == "z.txt") {
      throw Exception("test", "test", 0, ExCode::OpenFailed, "locked by another process: " + path.GetText());
    }
  };
  // A standard exception in the read becomes 3017; one before it reaches the walk as it is.
  mWorld.mSource->mBeforeRead = [](const Path& path) {
    if (path.GetLeaf() == "y.txt") {
      throw std::runtime_error("read went wrong");
    }
  };
  // The walk lists folders; only the file phase examines a file by its path.
  mWorld.mSource->mBeforeStat = [](const Path& path) {
    if (path.GetLeaf() == "v.txt") {
      throw std::runtime_error("examination went wrong");
    }
  };

  const RunResult run = mWorld.RunBackup();
  ExpectSucceeded(run);
  EXPECT_EQ(SnapshotState(run.snapshotId), "1");
  std::map<std::string, std::int32_t> errors;
  for (const BackupEngineReport::Error& error : run.report->GetErrors()) {
    errors[std::filesystem::path(error.mPath).filename().string()] = error.mType;
  }
  EXPECT_EQ(errors,
            (std::map<std::string, std::int32_t>{{"v.txt", 102}, {"x.txt", 101}, {"y.txt", 101}, {"z.txt", 101}}));
  // The changed items that failed (with a zel::Exception or any other) keep their previous version current; the
  // new one that failed left no row; the others were backed up.
  for (const char* name : {"v.txt", "x.txt", "y.txt"}) {
    EXPECT_EQ(Versions(name), (std::vector<std::string>{"1|2000000000|2000000000"})) << name;
  }
  EXPECT_TRUE(Versions("z.txt").empty());
  EXPECT_EQ(Versions("w.txt"), (std::vector<std::string>{"2|2000000000|2000000000"}));
  EXPECT_EQ(Versions("kept.txt"), (std::vector<std::string>{"1|2000000000|2000000000"}));
  EXPECT_EQ(run.report->mFilesBackedUp, 1);
  EXPECT_EQ(run.report->mFilesBackedUpStatus4, 0);
}

// Runs a backup on a thread of its own, which the test may interrupt as a stop request does.
class BackgroundRun {
 public:
  BackgroundRun(EngineWorld& world) : mThread([this, &world] { mResult = world.RunBackup(); }) {}
  ~BackgroundRun() {
    if (mThread.joinable()) {
      mThread.join();
    }
  }
  void Stop() { mThread.interrupt(); }
  RunResult Join() {
    mThread.join();
    return mResult;
  }

 private:
  RunResult mResult;
  boost::thread mThread;
};

bool WasInterrupted(const RunResult& run) {
  try {
    if (run.rethrow) {
      run.rethrow();
    }
  } catch (const boost::thread_interrupted&) {
    return true;
  } catch (...) {
  }
  return false;
}

TEST_F(BackupRunTest, StopDuringTheReadRollsBackAndTheNextRunOpensCleanly) {
  WriteFile(mWorld.mTree / "first.bin", NoiseBytes(100000, 1));
  WriteFile(mWorld.mTree / "second.bin", NoiseBytes(100000, 2));
  Gate reading;
  mWorld.mSource->mBeforeRead = [&reading](const Path& path) {
    if (path.GetLeaf() == "second.bin") {
      reading.Wait();  // an interruption point: the stop lands here
    }
  };

  BackgroundRun run(mWorld);
  ASSERT_TRUE(reading.WaitForArrivals(1));
  run.Stop();
  const RunResult stopped = run.Join();
  EXPECT_TRUE(WasInterrupted(stopped));
  ASSERT_EQ(stopped.snapshotId, 1);
  EXPECT_EQ(SnapshotState(1), "3");
  EXPECT_EQ(mWorld.OpenVault()->Value("select count(*) from files"), "0");

  mWorld.mSource->mBeforeRead = nullptr;
  LogCapture log;
  const RunResult next = mWorld.RunBackup();
  ExpectSucceeded(next);
  EXPECT_THAT(log.Messages("INFO"), ::testing::Not(Contains(HasSubstr("Rolling back incomplete snapshot"))));
  EXPECT_EQ(SnapshotState(next.snapshotId), "1");
  EXPECT_EQ(Versions("second.bin").size(), 1u);
}

// A stop while files are read ahead on several threads and their blocks wait for encoding and for their bundle:
// the run ends interrupted with none of its threads left (the test would hang otherwise) and its snapshot rolled
// back; the next run opens cleanly and stores every file.
TEST_F(BackupRunTest, StopWhileTheFilePhaseRunsOnManyThreadsLeavesNothingBehind) {
  mWorld.mReadThreads = 4;
  mWorld.mEncodingThreads = 4;
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(mWorld.mTree / ("f" + std::to_string(i) + ".bin"), NoiseBytes(150000, static_cast<std::uint32_t>(i)));
  }
  std::atomic<BackgroundRun*> running{nullptr};
  std::atomic<bool> stopped{false};
  mWorld.mSource->mBeforeRead = [&running, &stopped](const Path& path) {
    // On a reader's thread: the stop reaches the engine's thread wherever it is.
    if (path.GetLeaf() == "f6.bin" && !stopped.exchange(true)) {
      while (running.load() == nullptr) {
        boost::this_thread::yield();
      }
      running.load()->Stop();
    }
  };
  {
    BackgroundRun run(mWorld);
    running = &run;
    const RunResult result = run.Join();
    EXPECT_TRUE(WasInterrupted(result));
    EXPECT_EQ(SnapshotState(result.snapshotId), "3");
    EXPECT_EQ(mWorld.OpenVault()->Value("select count(*) from files"), "0");
  }

  mWorld.mSource->mBeforeRead = nullptr;
  LogCapture log;
  const RunResult next = mWorld.RunBackup();
  ExpectSucceeded(next);
  EXPECT_THAT(log.Messages("INFO"), ::testing::Not(Contains(HasSubstr("Rolling back incomplete snapshot"))));
  EXPECT_EQ(SnapshotState(next.snapshotId), "1");
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    EXPECT_EQ(Versions(name).size(), 1u) << name;
  }
  auto db = mWorld.OpenVault();
  EXPECT_TRUE(StoredContent(mWorld, *db, db->Value("select fileid from files where filename='f6.bin'")) ==
              NoiseBytes(150000, 6));
}

TEST_F(BackupRunTest, StopDuringTheUploadWaitDrainsTheUploadsBeforeTheRollback) {
  WriteFile(mWorld.mTree / "data.bin", NoiseBytes(200000, 1));
  Gate upload;
  std::atomic<int> writesAfterStop{0};
  std::atomic<bool> stopped{false};
  mWorld.mScriptedStorage->SetBeforeWrite([&](int, const Path& path) {
    if (path.GetText().find("BUNDLES") != std::string::npos) {
      if (stopped) {
        ++writesAfterStop;
      }
      upload.Wait();  // an interruption point of the upload's worker
    }
  });

  BackgroundRun run(mWorld);
  ASSERT_TRUE(upload.WaitForArrivals(1));
  stopped = true;
  run.Stop();
  const RunResult result = run.Join();
  EXPECT_TRUE(WasInterrupted(result));
  EXPECT_EQ(SnapshotState(result.snapshotId), "3");
  // The upload was cancelled and waited for before the rollback: nothing was written, nothing started after.
  upload.Open();
  EXPECT_EQ(mWorld.mScriptedStorage->Written(),
            std::vector<std::string>{});  // no bundle, no database archive of the failed run
  EXPECT_EQ(writesAfterStop.load(), 0);
  EXPECT_TRUE(mWorld.StoredBundles().empty());

  mWorld.mScriptedStorage->SetBeforeWrite(nullptr);
  const RunResult next = mWorld.RunBackup();
  ExpectSucceeded(next);
  EXPECT_EQ(SnapshotState(next.snapshotId), "1");
  EXPECT_EQ(Versions("data.bin").size(), 1u);
}

TEST_F(BackupRunTest, AStopInsideTheFinalTransactionStillRollsBack) {
  WriteFile(mWorld.mTree / "a.bin", NoiseBytes(20000, 1));
  // The run's second progress event is the forced one after the uploads: a stop requested there lands at the
  // first interruption point inside the final transaction.
  std::atomic<BackgroundRun*> running{nullptr};
  mWorld.mOnProgress = [&running](std::size_t events) {
    if (events == 2) {
      while (running.load() == nullptr) {
        boost::this_thread::yield();
      }
      running.load()->Stop();
    }
  };
  BackgroundRun run(mWorld);
  running = &run;
  const RunResult stopped = run.Join();
  EXPECT_TRUE(WasInterrupted(stopped));
  EXPECT_EQ(SnapshotState(stopped.snapshotId), "3");
  EXPECT_TRUE(Versions("a.bin").empty());

  mWorld.mOnProgress = nullptr;
  const RunResult next = mWorld.RunBackup();
  ExpectSucceeded(next);
  EXPECT_EQ(Versions("a.bin"), (std::vector<std::string>{std::to_string(next.snapshotId) + "|2000000000|2000000000"}));
}

TEST_F(BackupRunTest, AFailingRollbackLeavesTheSnapshotForTheNextOpeningWhichStopsAtIt) {
  WriteFile(mWorld.mTree / "a.txt", NoiseBytes(300, 1));
  ExpectSucceeded(mWorld.RunBackup());
  WriteFile(mWorld.mTree / "blocked.txt", NoiseBytes(300, 2));
  // The database refuses to delete that file's row, so a rollback of the snapshot that added it fails.
  mWorld.OpenVault()->Exec(
      "create trigger keep_blocked before delete on files when old.filename='blocked.txt' "
      "begin select raise(abort, 'refused'); end;");
  mWorld.mScriptedStorage->SetBeforeWrite([](int, const Path& path) {
    if (path.GetText().find("BUNDLES") != std::string::npos) {
      test::FailWrite("storage refused the bundle");
    }
  });
  LogCapture stopLog;
  const RunResult failed = mWorld.RunBackup();
  EXPECT_FALSE(failed.Succeeded());
  // Not rolled back, so not marked: the snapshot stays in progress for the next opening.
  EXPECT_EQ(SnapshotState(failed.snapshotId), "0");
  EXPECT_THAT(stopLog.Messages("WARN"), Contains(HasSubstr("Snapshot left for the next run to roll back")));

  mWorld.mScriptedStorage->SetBeforeWrite(nullptr);
  LogCapture openLog;
  const RunResult refused = mWorld.RunBackup();
  const Exception e = RunError(refused);
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::Database);
  EXPECT_EQ(e.GetOriginatingDescription(), "Could not roll back incomplete snapshot {snapshotid=2}");
  const std::vector<std::string> info = openLog.Messages("INFO");
  EXPECT_EQ(std::count(info.begin(), info.end(), "Rolling back incomplete snapshot id: 2"), 1);
  EXPECT_EQ(SnapshotState(2), "0");

  mWorld.OpenVault()->Exec("drop trigger keep_blocked;");
  const RunResult next = mWorld.RunBackup();
  ExpectSucceeded(next);
  EXPECT_EQ(SnapshotState(2), "10");
  EXPECT_EQ(Versions("blocked.txt"),
            (std::vector<std::string>{std::to_string(next.snapshotId) + "|2000000000|2000000000"}));
}

// The SQL function drive_full(), on every connection opened while installed (an SQLite auto extension): it fails its
// statement as a write on a full drive does (SQLITE_FULL).
void DriveFullFunction(sqlite3_context* context, int, sqlite3_value**) {
  sqlite3_result_error(context, "database or disk is full", -1);
  sqlite3_result_error_code(context, SQLITE_FULL);
}

int InstallDriveFullFunction(sqlite3* db, const char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, "drive_full", 0, SQLITE_UTF8, nullptr, &DriveFullFunction, nullptr, nullptr);
}

class DriveFullFunctionInstalled {
 public:
  DriveFullFunctionInstalled() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&InstallDriveFullFunction)); }
  ~DriveFullFunctionInstalled() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&InstallDriveFullFunction));
  }
  DriveFullFunctionInstalled(const DriveFullFunctionInstalled&) = delete;
  DriveFullFunctionInstalled& operator=(const DriveFullFunctionInstalled&) = delete;
};

// A rollback of the unfinished snapshot that fails because the vault cache's drive is full: the opening says so with
// 3042 and that room must be freed, not as a fault of the database; once there is room the next opening rolls it
// back.
TEST_F(BackupRunTest, ARollbackThatMeetsAFullDriveSaysThatRoomMustBeFreed) {
  const DriveFullFunctionInstalled installed;
  WriteFile(mWorld.mTree / "a.txt", NoiseBytes(300, 1));
  ExpectSucceeded(mWorld.RunBackup());
  WriteFile(mWorld.mTree / "blocked.txt", NoiseBytes(300, 2));
  mWorld.OpenVault()->Exec(
      "create trigger drive_full_at_rollback before delete on files when old.filename='blocked.txt' "
      "begin select drive_full(); end;");
  mWorld.mScriptedStorage->SetBeforeWrite([](int, const Path& path) {
    if (path.GetText().find("BUNDLES") != std::string::npos) {
      test::FailWrite("storage refused the bundle");
    }
  });
  const RunResult failed = mWorld.RunBackup();
  EXPECT_FALSE(failed.Succeeded());
  EXPECT_EQ(SnapshotState(failed.snapshotId), "0");

  mWorld.mScriptedStorage->SetBeforeWrite(nullptr);
  const Exception e = RunError(mWorld.RunBackup());
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::DiskFull) << e.GetFullDescription();
  EXPECT_THAT(e.GetOriginatingDescription(),
              ::testing::AllOf(HasSubstr("Could not roll back incomplete snapshot {snapshotid=2}"),
                               HasSubstr(mWorld.VaultCacheFolder().string()), HasSubstr("room must be freed")));
  EXPECT_EQ(SnapshotState(2), "0");

  mWorld.OpenVault()->Exec("drop trigger drive_full_at_rollback;");
  ExpectSucceeded(mWorld.RunBackup());
  EXPECT_EQ(SnapshotState(2), "10");
}

TEST_F(BackupRunTest, OpeningAfterACrashRollsBackTheUnfinishedSnapshotAndSchedulesACleanup) {
  WriteFile(mWorld.mTree / "kept.txt", NoiseBytes(300, 1));
  ExpectSucceeded(mWorld.RunBackup());
  {
    // What a crash in the middle of a backup leaves: a snapshot in progress with a file committed in it.
    auto db = mWorld.OpenVault();
    db->Exec(
        "insert into snapshots (startdate, state, cleanupindex, backupconfigurationid) values (1, 0, 9, '1234');"
        "insert into files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
        "addedinsnapshotid, lastsnapshotid, cleanupindex, backupconfigurationid, deviceid, devicefileid) "
        "select 100, directoryid, 'half.txt', metadata, 0, 0, 0, 0, 2, 2000000000, 2000000000, '1234', 0, 0 "
        "from files where filename='kept.txt';");
  }
  std::atomic<int> cleanups{0};
  Gate cleanupEvent;
  boost::signals2::scoped_connection connection(
      mWorld.mDispatcher.Subscribe("StartCleanup", [&](boost::shared_ptr<DispatcherEvent>) {
        ++cleanups;
        cleanupEvent.Open();
      }));
  // The vault was cleaned this week; only the rollback makes a cleanup due.
  {
    auto db = mWorld.OpenVault();
    const std::int64_t offset = std::stoll(db->Value("select intvalue from keyvalues where key='cleanupoffset'"));
    const std::int64_t now = ToEpochSeconds(mWorld.mNow);
    db->Exec("update keyvalues set intvalue=" + std::to_string((now + offset) / 604800) +
             " where key='lastcleanupindex';");
  }

  LogCapture log;
  const RunResult run = mWorld.RunBackup();
  ExpectSucceeded(run);
  EXPECT_THAT(log.Messages("INFO"), Contains("Rolling back incomplete snapshot id: 2"));
  EXPECT_THAT(log.Messages("INFO"), Contains("Re-opening the database..."));
  EXPECT_EQ(SnapshotState(2), "10");
  EXPECT_TRUE(Versions("half.txt").empty());
  EXPECT_EQ(SnapshotState(run.snapshotId), "1");
  ASSERT_TRUE(cleanupEvent.Wait());
  EXPECT_EQ(cleanups.load(), 1);
}

TEST_F(BackupRunTest, AFailedFinalStepIsRolledBackAndFailsTheRun) {
  WriteFile(mWorld.mTree / "a.txt", NoiseBytes(300, 1));
  std::unique_ptr<VaultDbManager> manager = mWorld.MakeManager();
  BackupEngineReport report;
  VaultBackupEngine engine(mWorld.mSource, mWorld.mStorage, *manager, mWorld.MakeSettings(), report,
                           mWorld.MakeSeams());
  engine.ExecuteOpenDb();
  engine.ResolveBackupConfigurationId();
  engine.ExecuteSearch();
  // A finding that claims a previous version without naming it: flagging fails its check.
  manager->GetDatabase()->AddFoundFile(INVALID_FILE_ID, 0, "ghost", 0, VaultFileType::File, FoundFileStatus::Missing);

  const Exception e = test::ThrownError([&] { engine.ExecuteBackup(); });
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::AssertFailed);
  EXPECT_EQ(e.GetOriginatingDescription(), "found_file.mOldFileId != zel::INVALID_FILE_ID");
  // No transaction is left open: the stop's rollback runs in one of its own.
  engine.ExecuteStop(false);
  manager->Close();
  EXPECT_EQ(SnapshotState(engine.GetSnapshotId()), "2");
  EXPECT_EQ(mWorld.OpenVault()->Value("select count(*) from files"), "0");
}

// A stop that lands after the completing commit, while the vault database is still open, leaves the snapshot
// complete, and says so: nothing is left for a roll-back, and only the database upload waits for the next run.
TEST_F(BackupRunTest, AStopAfterTheCompletingCommitKeepsTheSnapshotAndSaysWhatHappens) {
  WriteFile(mWorld.mTree / "a.txt", NoiseBytes(300, 1));
  std::unique_ptr<VaultDbManager> manager = mWorld.MakeManager();
  BackupEngineReport report;
  VaultBackupEngine engine(mWorld.mSource, mWorld.mStorage, *manager, mWorld.MakeSettings(), report,
                           mWorld.MakeSeams());
  engine.ExecuteOpenDb();
  engine.ResolveBackupConfigurationId();
  engine.ExecuteSearch();
  engine.ExecuteBackup();
  ASSERT_TRUE(engine.IsSnapshotComplete());

  LogCapture log;
  engine.ExecuteStop(true);
  manager->Close();
  EXPECT_THAT(log.Messages("WARN"), Not(Contains(HasSubstr("roll back"))));
  EXPECT_THAT(log.Messages("INFO"),
              Contains("Stopped after the snapshot completed: it stays complete, and the next backup uploads the "
                       "vault database {snapshotid=1}"));
  EXPECT_EQ(SnapshotState(1), "1");

  const RunResult next = mWorld.RunBackup();
  ExpectSucceeded(next);
  EXPECT_EQ(Versions("a.txt"), (std::vector<std::string>{"1|2000000000|2000000000"}));
}

TEST_F(BackupRunTest, FreeSpaceIsCheckedBeforeEveryTenthItemAndAShortageStopsTheRun) {
  for (int i = 0; i < 14; ++i) {
    WriteFile(mWorld.mTree / ("f" + std::to_string(i) + ".txt"), NoiseBytes(200, i));
  }
  const RunResult full = mWorld.RunBackup();
  ExpectSucceeded(full);
  const int items = full.report->mFilesBackedUp;
  // Step 0, the start of the snapshot, then before items 1, 11, 21, ...
  EXPECT_EQ(mWorld.mFreeSpaceChecks, 2 + (items + 9) / 10);

  for (int i = 0; i < 14; ++i) {
    WriteFile(mWorld.mTree / ("f" + std::to_string(i) + ".txt"), NoiseBytes(300, i));
  }
  mWorld.mFreeSpaceChecks = 0;
  // The walk's second check (before the 11th item) finds the disk full.
  mWorld.mFreeSpaceFault = [](int check) {
    if (check == 4) {
      throw Exception("test", "test", 0, ExCode::DiskFull, std::string("insufficient disk space"));
    }
  };
  const RunResult shortage = mWorld.RunBackup();
  const Exception e = RunError(shortage);
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::DiskFull);
  EXPECT_EQ(SnapshotState(shortage.snapshotId), "3");
  EXPECT_EQ(mWorld.OpenVault()->Value("select count(*) from files where addedinsnapshotid=" +
                                      std::to_string(shortage.snapshotId)),
            "0");
  EXPECT_EQ(Versions("f0.txt"), (std::vector<std::string>{"1|2000000000|2000000000"}));
}

TEST_F(BackupRunTest, TooLittleFreeSpaceEndsTheRunBeforeTheVaultIsOpened) {
  WriteFile(mWorld.mTree / "a.txt", "a");
  mWorld.LoadConfiguration(R"("Environment": {"MinimumDiskSpaceMb": {"Backup": 1000000000}})");
  mWorld.mRealFreeSpaceCheck = true;
  std::atomic<int> events{0};
  Gate marker;
  boost::signals2::scoped_connection preparing(
      mWorld.mDispatcher.Subscribe("BackupPreparing", [&](boost::shared_ptr<DispatcherEvent>) { ++events; }));
  boost::signals2::scoped_connection queued(
      mWorld.mDispatcher.Subscribe("BackupQueued", [&](boost::shared_ptr<DispatcherEvent>) { marker.Open(); }));

  const RunResult run = mWorld.RunBackup();
  const Exception e = RunError(run);
  // Straight from the check, without a frame of the run.
  EXPECT_EQ(e.GetErrorCode(), ExCode::DiskFull);
  EXPECT_EQ(e.GetStackTrace().size(), 1u);
  EXPECT_EQ(run.snapshotId, -1);
  EXPECT_FALSE(std::filesystem::exists(mWorld.VaultCacheFolder() / (std::string(test::kVaultId) + "-backup.db")));
  mWorld.mDispatcher.Publish("BackupQueued", nlohmann::json::object(), true);
  ASSERT_TRUE(marker.Wait());
  EXPECT_EQ(events.load(), 0);
}

TEST_F(BackupRunTest, TheFreeSpaceChecksLookAtTheDriveOfTheVaultCache) {
  // What the run writes locally (the vault database, its log, the database's archive) goes to the vault cache: its
  // drive is the one that must keep the minimum, wherever the agent runs.
  for (int i = 0; i < 25; ++i) {
    WriteFile(mWorld.mTree / ("f" + std::to_string(i) + ".txt"), NoiseBytes(200, i));
  }
  const std::string cache = mWorld.MakeSettings().mVaultCacheDirectory.GetText();
  std::mutex mutex;
  std::set<std::string> asked;
  std::uint64_t cacheFree = std::numeric_limits<std::uint64_t>::max();
  mWorld.mRealFreeSpaceCheck = true;
  mWorld.mFreeBytes = [&](const Path& path) {
    std::lock_guard<std::mutex> lock(mutex);
    asked.insert(path.GetText());
    return path.GetText() == cache ? cacheFree : std::numeric_limits<std::uint64_t>::max();
  };
  ExpectSucceeded(mWorld.RunBackup());
  EXPECT_EQ(asked, std::set<std::string>{cache});

  // The default minimum (500 MiB) with less free on the cache's drive: the run ends before the vault is opened.
  cacheFree = 400ull << 20;
  const Exception e = RunError(mWorld.RunBackup());
  EXPECT_EQ(e.GetErrorCode(), ExCode::DiskFull);
  EXPECT_THAT(e.GetOriginatingDescription(), HasSubstr("insufficient disk space on \"" + cache + "\""));

  // A cache folder that does not exist yet (a first run on a new machine checks before the vault's opening makes it):
  // the drive asked is the one it will lie on, its nearest existing ancestor's.
  VaultBackupEngine::Settings fresh = mWorld.MakeSettings();
  fresh.mVaultCacheDirectory = Path((mWorld.VaultCacheFolder() / "new" / "vault").string());
  cacheFree = std::numeric_limits<std::uint64_t>::max();
  asked.clear();
  ExpectSucceeded(mWorld.RunBackup(fresh));
  EXPECT_EQ(asked, std::set<std::string>{cache});
}

TEST_F(BackupRunTest, TheWalkKeepsTheRoomToCopyItsLogIntoTheFileAndToTakeItsNextCommit) {
  // Whatever minimum the configuration asks for, even none, a drive that fills up under the walk would leave a log
  // that no close can copy into the file, and a vault that no later run opens: the walk stops before.
  for (int i = 0; i < 25; ++i) {
    WriteFile(mWorld.mTree / ("f" + std::to_string(i) + ".txt"), NoiseBytes(200, i));
  }
  mWorld.LoadConfiguration(R"("Environment": {"MinimumDiskSpaceMb": {"Backup": 0}})");
  mWorld.mRealFreeSpaceCheck = true;
  mWorld.mFreeBytes = [](const Path&) { return std::uint64_t{512} << 10; };
  const RunResult run = mWorld.RunBackup();
  const Exception e = RunError(run);
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::DiskFull);
  EXPECT_THAT(e.GetOriginatingDescription(), HasSubstr("actual: 524288 expected: "));
  EXPECT_EQ(SnapshotState(run.snapshotId), "3");
}

// The file phase ends with the log copied into the file and cut to nothing, before the bundle still in memory goes to
// storage: what follows the walk (the bundles' commits, a rollback) starts from an empty log, in the room the walk
// kept for it.
TEST_F(BackupRunTest, TheFilePhaseEndsWithItsLogCopiedIntoTheFileAndCutToNothing) {
  for (int i = 0; i < 50; ++i) {
    WriteFile(mWorld.mTree / ("f" + std::to_string(i) + ".bin"), NoiseBytes(3000, static_cast<std::uint32_t>(i)));
  }
  const std::filesystem::path log = mWorld.VaultCacheFolder() / (std::string(test::kVaultId) + "-backup.db-wal");
  // The tree fills no bundle: its only one goes to storage once the walk has ended.
  std::atomic<std::int64_t> logAtUpload{-2};
  mWorld.mScriptedStorage->SetBeforeWrite([&](int, const Path& path) {
    std::int64_t unseen = -2;
    if (path.GetText().find("BUNDLES") != std::string::npos) {
      std::error_code error;
      const std::uintmax_t size = std::filesystem::file_size(log, error);
      logAtUpload.compare_exchange_strong(unseen, error ? -1 : static_cast<std::int64_t>(size));
    }
  });
  ExpectSucceeded(mWorld.RunBackup());
  mWorld.mScriptedStorage->SetBeforeWrite(nullptr);
  EXPECT_EQ(logAtUpload.load(), 0);
}

// A file of two and a half bundles: the rows of its first bundles join the walk's batch from the upload threads while
// the file is still stored, and the walk commits the batch then, within the item (run under ThreadSanitizer too);
// the file and the files around it are stored whole.
TEST_F(BackupRunTest, AFileOfSeveralBundlesIsStoredWholeWhileTheWalkCommitsWithinIt) {
  const std::vector<std::string> names = {"a.txt", "big.bin", "z.txt"};
  WriteFile(mWorld.mTree / names[0], NoiseBytes(3000, 1));
  WriteFile(mWorld.mTree / names[1], NoiseBytes(25 << 20, 2));
  WriteFile(mWorld.mTree / names[2], NoiseBytes(3000, 3));
  const RunResult run = mWorld.RunBackup();
  ExpectSucceeded(run);
  EXPECT_EQ(run.report->mFilesRead, 3u);
  const std::map<std::filesystem::path, std::string> restored = RestoreSnapshot(mWorld, run.snapshotId);
  for (const std::string& name : names) {
    ASSERT_EQ(restored.count(mWorld.mTree / name), 1u) << name;
    EXPECT_TRUE(restored.at(mWorld.mTree / name) == test::ReadRaw(mWorld.mTree / name)) << name;
  }
}

TEST_F(BackupRunTest, TheFreeSpaceMinimumIsNotReadAgainAtEveryCheckOfTheWalk) {
  // The walk checks the free space every ten items; the configured minimum (here: none, which is logged) is read
  // once a minute, not with every check: a tree of tiny files would otherwise read and log it for every tenth file.
  for (int i = 0; i < 60; ++i) {
    WriteFile(mWorld.mTree / ("f" + std::to_string(i) + ".txt"), NoiseBytes(200, i));
  }
  mWorld.mRealFreeSpaceCheck = true;
  LogCapture log;
  ExpectSucceeded(mWorld.RunBackup());
  const std::vector<std::string> info = log.Messages("INFO");
  EXPECT_EQ(std::count_if(info.begin(), info.end(),
                          [](const std::string& m) { return m.find("could not find disk space minimums") == 0; }),
            1);
}

TEST_F(BackupRunTest, OnlyAWalkOfManyItemsTakesTheLargePageCache) {
  // The file phase's large page cache pays for a walk that writes many rows. A re-run that backs up a few files
  // keeps the connection's default: its walk still reads every found item, and a large cache would keep those pages,
  // the peak memory of an unchanged re-run of a large tree.
  const auto pageCaches = [](const LogCapture& log) {
    std::vector<std::string> sizes;
    for (const std::string& m : log.Messages("INFO")) {
      const std::size_t at = m.find("page_cache_kib=");
      if (m.find("Vault database memory") != std::string::npos && at != std::string::npos) {
        sizes.push_back(m.substr(at + 15, m.find(',', at) - at - 15));
      }
    }
    return sizes;
  };
  for (int i = 0; i < 1010; ++i) {
    WriteFile(mWorld.mTree / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)), NoiseBytes(40, i));
  }
  {
    LogCapture log(log4cxx::Level::getInfo());
    ExpectSucceeded(mWorld.RunBackup());
    EXPECT_THAT(pageCaches(log), Contains("32768"));
    EXPECT_EQ(pageCaches(log).back(), "5120");
  }
  for (int i = 0; i < 3; ++i) {
    WriteFile(mWorld.mTree / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)), NoiseBytes(50, i + 5000));
  }
  LogCapture log(log4cxx::Level::getInfo());
  const RunResult rerun = mWorld.RunBackup();
  ExpectSucceeded(rerun);
  EXPECT_EQ(rerun.report->mFilesBackedUpStatus4, 3);
  // The phase's start and end, both at the default.
  EXPECT_EQ(pageCaches(log), (std::vector<std::string>{"5120", "5120"}));
}

TEST_F(BackupRunTest, AFailedUploadFailsTheRun) {
  WriteFile(mWorld.mTree / "data.bin", NoiseBytes(50000, 1));
  mWorld.mScriptedStorage->SetBeforeWrite([](int, const Path& path) {
    if (path.GetText().find("BUNDLES") != std::string::npos) {
      test::FailWrite("storage refused the bundle");
    }
  });
  const RunResult run = mWorld.RunBackup();
  const Exception e = RunError(run);
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::HttpRequestFailed);
  EXPECT_THAT(e.GetOriginatingDescription(), HasSubstr("Failed to upload one or more file data bundles: "));
  EXPECT_EQ(SnapshotState(run.snapshotId), "2");
}

TEST_F(BackupRunTest, PreviewSearchesWithoutSnapshotEventsOrBundles) {
  WriteFile(mWorld.mTree / "a.txt", NoiseBytes(5000, 1));
  std::atomic<int> events{0};
  Gate marker;
  std::vector<boost::signals2::scoped_connection> connections;
  for (const char* channel : {"BackupPreparing", "BackupInProgress"}) {
    connections.emplace_back(
        mWorld.mDispatcher.Subscribe(channel, [&](boost::shared_ptr<DispatcherEvent>) { ++events; }));
  }
  connections.emplace_back(
      mWorld.mDispatcher.Subscribe("BackupQueued", [&](boost::shared_ptr<DispatcherEvent>) { marker.Open(); }));
  std::unique_ptr<VaultDbManager> manager = mWorld.MakeManager();
  BackupEngineReport report;
  VaultBackupEngine engine(mWorld.mSource, mWorld.mStorage, *manager, mWorld.MakeSettings(), report,
                           mWorld.MakeSeams());
  engine.StartPreview();

  EXPECT_EQ(report.mFilesToBackUp, 1);
  EXPECT_EQ(report.mBytesTotal.load(), 5000u);
  EXPECT_EQ(mWorld.OpenVault()->Value("select count(*) from snapshots"), "0");
  // A preview sends nothing to storage: no bundle, and no archive of the vault database either.
  EXPECT_TRUE(mWorld.StoredBundles().empty());
  EXPECT_EQ(mWorld.mScriptedStorage->Written(), std::vector<std::string>{});
  EXPECT_EQ(manager->GetLatestDbArchiveSnapshotId(), -1);
  // State events are serialised: once a later one has been delivered, any state event of the preview would have
  // been too.
  mWorld.mDispatcher.Publish("BackupQueued", nlohmann::json::object(), true);
  ASSERT_TRUE(marker.Wait());
  EXPECT_EQ(events.load(), 0);

  // The backup after it opens the database the preview left and archives it.
  const RunResult backup = mWorld.RunBackup();
  ExpectSucceeded(backup);
  EXPECT_EQ(mWorld.MakeManager()->GetLatestDbArchiveSnapshotId(), backup.snapshotId);
  EXPECT_EQ(Versions("a.txt"), (std::vector<std::string>{"1|2000000000|2000000000"}));
}

}  // namespace
}  // namespace zel
