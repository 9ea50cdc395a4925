#include "jobs/Backup.h"

#include "foundation/Checks.h"
#include "jobs/JobStateEvents.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace zel {

std::int32_t ReasonCodeForError(std::int32_t errorCode) {
  if (errorCode >= 2000 && errorCode < 4000) {
    return 502;
  }
  if (errorCode >= 4000 && errorCode < 6000) {
    return 501;
  }
  return 500;
}

Backup::Backup(std::string backupId, std::string backupConfigurationId, std::string requestId, Path cacheDirectory,
               Path vssDirectory)
    : mBackupId(std::move(backupId)),
      mBackupConfigurationId(std::move(backupConfigurationId)),
      mRequestId(std::move(requestId)),
      mCacheDirectory(std::move(cacheDirectory)),
      mVssDirectory(std::move(vssDirectory)) {}

void Backup::operator()() {
  ZEL_THROW(ExCode::NotImplemented, "");
}

void Backup::PublishState(const std::string& eventName, std::string backupId, std::string backupConfigurationId,
                          Dispatcher* dispatcher) {
  ZEL_LOG_INFO("Backup: Publishing state {event_name=" << eventName << ", backup_id=" << backupId << "}");
  PublishJobState(
      dispatcher, eventName,
      nlohmann::json{{"BackupId", std::move(backupId)}, {"BackupConfigurationId", std::move(backupConfigurationId)}});
}

}  // namespace zel
