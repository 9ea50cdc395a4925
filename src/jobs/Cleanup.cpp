#include "jobs/Cleanup.h"

#include "foundation/Checks.h"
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
    if (config.GetVolumeUri() != mVolumeConfig.GetUri()) {
      // The check keeps the text by which this failure has always been known.
      detail::FailCheck(zelLogger(), "Assert failed! config.VolumeUri() == mVolumeConfig.Uri()",
                        "config.VolumeUri() == mVolumeConfig.Uri()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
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
