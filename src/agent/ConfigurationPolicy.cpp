/*
 * Leads three triggers into one static load function: the set-up itself, a repeating task and an
 * event subscription. The task and the subscription are created only after the first load has
 * succeeded, so a set-up that fails there leaves neither behind. Both capture a plain pointer to
 * the holder, which must therefore outlive them.
 */
#include "agent/ConfigurationPolicy.h"

#include "agent/JupEvents.h"
#include "config/Configuration.h"
#include "foundation/Checks.h"
#include "tasks/Dispatcher.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <memory>
#include <utility>

namespace zel {

namespace {

constexpr const char* kChangedChannel = "ConfigurationChanged";

}  // namespace

ConfigurationPolicy::ConfigurationPolicy() : ConfigurationPolicy(Seams()) {}

ConfigurationPolicy::ConfigurationPolicy(Seams seams) : AgentPolicy("Configuration Policy"), mSeams(std::move(seams)) {}

ConfigurationPolicy::~ConfigurationPolicy() = default;

Configuration& ConfigurationPolicy::GetConfiguration() const {
  return mSeams.configuration != nullptr ? *mSeams.configuration : Configuration::GetInstance();
}

void ConfigurationPolicy::LoadConfiguration() {
  LoadConfiguration(Configuration::GetInstance());
}

void ConfigurationPolicy::LoadConfiguration(Configuration& configuration) {
  configuration.LoadConfiguration();
  // A load that returns without throwing is not enough; the holder must also report that it is
  // initialized.
  if (!configuration.IsInitialized()) {
    // The check names the process-wide holder, as the agent knows it.
    detail::FailCheck(zelLogger(), "Assert failed! ZEL_CONFIG.IsInitialized()", "ZEL_CONFIG.IsInitialized()", __FILE__,
                      __PRETTY_FUNCTION__, __LINE__);
  }
}

void ConfigurationPolicy::OnConfigurationChanged(const boost::shared_ptr<DispatcherEvent>&) {
  // Goes to the process-wide holder even when the policy was built with another one; the
  // subscription made in the set-up loads the policy's own holder through a lambda.
  LoadConfiguration();
}

bool ConfigurationPolicy::PerformSetup() {
  Configuration& configuration = GetConfiguration();
  // Must come before the load below, or the first document would not pass through this check.
  configuration.SetDocumentCheck(mSeams.check ? mSeams.check : Configuration::DocumentCheck(jup::CheckDocument));
  // Only zel::Exception becomes a false result with a failure cause; other exceptions, a thread
  // interruption included, leave the set-up.
  try {
    LoadConfiguration(configuration);
  } catch (const Exception& exception) {
    ZEL_LOG_ERROR(
        "ConfigurationPolicy OnStart: Failed to download the user's settings: " << exception.GetFullDescription());
    SetFailureCause("The agent's configuration could not be loaded: " + exception.GetOriginatingDescription());
    return false;
  }
  ZEL_LOG_INFO("configuration policy");

  Configuration* const holder = &configuration;
  Taskmaster& taskmaster = mSeams.taskmaster != nullptr ? *mSeams.taskmaster : *Taskmaster::GetInstance();
  auto schedule = mSeams.now ? std::make_unique<IntervalSchedule>(kRefreshInterval, true, mSeams.now)
                             : std::make_unique<IntervalSchedule>(kRefreshInterval, true);
  taskmaster.Queue(std::make_unique<Task>(
      kRefreshTaskName, [holder] { LoadConfiguration(*holder); }, std::move(schedule)));

  Dispatcher& dispatcher = mSeams.dispatcher != nullptr ? *mSeams.dispatcher : *Dispatcher::GetInstance();
  mSubscriptions.Subscribe(dispatcher, kChangedChannel,
                           [holder](const boost::shared_ptr<DispatcherEvent>&) { LoadConfiguration(*holder); });
  return true;
}

void ConfigurationPolicy::PerformTeardown() {
  mSubscriptions.Clear();
}

}  // namespace zel
