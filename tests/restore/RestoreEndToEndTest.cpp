// Backup, then restore elsewhere: the backup engine's test world backs a tree up into local storage (plain and
// encrypted, small bundles so that files span several and share blocks across them), the restore engine brings
// it back into another folder, and the two trees must match byte for byte. A flipped byte in a stored bundle is
// caught on restore.

#include "backup/EngineTestSupport.h"
#include "restore/RestoreTestSupport.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <map>
#include <string>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::EngineWorld;
using test::NoiseBytes;
using test::TreeContents;
using test::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class RestoreEndToEndTest : public ::testing::Test {
 protected:
  // A tree with what a restore must bring back: files spanning bundles, a file sharing blocks with another, small
  // ones kept in line, empty files, nested folders, links to a file and to a folder, and a user's own "x.meta.json"
  // beside "x" (and a "y.meta.json" that is not JSON beside "y").
  void WriteTree() {
    const stdfs::path root = mWorld.mTree.Get();
    mBig = NoiseBytes(900 * 1024, 1);
    WriteFile(root / "big.bin", mBig);
    WriteFile(root / "shares-with-big.bin", NoiseBytes(200 * 1024, 2) + mBig.substr(300 * 1024, 400 * 1024));
    WriteFile(root / "unique.bin", NoiseBytes(150 * 1024, 3));
    WriteFile(root / "small.txt", "kept in line");
    std::string text;
    for (int i = 0; i < 2000; ++i) {
      text += "line " + std::to_string(i) + " of a compressible file\n";
    }
    WriteFile(root / "a" / "b" / "c" / "notes.txt", text);
    WriteFile(root / "x", "the data");
    WriteFile(root / "x.meta.json", R"({"note": "the user's own file"})");
    // Empty files, read after files with content: each must carry the digest of empty input.
    WriteFile(root / "empty", "");
    WriteFile(root / "a" / "b" / "empty-too", "");
    // A user's file beside "y" named like a side file but holding no JSON at all.
    WriteFile(root / "y", "more data");
    WriteFile(root / "y.meta.json", "not json");
    stdfs::create_symlink("big.bin", root / "to-big");
    stdfs::create_directory_symlink("a", root / "to-a");
  }

  // Backs the tree up in small bundles; the run's snapshot.
  std::int64_t BackUp(VaultBackupEngine::Settings settings) {
    const test::RunResult run = mWorld.RunBackup(settings, [](VaultBackupEngine& engine) {
      engine.GetBundleManager().SetLimits(BundleManager::Limits{0, 96 * 1024, 128 * 1024, 0x3200000});
    });
    if (!run.Succeeded()) {
      run.rethrow();
    }
    return run.snapshotId;
  }

  // Restores the snapshot into the destination folder as the restore job does.
  std::unique_ptr<test::RestoreRun> Restore(std::int64_t snapshotId, const MasterKey& key, bool overwrite) {
    auto run = std::make_unique<test::RestoreRun>();
    VaultRestoreEngine::Settings settings;
    settings.mRestoreId = "restore-1";
    settings.mBackupConfigurationId = test::kExternalConfigurationId;
    settings.mVaultId = test::kVaultId;
    settings.mVaultCacheDirectory = Path(mWorld.VaultCacheFolder().string());
    settings.mSnapshotId = snapshotId;
    settings.mOverwriteFiles = overwrite;
    settings.mDestination = Path(mDestination.Get().string());
    settings.mMasterKey = key;
    settings.mInclusions = boost::make_shared<FsFilterVector>();
    settings.mExclusions = boost::make_shared<FsFilterVector>();

    const std::unique_ptr<VaultDbManager> manager = mWorld.MakeManager();
    VaultRestoreEngine engine(boost::make_shared<WindowsFs>(Path(mDestination.Get().string())), mWorld.mStorage,
                              *manager, "", settings, run->report, test::QuietRestoreSeams(mWorld.mTaskmaster));
    try {
      engine.ConductRestore();
    } catch (const Exception& e) {
      run->error = e;
    }
    run->bytesRemaining = engine.GetBytesRemaining();
    return run;
  }

  // Where the tree lands: the destination followed by the tree's own path.
  stdfs::path RestoredTree() const { return mDestination.Get().string() + mWorld.mTree.Get().string(); }

  // Two backups of the tree, the second changing, adding and removing a file; then the machine's vault database
  // loses the second's end, as a power cut after its archive left may leave it: the snapshot in progress, the
  // versions it replaced or removed current again. Storage's newest archive holds it complete.
  struct LostEnd {
    std::int64_t first = -1;
    std::int64_t second = -1;
    std::map<std::string, std::string> firstTree;
    std::map<std::string, std::string> secondTree;
  };
  LostEnd BackUpTwiceAndLoseTheSecondsEnd() {
    LostEnd lost;
    WriteTree();
    const stdfs::path root = mWorld.mTree.Get();
    lost.first = BackUp(mWorld.MakeSettings());
    lost.firstTree = TreeContents(root);
    WriteFile(root / "unique.bin", NoiseBytes(170 * 1024, 4));
    WriteFile(root / "a" / "new.txt", "added by the second backup");
    stdfs::remove(root / "small.txt");
    lost.second = BackUp(mWorld.MakeSettings());
    EXPECT_EQ(lost.second, lost.first + 1);
    lost.secondTree = TreeContents(root);
    const std::unique_ptr<test::RawDb> db = mWorld.OpenVault();
    db->Exec("update snapshots set state = 0 where snapshotid = " + std::to_string(lost.second) +
             "; update files set lastsnapshotid = 2000000000, cleanupindex = 2000000000 where lastsnapshotid = " +
             std::to_string(lost.first) + ";");
    return lost;
  }

  EngineWorld mWorld;
  test::TempFolder mDestination{"restore-e2e"};
  std::string mBig;
};

TEST_F(RestoreEndToEndTest, ATreeBackedUpComesBackByteForByte) {
  WriteTree();
  const std::int64_t snapshot = BackUp(mWorld.MakeSettings());
  ASSERT_GT(mWorld.StoredBundles().size(), 5u);

  test::LogCapture capture(log4cxx::Level::getWarn());
  const std::unique_ptr<test::RestoreRun> run = Restore(snapshot, MasterKey(false), false);
  ASSERT_FALSE(run->error.has_value()) << run->error->GetFullDescription();
  EXPECT_THAT(run->Errors(), ElementsAre());
  EXPECT_EQ(run->bytesRemaining, 0u);
  // Every bundle came from the read-ahead, in the order the restore asked for them.
  for (const std::string& message : capture.Messages("WARN")) {
    EXPECT_THAT(message, Not(HasSubstr("Read-ahead cache MISS")));
  }
  EXPECT_EQ(TreeContents(RestoredTree()), TreeContents(mWorld.mTree.Get()));
  // Times are kept in whole seconds.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(stdfs::last_write_time(RestoredTree() / "big.bin")),
            std::chrono::floor<std::chrono::seconds>(stdfs::last_write_time(mWorld.mTree / "big.bin")));
}

TEST_F(RestoreEndToEndTest, AnEncryptedVolumeComesBackWithItsKey) {
  WriteTree();
  VaultBackupEngine::Settings settings = mWorld.MakeSettings();
  mWorld.UseVolumeManagerStorage("volume password", settings);
  const std::int64_t snapshot = BackUp(settings);

  // Without the key nothing stored in blocks can be read.
  const std::unique_ptr<test::RestoreRun> keyless = Restore(snapshot, MasterKey(false), false);
  EXPECT_FALSE(keyless->Errors().empty());
  stdfs::remove_all(mDestination.Get());
  stdfs::create_directories(mDestination.Get());

  const std::unique_ptr<test::RestoreRun> run = Restore(snapshot, settings.mMasterKey, false);
  ASSERT_FALSE(run->error.has_value()) << run->error->GetFullDescription();
  EXPECT_THAT(run->Errors(), ElementsAre());
  EXPECT_EQ(TreeContents(RestoredTree()), TreeContents(mWorld.mTree.Get()));
}

TEST_F(RestoreEndToEndTest, AFlippedByteInABundleIsCaught) {
  WriteTree();
  const std::int64_t snapshot = BackUp(mWorld.MakeSettings());
  ASSERT_FALSE(Restore(snapshot, MasterKey(false), false)->error.has_value());
  const stdfs::path unique = RestoredTree() / "unique.bin";
  const auto restoredAt = stdfs::last_write_time(unique);

  // A byte in the middle of unique.bin's first block, and no MD5 to tell the bundle is damaged.
  std::string bundleId;
  std::int64_t offset = 0;
  {
    const std::unique_ptr<test::RawDb> db = mWorld.OpenVault();
    const std::vector<std::string> rows = db->Rows(
        "select blocks.bundleid, blocks.bundleoffset from files join fileblocks using (fileid) join blocks "
        "using (blockid) where files.filename='unique.bin' and fileblocks.idx=0");
    ASSERT_EQ(rows.size(), 1u);
    bundleId = rows[0].substr(0, rows[0].find('|'));
    offset = std::stoll(rows[0].substr(rows[0].find('|') + 1));
    db->Exec("update bundles set md5=''");
  }
  const stdfs::path object =
      mWorld.StorageFolder() / VolumeManager::GetBundlePath(test::kVaultId, std::stoll(bundleId)).ToString();
  std::string bytes = test::ReadRaw(object);
  bytes[static_cast<std::size_t>(offset) + 20] ^= 0x01;
  test::WriteRaw(object, bytes);

  const std::unique_ptr<test::RestoreRun> run = Restore(snapshot, MasterKey(false), true);
  ASSERT_FALSE(run->error.has_value());
  EXPECT_THAT(run->Errors(), ElementsAre("106 " + unique.string()));
  EXPECT_EQ(test::ReadRaw(unique), test::ReadRaw(mWorld.mTree / "unique.bin"));
  EXPECT_EQ(stdfs::last_write_time(unique), restoredAt);
  const std::string kept = test::ReadRaw(unique.string() + ".quvo_integrity_check_failed");
  EXPECT_EQ(kept.size(), stdfs::file_size(unique));
  EXPECT_NE(kept, test::ReadRaw(unique));
  EXPECT_FALSE(stdfs::exists(unique.string() + ".restore.atmpw"));
  EXPECT_FALSE(stdfs::exists(unique.string() + ".agent.aoldw"));
}

// A power cut after a backup's archive left the machine may take the end of its snapshot from the machine's vault
// database: the completion's commit never reached the disk, or its journal came back and undid it. The cache then
// holds the snapshot in progress, with the versions it replaced still current, while storage's newest archive holds
// it complete. A restore of it with that cache takes the archive and brings the snapshot back whole; a backup on
// that cache neither rolls the snapshot back nor fails.
TEST_F(RestoreEndToEndTest, ASnapshotWhoseEndTheCacheLostComesBackFromItsArchive) {
  const LostEnd lost = BackUpTwiceAndLoseTheSecondsEnd();
  const std::int64_t second = lost.second;
  const auto& tree = lost.secondTree;
  const stdfs::path database = mWorld.VaultCacheFolder() / (std::string(test::kVaultId) + "-backup.db");
  const stdfs::path stale = mWorld.VaultCacheFolder() / "stale-copy";
  stdfs::copy_file(database, stale, stdfs::copy_options::overwrite_existing);

  const std::unique_ptr<test::RestoreRun> run = Restore(second, MasterKey(false), false);
  ASSERT_FALSE(run->error.has_value()) << run->error->GetFullDescription();
  EXPECT_THAT(run->Errors(), ElementsAre());
  EXPECT_EQ(TreeContents(RestoredTree()), tree);

  // The same stale cache under a backup.
  stdfs::copy_file(stale, database, stdfs::copy_options::overwrite_existing);
  stdfs::remove(stale);
  std::vector<std::string> info;
  {
    test::LogCapture capture(log4cxx::Level::getInfo());
    const test::RunResult next = mWorld.RunBackup(mWorld.MakeSettings());
    ASSERT_TRUE(next.Succeeded());
    EXPECT_EQ(next.snapshotId, second + 1);
    info = capture.Messages("INFO");
  }
  EXPECT_THAT(info, Not(Contains(HasSubstr("Rolling back"))));
  EXPECT_EQ(mWorld.OpenVault()->Rows("select snapshotid, state from snapshots order by snapshotid;"),
            (std::vector<std::string>{"1|1", "2|1", "3|1"}));
  stdfs::remove_all(mDestination.Get());
  stdfs::create_directories(mDestination.Get());
  const std::unique_ptr<test::RestoreRun> again = Restore(second, MasterKey(false), false);
  ASSERT_FALSE(again->error.has_value()) << again->error->GetFullDescription();
  EXPECT_EQ(TreeContents(RestoredTree()), tree);
}

// The same stale cache while storage's archive cannot be fetched, for a reason that is not the archive's own (a
// transfer that fails; a full drive or the service would do the same): the restores of the snapshots before it work
// from the cache as they did before it was archived, and a restore of the snapshot itself is refused as one the vault
// holds unfinished.
TEST_F(RestoreEndToEndTest, AStaleCacheWhoseArchiveIsOutOfReachStillRestoresTheSnapshotsBefore) {
  const LostEnd lost = BackUpTwiceAndLoseTheSecondsEnd();
  int archiveReads = 0;
  mWorld.mScriptedStorage->SetBeforeRead([&archiveReads](int, const Path& path) {
    if (path.ToString().find("/DB/") != std::string::npos) {
      ++archiveReads;
      ZEL_THROW(ExCode::ReadFailed, "Connection reset by peer {path=" + path.ToString() + "}");
    }
  });

  std::vector<std::string> warnings;
  {
    test::LogCapture capture(log4cxx::Level::getWarn());
    const std::unique_ptr<test::RestoreRun> run = Restore(lost.first, MasterKey(false), false);
    ASSERT_FALSE(run->error.has_value()) << run->error->GetFullDescription();
    EXPECT_THAT(run->Errors(), ElementsAre());
    EXPECT_EQ(TreeContents(RestoredTree()), lost.firstTree);
    warnings = capture.Messages("WARN");
  }
  EXPECT_EQ(archiveReads, 1);
  EXPECT_THAT(warnings, Contains(HasSubstr("is opened as it is")));

  stdfs::remove_all(mDestination.Get());
  stdfs::create_directories(mDestination.Get());
  const std::unique_ptr<test::RestoreRun> refused = Restore(lost.second, MasterKey(false), false);
  ASSERT_TRUE(refused->error.has_value());
  EXPECT_THAT(refused->error->GetFullDescription(), HasSubstr("the vault holds no completed snapshot"));
}

}  // namespace
}  // namespace zel
