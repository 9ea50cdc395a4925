/*
 * Delivers events to subscribers through one signal per named channel. The constructor creates the
 * channels, and subscribing and notifying then only look them up. Every Publish overload ends in
 * the one taking an rvalue event, which queues a task; AsyncNotifySubscribers later runs in that
 * task and calls the handlers, so a publisher does not wait for them or see their exceptions.
 */
#include "tasks/Dispatcher.h"

#include "foundation/Checks.h"
#include "foundation/ContainerHelpers.h"
#include "foundation/StopWatch.h"
#include "tasks/Channels.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <boost/bind/bind.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/exceptions.hpp>

#include <new>
#include <utility>

namespace zel {

struct Dispatcher::Channel {
  boost::signals2::signal<void(boost::shared_ptr<DispatcherEvent>)> mSignal;
};

Dispatcher::Dispatcher(Taskmaster* taskRunner) : mTaskRunner(taskRunner), mLogger(GetNamedLogger("Dispatch")) {
  for (const std::string_view channel : kDispatcherChannels) {
    CreateChannel(std::string(channel));
  }
}

Dispatcher::~Dispatcher() = default;

void Dispatcher::CreateChannel(const std::string& channel) {
  ZEL_LOG_TRACE("Creating channel \"" << channel << "\"");
  // A name listed twice in kDispatcherChannels fails here, while the Dispatcher is being
  // constructed.
  ZEL_ASSERT(!zel::HasKey(mSignalsByChannel, channel));
  std::shared_ptr<Channel> signal;
  try {
    signal = std::make_shared<Channel>();
  } catch (const std::bad_alloc&) {
    ZEL_THROW(ExCode::OutOfMemory, boost::format("Unable to allocate memory for channel %1%") % channel);
  }
  // Inserted only once the signal exists, so a failed allocation leaves no entry with a null
  // pointer behind.
  mSignalsByChannel.emplace(channel, std::move(signal));
}

boost::signals2::connection Dispatcher::Subscribe(const std::string& channel, const Handler& handler) {
  ZEL_LOG_TRACE("subscribing to: " << channel);
  // An unknown channel is an error for a subscriber, whereas publishing to one only leaves a trace
  // line when the task runs.
  ZEL_ASSERT(zel::HasKey(mSignalsByChannel, channel));
  // Connecting at the back makes handlers run in the order in which they subscribed.
  return mSignalsByChannel.find(channel)->second->mSignal.connect(handler, boost::signals2::at_back);
}

void Dispatcher::Publish(const DispatcherEvent& event, bool serialize) {
  // Copies the event so that the caller keeps its own, then hands the copy to the moving overload.
  Publish(DispatcherEvent(event), serialize);
}

void Dispatcher::Publish(DispatcherEvent&& event, bool serialize) {
  ZEL_LOG_TRACE("name: " << event.GetName());
  // Every handler of this publication receives this one object.
  const boost::shared_ptr<DispatcherEvent> shared(new DispatcherEvent(std::move(event)));
  // Tasks in the named group run one at a time across all channels; an empty group name leaves the
  // notification outside that group.
  const std::string group = serialize ? std::string(kDispatchGroup) : std::string();
  // The bound call holds the event through a shared pointer, which keeps it alive until the task
  // is done, but holds the Dispatcher by plain pointer, so the Dispatcher must outlive its queued
  // tasks. The channel name is bound as a separate copy.
  mTaskRunner->Queue(new Task("Notify subscribers: " + shared->GetName(), group,
                              boost::bind(&Dispatcher::AsyncNotifySubscribers, this, shared->GetName(), shared),
                              IMMEDIATE_SCHEDULE));
}

void Dispatcher::Publish(const std::string& eventName, const nlohmann::json& payload, bool serialize) {
  Publish(DispatcherEvent(eventName, payload, DispatcherEvent::kSourceLocal, true), serialize);
}

void Dispatcher::Publish(const std::string& eventName, const std::string& requestId, const nlohmann::json& payload,
                         bool serialize) {
  Publish(DispatcherEvent(eventName, requestId, payload, DispatcherEvent::kSourceLocal, true), serialize);
}

void Dispatcher::Publish(const std::string& eventName, bool serialize) {
  Publish(DispatcherEvent(eventName, DispatcherEvent::kSourceLocal, true), serialize);
}

void Dispatcher::AsyncNotifySubscribers(const std::string& channel, const boost::shared_ptr<DispatcherEvent>& event) {
  ZEL_LOG_TRACE("BEGIN Notifying event subscribers for {channel = " << channel << "}");
  StopWatch watch;
  watch.Start();

  const auto found = mSignalsByChannel.find(channel);
  // Subscribers are looked up when the task runs, not at publication: a handler connected in
  // between is called, and one disconnected in between is not.
  if (found == mSignalsByChannel.end() || found->second->mSignal.empty()) {
    ZEL_LOG_TRACE("No subscribers for {channel = " << channel << "}");
    return;
  }

  try {
    // Handlers run one after another on this thread. The first exception ends the call, so
    // handlers connected after the one that threw do not get this event.
    found->second->mSignal(event);
  } catch (Exception& exception) {
    ZEL_LOG_WARN("\n" << exception.GetFullDescription() << "\n");
    // The frame records which channel's subscriber failed while the original error stays in the
    // exception; the rethrow then passes it to whatever runs the task.
    exception.AddStackFrame(
        boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::SubscriberThrew,
                                           "Subscriber threw an unhandled zel::Exception {channel = " + channel + "}"));
    throw;
  } catch (const std::exception& exception) {
    // boost::thread_interrupted is not a standard exception, so an interruption passes by unchanged.
    ZEL_THROW(ExCode::SubscriberThrew,
              boost::format("Subscriber threw an unhandled std::exception {channel = %1%}. %2%") % channel %
                  exception.what());
  }

  watch.Stop();
  ZEL_LOG_TRACE("END   Notify event subscribers for {channel = " << channel << ", duration=" << watch << "}");
}

}  // namespace zel
