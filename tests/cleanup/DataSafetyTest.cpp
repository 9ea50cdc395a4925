// The data-safety check of the cleanup: a tree backed up by the backup engine, changed and backed up again, then
// cleaned up with repacking once the old versions have expired. Every current file must read back byte for byte
// from its stored blocks afterwards, and a further backup of the unchanged tree must store nothing new.

#include "backup/EngineTestSupport.h"
#include "bundles/BundleManager.h"
#include "cleanup/CleanupEngineReport.h"
#include "cleanup/VaultCleanupEngine.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "foundation/TimeHelpers.h"
#include "support/LogCapture.h"
#include "vaultdb/VaultDb.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <map>

namespace zel {
namespace {

using test::EngineWorld;
using test::NoiseBytes;
using test::RawDb;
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

  // The current version of every file, put back together from its blocks (or its row for small files).
  std::map<std::string, std::string> StoredTree() {
    std::map<std::string, std::string> tree;
    auto db = boost::make_shared<VaultDb>();
    db->Open(Path((mWorld.VaultCacheFolder() / (std::string(test::kVaultId) + "-backup.db")).string()));
    BundleManager reader(db, mWorld.mStorage, test::kVaultId, Path(mWorld.VaultCacheFolder().string()),
                         &mWorld.mTaskmaster, 1);
    RawDb raw((mWorld.VaultCacheFolder() / (std::string(test::kVaultId) + "-backup.db")).string());
    for (const std::string& row :
         raw.Rows("select fileid, filename from files where type = 0 and lastsnapshotid = 2000000000;")) {
      const std::string fileId = row.substr(0, row.find('|'));
      const std::string name = row.substr(row.find('|') + 1);
      std::string content;
      for (const std::string& block :
           raw.Rows("select blockid from fileblocks where fileid = " + fileId + " order by idx;")) {
        MemoryBuffer buffer(0, MemoryBuffer::kDefaultMaxCapacity, false);
        MemoryStream out(buffer);
        const std::uint64_t length = reader.GetBlock(std::stoll(block), out);
        content += buffer.ToString(length, 0);
      }
      tree[name] = content;
    }
    db->Close();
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
  ExpectBackedUp(mWorld.RunBackup());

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

  const std::map<std::string, std::string> stored = StoredTree();
  ASSERT_EQ(stored.size(), files.size());
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    ASSERT_EQ(stored.count(name), 1u);
    EXPECT_TRUE(stored.at(name) == content);
  }

  // The vault stays usable for backups: the unchanged tree stores no new block.
  mWorld.mNow += boost::posix_time::hours(24 * 61);
  ExpectBackedUp(mWorld.RunBackup());
  EXPECT_EQ(mWorld.StoredBundles().size(), 2u);
  EXPECT_EQ(StoredTree(), stored);
}

}  // namespace
}  // namespace zel
