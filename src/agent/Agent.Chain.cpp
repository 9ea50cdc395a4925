// The agent's own policy chain: one row per policy, in the order of set-up.

#include "agent/Agent.h"

#include "agent/AgentPolicy.h"
#include "agent/BackendServicesPolicy.h"
#include "agent/BackupManagerPolicy.h"
#include "agent/BootstrapPolicy.h"
#include "agent/ConfigurationPolicy.h"
#include "agent/DiskSpacePolicy.h"
#include "agent/DispatchToAccountServicesPolicy.h"
#include "agent/DispatchToJupPolicy.h"
#include "agent/DispatcherPolicy.h"
#include "agent/HeartbeatPolicy.h"
#include "agent/JupPolicy.h"
#include "agent/LogHandlingPolicy.h"
#include "agent/SingleInstancePolicy.h"
#include "agent/TaskmasterPolicy.h"
#include "config/Configuration.h"
#include "services/AccountServices.h"
#include "tasks/Dispatcher.h"
#include "tasks/Taskmaster.h"

#include <memory>

namespace zel {

// The process-wide services are looked up when a row is made, not before: the first lookup creates each of them.
Agent::PolicyChain Agent::MakeStandardChain() {
  const AgentSettings& settings = mAgentSettings;
  return PolicyChain{
      [&settings] {
        return std::make_unique<LogHandlingPolicy>(settings.mConfigurationDirectory, settings.mLogDirectory);
      },
      [&settings] { return std::make_unique<SingleInstancePolicy>(settings.mSingleInstanceDirectory); },
      [] { return std::make_unique<TaskmasterPolicy>(); },
      [&settings] { return std::make_unique<BootstrapPolicy>(settings.mConfigurationDirectory); },
      [&settings] { return std::make_unique<DiskSpacePolicy>(settings.mLogDirectory); },
      [this] { return std::make_unique<BackendServicesPolicy>(&mShutdown); },
      [&settings] { return std::make_unique<BackupManagerPolicy>(settings.mCacheDirectory, settings.mVssDirectory); },
      [] {
        // The holder knows no web service: the account service's download is plugged in before the first load.
        AccountServices::InstallConfigurationDownloader(Configuration::GetInstance());
        return std::make_unique<ConfigurationPolicy>();
      },
      [&settings] { return std::make_unique<DispatcherPolicy>(settings.mCacheDirectory); },
      [this, &settings] {
        return std::make_unique<JupPolicy>(mJupClient, *Dispatcher::GetInstance(), Configuration::GetInstance(),
                                           settings.mCacheDirectory);
      },
      [this] {
        return std::make_unique<HeartbeatPolicy>(*Taskmaster::GetInstance(), *Dispatcher::GetInstance(), mJupClient,
                                                 Configuration::GetInstance());
      },
      [this] {
        return std::make_unique<DispatchToJupPolicy>(*Taskmaster::GetInstance(), *Dispatcher::GetInstance(), mJupClient,
                                                     Configuration::GetInstance());
      },
      [] {
        return std::make_unique<DispatchToAccountServicesPolicy>(*Dispatcher::GetInstance(),
                                                                 Configuration::GetInstance());
      },
  };
}

}  // namespace zel
