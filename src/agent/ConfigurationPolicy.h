#pragma once

// zel::ConfigurationPolicy ("Configuration Policy"): the agent's configuration document. The set-up plugs the
// document check into the holder (by default jup::CheckDocument: what the agent reads from every document
// unconditionally), then loads the document (the debug file "config.json", else the download) and fails the start
// when that fails or the check refuses it; from then on the task "Refresh configuration" loads it again every 12
// hours, and every "ConfigurationChanged" event loads it at once, whatever the event holds. Every load passes the
// same check, which stays plugged in after the tear-down. Every successful load publishes "ConfigurationLoaded", on
// which the backup manager (set up before) rebuilds its schedules. A failed or refused refresh keeps the document
// held and the schedule going.
//
// The "ConfigurationChanged" subscription ends at the tear-down and when the policy goes; the refresh task stays
// with the thread pool, which stops after this policy. Neither holds the policy: both reach only the configuration
// holder, which outlives the agent.
//
// Threads: set-up and tear-down on the agent's thread; loads on pool workers (the holder guards itself).

#include "agent/AgentPolicy.h"
#include "agent/ScopedSubscriptions.h"
#include "tasks/Schedule.h"

#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <functional>

namespace zel {

class Configuration;
class Dispatcher;
class DispatcherEvent;
class Taskmaster;

class ConfigurationPolicy : public AgentPolicy {
 public:
  // What the policy reaches; null members stand for the process-wide services, an empty clock for the steady one,
  // an empty check for jup::CheckDocument.
  struct Seams {
    Configuration* configuration = nullptr;
    Taskmaster* taskmaster = nullptr;
    Dispatcher* dispatcher = nullptr;
    NowFunction now;
    std::function<void(const boost::property_tree::ptree&)> check;
  };

  static constexpr const char* kRefreshTaskName = "Refresh configuration";
  static constexpr std::chrono::hours kRefreshInterval{12};

  ConfigurationPolicy();
  explicit ConfigurationPolicy(Seams seams);
  ~ConfigurationPolicy() override;

  // The check, the first load (ERROR "ConfigurationPolicy OnStart: Failed to download the user's settings: <text>"
  // and false when it throws a zel::Exception, a refusal included), INFO "configuration policy", the refresh task
  // and the subscription.
  bool PerformSetup() override;
  // Ends the "ConfigurationChanged" subscription.
  void PerformTeardown() override;

  // Loads the configuration of the holder (the process-wide one without an argument) and checks that it now holds
  // a document: 9001 "ZEL_CONFIG.IsInitialized()" otherwise. The load's own failures pass on.
  static void LoadConfiguration();
  static void LoadConfiguration(Configuration& configuration);
  // The "ConfigurationChanged" handler of the process-wide holder: loads at once.
  static void OnConfigurationChanged(const boost::shared_ptr<DispatcherEvent>& event);

 private:
  Configuration& GetConfiguration() const;

  const Seams mSeams;
  ScopedSubscriptions mSubscriptions;
};

}  // namespace zel
