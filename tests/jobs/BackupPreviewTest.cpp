// The backup preview: a dry run that stores nothing, publishes nothing and reports nothing; a preview of an
// encrypted volume with its stored password; an unknown configuration.

#include "JobsTestSupport.h"

#include "jobs/Backup.h"
#include "jobs/BackupPreview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zel {
namespace {

using test::JobsWorld;
using test::WriteFile;

// Runs previews against a shared jobs world and then looks at what they leave behind: the events,
// the requests the fake received, the bundle objects in local storage and the cache folder. The
// tests load the configuration before they make a preview, and the preview gets its services from
// that same world. A dry run is judged by the absence of change, so one test first runs a real
// backup to have a bundle count to compare with.
class BackupPreviewTest : public ::testing::Test {
 protected:
  BackupPreview MakePreview(const std::string& configurationId = test::kConfigurationId) {
    BackupPreview preview(configurationId, "preview-1", Path(mWorld.CacheFolder().string()));
    preview.SetServices(mWorld.Services());
    return preview;
  }
  // Bundle objects in storage.
  std::size_t StoredBundles() const {
    const std::filesystem::path bundles = mWorld.StorageFolder() / "BACKUPS" / "v2.0" / test::kVaultId / "BUNDLES";
    std::size_t count = 0;
    // The folder need not exist before a backup has run, and directory_iterator would throw on it,
    // so a missing folder counts as 0 bundles.
    if (std::filesystem::exists(bundles)) {
      for (const auto& entry : std::filesystem::directory_iterator(bundles)) {
        count += entry.path().extension() != ".json" ? 1 : 0;
      }
    }
    return count;
  }

  JobsWorld mWorld;
};

TEST_F(BackupPreviewTest, APreviewStoresNoDataPublishesNoStateAndSendsNothing) {
  WriteFile(mWorld.mTree / "a.txt", std::string(20000, 'a'));
  mWorld.LoadConfiguration();
  BackupPreview preview = MakePreview();
  preview();
  ASSERT_TRUE(mWorld.mEvents.Settle());

  EXPECT_TRUE(mWorld.mEvents.Events().empty());
  EXPECT_TRUE(mWorld.mFake.Requests().empty());
  EXPECT_EQ(StoredBundles(), 0u);
  // It takes no lock file.
  EXPECT_FALSE(std::filesystem::exists(mWorld.CacheFolder() / "backup-running.lock"));
}

TEST_F(BackupPreviewTest, AnEncryptedVolumeIsPreviewedWithTheMasterKeyOfItsStoredPassword) {
  WriteFile(mWorld.mTree / "a.txt", std::string(20000, 'a'));
  mWorld.mConfiguration.SetVolumeEncryptionPassword(test::kVolumeUri, CleanString("volume secret"));
  mWorld.LoadConfiguration(nlohmann::json::array({JobsWorld::Volume(true)}));
  Backup backup("b-1", test::kConfigurationId, "", Path(mWorld.CacheFolder().string()), Path());
  backup.SetServices(mWorld.Services());
  backup();
  const std::size_t bundles = StoredBundles();
  // Without this check the comparison at the end could pass as 0 equal to 0.
  ASSERT_GT(bundles, 0u);

  // The new file gives the preview data that a backup would have to store, so an unchanged count
  // means something.
  WriteFile(mWorld.mTree / "b.txt", std::string(20000, 'b'));
  BackupPreview preview = MakePreview();
  preview();
  EXPECT_EQ(StoredBundles(), bundles);
}

TEST_F(BackupPreviewTest, AnUnknownConfigurationEndsWithTheLookupFailureAndPublishesNothing) {
  mWorld.LoadConfiguration();
  BackupPreview preview = MakePreview("99");
  test::ExpectError([&] { preview(); }, ExCode::BackupConfigNotFound, "Backup configuration not found (99)");
  ASSERT_TRUE(mWorld.mEvents.Settle());
  EXPECT_TRUE(mWorld.mEvents.Events().empty());
}

}  // namespace
}  // namespace zel
