#include "jobs/JobServices.h"

#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "fs/WindowsFs.h"
#include "tasks/Dispatcher.h"
#include "tasks/Taskmaster.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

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

std::string JobServices::GetApiHostName() const {
  std::string host;
  GetConfiguration().ReadBootstrapConfig([&host](const BootstrapConfig& bootstrap) { host = bootstrap.mHostName; });
  return host;
}

CleanString JobServices::GetAuthToken() const {
  return GetConfiguration().GetAuthToken();
}

AbstractFsPtr JobServices::MakeLocalFs() const {
  if (makeLocalFs) {
    return makeLocalFs();
  }
  return boost::make_shared<WindowsFs>(Path(boost::filesystem::current_path()));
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
