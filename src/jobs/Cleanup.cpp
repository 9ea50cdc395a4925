#include "jobs/Cleanup.h"

#include "foundation/Checks.h"
#include "jobs/JobChecks.h"
#include "jobs/JobStateEvents.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace zel {

Cleanup::Cleanup(std::string cleanupId, VolumeConfig volumeConfig, SecureString volumePassword,
                 std::vector<BackupConfig> backupConfigs, Path cacheDirectory, bool deepValidation)
    : mBackupConfigs(std::move(backupConfigs)),
      mVolumeConfig(std::move(volumeConfig)),
      mCleanupId(std::move(cleanupId)),
      mVolumePassword(std::move(volumePassword)),
      mCacheDirectory(std::move(cacheDirectory)),
      mDeepValidation(deepValidation) {}

void Cleanup::operator()() {
  ZEL_THROW(ExCode::NotImplemented, "");
}

void Cleanup::CheckConfigs() const {
  for (const BackupConfig& config : mBackupConfigs) {
    ZEL_CHECK_TEXT(config.GetVolumeUri() == mVolumeConfig.GetUri(), "config.VolumeUri() == mVolumeConfig.Uri()");
  }
}

void Cleanup::PublishState(const std::string& eventName, std::string cleanupId, Dispatcher* dispatcher) {
  ZEL_LOG_INFO("Cleanup: Publishing state {event_name=" << eventName << "}");
  PublishJobState(dispatcher, eventName, nlohmann::json{{"CleanupId", std::move(cleanupId)}});
}

void Cleanup::PublishState(const std::string& eventName) {
  PublishState(eventName, mCleanupId, &mServices.GetDispatcher());
}

}  // namespace zel
