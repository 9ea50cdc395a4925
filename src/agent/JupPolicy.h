#pragma once

// zel::JupPolicy ("Jup"): points the agent's event-endpoint client at the host of the configuration's
// "SystemPreferences.Jup" "HostName", at set-up and after every configuration load, so that a new host takes effect
// without a restart. Each configuration also reloads the client's saved last-known event ids from
// "jup-client-state.json" in the cache folder. It neither polls nor posts: the heartbeat and the
// dispatch-to-event-endpoint policies use the same client.
//
// Ownership: the client, the dispatcher and the configuration holder are borrowed and outlive the policy. The
// "ConfigurationLoaded" handler works on state shared with the policy; the tear-down ends the subscription.
//
// Threads: Configure runs on the starting thread at set-up and on pool workers for "ConfigurationLoaded"; a lock
// makes the runs one at a time. The client guards itself against the tasks that use it meanwhile.
//
// Errors: a configuration without "SystemPreferences.Jup" "HostName" (or one that is not a text) throws
// zel::Exception 5007 from Configure; the client keeps the host and state it had. At set-up that fails the
// agent's start.

#include "agent/AgentPolicy.h"
#include "agent/ScopedSubscriptions.h"
#include "foundation/Path.h"

#include <boost/shared_ptr.hpp>

#include <memory>

namespace zel {

class Configuration;
class Dispatcher;
class DispatcherEvent;
class JupClient;

class JupPolicy : public AgentPolicy {
 public:
  JupPolicy(JupClient& client, Dispatcher& dispatcher, Configuration& configuration, const Path& cacheDirectory);
  ~JupPolicy() override;

  // Configure, then the subscription to "ConfigurationLoaded". True; failures leave as exceptions.
  bool PerformSetup() override;
  // Ends the subscription.
  void PerformTeardown() override;

  // The "ConfigurationLoaded" handler: Configure; the event is not read.
  virtual void OnConfigurationLoaded(const boost::shared_ptr<DispatcherEvent>& event);
  // Hands the configured host and the cache folder to the client (JupClient::Configure), even when unchanged.
  void Configure();
  void SubscribeToConfigurationLoadedEvents();

  struct State;

 private:
  const std::shared_ptr<State> mState;
  ScopedSubscriptions mSubscriptions;
};

}  // namespace zel
