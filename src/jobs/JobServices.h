#pragma once

// zel::JobServices: the services a job reaches while it runs. The agent's jobs use the process-wide ones (every
// member empty); tests give their own pool, dispatcher and configuration holder and adjust what the engines get.
// A value copied into every job functor (and into the jobs a scheduled-backup queuer makes); the pointed-to
// services are borrowed and must outlive every job that holds them.

#include "backup/VaultBackupEngine.h"
#include "cleanup/VaultCleanupEngine.h"
#include "foundation/CleanString.h"
#include "restore/VaultRestoreEngine.h"

#include <functional>
#include <string>

namespace zel {

class Configuration;
class Dispatcher;
class Taskmaster;
class VaultDbManager;
class VolumeConfig;

struct JobServices {
  // Null: Taskmaster::GetInstance, Dispatcher::GetInstance, Configuration::GetInstance.
  Taskmaster* taskmaster = nullptr;
  Dispatcher* dispatcher = nullptr;
  Configuration* configuration = nullptr;
  // The local file system: the source of backups and previews, the destination of restores. Empty: a
  // zel::WindowsFs over the process's current directory.
  std::function<AbstractFsPtr()> makeLocalFs;
  // Called with the seams of every backup engine (backup and preview) after the three services above are in
  // them; empty: the engine's defaults.
  std::function<void(VaultBackupEngine::Seams&)> adjustBackupEngine;
  // Called with the seams of every restore engine after the services above are in them; empty: the defaults.
  std::function<void(VaultRestoreEngine::Seams&)> adjustRestoreEngine;
  // Called with the seams of every cleanup engine after the services above are in them; empty: the defaults.
  std::function<void(VaultCleanupEngine::Seams&)> adjustCleanupEngine;
  // Called with every vault-database manager a job builds, with the volume it serves, before the engine gets it;
  // empty: the delta transfer of DeltaUploads.h when it applies.
  std::function<void(VaultDbManager&, const VolumeConfig&)> prepareVaultDbManager;

  Taskmaster& GetTaskmaster() const;
  // The account service's host (the bootstrap "ApiHostName") and the current auth token, for every report and
  // identifier request. The host asserts a loaded bootstrap file (9001).
  std::string GetApiHostName() const;
  CleanString GetAuthToken() const;
  Dispatcher& GetDispatcher() const;
  Configuration& GetConfiguration() const;
  AbstractFsPtr MakeLocalFs() const;
  // The seams of a backup engine run by a job: the three services, then adjustBackupEngine.
  VaultBackupEngine::Seams MakeBackupEngineSeams() const;
  // The seams of a restore engine run by a job: the pool, publications and subscriptions on the dispatcher, the
  // configuration text of the holder, progress on the dispatcher; then adjustRestoreEngine.
  VaultRestoreEngine::Seams MakeRestoreEngineSeams() const;
  // The seams of a cleanup engine run by a job: subscriptions and progress on the dispatcher, the account id and
  // the configuration text of the holder; then adjustCleanupEngine.
  VaultCleanupEngine::Seams MakeCleanupEngineSeams() const;
  // prepareVaultDbManager, or else the delta transfer of DeltaUploads.h when it applies.
  void PrepareVaultDbManager(VaultDbManager& manager, const VolumeConfig& volume) const;
};

}  // namespace zel
