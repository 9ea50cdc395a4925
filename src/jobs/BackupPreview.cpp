#include "jobs/BackupPreview.h"

#include "archive/VaultDbManager.h"
#include "backup/BackupEngineReport.h"
#include "bundles/VolumeManager.h"
#include "config/BackupConfig.h"
#include "config/Configuration.h"
#include "config/VolumeConfig.h"
#include "crypto/SecureString.h"
#include "jobs/Backup.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <utility>

namespace zel {

BackupPreview::BackupPreview(std::string backupConfigurationId, std::string backupPreviewId, Path cacheDirectory)
    : mBackupConfigurationId(std::move(backupConfigurationId)),
      mBackupPreviewId(std::move(backupPreviewId)),
      mCacheDirectory(std::move(cacheDirectory)) {}

void BackupPreview::operator()() {
  Configuration& configuration = mServices.GetConfiguration();
  const BackupConfig config(mBackupConfigurationId, configuration);
  const std::string volumeUri = config.GetVolumeUri();
  const VolumeConfig volume(mCacheDirectory, volumeUri, configuration);

  const AbstractFsPtr sourceFs = mServices.MakeLocalFs();
  // The storage file system of an encrypted volume holds its master key, which the vault database's archive is
  // sealed with when the preview closes it: it is made with the stored password, as for a backup.
  SecureString password;
  if (configuration.VolumeHasPassword(volumeUri)) {
    password = configuration.GetVolumePassword(volumeUri);
  }
  const AbstractFsPtr storageFs = VolumeManager::CreateFs(volumeUri, password);
  VaultDbManager dbManager(volume.GetVaultCacheDirectory(), volume.GetBackupVaultId(), storageFs,
                           volume.IsEncryptionEnabled(), std::string(), std::string());
  mServices.PrepareVaultDbManager(dbManager, volume);

  VaultBackupEngine::Settings settings;
  settings.mBackupId = INVALID_BACKUP_ID;
  settings.mExternalConfigurationId = mBackupConfigurationId;
  settings.mVaultId = volume.GetBackupVaultId();
  settings.mVaultCacheDirectory = volume.GetVaultCacheDirectory();
  // The agent's own cache folder is left out of the walk, as a backup leaves it out.
  settings.mCacheDirectory = mCacheDirectory;
  SetRetentionSettings(config, settings);
  settings.mInclusions = config.GetFilters("Inclusions");
  settings.mExclusions = config.GetFilters("Exclusions");
  settings.mEncrypt = volume.IsEncryptionEnabled();
  if (password.NotEmpty()) {
    settings.mMasterKey = VolumeManager::ReadMasterKey(*storageFs, password);
  }

  // The engine's findings stay in the log and the vault database; the report is not sent.
  BackupEngineReport report;
  VaultBackupEngine engine(sourceFs, storageFs, dbManager, settings, report, mServices.MakeBackupEngineSeams());
  engine.StartPreview();
}

}  // namespace zel
