#pragma once

// zel::Dispatcher: the agent's in-process publish/subscribe hub over the fixed channels of Channels.h.
//
// Publishing never runs a handler on the publishing thread and never waits for one: it queues a run-once task
// "Notify subscribers: <channel>" on the task runner, whose worker then runs the channel's handlers one after
// the other, in the order they subscribed, all with the same shared event. Serialised publications go to the
// task group "DispatchGroup", so at most one of them runs at a time across all channels; the others may run at
// the same time on different workers, also two of the same channel.
//
// Threads: Subscribe and Publish may be called from any thread, also from a handler (a handler that publishes
// starts a separate notification). The channel map is filled by the constructor and only read afterwards; each
// channel guards its own handler list.
//
// Errors: Subscribe on a name that is not a channel throws zel::Exception 9001; a handler that throws ends its
// notification with code 9002 (AsyncNotifySubscribers). Publishing a name that is not a channel is not an
// error: the notification finds no subscribers and drops the event.
//
// The process-wide instance is reached through GetInstance (DispatcherAccess.cpp); tests build their own over a
// Taskmaster of their own.

#include "foundation/Log.h"
#include "foundation/Shareable.h"

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <unordered_map>

namespace zel {

class DispatcherEvent;
class Taskmaster;

class Dispatcher final : public Shareable<Dispatcher>, private boost::noncopyable, public virtual Sealed {
 public:
  using Handler = boost::function<void(boost::shared_ptr<DispatcherEvent>)>;

  // Creates every channel of kDispatcherChannels, in order. The task runner is borrowed and must outlive the
  // Dispatcher. A queued notification refers to the Dispatcher, so the Dispatcher must outlive every notification
  // it queued (stop the task runner first). Throws 9009 when a channel cannot be allocated.
  explicit Dispatcher(Taskmaster* taskRunner);
  ~Dispatcher() override;

  // The process-wide Dispatcher over Taskmaster::GetInstance(), created on the first call under the accessor's
  // own lock and never destroyed. Thread-safe.
  static Dispatcher* GetInstance();

  // Connects the handler behind the channel's earlier handlers. The subscription lasts until the connection is
  // disconnected; dropping the returned connection does not end it. A name that is not a channel fails the
  // assertion "zel::HasKey(mSignalsByChannel, channel)" (9001) and connects nothing.
  boost::signals2::connection Subscribe(const std::string& channel, const Handler& handler);

  // Queues the notification of the event's channel and returns at once. serialize puts it in "DispatchGroup". The
  // handlers share one copy of the event; an event passed as an rvalue is moved there instead (a payload from
  // outside may hold millions of values).
  void Publish(const DispatcherEvent& event, bool serialize);
  void Publish(DispatcherEvent&& event, bool serialize);
  // The same for a local, successful event built from the arguments (an empty request id, unless given; a null
  // payload stands for the empty object).
  void Publish(const std::string& eventName, const nlohmann::json& payload, bool serialize);
  void Publish(const std::string& eventName, const std::string& requestId, const nlohmann::json& payload,
               bool serialize);
  void Publish(const std::string& eventName, bool serialize);

  // The body of a notification task: runs the channel's handlers on the calling thread. Returns normally when the
  // name is not a channel or the channel has no handler. A handler that throws ends the notification (later
  // handlers do not run): a zel::Exception is logged at WARN, gets a frame with code 9002 and is rethrown; any
  // other standard exception is replaced by a zel::Exception 9002 naming the channel and its text; a thread
  // interruption passes unchanged.
  void AsyncNotifySubscribers(const std::string& channel, const boost::shared_ptr<DispatcherEvent>& event);

 private:
  struct Channel;

  void CreateChannel(const std::string& channel);

  // The logger of the checks and traces in the members: "Dispatch".
  const LoggerPtr& zelLogger() const { return mLogger; }

  // Set at construction, then only read.
  Taskmaster* const mTaskRunner;
  std::unordered_map<std::string, std::shared_ptr<Channel>> mSignalsByChannel;
  LoggerPtr mLogger;
};

}  // namespace zel
