// Retention: the stored backup configurations brought in line with the volume's configurations before anything
// is deleted. Configurations gone from the configuration retire their versions and are marked removed; changed
// retention recomputes the cleanup indexes of a configuration's snapshots, old versions and blocks.

#include "cleanup/VaultCleanupEngine.h"

#include "backup/CleanupIndex.h"
#include "cleanup/CleanupHelpers.h"
#include "foundation/Checks.h"
#include "vaultdb/DbBackupConfig.h"
#include "vaultdb/VaultDb.h"

#include <boost/thread/thread_only.hpp>

#include <vector>

namespace zel {

void VaultCleanupEngine::RemoveDeletedBackupConfigsFromDatabase() {
  ZEL_TRACE();
  ZEL_ASSERT(mVaultDb != NULL);
  boost::this_thread::interruption_point();
  if (mSettings.mBackupConfigs.empty()) {
    // Every stored configuration would count as deleted and its versions would expire: a configuration that
    // lists no backup for the volume is far likelier to be incomplete than meant.
    const std::string text =
        "The volume has no backup configuration; the vault's configurations are kept {vault_id=" + mSettings.mVaultId +
        "}";
    ZEL_LOG_ERROR(text);
    ZEL_THROW(ExCode::BackupConfigNotFound, text);
  }
  const std::int64_t lastSnapshotId = mGarbageCollectionEntryId - 1;

  // Versions of configurations without a stored row (or only a removed one) get a grace period from now.
  try {
    const int grace = CalculateCleanupIndex(Now(), MISSING_CONFIGURATION_GRACE_DAYS, mCleanupOffset);
    mVaultDb->UpdateFileLastSnapshotIdandCleanupIndexForMissingBackupConfigurations(lastSnapshotId, grace);
    mVaultDb->StartFileBlockCleanup();
    mVaultDb->FileBlockCleanupForMissingBackupConfigurations();
    mVaultDb->FinishFileBlockCleanup();
  }
  ZEL_CATCH_LOG_AND_RETHROW()

  std::vector<DbBackupConfig> stored;
  try {
    mVaultDb->GetBackupConfigurations(stored);
  }
  ZEL_CATCH_LOG_AND_RETHROW()

  try {
    try {
      std::vector<std::string> configured;
      for (const BackupConfig& config : mSettings.mBackupConfigs) {
        configured.push_back(GetExistingBackupConfigurationId(*mVaultDb, config.GetId()));
      }
      std::vector<DbBackupConfig> removed;
      for (const DbBackupConfig& row : stored) {
        bool found = false;
        for (const std::string& internalId : configured) {
          if (internalId == row.mBackupConfigurationId) {
            found = true;
            break;
          }
        }
        if (!found) {
          ZEL_LOG_INFO("Configuration in database is no longer found in config {internal_id="
                       << row.mBackupConfigurationId << "}");
          removed.push_back(row);
        }
      }
      for (const DbBackupConfig& row : removed) {
        // The versions that were current become old versions expiring after the configuration's own retention,
        // counted from now; the configuration's snapshots keep the indexes they have.
        int days = row.mCleanupDays;
        if (days < 0) {
          // Stored by an agent that took a negative retention as it came: counted from now it would expire
          // every version at once, so the versions get the period of a configuration without a row.
          ZEL_LOG_WARN("Negative stored retention of a removed configuration, the grace period applies {internal_id="
                       << row.mBackupConfigurationId << ", stored_days=" << days
                       << ", grace_days=" << MISSING_CONFIGURATION_GRACE_DAYS << "}");
          days = MISSING_CONFIGURATION_GRACE_DAYS;
        }
        const int expiry = CalculateCleanupIndex(Now(), days, mCleanupOffset);
        mVaultDb->UpdateFileLastSnapshotIdandCleanupIndexForDeletedBackupConfigurations(row.mBackupConfigurationId,
                                                                                        lastSnapshotId, expiry);
        mVaultDb->DeleteBackupConfiguration(row.mBackupConfigurationId);
        mVaultDb->StartFileBlockCleanup();
        mVaultDb->FileBlockCleanupForBackupConfigurationId(row.mBackupConfigurationId);
        mVaultDb->FinishFileBlockCleanup();
      }
      if (!removed.empty()) {
        mVaultDb->StartFileBlockCleanup();
        mVaultDb->FileBlockCleanupForLastSnapshot(lastSnapshotId);
        mVaultDb->FinishFileBlockCleanup();
      }
      // Also when nothing was removed now: a removed configuration goes once its last version is gone.
      mVaultDb->DeleteUnreferencedBackupConfigurations();
    }
    ZEL_CATCH_LOG_AND_RETHROW()
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

void VaultCleanupEngine::UpdateCleanupIndexesForBackupConfigs() {
  ZEL_TRACE();
  boost::this_thread::interruption_point();
  std::vector<DbBackupConfig> stored;
  mVaultDb->GetBackupConfigurations(stored);
  if (stored.empty()) {
    ZEL_LOG_ERROR("No configs could be fetched from the database");
    return;
  }
  try {
    std::vector<DbBackupConfig> changed;
    for (const BackupConfig& config : mSettings.mBackupConfigs) {
      const std::string externalId = config.GetId();
      const std::string internalId = GetExistingBackupConfigurationId(*mVaultDb, externalId);
      if (internalId.empty()) {
        ZEL_LOG_WARN("Unable to find internal config ID for external ID {internal_id=" << externalId);
        continue;
      }
      DbBackupConfig* row = nullptr;
      for (DbBackupConfig& candidate : stored) {
        if (candidate.mBackupConfigurationId == internalId) {
          row = &candidate;
          break;
        }
      }
      if (row == nullptr) {
        continue;
      }
      int days = 0;
      try {
        days = config.GetDaysToKeepOldFileVersions();
      } catch (const Exception& e) {
        // A retention that cannot be used (negative, not a number) must not reindex anything: the stored one
        // stays in force, and the rest of the run goes on.
        if (e.GetOriginatingErrorCode() != ExCode::ConfigFieldConversion) {
          throw;
        }
        ZEL_LOG_WARN("Retention refused, the stored retention is kept {internal_id="
                     << internalId << ", stored_days=" << row->mCleanupDays << ", reason=" << e.GetDescription()
                     << "}");
        continue;
      }
      if (row->mCleanupDays == days) {
        ZEL_LOG_DEBUG("Skipping backup config for update {internal_id=" << internalId << "}");
        continue;
      }
      ZEL_LOG_DEBUG("Marking backup config for update {internal_id=" << internalId);
      const bool keepForever = config.GetKeepOldFileVersionsIndefinitely();
      ZEL_ASSERT((keepForever && days == KEEP_EXPIRED_FILES_FOREVER) || !keepForever);
      row->mCleanupDays = days;
      changed.push_back(*row);
    }
    for (const DbBackupConfig& row : changed) {
      if (row.mCleanupDays != KEEP_EXPIRED_FILES_FOREVER) {
        mVaultDb->UpdateCleanupIndexesByDays(row.mBackupConfigurationId, row.mCleanupDays,
                                             mVaultDb->GetCleanupOffset());
      } else {
        mVaultDb->UpdateCleanupIndexesByIndex(row.mBackupConfigurationId, static_cast<int>(KEEP_FOREVER_CLEANUP_INDEX));
      }
      mVaultDb->UpdateBackupConfiguration(row.mBackupConfigurationId, row.mCleanupDays);
      mVaultDb->StartFileBlockCleanup();
      mVaultDb->FileBlockCleanupForBackupConfigurationId(row.mBackupConfigurationId);
      mVaultDb->FinishFileBlockCleanup();
    }
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

}  // namespace zel
