/*
 * Sends a small JSON event to a configured channel again and again, at a pace that events raise
 * and time-outs lower. The set-up subscribes two handlers, reads the configuration and only then
 * queues the task, which shares one state object with the handlers. Configuration events rewrite
 * the channel and the pace table in that state, activation events push its schedule, and a run of
 * the task fetches the channel and posts to it.
 */
#include "agent/HeartbeatPolicy.h"

#include "agent/JupClientSchedule.h"
#include "agent/JupEvents.h"
#include "agent/JupPolicyState.h"
#include "config/Configuration.h"
#include "foundation/Checks.h"
#include "foundation/StopWatch.h"
#include "services/JupClient.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/exceptions.hpp>
#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

namespace zel {

// The task and the handlers capture this by shared pointer instead of the policy itself, so one
// still running on a worker when the policy goes still has valid data.
struct HeartbeatPolicy::State : JupPolicyState {
  State(Taskmaster& taskmaster, Dispatcher& dispatcher, JupClient& client, Configuration& configuration,
        NowFunction now)
      : JupPolicyState(taskmaster, dispatcher, client, configuration, std::move(now), InitialStatus(), "heartbeat") {}

  // Static because it runs before the base class, and so this object, has been built. It replaces
  // the intervals but keeps the built-in time-outs: a raise to RealTime that nobody renews gives
  // about 60 s of RealTime, then about 120 s of Active, both at one run a second, then one run an
  // hour.
  static JupClientStatus InitialStatus() {
    JupClientStatus status;
    status.SetInterval(JupClientMode::Idle, kIdleInterval);
    status.SetInterval(JupClientMode::Active, kActiveInterval);
    status.SetInterval(JupClientMode::RealTime, kRealTimeInterval);
    return status;
  }

  void Configure();
  void OnActivateAccount(const DispatcherEvent& event);
  void PostHeartbeat();
};

HeartbeatPolicy::HeartbeatPolicy(Taskmaster& taskmaster, Dispatcher& dispatcher, JupClient& client,
                                 Configuration& configuration, NowFunction now)
    : AgentPolicy("heartbeat"),
      mTaskmaster(taskmaster),
      mState(std::make_shared<State>(taskmaster, dispatcher, client, configuration, std::move(now))) {}

HeartbeatPolicy::~HeartbeatPolicy() {
  // An exception leaving a destructor would end the process, so a failed cancel is only logged.
  try {
    mTaskmaster.Cancel(kTaskName, false);
  }
  ZEL_CATCH_AND_LOG()
}

bool HeartbeatPolicy::PerformSetup() {
  const std::shared_ptr<State> state = mState;
  try {
    // Subscribed before the first read below, so a configuration loaded in between is not missed.
    mSubscriptions.Subscribe(state->dispatcher, "ConfigurationLoaded",
                             [state](boost::shared_ptr<DispatcherEvent>) { state->Configure(); });
  }
  ZEL_CATCH_AND_RETHROW()
  try {
    mSubscriptions.Subscribe(state->dispatcher, "ActivateAccount",
                             [state](boost::shared_ptr<DispatcherEvent> event) { state->OnActivateAccount(*event); });
  }
  ZEL_CATCH_AND_RETHROW()
  Configure();
  // Queued once the channel is known: a first heartbeat that ran before it would have nothing to post to, and the
  // next one would come only an Idle interval (an hour) later.
  try {
    // Its time-out counted from here, a heartbeat due at once.
    state->schedule->ResetTimestamps();
    mTaskmaster.Queue(new Task(
        kTaskName, [state] { state->PostHeartbeat(); }, state->schedule));
  }
  ZEL_CATCH_AND_RETHROW()
  return true;
}

void HeartbeatPolicy::PerformTeardown() {
  mSubscriptions.Clear();
  mTaskmaster.Cancel(kTaskName, false);
}

void HeartbeatPolicy::OnActivateAccount(const boost::shared_ptr<DispatcherEvent>& event) {
  mState->OnActivateAccount(*event);
}

void HeartbeatPolicy::OnConfigurationLoaded(const boost::shared_ptr<DispatcherEvent>&) {
  Configure();
}

void HeartbeatPolicy::Configure() {
  mState->Configure();
}

void HeartbeatPolicy::AsyncPostHeartbeatToJup() {
  mState->PostHeartbeat();
}

boost::shared_ptr<JupClientSchedule> HeartbeatPolicy::GetSchedule() const {
  return mState->schedule;
}

std::string HeartbeatPolicy::GetChannel() const {
  return mState->Channel();
}

void HeartbeatPolicy::State::Configure() {
  ZEL_LOG_INFO("Configuring heartbeat Policy");
  // Held over both reads. The schedule's own lock is taken inside this one, here and in
  // OnActivateAccount; taking the two in the reverse order elsewhere could deadlock.
  std::lock_guard<std::mutex> guard(lock);
  try {
    // The value is read before the assignment, so a missing channel throws and leaves the previous
    // one in use.
    channel = configuration.GetSection("SystemPreferences.Jup").get<std::string>("Channel");
    ZEL_LOG_INFO("Set JUP heartbeat channel to: " << channel);
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::MalformedData)
  try {
    jup::ReadPace(configuration.GetSection("SystemPreferences.Jup.Heartbeat"), *schedule);
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::MalformedData)
}

void HeartbeatPolicy::State::OnActivateAccount(const DispatcherEvent& event) {
  const JupClientMode::Type mode = jup::ModeFromText(event.GetPayloadString("Mode"));
  if (mode == JupClientMode::RealTime) {
    ZEL_LOG_TRACE("heartbeat: Changing to RealTime mode");
  } else if (mode == JupClientMode::Active) {
    ZEL_LOG_TRACE("heartbeat: Changing to Active mode");
  }
  std::lock_guard<std::mutex> guard(lock);
  // The policy's lock is still held while the schedule calls its wake-up, so that callback must
  // not take this lock.
  schedule->TryThrottleUp(mode);
}

void HeartbeatPolicy::State::PostHeartbeat() {
  // Started once so that the first Stop has a start to match; the first run therefore logs a time
  // near zero. Later runs log the time since the previous run began, its post included.
  if (firstRun) {
    sinceLastRun.Start();
    firstRun = false;
  }
  sinceLastRun.Stop();
  ZEL_LOG_TRACE("heartbeat (it's been " << sinceLastRun << " since the last one)");
  sinceLastRun.Start();

  const std::string target = Channel();
  if (target.empty()) {
    ZEL_LOG_DEBUG("heartbeat: no channel configured yet; skipping this one");
    return;
  }
  const nlohmann::json heartbeat{{"Event", "Heartbeat"},
                                 {"MachineAgentId", jup::MachineAgentId(configuration)},
                                 {"Data", nlohmann::json::object()}};

  StopWatch post;
  try {
    post.Start();
    client.PostEvent(heartbeat, target);
    post.Stop();
    ZEL_LOG_TRACE("JUP heartbeat POST took " << post);
  } catch (Exception& e) {
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__,
                                                       ExCode::RemoteObjectMissing, "Error from PostEvent()"));
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_INFO("Thread interrupted");
    // boost::thread_interrupted is not a std::exception and has to travel on, or the worker would
    // not learn that it was asked to stop.
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("heartbeat-failure: " << e.what());
  }
}

}  // namespace zel
