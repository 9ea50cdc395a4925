/*
 * Carries the endpoint's host name from the loaded configuration to the shared client. Set-up, the
 * "ConfigurationLoaded" handler and the public Configure all end in State::Configure, which reads
 * the host and hands it to the client together with the cache folder. The subscribed handler holds
 * the State, not the policy, so a notification still running when the policy goes does not touch a
 * destroyed object.
 */
#include "agent/JupPolicy.h"

#include "config/Configuration.h"
#include "foundation/Checks.h"
#include "services/JupClient.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/exceptions.hpp>

#include <mutex>
#include <string>

namespace zel {

struct JupPolicy::State {
  State(JupClient& client, Dispatcher& dispatcher, Configuration& configuration, const Path& cacheDirectory)
      : client(client), dispatcher(dispatcher), configuration(configuration), cacheDirectory(cacheDirectory) {}

  // Set at construction.
  JupClient& client;
  Dispatcher& dispatcher;
  Configuration& configuration;
  const Path cacheDirectory;

  // Makes the runs of Configure one at a time.
  std::mutex configureLock;

  void Configure();
};

JupPolicy::JupPolicy(JupClient& client, Dispatcher& dispatcher, Configuration& configuration,
                     const Path& cacheDirectory)
    : AgentPolicy("Jup"), mState(std::make_shared<State>(client, dispatcher, configuration, cacheDirectory)) {}

JupPolicy::~JupPolicy() = default;

bool JupPolicy::PerformSetup() {
  // Comes before the subscription, so a configuration without a usable host throws while no
  // handler is registered yet.
  Configure();
  SubscribeToConfigurationLoadedEvents();
  return true;
}

void JupPolicy::PerformTeardown() {
  mSubscriptions.Clear();
}

void JupPolicy::SubscribeToConfigurationLoadedEvents() {
  try {
    const std::shared_ptr<State> state = mState;
    mSubscriptions.Subscribe(state->dispatcher, "ConfigurationLoaded",
                             [state](boost::shared_ptr<DispatcherEvent>) { state->Configure(); });
  }
  ZEL_CATCH_AND_RETHROW()
}

void JupPolicy::OnConfigurationLoaded(const boost::shared_ptr<DispatcherEvent>&) {
  Configure();
}

void JupPolicy::Configure() {
  mState->Configure();
}

void JupPolicy::State::Configure() {
  ZEL_LOG_DEBUG("Configuring JUP client");
  // Held over both the read and the hand-over. Without it, a run that had read an older host could
  // reach the client after a run with the newer one and put the old host back.
  std::lock_guard<std::mutex> lock(configureLock);
  // Declared outside the try so that the rethrow below covers the read alone; an exception from
  // the client's own Configure leaves unchanged.
  std::string host;
  try {
    host = configuration.GetSection("SystemPreferences.Jup").get<std::string>("HostName");
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::MalformedData)
  client.Configure(cacheDirectory, host);
}

}  // namespace zel
