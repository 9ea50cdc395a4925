#pragma once

// The state the event-endpoint policies (the polling and the heartbeat) share with their tasks and handlers: the
// borrowed pool, dispatcher, client and configuration holder, the policy's clock and its own schedule, and the
// channel read from the configuration. Internal to this library.
//
// Threads: the schedule guards itself; channel is guarded by lock; the run's stop watch belongs to the task, whose
// runs come one at a time.

#include "agent/JupClientSchedule.h"
#include "agent/JupClientStatus.h"
#include "foundation/StopWatch.h"
#include "tasks/Schedule.h"
#include "tasks/Taskmaster.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <mutex>
#include <string>
#include <utility>

namespace zel {

class Configuration;
class Dispatcher;
class JupClient;

struct JupPolicyState {
  // now: the schedule's clock; empty: the steady clock. The schedule starts with status and wakes the pool's
  // scheduler when its mode changes.
  JupPolicyState(Taskmaster& taskmaster, Dispatcher& dispatcher, JupClient& client, Configuration& configuration,
                 NowFunction now, const JupClientStatus& status, const char* scheduleName)
      : taskmaster(taskmaster),
        dispatcher(dispatcher),
        client(client),
        configuration(configuration),
        now(now ? std::move(now) : NowFunction(SteadyNow)),
        schedule(boost::make_shared<JupClientSchedule>(status, scheduleName, this->now)) {
    Taskmaster* pool = &taskmaster;
    schedule->SetWakeUp([pool] { pool->WakeScheduler(); });
  }

  std::string Channel() const {
    std::lock_guard<std::mutex> guard(lock);
    return channel;
  }

  // Set at construction. The schedule guards itself.
  Taskmaster& taskmaster;
  Dispatcher& dispatcher;
  JupClient& client;
  Configuration& configuration;
  const NowFunction now;
  const boost::shared_ptr<JupClientSchedule> schedule;

  mutable std::mutex lock;
  std::string channel;  // guarded by lock

  // The task's, one run at a time.
  StopWatch sinceLastRun;
  bool firstRun = true;
};

}  // namespace zel
