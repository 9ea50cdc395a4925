#pragma once

// zel::DispatchToJupPolicy ("DispatchToJUP"): the agent's two-way bridge to the event endpoint.
//
// Inbound: the task "Poll JUP" fetches the new events of the channel the last Configure read (before the first,
// a poll is skipped; the live document is never read there) through the client, on a JupClientSchedule
// ("polling") whose mode "ActivateAccount" sets and that a non-empty batch, an answer that broke (its rest comes at
// the next poll) and every configuration load raise to at least Active. The client hands the events on one at a
// time, as it reads them (JupClient::GetEvents): each envelope (JupEvents.h) is checked and its event published, not
// serialised, marked as received from the endpoint, before the next one is read. Only command channels are
// accepted. An envelope that carries no command (malformed, or on another channel) is dropped alone, without an
// exception, and the rest of its batch goes on (the client has already moved its last-known id past the whole
// batch, so a stop there would lose the commands after it); of one answer's such envelopes, the first
// JupClient::kDroppedEventsToldOneByOne get a WARN line each, naming the event's id and why (never quoting more of
// the event than 256 bytes of its name and request id):
//   "JUP: Dropping an event that carries no command {channel=<c>, id=<id>, reason=<message>}"
//   "JUP: Dropping an event on a channel that takes no commands {channel=<c>, id=<id>, event_name="<name>",
//    request_id=<id>}"
//   "JUP: Changing no mode for an ActivateAccount without a text "Mode" {channel=<c>, id=<id>}" (it is published)
//   "JUP: Could not publish an event {channel=<c>, id=<id>, reason=<code> <message>}"
// and the others are counted in one line: "JUP: Dropped <n> more events of the answer that carry no command, not
// told one by one {channel=<c>}" (the publications that failed among them). An event nested deeper than the bound of
// outside JSON, one the JSON reader refuses and one longer than the client reads never get here: the client drops it
// alone, so that what is logged and published of an envelope recurses no deeper than that bound. An envelope is moved
// from the poll's answer to the published event, never copied, and logged as it is written (RedactedPayloadText): one
// command costs a small multiple of its text.
//
// Memory: the accepted commands are held within a budget (DefaultCommandMemoryBudget: a sixteenth of the machine's
// memory, or of the agent's cgroup memory.max when lower, at most kMaxCommandMemoryBudget). Each counts what it takes once read (as the client's reader counts it)
// from its publication for as long as its event lives: until its handlers have returned, and whatever they handed it
// to (a task of a command's own) let it go too (the policy queues its notification on the dispatcher's pool itself,
// with an event that tells the budget when it goes). After handing a command on, the poller reads the next event only when one as large
// fits beside what the handlers hold, or what they hold is within a sixteenth of the budget, else it waits for them
// (one DEBUG line per poll that waited): what they hold and the event being read stay within the budget and that
// slack, one larger than the budget is read once what is held is within the slack, and the poller never waits for a
// small command whose handler takes long (a password change on the network); after an envelope it refuses (which
// holds nothing) it does not wait. A
// command of 32 MiB or more once read hands its freed memory back to the system when its event goes. A wait is
// a point of interruption: a polling task cancelled there (the agent stopping) leaves the last-known id at the last
// event handed on, so that the rest of the answer comes at the next poll.
//
// Outbound: the local events of the 29 forwarded channels are posted to the endpoint's channel while the polling
// mode is Active or RealTime (in Idle they are dropped, and never posted later). An event that came from the
// endpoint is never posted back.
//
// Pace (built in, replaced by "SystemPreferences.Jup.Polling"): Idle every 30 s, Active every 2 s for 120 s,
// RealTime without pause for 60 s. The client keeps its connection alive between polls above Idle.
//
// Ownership: the pool, dispatcher, client and holder are borrowed and outlive the policy. The task and the handlers
// work on state shared with the policy. The tear-down ends the subscriptions and cancels the task; the destructor
// cancels it too (also after a failed set-up).
//
// Threads: Configure and the mode change of "ActivateAccount" hold the policy's lock; the channel is read under it
// and copied. The schedule guards its mode and tables itself (JupClientSchedule.h). Forwarding runs on the workers
// that deliver notifications, possibly several at once.
//
// Errors: Configure throws zel::Exception 5007 for a missing "Channel" or a bad polling value ("Could not parse JUP
// polling config. <reason>"); values read before the fault stay; at set-up that fails the agent's start. Failures
// of a poll, an event or a post are logged and never leave the task or handler (but for a thread interruption). A
// failing poll is told at WARN when its failure first comes, then at most once a minute (on the policy's clock)
// while the same failure repeats, with the count of the polls not told; a poll that works, or another failure, is
// told at once.

#include "agent/AgentPolicy.h"
#include "agent/ScopedSubscriptions.h"
#include "tasks/Schedule.h"

#include <boost/shared_ptr.hpp>
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

namespace zel {

class Configuration;
class Dispatcher;
class DispatcherEvent;
class JupClient;
class JupClientSchedule;
class Taskmaster;

class DispatchToJupPolicy : public AgentPolicy {
 public:
  static constexpr char kTaskName[] = "Poll JUP";

  // The most the accepted commands may hold in memory while their handlers run, whatever the machine's memory: on
  // top come the answer's text (up to 200 MiB) and the one event being read.
  static constexpr std::size_t kMaxCommandMemoryBudget = 256u * 1024 * 1024;
  // The share of the machine's memory the accepted commands may hold.
  static constexpr std::size_t kCommandMemoryShare = 16;
  // The machine's memory (or the agent's cgroup v2 memory.max when lower: UsableMemory) divided by
  // kCommandMemoryShare, at most kMaxCommandMemoryBudget (that alone when neither can be read).
  static std::size_t DefaultCommandMemoryBudget();

  // now: the clock of the polling schedule; empty: the steady clock. notifications: the pool the dispatcher runs its
  // notifications on, where the policy queues those of the commands it accepts; null: taskmaster (the agent's one
  // pool).
  DispatchToJupPolicy(Taskmaster& taskmaster, Dispatcher& dispatcher, JupClient& client, Configuration& configuration,
                      NowFunction now = {}, Taskmaster* notifications = nullptr);
  ~DispatchToJupPolicy() override;

  // Subscribes the forwarded channels, queues the polling (due at once, Idle), subscribes "ConfigurationLoaded",
  // then Configure. True; failures leave as exceptions.
  bool PerformSetup() override;
  // Ends the subscriptions and cancels the task.
  void PerformTeardown() override;

  void SubscribeToForwardedEvents();
  void SetupJupToDispatchPolling();
  void SubscribeToConfigurationLoadedEvents();
  // The "ConfigurationLoaded" handler: Configure.
  virtual void OnConfigurationLoaded(const boost::shared_ptr<DispatcherEvent>& event);
  // Reads the channel and the six polling values, then raises the polling to at least Active (a poll is due at
  // once).
  void Configure();

  // The subscriber of the forwarded channels.
  void ForwardEventToJup(const boost::shared_ptr<DispatcherEvent>& event);
  // The task body: one poll.
  void AsyncPollJup();
  // One envelope, handled as a poll handles each (its refusal told in a line of its own), taken by value so that
  // the caller's own may be moved through to the handlers. A failed publication is logged; only a thread
  // interruption leaves.
  void HandleIncomingJupEvent(nlohmann::json envelope);
  // Whether the polling mode is above Idle.
  bool IsActive() const;

  // For tests: the budget of the accepted commands (DefaultCommandMemoryBudget otherwise), what they hold now, and
  // whether the poller waits for their handlers.
  void SetCommandMemoryBudget(std::size_t bytes);
  std::size_t GetHeldCommandBytes() const;
  bool IsWaitingForHandlers() const;

  // The polling schedule.
  boost::shared_ptr<JupClientSchedule> GetSchedule() const;
  std::string GetChannel() const;

  struct State;

 private:
  Taskmaster& mTaskmaster;
  const std::shared_ptr<State> mState;
  ScopedSubscriptions mSubscriptions;
};

}  // namespace zel
