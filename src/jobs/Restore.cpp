#include "jobs/Restore.h"

#include "foundation/Checks.h"
#include "jobs/JobStateEvents.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace zel {

Restore::Restore(std::string restoreId, std::string backupConfigurationId, std::int64_t snapshotId,
                 std::string destination, bool overwriteFiles, FsFilterListPtr inclusions, FsFilterListPtr exclusions,
                 std::string requestId, VolumeConfig volumeConfig, SecureString volumePassword, Path cacheDirectory)
    : mRestoreId(std::move(restoreId)),
      mBackupConfigurationId(std::move(backupConfigurationId)),
      mSnapshotId(snapshotId),
      mDestination(std::move(destination)),
      mRequestId(std::move(requestId)),
      mOverwriteFiles(overwriteFiles),
      mInclusions(std::move(inclusions)),
      mExclusions(std::move(exclusions)),
      mVolumeConfig(std::move(volumeConfig)),
      mVolumePassword(std::move(volumePassword)),
      mCacheDirectory(std::move(cacheDirectory)) {}

void Restore::operator()() {
  ZEL_THROW(ExCode::NotImplemented, "");
}

void Restore::PublishState(const std::string& eventName, std::string restoreId, std::string backupConfigurationId,
                           Dispatcher* dispatcher) {
  ZEL_LOG_INFO("Restore: Publishing state {event_name=" << eventName << ", restore_id=" << restoreId << "}");
  PublishJobState(
      dispatcher, eventName,
      nlohmann::json{{"RestoreId", std::move(restoreId)}, {"BackupConfigurationId", std::move(backupConfigurationId)}});
}

}  // namespace zel
