// The data-safety check of the cleanup: a tree backed up by the backup engine, changed and backed up again, then
// cleaned up with repacking once the old versions have expired. The restore engine must then bring back every
// current file byte for byte, and a further backup of the unchanged tree must store nothing new.

#include "backup/EngineTestSupport.h"
#include "cleanup/CleanupEngineReport.h"
#include "cleanup/VaultCleanupEngine.h"
#include "foundation/TimeHelpers.h"
#include "fs/WindowsFs.h"
#include "restore/RestoreEngineReport.h"
#include "restore/VaultRestoreEngine.h"
#include "support/LogCapture.h"
#include "tasks/DispatcherEvent.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <iterator>
#include <map>

namespace zel {
namespace {

using test::EngineWorld;
using test::NoiseBytes;
using test::WriteFile;

class DataSafetyTest : public ::testing::Test {
 protected:
  void ExpectBackedUp(const test::RunResult& run) {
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

  // Restores the snapshot into a fresh folder with the restore engine; the regular files found there, by name.
  std::map<std::string, std::string> RestoredTree(std::int64_t snapshotId) {
    const std::filesystem::path destination = mWorld.mFolders.Get() / ("restored-" + std::to_string(snapshotId));
    std::filesystem::create_directories(destination);
    VaultRestoreEngine::Settings settings;
    settings.mRestoreId = "restore-1";
    settings.mBackupConfigurationId = test::kExternalConfigurationId;
    settings.mVaultId = test::kVaultId;
    settings.mVaultCacheDirectory = Path(mWorld.VaultCacheFolder().string());
    settings.mSnapshotId = snapshotId;
    settings.mDestination = Path(destination.string());
    settings.mInclusions = boost::make_shared<FsFilterVector>();
    settings.mExclusions = boost::make_shared<FsFilterVector>();
    VaultRestoreEngine::Seams seams = test::QuietRestoreSeams(mWorld.mTaskmaster);
    seams.downloadsAtOnce = 2;

    RestoreEngineReport report;
    VaultDbManager manager(Path(mWorld.VaultCacheFolder().string()), test::kVaultId, mWorld.mStorage, false, "", "");
    {
      VaultRestoreEngine engine(boost::make_shared<WindowsFs>(Path(destination.string())), mWorld.mStorage, manager,
                                "request-1", settings, report, std::move(seams));
      EXPECT_NO_THROW(engine.ConductRestore());
    }
    EXPECT_TRUE(report.GetErrors().empty());
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(destination)) {
      if (entry.is_regular_file()) {
        std::ifstream in(entry.path(), std::ios::binary);
        tree[entry.path().filename().string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    return tree;
  }

  EngineWorld mWorld;
};

TEST_F(DataSafetyTest, FilesReadBackByteForByteAfterARepackingCleanup) {
  // Backup 1: six files of about a megabyte, packed into one bundle.
  std::map<std::string, std::string> files;
  for (std::uint32_t i = 1; i <= 6; ++i) {
    files["f" + std::to_string(i) + ".bin"] = NoiseBytes(1000000 + 1000 * i, i);
  }
  for (const auto& [name, content] : files) {
    WriteFile(mWorld.mTree / name, content);
  }
  ExpectBackedUp(mWorld.RunBackup());
  const std::vector<std::string> firstBundles = mWorld.StoredBundles();
  ASSERT_EQ(firstBundles.size(), 1u);

  // Backup 2, a day later: three files deleted, one changed. Their old versions are kept 30 days.
  mWorld.mNow += boost::posix_time::hours(24);
  for (const char* name : {"f1.bin", "f2.bin", "f3.bin"}) {
    std::filesystem::remove(mWorld.mTree / name);
    files.erase(name);
  }
  files["f4.bin"] = NoiseBytes(900000, 44);
  WriteFile(mWorld.mTree / "f4.bin", files["f4.bin"]);
  const test::RunResult second = mWorld.RunBackup();
  ExpectBackedUp(second);

  // The cleanup, 60 days later: the first bundle holds two live files of six and is repacked.
  {
    test::LogCapture log;
    VaultCleanupEngine::Settings settings;
    settings.mVaultId = test::kVaultId;
    settings.mVaultCacheDirectory = Path(mWorld.VaultCacheFolder().string());
    boost::property_tree::ptree entry;
    entry.put("Id", test::kExternalConfigurationId);
    entry.put("DaysToKeepOldFileVersions", 30);
    entry.put("KeepOldFileVersionsIndefinitely", false);
    settings.mBackupConfigs = {BackupConfig(entry)};
    VaultCleanupEngine::Seams seams;
    const std::int64_t cleanupTime = ToEpochSeconds(mWorld.mNow + boost::posix_time::hours(24 * 60));
    seams.now = [cleanupTime] { return cleanupTime; };
    seams.accountId = [] { return std::string("account"); };
    seams.configurationJson = [] { return std::string("{}"); };
    seams.dispatcher = &mWorld.mDispatcher;
    seams.progress.publish = [](const std::string&, const nlohmann::json&) {};
    CleanupEngineReport report("cleanup-1");
    VaultCleanupEngine engine(mWorld.mStorage, settings, report, &mWorld.mTaskmaster, seams);
    ASSERT_NO_THROW(engine.StartCleanup());
    EXPECT_GT(report.mBytesBefore, report.mBytesAfter);
  }
  const std::vector<std::string> cleanedBundles = mWorld.StoredBundles();
  EXPECT_EQ(std::count(cleanedBundles.begin(), cleanedBundles.end(), firstBundles.front()), 0);
  EXPECT_EQ(cleanedBundles.size(), 2u);  // the second backup's bundle and the repacked one

  const std::map<std::string, std::string> restored = RestoredTree(second.snapshotId);
  ASSERT_EQ(restored.size(), files.size());
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    ASSERT_EQ(restored.count(name), 1u);
    EXPECT_TRUE(restored.at(name) == content);
  }

  // The vault stays usable for backups: the unchanged tree stores no new block, and restores the same again.
  mWorld.mNow += boost::posix_time::hours(24 * 61);
  const test::RunResult third = mWorld.RunBackup();
  ExpectBackedUp(third);
  EXPECT_EQ(mWorld.StoredBundles().size(), 2u);
  EXPECT_TRUE(RestoredTree(third.snapshotId) == restored);
}

}  // namespace
}  // namespace zel
