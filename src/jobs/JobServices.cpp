/*
 * Resolves the services a job uses and packs them into the seams its engines take. An engine's
 * seams are first filled from the supplied or process-wide services and then handed to the
 * optional adjust hook. The callbacks put into the seams hold bare pointers to these services, not
 * to the JobServices value, so that value may go away before the engine does, but the services may
 * not.
 */
#include "jobs/JobServices.h"

#include "archive/DbDeltaUploader.h"
#include "archive/VaultDbManager.h"
#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "config/VolumeConfig.h"
#include "fs/WindowsFs.h"
#include "jobs/DeltaUploads.h"
#include "tasks/Dispatcher.h"
#include "tasks/Taskmaster.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include <utility>

namespace zel {

// The process-wide instance is not even asked for when a pool was supplied.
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
  // The host is copied out inside the callback, so no reference to the bootstrap data is kept
  // after the read.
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
  // The current directory is read at each call, so a later change of directory affects only file
  // systems made after it.
  return boost::make_shared<WindowsFs>(Path(boost::filesystem::current_path()));
}

VaultBackupEngine::Seams JobServices::MakeBackupEngineSeams() const {
  VaultBackupEngine::Seams seams;
  seams.taskmaster = &GetTaskmaster();
  seams.dispatcher = &GetDispatcher();
  seams.configuration = &GetConfiguration();
  // The hook comes last so that it can replace the services set above; run earlier, its changes to
  // them would be overwritten.
  if (adjustBackupEngine) {
    adjustBackupEngine(seams);
  }
  return seams;
}

VaultRestoreEngine::Seams JobServices::MakeRestoreEngineSeams() const {
  VaultRestoreEngine::Seams seams;
  seams.taskmaster = &GetTaskmaster();
  // Resolved here once: the callbacks below keep using this dispatcher and configuration even if
  // the members are changed afterwards.
  Dispatcher* const dispatcher = &GetDispatcher();
  Configuration* const configuration = &GetConfiguration();
  seams.publish = [dispatcher](const std::string& channel, const std::string& requestId,
                               const nlohmann::json& payload) {
    dispatcher->Publish(channel, requestId, payload, true);
  };
  seams.subscribe = [dispatcher](const std::string& channel,
                                 std::function<void(boost::shared_ptr<DispatcherEvent>)> handler) {
    // The engine hands over a plain std::function, which is wrapped in the dispatcher's own
    // handler type; the result of Subscribe goes back to the engine.
    return dispatcher->Subscribe(channel, Dispatcher::Handler(std::move(handler)));
  };
  seams.configurationState = [configuration] { return configuration->GetSanitizedConfigurationJson(); };
  seams.progress.publish = [dispatcher](const std::string& channel, const nlohmann::json& payload) {
    dispatcher->Publish(channel, payload, true);
  };
  if (adjustRestoreEngine) {
    adjustRestoreEngine(seams);
  }
  return seams;
}

VaultCleanupEngine::Seams JobServices::MakeCleanupEngineSeams() const {
  VaultCleanupEngine::Seams seams;
  Dispatcher* const dispatcher = &GetDispatcher();
  Configuration* const configuration = &GetConfiguration();
  seams.dispatcher = dispatcher;
  // Read at each call rather than captured, so the engine sees the account id the configuration
  // holds at that moment. The text is copied by its length, not up to a first null character.
  seams.accountId = [configuration] {
    const CleanString id = configuration->GetAccountId();
    return std::string(id.data(), id.size());
  };
  seams.configurationJson = [configuration] { return configuration->GetSanitizedConfigurationJson(); };
  seams.progress.publish = [dispatcher](const std::string& channel, const nlohmann::json& payload) {
    dispatcher->Publish(channel, payload, true);
  };
  if (adjustCleanupEngine) {
    adjustCleanupEngine(seams);
  }
  return seams;
}

void JobServices::PrepareVaultDbManager(VaultDbManager& manager, const VolumeConfig& volume) const {
  // A supplied hook replaces the default entirely: the early return means no delta uploader is set
  // unless the hook does it.
  if (prepareVaultDbManager) {
    prepareVaultDbManager(manager, volume);
    return;
  }
  // A null uploader, as for a volume without a data-services host, leaves the manager as it was.
  // Otherwise ownership moves to the manager.
  if (std::unique_ptr<DbDeltaUploader> uploader =
          MakeDeltaUploader(manager.GetStorageFs(), volume.GetDataServicesDomain(), manager.GetVaultCacheDirectory(),
                            GetConfiguration())) {
    manager.SetDeltaUploader(std::move(uploader));
  }
}

}  // namespace zel
