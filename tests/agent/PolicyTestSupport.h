#pragma once

// Test support for the agent's policies: a configuration holder of the test's own with a registered bootstrap
// file and a configuration document given as JSON text; a dispatcher over a running pool of the test's own, with
// collectors of what is published on it.

#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "config/FixedKeyPairs.h"
#include "config/HolderTestSupport.h"
#include "crypto/SecureString.h"
#include "foundation/Path.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/PoolTestSupport.h"
#include "tasks/Taskmaster.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zel::test {

struct Registration {
  std::int32_t apiVersion = 1;
  std::uint64_t agentId = 77;
  std::string agentIdV2 = "agent-v2-77";
  bool https = false;  // the fake endpoint speaks plain HTTP
};

// Writes a registered "bootstrap.json" into folder and bootstraps the holder from it.
inline void Register(Configuration& holder, const std::filesystem::path& folder, const Registration& registration) {
  BootstrapConfig bootstrap(FixedKeySource());
  bootstrap.mHostName = "api.example.test";
  bootstrap.mIsRegistered = true;
  bootstrap.mUsername = "operator";
  bootstrap.mAgentKey = SecureString(CleanString("agent-key"));
  bootstrap.mAccountId = SecureString(CleanString("account-1"));
  bootstrap.mAgentId = registration.agentId;
  bootstrap.mAgentIdV2 = registration.agentIdV2;
  bootstrap.mApiVersion = registration.apiVersion;
  bootstrap.mHttps = registration.https;
  const Path file((folder / "bootstrap.json").string());
  bootstrap.Save(file, true);
  holder.Bootstrap(file);
}

// Installs a configuration document (JSON text); the test fails when it does not load.
inline void LoadDocument(Configuration& holder, const std::string& json) {
  ASSERT_TRUE(holder.LoadConfiguration(json)) << json;
}

// A dispatcher whose notifications run on a pool of the test's own. The pool stops before the dispatcher goes, as a
// dispatcher must outlive the notifications it queued.
class RunningDispatcher {
 public:
  RunningDispatcher() : mDispatcher(&mPool) {
    mPool.SetNumThreads(3);
    mPool.Run();
  }
  ~RunningDispatcher() { mPool.Stop(); }
  RunningDispatcher(const RunningDispatcher&) = delete;
  RunningDispatcher& operator=(const RunningDispatcher&) = delete;

  Dispatcher& Get() { return mDispatcher; }
  Taskmaster& Pool() { return mPool; }

 private:
  Taskmaster mPool;
  Dispatcher mDispatcher;
};

// Collects the events published on some channels, in the order their notifications ran. Subscribes at
// construction and stays subscribed for the dispatcher's life: it must outlive the dispatcher's pool.
class EventCollector {
 public:
  EventCollector(Dispatcher& dispatcher, const std::vector<std::string>& channels) : mState(std::make_shared<State>()) {
    for (const std::string& channel : channels) {
      const std::shared_ptr<State> state = mState;
      dispatcher.Subscribe(channel, [state](boost::shared_ptr<DispatcherEvent> event) {
        boost::lock_guard<boost::mutex> lock(state->mutex);
        state->events.push_back(*event);
        state->changed.notify_all();
      });
    }
  }

  // Waits (up to the generous test time-out) until count events have come; the events so far.
  std::vector<DispatcherEvent> WaitFor(std::size_t count) {
    boost::unique_lock<boost::mutex> lock(mState->mutex);
    const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::seconds(kTimeout.count());
    while (mState->events.size() < count) {
      if (mState->changed.wait_until(lock, deadline) == boost::cv_status::timeout) {
        break;
      }
    }
    return mState->events;
  }
  std::vector<DispatcherEvent> Events() {
    boost::lock_guard<boost::mutex> lock(mState->mutex);
    return mState->events;
  }

 private:
  struct State {
    boost::mutex mutex;
    boost::condition_variable changed;
    std::vector<DispatcherEvent> events;
  };
  std::shared_ptr<State> mState;
};

}  // namespace zel::test
