#include "agent/DispatchToJupPolicy.h"

#include "agent/JupClientSchedule.h"
#include "agent/JupEvents.h"
#include "agent/JupPolicyState.h"
#include "config/Configuration.h"
#include "foundation/Checks.h"
#include "foundation/StopWatch.h"
#include "services/JupClient.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/PayloadRedaction.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/exceptions.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zel {

// The WARN lines of a failing poll. At a fast pace a poll that keeps failing the same way would write a line for
// each attempt: a failure is told when it first comes and then at most once a minute while it stays the same, with
// the count of the attempts not told; a poll that works ends it. The polling task's, one run at a time.
class JupPollFailureLog {
 public:
  static constexpr std::chrono::minutes kQuietTime{1};

  // key: what tells two failures apart; text: the failure as logged.
  void Failed(const std::string& key, const std::string& text, ScheduleTime now) {
    if (key == mKey && now - mToldAt < kQuietTime) {
      ++mUntold;
      return;
    }
    if (key == mKey && mUntold > 0) {
      ZEL_LOG_WARN("JUP: Could not get events, " << mUntold << " more times since it was last logged:\n" << text);
    } else {
      ZEL_LOG_WARN("\n" << text << "\n");
    }
    mKey = key;
    mToldAt = now;
    mUntold = 0;
  }
  void Succeeded() {
    mKey.clear();
    mUntold = 0;
  }

 private:
  std::string mKey;  // empty: the last poll worked
  ScheduleTime mToldAt{};
  std::uint64_t mUntold = 0;
};

struct DispatchToJupPolicy::State : JupPolicyState {
  State(Taskmaster& taskmaster, Dispatcher& dispatcher, JupClient& client, Configuration& configuration,
        NowFunction now)
      : JupPolicyState(taskmaster, dispatcher, client, configuration, std::move(now), JupClientStatus(), "polling") {}

  bool IsActive() const { return schedule->GetMode() != JupClientMode::Idle; }

  void Configure();
  void Poll();
  void HandleIncoming(nlohmann::json envelope);
  void Forward(const DispatcherEvent& event);

  // The task's, one run at a time.
  JupPollFailureLog pollFailures;
};

namespace {

void AddFrame(Exception& e, const char* function, int line, const char* message) {
  e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, function, line, ExCode::RemoteObjectMissing,
                                                     std::string(message)));
}

}  // namespace

DispatchToJupPolicy::DispatchToJupPolicy(Taskmaster& taskmaster, Dispatcher& dispatcher, JupClient& client,
                                         Configuration& configuration, NowFunction now)
    : AgentPolicy("DispatchToJUP"),
      mTaskmaster(taskmaster),
      mState(std::make_shared<State>(taskmaster, dispatcher, client, configuration, std::move(now))) {}

DispatchToJupPolicy::~DispatchToJupPolicy() {
  try {
    mTaskmaster.Cancel(kTaskName, false);
  }
  ZEL_CATCH_AND_LOG()
}

bool DispatchToJupPolicy::PerformSetup() {
  SubscribeToForwardedEvents();
  SetupJupToDispatchPolling();
  SubscribeToConfigurationLoadedEvents();
  Configure();
  return true;
}

void DispatchToJupPolicy::PerformTeardown() {
  mSubscriptions.Clear();
  mTaskmaster.Cancel(kTaskName, false);
}

void DispatchToJupPolicy::SubscribeToForwardedEvents() {
  try {
    const std::shared_ptr<State> state = mState;
    for (const std::string& channel : jup::ForwardedChannels()) {
      mSubscriptions.Subscribe(state->dispatcher, channel,
                               [state](boost::shared_ptr<DispatcherEvent> event) { state->Forward(*event); });
    }
  }
  ZEL_CATCH_AND_RETHROW()
}

void DispatchToJupPolicy::SetupJupToDispatchPolling() {
  try {
    const std::shared_ptr<State> state = mState;
    // Idle with the built-in pace, its time-out counted from here, a poll due at once.
    state->schedule->ResetTimestamps();
    mTaskmaster.Queue(new Task(
        kTaskName, [state] { state->Poll(); }, state->schedule));
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::Unexpected)
}

void DispatchToJupPolicy::SubscribeToConfigurationLoadedEvents() {
  try {
    const std::shared_ptr<State> state = mState;
    mSubscriptions.Subscribe(state->dispatcher, "ConfigurationLoaded",
                             [state](boost::shared_ptr<DispatcherEvent>) { state->Configure(); });
  }
  ZEL_CATCH_AND_RETHROW()
}

void DispatchToJupPolicy::OnConfigurationLoaded(const boost::shared_ptr<DispatcherEvent>&) {
  Configure();
}

void DispatchToJupPolicy::Configure() {
  mState->Configure();
}

void DispatchToJupPolicy::ForwardEventToJup(const boost::shared_ptr<DispatcherEvent>& event) {
  mState->Forward(*event);
}

void DispatchToJupPolicy::AsyncPollJup() {
  mState->Poll();
}

void DispatchToJupPolicy::HandleIncomingJupEvent(nlohmann::json envelope) {
  mState->HandleIncoming(std::move(envelope));
}

bool DispatchToJupPolicy::IsActive() const {
  return mState->IsActive();
}

boost::shared_ptr<JupClientSchedule> DispatchToJupPolicy::GetSchedule() const {
  return mState->schedule;
}

std::string DispatchToJupPolicy::GetChannel() const {
  return mState->Channel();
}

void DispatchToJupPolicy::State::Configure() {
  std::lock_guard<std::mutex> guard(lock);
  try {
    channel = configuration.GetSection("SystemPreferences.Jup").get<std::string>("Channel");
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::MalformedData)
  try {
    jup::ReadPace(configuration.GetSection("SystemPreferences.Jup.Polling"), *schedule);
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: " << e.what());
    ZEL_THROW(ExCode::MalformedData, std::string("Could not parse JUP polling config. ") + e.what());
  }
  ZEL_LOG_DEBUG("JUP: Changing to Active mode");
  schedule->TryThrottleUp(JupClientMode::Active);
}

void DispatchToJupPolicy::State::Poll() {
  client.SetPersistentConnection(IsActive());
  if (firstRun) {
    sinceLastRun.Start();
    firstRun = false;
  }
  if (zelLogger()->isTraceEnabled()) {
    sinceLastRun.Stop();
    ZEL_LOG_TRACE("JUP: Checking for new events (it's been " << sinceLastRun.GetElapsedMilliseconds()
                                                             << "ms since the last check)");
  }
  sinceLastRun.Start();

  // The channel Configure read from a checked document, never the live document: a poll must not depend on what
  // a later load holds, and a failure here would repeat at every poll.
  const std::string polled = Channel();
  if (polled.empty()) {
    ZEL_LOG_DEBUG("JUP: no channel configured yet; skipping this poll");
    return;
  }
  std::vector<nlohmann::json> events;
  try {
    events = client.GetEvents(polled, true);
  } catch (Exception& e) {
    AddFrame(e, ZEL_FUNCTION_NAME.c_str(), __LINE__, "Error from GetEvents()");
    pollFailures.Failed(std::to_string(e.GetOriginatingErrorCode()) + " " + e.GetOriginatingDescription(),
                        e.GetFullDescription(), now());
    return;
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    const std::string text = std::string("JUP: Could not get events: ") + e.what();
    pollFailures.Failed(text, text, now());
    return;
  }
  pollFailures.Succeeded();
  if (events.empty()) {
    return;
  }
  for (nlohmann::json& envelope : events) {
    // One bad envelope costs only itself. Each is moved on, never copied: a command may hold millions of values.
    try {
      HandleIncoming(std::move(envelope));
    } catch (Exception& e) {
      AddFrame(e, ZEL_FUNCTION_NAME.c_str(), __LINE__, "Error from HandleIncomingJupEvent()");
      ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    }
  }
  schedule->TryThrottleUp(JupClientMode::Active);
}

void DispatchToJupPolicy::State::HandleIncoming(nlohmann::json envelope) {
  if (zelLogger()->isTraceEnabled()) {
    // Requests carry volume passwords, RSA-encrypted to a key the bootstrap file holds, and logs are uploaded on
    // request: the members are redacted.
    ZEL_LOG_TRACE(RedactedPayloadText(envelope));
  }
  DispatcherEvent event = jup::ParseEnvelope(std::move(envelope));
  if (!jup::IsCommandChannel(event.GetName())) {
    ZEL_LOG_WARN("JUP: Dropping an event on a channel that takes no commands {event_name=\""
                 << event.GetName() << "\", id=" << event.GetRequestId() << "}");
    return;
  }
  // What is read of the event is read before it is published, for it is moved to its handlers, never copied.
  const bool activate = event.GetName() == "ActivateAccount";
  JupClientMode::Type mode = JupClientMode::Idle;
  std::exception_ptr modeFault;  // "ActivateAccount" is published before its missing "Mode" is told
  if (activate) {
    try {
      mode = jup::ModeFromText(event.GetPayloadString("Mode"));
    } catch (const nlohmann::json::exception&) {
      modeFault = std::current_exception();
    }
  } else {
    ZEL_LOG_TRACE("JUP: Received event {id=" << event.GetRequestId() << ", event_name=\"" << event.GetName()
                                             << "\", payload=" << RedactedPayloadText(event.GetPayload()) << "}");
  }
  try {
    dispatcher.Publish(std::move(event), false);
    if (activate) {
      ZEL_LOG_TRACE("Got ActivateAccount");
      if (modeFault) {
        std::rethrow_exception(modeFault);
      }
      if (mode == JupClientMode::RealTime) {
        ZEL_LOG_TRACE("JUP: Changing to RealTime mode");
      } else if (mode == JupClientMode::Active) {
        ZEL_LOG_TRACE("JUP: Changing to Active mode");
      }
      std::lock_guard<std::mutex> guard(lock);
      schedule->TryThrottleUp(mode);
    }
  } catch (Exception& e) {
    AddFrame(e, ZEL_FUNCTION_NAME.c_str(), __LINE__, "Error from Dispatcher::Publish()");
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  } catch (const std::exception& e) {
    ZEL_THROW(ExCode::RemoteObjectMissing, e);
  }
}

void DispatchToJupPolicy::State::Forward(const DispatcherEvent& event) {
  if (!IsActive()) {
    return;
  }
  if (event.GetSource() == DispatcherEvent::kSourceEndpoint) {
    ZEL_LOG_ERROR("Refusing to push event received from JUP back onto JUP: " << event.GetName());
    return;
  }
  try {
    ZEL_LOG_DEBUG("Forwarding event to JUP: " << event.GetName());
    const nlohmann::json outbound = jup::MakeOutboundEvent(event, jup::MachineAgentId(configuration));
    if (zelLogger()->isTraceEnabled()) {
      ZEL_LOG_TRACE("Forwarding event to JUP: json: " << RedactedPayloadText(outbound));
    }
    client.PostEvent(outbound, Channel());
  }
  ZEL_CATCH_AND_LOG()
}

}  // namespace zel
