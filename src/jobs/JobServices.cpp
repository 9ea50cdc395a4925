#include "jobs/JobServices.h"

#include "config/Configuration.h"
#include "tasks/Dispatcher.h"
#include "tasks/Taskmaster.h"

namespace zel {

Taskmaster& JobServices::GetTaskmaster() const {
  return taskmaster != nullptr ? *taskmaster : *Taskmaster::GetInstance();
}

Dispatcher& JobServices::GetDispatcher() const {
  return dispatcher != nullptr ? *dispatcher : *Dispatcher::GetInstance();
}

Configuration& JobServices::GetConfiguration() const {
  return configuration != nullptr ? *configuration : Configuration::GetInstance();
}

VaultBackupEngine::Seams JobServices::MakeBackupEngineSeams() const {
  VaultBackupEngine::Seams seams;
  seams.taskmaster = &GetTaskmaster();
  seams.dispatcher = &GetDispatcher();
  seams.configuration = &GetConfiguration();
  if (adjustBackupEngine) {
    adjustBackupEngine(seams);
  }
  return seams;
}

void JobServices::PrepareVaultDbManager(VaultDbManager& manager, const VolumeConfig& volume) const {
  if (prepareVaultDbManager) {
    prepareVaultDbManager(manager, volume);
  }
}

}  // namespace zel
