// Cleanup scheduling after a backup: a "StartCleanup" event for the backup manager when the vault's cleanup week
// has come (or a bad block was replaced), unless a cleanup task is already queued.

#include "backup/VaultBackupEngine.h"

#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "config/VolumeConfig.h"
#include "crypto/RsaKeyPair.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "tasks/Dispatcher.h"
#include "tasks/Taskmaster.h"

#include <nlohmann/json.hpp>

namespace zel {

bool VaultBackupEngine::IsCleanupQueued() {
  return mTaskmaster->HasTaskContaining("Cleanup cleanupid=");
}

void VaultBackupEngine::ScheduleCleanupIfNeeded() {
  ZEL_TRACE();
  if (!mCleanupNeeded) {
    ZEL_LOG_DEBUG("No cleanup will be scheduled at this time");
    return;
  }
  if (IsCleanupQueued()) {
    ZEL_LOG_DEBUG("A cleanup is already queued, not scheduling another one.");
    return;
  }

  Configuration& configuration = GetConfiguration();
  nlohmann::json payload = nlohmann::json::object();
  payload["CleanupId"] = "";
  const VolumeConfig volume(mSettings.mCacheDirectory, mSettings.mVolumeUri, configuration);
  // The password is read and encrypted under the holder's lock, so a concurrent change is seen whole or not at all.
  std::string encryptedPassword;
  if (configuration.IsBootstrapped()) {
    configuration.ReadBootstrapConfig([&](const BootstrapConfig& bootstrap) {
      const SecureString password = bootstrap.TryGetVolumePassword(mSettings.mVolumeUri);
      if (password.NotEmpty()) {
        encryptedPassword = bootstrap.mRsaKeyPair->PublicEncrypt(password.Get());
      }
    });
  }
  nlohmann::json source = nlohmann::json::object();
  source["Password"] = encryptedPassword;
  source["EncryptionEnabled"] = volume.IsEncryptionEnabled();
  source["Uri"] = volume.GetUri();
  source["NetworkDrives"] = volume.GetNetworkDrives();
  source["BackupVaultId"] = volume.GetBackupVaultId();
  payload["VolumeSource"] = source;
  mDispatcher->Publish("StartCleanup", payload, false);
}

}  // namespace zel
