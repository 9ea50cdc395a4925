#include "agent/DispatchToJupPolicy.h"

#include "agent/JupClientSchedule.h"
#include "agent/JupEvents.h"
#include "agent/JupPolicyState.h"
#include "config/Configuration.h"
#include "foundation/Checks.h"
#include "foundation/OutsideInputBounds.h"
#include "foundation/StopWatch.h"
#include "os/MemoryLimit.h"
#include "services/JupClient.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/PayloadRedaction.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/mutex.hpp>
#include <nlohmann/json.hpp>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zel {

namespace {

// The most of a name or request id from outside that a refusal's line carries.
constexpr std::size_t kLoggedNameBytes = 256;

}  // namespace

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

// The lines of the envelopes of one answer that carry no command, or that could not be published: a line each for
// the first ones, then one line with the count of the others, as the client tells the events it drops (an answer may
// hold a million such envelopes). The polling task's, one answer at a time.
class JupRefusedEnvelopes {
 public:
  explicit JupRefusedEnvelopes(std::string channel) : mChannel(std::move(channel)) {}

  // what: the line's text up to its values; values: the values after "channel=", each ", key=value".
  void Refused(const char* what, const std::string& values) {
    if (++mRefused <= JupClient::kDroppedEventsToldOneByOne) {
      ZEL_LOG_WARN(what << " {channel=" << mChannel << values << "}");
    }
  }
  // The count of the envelopes not told one by one, if any; then starts over.
  void Finish() {
    if (mRefused > JupClient::kDroppedEventsToldOneByOne) {
      ZEL_LOG_WARN("JUP: Dropped " << mRefused - JupClient::kDroppedEventsToldOneByOne
                                   << " more events of the answer that carry no command, not told one by one {channel="
                                   << mChannel << "}");
    }
    mRefused = 0;
  }

 private:
  const std::string mChannel;
  std::uint64_t mRefused = 0;
};

// What the accepted commands hold in memory from their publication for as long as their events live, and the poller's
// wait for room within the budget. Shared with the events, which may outlive the policy.
class JupCommandBudget {
 public:
  // A command at least this large once read gives its memory back to the system when it is let go.
  static constexpr std::size_t kLargeCommandBytes = 32u << 20;

  explicit JupCommandBudget(std::size_t limit) : mLimit(limit) {}

  void SetLimit(std::size_t limit) {
    {
      boost::lock_guard<boost::mutex> lock(mMutex);
      mLimit = limit;
    }
    mReleased.notify_all();
  }
  // Counts the bytes as held until the token (and every copy of it) is gone.
  static std::shared_ptr<void> Hold(const std::shared_ptr<JupCommandBudget>& budget, std::size_t bytes) {
    {
      boost::lock_guard<boost::mutex> lock(budget->mMutex);
      budget->mHeld += bytes;
    }
    return std::shared_ptr<void>(nullptr, [budget, bytes](void*) { budget->Release(bytes); });
  }
  // Of the limit, what may stay held when the poller reads on, whatever the next command: the share of the commands
  // whose handlers may take long for reasons of their own (a password change or a browse waiting on the network).
  static constexpr std::size_t kSlackShare = 16;

  // Waits until one more command of next bytes fits in the limit beside what is held, or what is held is within the
  // slack (a sixteenth of the limit): only for memory that can be freed, never for a small handler that takes long.
  // A point of interruption. Whether it waited.
  bool WaitForRoom(std::size_t next) {
    boost::unique_lock<boost::mutex> lock(mMutex);
    const auto full = [this, next] { return mHeld > mLimit / kSlackShare && mHeld + next > mLimit; };
    if (!full()) {
      return false;
    }
    mWaiting = true;
    try {
      while (full()) {
        mReleased.wait(lock);
      }
    } catch (...) {
      mWaiting = false;
      throw;
    }
    mWaiting = false;
    return true;
  }
  std::size_t Held() const {
    boost::lock_guard<boost::mutex> lock(mMutex);
    return mHeld;
  }
  std::size_t Limit() const {
    boost::lock_guard<boost::mutex> lock(mMutex);
    return mLimit;
  }
  bool Waiting() const {
    boost::lock_guard<boost::mutex> lock(mMutex);
    return mWaiting;
  }

 private:
  void Release(std::size_t bytes) {
    {
      boost::lock_guard<boost::mutex> lock(mMutex);
      mHeld -= bytes;
    }
    mReleased.notify_all();
    if (bytes >= kLargeCommandBytes) {
      // A large command is millions of small blocks, which the allocator keeps once they are free: hand their pages
      // back, or each one read leaves the process larger (ten restores of 600,000 inclusions, 250 MB each once read,
      // took an agent whose live heap stayed under 450 MB to a gigabyte).
      ::malloc_trim(0);
    }
  }

  mutable boost::mutex mMutex;
  boost::condition_variable mReleased;
  // Guarded by mMutex.
  std::size_t mLimit;
  std::size_t mHeld = 0;
  bool mWaiting = false;
};

struct DispatchToJupPolicy::State : JupPolicyState {
  State(Taskmaster& taskmaster, Dispatcher& dispatcher, JupClient& client, Configuration& configuration,
        NowFunction now, Taskmaster& notifications)
      : JupPolicyState(taskmaster, dispatcher, client, configuration, std::move(now), JupClientStatus(), "polling"),
        notifications(notifications),
        budget(std::make_shared<JupCommandBudget>(DefaultCommandMemoryBudget())) {}

  bool IsActive() const { return schedule->GetMode() != JupClientMode::Idle; }

  void Configure();
  void Poll();
  // bytes: what the envelope takes once read, held against the budget until the event's handlers have returned.
  // Whether it was accepted (and published): a refused one holds nothing.
  bool HandleIncoming(nlohmann::json& envelope, std::size_t bytes, JupRefusedEnvelopes& refused);
  // Publishes an accepted command (not serialised) as the dispatcher does, its bytes held while it is handled.
  void Notify(DispatcherEvent&& event, std::size_t bytes);
  void Forward(const DispatcherEvent& event);

  // Set at construction: the dispatcher's pool.
  Taskmaster& notifications;
  const std::shared_ptr<JupCommandBudget> budget;

  // The task's, one run at a time.
  JupPollFailureLog pollFailures;
};

namespace {

void AddFrame(Exception& e, const char* function, int line, const char* message) {
  e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, function, line, ExCode::RemoteObjectMissing,
                                                     std::string(message)));
}

}  // namespace

std::size_t DispatchToJupPolicy::DefaultCommandMemoryBudget() {
  // The machine's memory, or the agent's control group's limit when lower (a container, a unit's MemoryMax=).
  const std::optional<std::uint64_t> memory = UsableMemory();
  if (!memory) {
    return kMaxCommandMemoryBudget;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(*memory / kCommandMemoryShare, kMaxCommandMemoryBudget));
}

DispatchToJupPolicy::DispatchToJupPolicy(Taskmaster& taskmaster, Dispatcher& dispatcher, JupClient& client,
                                         Configuration& configuration, NowFunction now, Taskmaster* notifications)
    : AgentPolicy("DispatchToJUP"),
      mTaskmaster(taskmaster),
      mState(std::make_shared<State>(taskmaster, dispatcher, client, configuration, std::move(now),
                                     notifications != nullptr ? *notifications : taskmaster)) {}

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
  JupRefusedEnvelopes refused(mState->Channel());
  mState->HandleIncoming(envelope, 0, refused);
  refused.Finish();
}

bool DispatchToJupPolicy::IsActive() const {
  return mState->IsActive();
}

void DispatchToJupPolicy::SetCommandMemoryBudget(std::size_t bytes) {
  mState->budget->SetLimit(bytes);
}

std::size_t DispatchToJupPolicy::GetHeldCommandBytes() const {
  return mState->budget->Held();
}

bool DispatchToJupPolicy::IsWaitingForHandlers() const {
  return mState->budget->Waiting();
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
  // The events are handed on as the client reads them, one at a time: an answer may be 200 MiB. One bad envelope
  // costs only itself; each is moved on, never copied (a command may hold millions of values).
  JupRefusedEnvelopes refused(polled);
  JupClient::PollOutcome outcome;
  std::uint64_t waits = 0;
  try {
    outcome = client.GetEvents(polled, true, [this, &refused, &waits](nlohmann::json& envelope, std::size_t bytes) {
      // After a command accepted, the next event is read once it fits beside what the handlers hold, taken to be as
      // large as this one: the memory of what they let go is then there for it. A refused envelope holds nothing.
      if (HandleIncoming(envelope, bytes, refused)) {
        waits += budget->WaitForRoom(bytes) ? 1 : 0;
      }
    });
  } catch (Exception& e) {
    refused.Finish();
    AddFrame(e, ZEL_FUNCTION_NAME.c_str(), __LINE__, "Error from GetEvents()");
    pollFailures.Failed(std::to_string(e.GetOriginatingErrorCode()) + " " + e.GetOriginatingDescription(),
                        e.GetFullDescription(), now());
    return;
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    refused.Finish();
    const std::string text = std::string("JUP: Could not get events: ") + e.what();
    pollFailures.Failed(text, text, now());
    return;
  }
  refused.Finish();
  pollFailures.Succeeded();
  if (waits > 0) {
    ZEL_LOG_DEBUG("JUP: Waited for the handlers of accepted commands before reading on {channel="
                  << polled << ", waits=" << waits << ", budget=" << budget->Limit() << "}");
  }
  // A batch, or an answer that broke (the rest of it comes at the next poll), keeps the pace up.
  if (outcome.handedOn > 0 || outcome.more) {
    schedule->TryThrottleUp(JupClientMode::Active);
  }
}

void DispatchToJupPolicy::State::Notify(DispatcherEvent&& event, std::size_t bytes) {
  // The event holds the bytes: they count for as long as it lives, until its handlers have returned and let it go, or
  // until whatever they handed it to (a task of their own) lets it go too, or the task is dropped unrun.
  std::shared_ptr<void> held = JupCommandBudget::Hold(budget, bytes);
  const boost::shared_ptr<DispatcherEvent> shared(new DispatcherEvent(std::move(event)),
                                                  [held = std::move(held)](DispatcherEvent* gone) mutable {
                                                    delete gone;
                                                    held.reset();  // not when the last weak pointer goes
                                                  });
  Dispatcher* const hub = &dispatcher;
  notifications.Queue(new Task(
      "Notify subscribers: " + shared->GetName(), std::string(),
      [hub, shared] { hub->AsyncNotifySubscribers(shared->GetName(), shared); }, GetImmediateSchedule()));
}

bool DispatchToJupPolicy::State::HandleIncoming(nlohmann::json& envelope, std::size_t bytes,
                                                JupRefusedEnvelopes& refused) {
  // Of an envelope that carries no command, only its id and why are told: its texts come from outside.
  const auto idText = [&envelope] {
    const auto id = envelope.is_object() ? envelope.find("id") : envelope.end();
    return id != envelope.end() && id->is_number_unsigned() ? std::to_string(id->get<std::uint64_t>())
                                                            : std::string("none");
  };
  if (zelLogger()->isTraceEnabled()) {
    // Requests carry volume passwords, RSA-encrypted to a key the bootstrap file holds, and logs are uploaded on
    // request: the members are redacted.
    ZEL_LOG_TRACE(RedactedPayloadText(envelope));
  }
  jup::EnvelopeRefusal refusal;
  std::optional<DispatcherEvent> read = jup::ReadEnvelope(envelope, refusal);
  if (!read) {
    // The message names the fault; the reason adds the type found where the message does not say it already.
    const bool said = refusal.message.find(refusal.reason) != std::string::npos;
    refused.Refused("JUP: Dropping an event that carries no command",
                    ", id=" + idText() + ", reason=" + refusal.message + (said ? "" : ": " + refusal.reason));
    return false;
  }
  DispatcherEvent& event = *read;
  if (!jup::IsCommandChannel(event.GetName())) {
    refused.Refused("JUP: Dropping an event on a channel that takes no commands",
                    ", id=" + idText() + ", event_name=\"" + CutForLog(event.GetName(), kLoggedNameBytes) +
                        "\", request_id=" + CutForLog(event.GetRequestId(), kLoggedNameBytes));
    return false;
  }
  // What is read of the event is read before it is published, for it is moved to its handlers, never copied.
  const bool activate = event.GetName() == "ActivateAccount";
  std::optional<JupClientMode::Type> mode;
  if (activate) {
    const auto found = event.GetPayload().find("Mode");
    if (found != event.GetPayload().end() && found->is_string()) {
      mode = jup::ModeFromText(found->get<std::string>());
    }
  } else {
    ZEL_LOG_TRACE("JUP: Received event {id=" << event.GetRequestId() << ", event_name=\"" << event.GetName()
                                             << "\", payload=" << RedactedPayloadText(event.GetPayload()) << "}");
  }
  try {
    Notify(std::move(event), bytes);
  } catch (Exception& e) {
    // A pool that no longer takes tasks fails every event of the answer: told as the refusals are.
    refused.Refused("JUP: Could not publish an event", ", id=" + idText() +
                                                           ", reason=" + std::to_string(e.GetOriginatingErrorCode()) +
                                                           " " + e.GetOriginatingDescription());
    return false;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  } catch (const std::exception& e) {
    refused.Refused("JUP: Could not publish an event", ", id=" + idText() + ", reason=" + e.what());
    return false;
  }
  if (activate) {
    ZEL_LOG_TRACE("Got ActivateAccount");
    // Published all the same, for its other subscribers (the heartbeat): only the mode is left as it was.
    if (!mode) {
      refused.Refused("JUP: Changing no mode for an ActivateAccount without a text \"Mode\"", ", id=" + idText());
      return true;
    }
    if (*mode == JupClientMode::RealTime) {
      ZEL_LOG_TRACE("JUP: Changing to RealTime mode");
    } else if (*mode == JupClientMode::Active) {
      ZEL_LOG_TRACE("JUP: Changing to Active mode");
    }
    std::lock_guard<std::mutex> guard(lock);
    schedule->TryThrottleUp(*mode);
  }
  return true;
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
