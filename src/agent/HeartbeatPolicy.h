#pragma once

// zel::HeartbeatPolicy ("heartbeat"): posts {"Data": {}, "Event": "Heartbeat", "MachineAgentId": <id>} to the
// endpoint's channel ("SystemPreferences.Jup" "Channel") on a schedule of its own (JupClientSchedule "heartbeat"):
// once an hour while Idle and every second while Active or RealTime until a configuration says otherwise
// ("SystemPreferences.Jup.Heartbeat"), the mode raised only by "ActivateAccount" and lowered by its time-outs. A
// failed heartbeat is logged and not retried; the next one follows the schedule.
//
// Ownership: the pool, dispatcher, client and holder are borrowed and outlive the policy. The task ("Post heartbeat
// to JUP") and the handlers work on state shared with the policy. The tear-down ends the subscriptions and cancels
// the task; the destructor cancels it too (also after a failed set-up).
//
// Threads: Configure (starting thread, workers) and the mode change of "ActivateAccount" (workers) hold the policy's
// lock; the task reads the channel under it and posts without it. The schedule guards itself against the pool.
//
// Errors: Configure throws zel::Exception 5007 for a missing or mistyped "Channel" or heartbeat value (what it
// stored before the fault stays); at set-up that fails the agent's start. A post's failure never leaves the task.

#include "agent/AgentPolicy.h"
#include "agent/ScopedSubscriptions.h"
#include "tasks/Schedule.h"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

namespace zel {

class Configuration;
class Dispatcher;
class DispatcherEvent;
class JupClient;
class JupClientSchedule;
class Taskmaster;

class HeartbeatPolicy : public AgentPolicy {
 public:
  static constexpr char kTaskName[] = "Post heartbeat to JUP";
  // The heartbeat's intervals before the first configuration, in milliseconds; the time-outs are the defaults of
  // JupClientStatus.
  static constexpr int kIdleInterval = 3600000;
  static constexpr int kActiveInterval = 1000;
  static constexpr int kRealTimeInterval = 1000;

  // now: the clock of the heartbeat's schedule; empty: the steady clock.
  HeartbeatPolicy(Taskmaster& taskmaster, Dispatcher& dispatcher, JupClient& client, Configuration& configuration,
                  NowFunction now = {});
  ~HeartbeatPolicy() override;

  // The subscriptions to "ConfigurationLoaded" and "ActivateAccount", Configure, then the task on the schedule (a
  // heartbeat is due at once, to the channel just read). True; failures leave as exceptions.
  bool PerformSetup() override;
  // Ends the subscriptions and cancels the task.
  void PerformTeardown() override;

  // The "ActivateAccount" handler: "Mode" "RealTime" or "Active" raises the heartbeat to that mode, any other
  // text renews the current mode; either way a heartbeat is due at once. A missing or mistyped "Mode" leaves the
  // handler for the dispatcher to report.
  virtual void OnActivateAccount(const boost::shared_ptr<DispatcherEvent>& event);
  // The "ConfigurationLoaded" handler: Configure.
  virtual void OnConfigurationLoaded(const boost::shared_ptr<DispatcherEvent>& event);
  // Reads the channel and the six heartbeat values. The mode is left alone: new intervals take effect at the next
  // mode change, new time-outs at the next raise or renewal.
  virtual void Configure();
  // The task body: one heartbeat. Without a channel (never configured) nothing is sent.
  void AsyncPostHeartbeatToJup();

  // The heartbeat's schedule.
  boost::shared_ptr<JupClientSchedule> GetSchedule() const;
  std::string GetChannel() const;

  struct State;

 private:
  Taskmaster& mTaskmaster;
  const std::shared_ptr<State> mState;
  ScopedSubscriptions mSubscriptions;
};

}  // namespace zel
