/*
 * Exercises the path of an event from Publish to the subscribed handlers, and the commands built
 * on top of it. Publish queues a task on a pool, so those tests wait on a promise or a Counter
 * until a worker has run the handlers. AsyncNotifySubscribers runs the handlers on the calling
 * thread, so its effects can be checked as soon as it returns. The flag that ends a Publish call
 * asks for serialisation: notifications published with true do not overlap, even across channels.
 * Fixture tests own their pool and Dispatcher, while the command tests share the process-wide one.
 */
#include "foundation/ExCode.h"
#include "foundation/Exception.h"
#include "support/LogCapture.h"
#include "tasks/AbstractDispatchCommand.h"
#include "tasks/Channels.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Taskmaster.h"

#include <gtest/gtest.h>
#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zel {
namespace {

using nlohmann::json;
using test::LogCapture;

// Only a fault runs into this limit; a loaded machine running sanitized builds can be very slow.
constexpr auto kPatience = std::chrono::seconds(120);

// A count that tests wait on, with a time limit so that a fault shows as a failure rather than a hang.
class Counter {
 public:
  // Notifies with the lock still held, so a waiter cannot return and destroy the counter before
  // notify_all has finished.
  void Add() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCount;
    mChanged.notify_all();
  }
  // Returns false if the limit passes first. The total is never reset, so a caller that waits
  // repeatedly passes a running total: 1 after the first event, 2 after the second. More additions
  // than asked for also satisfy it.
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kPatience, [&] { return mCount >= count; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mCount = 0;
};

// Keeps the messages that begin with the prefix, in their logged order and with duplicates, so
// callers can compare both sequence and number. The search is pinned to position 0: "x Creating"
// does not match the prefix "Creating".
std::vector<std::string> WithPrefix(const std::vector<std::string>& messages, const std::string& prefix) {
  std::vector<std::string> result;
  std::copy_if(messages.begin(), messages.end(), std::back_inserter(result),
               [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  return result;
}

// A running pool of its own and a Dispatcher over it. The pool stops before the Dispatcher goes, so no queued
// notification outlives it.
class DispatcherTest : public ::testing::Test {
 protected:
  // More than one worker is needed: some tests hold one handler blocked and expect another to run
  // meanwhile. With a single thread they would sit until the time limit and fail.
  DispatcherTest() {
    mPool.SetNumThreads(4);
    mPool.Run();
  }
  // Stopping has to happen in the destructor body, which runs before any member is destroyed. Left
  // to the members, the Dispatcher would go first, as it is declared last, while workers could
  // still be calling into it.
  ~DispatcherTest() override { mPool.Stop(); }

  // Declared ahead of the Dispatcher, which is built with its address.
  Taskmaster mPool;
  Dispatcher mDispatcher{&mPool};
};

TEST(DispatcherChannelsTest, TheDispatcherCreatesTheFixedChannelsInOrder) {
  // Stops the test on a wrong size, so the fixed index 17 below stays within the list.
  ASSERT_EQ(kDispatcherChannels.size(), 57u);
  // A set drops duplicates, so an equal size proves that the 57 names are distinct.
  EXPECT_EQ(std::set<std::string_view>(kDispatcherChannels.begin(), kDispatcherChannels.end()).size(), 57u);
  EXPECT_EQ(kDispatcherChannels.front(), "Test");
  EXPECT_EQ(kDispatcherChannels[17], "VasteriFoldersChanged");
  EXPECT_EQ(kDispatcherChannels.back(), "VaultDbDownloadFailed");

  // Must exist before the Dispatcher is built, because the messages under test are logged by its
  // constructor.
  LogCapture capture;
  Taskmaster pool;  // never run: nothing is published here
  Dispatcher dispatcher(&pool);
  std::vector<std::string> expected;
  for (const auto name : kDispatcherChannels) {
    expected.push_back("Creating channel \"" + std::string(name) + "\"");
  }
  // Comparing whole vectors catches a missing, extra or reordered channel in one step.
  EXPECT_EQ(WithPrefix(capture.Messages("TRACE"), "Creating channel "), expected);
  for (const auto name : kDispatcherChannels) {
    // Subscribe throws for a channel the Dispatcher does not know, so a quiet return shows that
    // the name was registered and not merely logged.
    EXPECT_NO_THROW(dispatcher.Subscribe(std::string(name), [](boost::shared_ptr<DispatcherEvent>) {})) << name;
  }
}

// Each constructor form is paired with what the accessors must give back. Parts that a form leaves
// out read as an empty request id and an empty object, never a null payload.
TEST(DispatcherEventTest, ConstructorsAndAccessors) {
  struct Row {
    const char* name;
    DispatcherEvent event;
    std::string requestId;
    json payload;
    int source;
    bool succeeded;
  };
  // The members are deliberately given out of key order, so that the dump further down can show
  // them sorted.
  const json payload = {{"b", 1}, {"a", "x"}};
  const std::vector<Row> rows = {
      {"name, source, succeeded", DispatcherEvent("ConfigurationLoaded", 0, true), "", json::object(), 0, true},
      {"with payload", DispatcherEvent("BackupQueued", payload, 1, false), "", payload, 1, false},
      {"null payload is the empty object", DispatcherEvent("Heartbeat", json(), 0, true), "", json::object(), 0, true},
      {"with request id", DispatcherEvent("BrowseFolder", "r-1", payload, 1, true), "r-1", payload, 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.event.GetRequestId(), row.requestId);
    EXPECT_TRUE(row.event.GetPayload().is_object());
    EXPECT_EQ(row.event.GetPayload(), row.payload);
    EXPECT_EQ(row.event.GetSource(), row.source);
    EXPECT_EQ(row.event.IsSucceeded(), row.succeeded);
    // IsSucceeded and GetSucceeded read the same flag, so both are held to the same expected
    // value.
    EXPECT_EQ(row.event.GetSucceeded(), row.succeeded);
  }

  DispatcherEvent event("FolderBrowsed", "r-2", payload, 0, true);
  // Changed before the copy is taken, so the copy must carry the current flag and not the one
  // passed to the constructor.
  event.SetSucceeded(false);
  const DispatcherEvent copy = event;
  EXPECT_FALSE(copy.GetSucceeded());
  EXPECT_EQ(copy.GetName(), "FolderBrowsed");
  EXPECT_EQ(copy.GetRequestId(), "r-2");
  // Members come out in key order.
  EXPECT_EQ(copy.GetPayload().dump(), R"({"a":"x","b":1})");

  // The assertion's own expression becomes the description of the exception, so rewording the
  // check in DispatcherEvent breaks this test.
  try {
    DispatcherEvent("BackupQueued", json::array(), 0, true);
    ADD_FAILURE() << "a payload that is not an object was accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), ExCode::AssertFailed);
    EXPECT_EQ(e.GetDescription(), "payload.is_object()");
  }
}

// A number, a null and a missing key all raise the same json::type_error; nothing is converted to
// text.
TEST(DispatcherEventTest, GetPayloadStringReadsTextsOnlyAndLeavesThePayloadAlone) {
  const DispatcherEvent event("BackupStopped", json{{"BackupId", "42"}, {"Count", 3}, {"Nothing", nullptr}}, 0, true);
  EXPECT_EQ(event.GetPayloadString("BackupId"), "42");
  for (const char* key : {"Count", "Nothing", "Missing"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(event.GetPayloadString(key), json::type_error);
  }
  // Looking up a missing key with the non-const operator[] of nlohmann::json would insert a null
  // member. Three members still present means that "Missing" was not added.
  EXPECT_EQ(event.GetPayload().size(), 3u);
}

// Three handlers on one channel: the first two record what they see, the last signals the end. One
// notification is one task, so its handlers share a thread and an event object.
TEST_F(DispatcherTest, HandlersRunOnOneWorkerInSubscriptionOrderAndShareTheEvent) {
  struct Call {
    std::thread::id thread;
    const DispatcherEvent* event;
    json payload;
  };
  std::vector<Call> calls;  // written by the one worker, read after done
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  std::promise<void> done;
  std::atomic<bool> releasedInTime{false};

  mDispatcher.Subscribe("BackupProgress", [&](boost::shared_ptr<DispatcherEvent> event) {
    // Holds until Publish has returned: a Publish that ran the handler itself would never get there.
    releasedInTime = release.wait_for(kPatience) == std::future_status::ready;
    // The payload is copied here, before the next line alters the event, so calls[0] keeps the
    // state the first handler received.
    calls.push_back({std::this_thread::get_id(), event.get(), event->GetPayload()});
    // Writes to the shared event on purpose: the second handler must see "seenBy", which it would
    // not if it were given its own copy.
    event->GetPayload()["seenBy"] = "first";
  });
  mDispatcher.Subscribe("BackupProgress", [&](boost::shared_ptr<DispatcherEvent> event) {
    calls.push_back({std::this_thread::get_id(), event.get(), event->GetPayload()});
  });
  // Subscribed last, so in subscription order it fires after both records are in place. Setting
  // the promise also makes those writes visible to the test thread.
  mDispatcher.Subscribe("BackupProgress", [&](boost::shared_ptr<DispatcherEvent>) { done.set_value(); });

  mDispatcher.Publish("BackupProgress", json{{"BackupId", "7"}}, false);
  // Reached only after Publish has returned, which is what the first handler is waiting to learn.
  released.set_value();
  ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);

  EXPECT_TRUE(releasedInTime);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[1].thread, calls[0].thread);
  // Only the addresses are compared. The event itself may be gone by now, so the pointers must not
  // be followed.
  EXPECT_EQ(calls[1].event, calls[0].event);
  EXPECT_EQ(calls[0].payload, (json{{"BackupId", "7"}}));
  EXPECT_EQ(calls[1].payload, (json{{"BackupId", "7"}, {"seenBy", "first"}}));
}

// One handler collects what the four Publish forms deliver. The forms that take a name build the
// event themselves, as local and successful; the form that takes an event passes it on with its
// own source and flag.
TEST_F(DispatcherTest, PublishOverloadsBuildLocalSuccessfulEvents) {
  struct Row {
    const char* name;
    std::function<void()> publish;
    std::string requestId;
    json payload;
  };
  // The event row uses source 1 and a failed flag, the opposite of what the other forms set, so a
  // rebuilt event would show up. The differing values of "k" tell the payloads apart.
  const std::vector<Row> rows = {
      {"event",
       [&] {
         mDispatcher.Publish(DispatcherEvent("Heartbeat", "q", json{{"k", 1}}, 1, false), false);
       },
       "q", json{{"k", 1}}},
      {"name and payload",
       [&] {
         mDispatcher.Publish("Heartbeat", json{{"k", 2}}, true);
       },
       "", json{{"k", 2}}},
      {"name, request id and payload",
       [&] {
         mDispatcher.Publish("Heartbeat", "r", json{{"k", 3}}, false);
       },
       "r", json{{"k", 3}}},
      {"name only", [&] { mDispatcher.Publish("Heartbeat", true); }, "", json::object()},
  };
  std::mutex mutex;
  std::vector<DispatcherEvent> received;
  Counter count;
  mDispatcher.Subscribe("Heartbeat", [&](boost::shared_ptr<DispatcherEvent> event) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(*event);
    }
    // Counted after the event is stored, so once WaitFor returns, received has the entry the test
    // is about to read.
    count.Add();
  });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    rows[i].publish();
    // Waiting for i + 1 before the next row is published keeps one event in flight, so
    // received.back() belongs to this row: after row 0 the total is 1, after row 1 it is 2.
    ASSERT_TRUE(count.WaitFor(static_cast<int>(i) + 1));
    std::lock_guard<std::mutex> lock(mutex);
    const DispatcherEvent& event = received.back();
    EXPECT_EQ(event.GetName(), "Heartbeat");
    EXPECT_EQ(event.GetRequestId(), rows[i].requestId);
    EXPECT_EQ(event.GetPayload(), rows[i].payload);
    if (i == 0) {  // the event form publishes the event as given
      EXPECT_EQ(event.GetSource(), 1);
      EXPECT_FALSE(event.GetSucceeded());
    } else {
      EXPECT_EQ(event.GetSource(), DispatcherEvent::kSourceLocal);
      EXPECT_TRUE(event.GetSucceeded());
    }
  }
}

TEST_F(DispatcherTest, UnserialisedNotificationsMayRunTogether) {
  // Each handler waits until both are running: only concurrent notifications get past it.
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex and never lowered, so a handler that wakes late still finds the 2 it waits
  // for.
  int running = 0;
  Counter finished;
  std::atomic<int> metInTime{0};
  mDispatcher.Subscribe("RestoreProgress", [&](boost::shared_ptr<DispatcherEvent>) {
    std::unique_lock<std::mutex> lock(mutex);
    ++running;
    changed.notify_all();
    // The wait gives up the mutex, which lets the second handler in to raise the number.
    if (changed.wait_for(lock, kPatience, [&] { return running >= 2; })) {
      ++metInTime;
    }
    // Unlocked before being counted as finished: mutex and changed are locals of the test and may
    // be destroyed as soon as both handlers are counted.
    lock.unlock();
    finished.Add();
  });
  mDispatcher.Publish("RestoreProgress", false);
  mDispatcher.Publish("RestoreProgress", false);
  ASSERT_TRUE(finished.WaitFor(2));
  // Run one after the other, the first handler would time out with running at 1 and the second
  // would pass at once with 2, leaving metInTime at 1.
  EXPECT_EQ(metInTime, 2);
}

// Four channels are used because serialisation holds for the Dispatcher as a whole, not channel by
// channel.
TEST_F(DispatcherTest, SerialisedNotificationsNeverOverlapAcrossChannels) {
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  Counter finished;
  const std::vector<std::string> channels = {"BackupProgress", "BackupStopped", "RestoreProgress", "CleanupStopped"};
  for (const auto& channel : channels) {
    mDispatcher.Subscribe(channel, [&](boost::shared_ptr<DispatcherEvent>) {
      // fetch_add returns the value before the addition. A handler that runs alone gets 0; one
      // that enters while another is inside gets 1 and records the overlap.
      if (running.fetch_add(1) != 0) {
        overlapped = true;
      }
      // Long enough for another worker to start a handler if the serialisation failed.
      for (int i = 0; i < 20; ++i) {
        std::this_thread::yield();
      }
      // Leaves the guarded stretch before reporting, so the number is back at 0 when the last
      // handler has been counted.
      running.fetch_sub(1);
      finished.Add();
    });
  }
  // 25 rounds over 4 channels queue 100 notifications, enough to keep several workers competing.
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& channel : channels) {
      mDispatcher.Publish(channel, true);
    }
  }
  ASSERT_TRUE(finished.WaitFor(kRounds * static_cast<int>(channels.size())));
  EXPECT_FALSE(overlapped);
}

// Holds one serialised handler open, queues a second one behind it, and uses an unserialised
// notification as a sign that the scheduler has moved past both.
TEST_F(DispatcherTest, ASerialisedNotificationWaitsForTheRunningOne) {
  std::promise<void> releaseFirst;
  std::shared_future<void> release = releaseFirst.get_future().share();
  std::promise<void> firstStarted;
  std::atomic<bool> firstRunning{false};
  std::atomic<bool> secondRanDuringFirst{false};
  std::promise<void> otherDone;
  std::promise<void> secondDone;

  mDispatcher.Subscribe("BackupInProgress", [&](boost::shared_ptr<DispatcherEvent>) {
    // Raised before the nested Publish, so a second handler that started too early would find it
    // set.
    firstRunning = true;
    // A serialised publication from inside a serialised handler must not block it.
    mDispatcher.Publish("BackupStopped", true);
    // Set after the nested Publish, so when the test thread goes on, the second notification is
    // already queued and Heartbeat lands behind it.
    firstStarted.set_value();
    release.wait_for(kPatience);
    // Cleared before the handler returns. A second handler that is properly held back therefore
    // reads false.
    firstRunning = false;
  });
  mDispatcher.Subscribe("BackupStopped", [&](boost::shared_ptr<DispatcherEvent>) {
    // Keeps an earlier true instead of overwriting it, so an overlap once seen is not lost.
    secondRanDuringFirst = secondRanDuringFirst || firstRunning;
    secondDone.set_value();
  });
  mDispatcher.Subscribe("Heartbeat", [&](boost::shared_ptr<DispatcherEvent>) { otherDone.set_value(); });

  mDispatcher.Publish("BackupInProgress", true);
  // Once an unserialised notification queued after the second serialised one has run, the scheduler has seen the
  // second one too and held it back.
  ASSERT_EQ(firstStarted.get_future().wait_for(kPatience), std::future_status::ready);
  // Unserialised, so it may pass the held one. Published with true it would itself wait for the
  // first handler.
  mDispatcher.Publish("Heartbeat", false);
  ASSERT_EQ(otherDone.get_future().wait_for(kPatience), std::future_status::ready);
  // A promise hands out its future once, so it is kept here to be asked twice: before the release
  // and after it.
  auto second = secondDone.get_future();
  // A wait of zero is a plain poll. The first handler is still blocked, so the second must not
  // have run.
  EXPECT_NE(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  releaseFirst.set_value();
  ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(secondRanDuringFirst);
}

// Whatever a subscriber throws comes out under the code SubscriberThrew, while the originating
// code tells the cause: the code of a zel::Exception is kept, and a std::exception has none, so
// SubscriberThrew stands for both.
TEST_F(DispatcherTest, AThrowingSubscriberEndsTheNotificationWithCode9002) {
  struct Row {
    const char* name;
    std::function<void()> raise;
    ExCode::Type originatingCode;
    std::string lastMessage;
  };
  const std::vector<Row> rows = {
      {"zel::Exception", [] { throw Exception("Origin", "zel::Origin", 1, ExCode::Registry, "boom"); },
       ExCode::Registry, "Subscriber threw an unhandled zel::Exception {channel = BackupQueued}"},
      {"std::exception", [] { throw std::runtime_error("x"); }, ExCode::SubscriberThrew,
       "Subscriber threw an unhandled std::exception {channel = BackupQueued}. x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new Dispatcher for each row, otherwise the throwing handler of the previous row would
    // still be subscribed and run first.
    Dispatcher dispatcher(&mPool);
    bool secondRan = false;
    dispatcher.Subscribe("BackupQueued", [&](boost::shared_ptr<DispatcherEvent>) { row.raise(); });
    dispatcher.Subscribe("BackupQueued", [&](boost::shared_ptr<DispatcherEvent>) { secondRan = true; });
    const auto event = boost::shared_ptr<DispatcherEvent>(new DispatcherEvent("BackupQueued", 0, true));
    try {
      // Called directly, not through Publish, so the exception reaches the test and not a pool
      // worker.
      dispatcher.AsyncNotifySubscribers("BackupQueued", event);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.GetErrorCode(), ExCode::SubscriberThrew);
      EXPECT_EQ(e.GetDescription(), row.lastMessage);
      EXPECT_EQ(e.GetOriginatingErrorCode(), row.originatingCode);
    }
    // The exception ends the notification, so handlers subscribed after the throwing one are
    // skipped.
    EXPECT_FALSE(secondRan);
  }

  Dispatcher dispatcher(&mPool);
  // An interruption has to arrive unchanged: wrapped in an Exception, it would no longer be
  // recognised as a request for the thread to stop.
  dispatcher.Subscribe("BackupQueued", [](boost::shared_ptr<DispatcherEvent>) { throw boost::thread_interrupted(); });
  EXPECT_THROW(dispatcher.AsyncNotifySubscribers(
                   "BackupQueued", boost::shared_ptr<DispatcherEvent>(new DispatcherEvent("BackupQueued", 0, true))),
               boost::thread_interrupted);
}

// Subscribing to an unknown name is an error, but notifying it is not: it is treated like a
// channel without subscribers.
TEST_F(DispatcherTest, UnknownChannelsFailToSubscribeAndPublishToNobody) {
  LogCapture capture;
  try {
    mDispatcher.Subscribe("NoSuchChannel", [](boost::shared_ptr<DispatcherEvent>) {});
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), ExCode::AssertFailed);
    EXPECT_EQ(e.GetDescription(), "zel::HasKey(mSignalsByChannel, channel)");
  }
  // Kept as the baseline for the end of the test, where the number of errors must not have grown.
  const auto errors = capture.Messages("ERROR");
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Assert failed! zel::HasKey(mSignalsByChannel, channel)"),
            errors.end());

  for (const std::string channel : {"NoSuchChannel", "PauseBackup"}) {
    SCOPED_TRACE(channel);
    mDispatcher.AsyncNotifySubscribers(channel,
                                       boost::shared_ptr<DispatcherEvent>(new DispatcherEvent(channel, 0, true)));
    const auto traces = capture.Messages("TRACE");
    // Compares whole messages. Each text contains the channel name, so a match cannot come from
    // the other pass of the loop.
    const auto mentions = [&](const std::string& text) {
      return std::find(traces.begin(), traces.end(), text) != traces.end();
    };
    EXPECT_TRUE(mentions("BEGIN Notifying event subscribers for {channel = " + channel + "}"));
    EXPECT_TRUE(mentions("No subscribers for {channel = " + channel + "}"));
    // With nobody to notify, the call returns after the "No subscribers" message and logs no END
    // line.
    EXPECT_TRUE(WithPrefix(traces, "END   Notify event subscribers for {channel = " + channel).empty());
  }

  // Publishing an unknown name is accepted; its task runs and ends quietly.
  std::promise<void> after;
  // Heartbeat is published second and both are serialised, so its handler running is taken as the
  // sign that the unknown name has been dealt with.
  mDispatcher.Subscribe("Heartbeat", [&](boost::shared_ptr<DispatcherEvent>) { after.set_value(); });
  mDispatcher.Publish("NoSuchChannel", true);
  mDispatcher.Publish("Heartbeat", true);
  ASSERT_EQ(after.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(capture.Messages("ERROR").size() == errors.size());
}

// Adds nothing but a constructor, so the tests below exercise the behaviour of
// AbstractDispatchCommand itself.
class BrowseCommand : public AbstractDispatchCommand {
 public:
  BrowseCommand(const std::string& request, const std::string& response) : AbstractDispatchCommand(request, response) {}
};

// The response takes its name from the command and its request id from the request. The request's
// "Path" and its source 1 must not carry over.
TEST(AbstractDispatchCommandTest, CreateResponseCarriesTheRequestIdAndOnlyTheGivenPayload) {
  BrowseCommand command("BrowseFolder", "FolderBrowsed");
  struct Row {
    const char* name;
    std::string requestId;
  };
  for (const Row& row : {Row{"with id", "req-9"}, Row{"without id", ""}}) {
    SCOPED_TRACE(row.name);
    // Created for each row, so the INFO messages compared below come from a single CreateResponse
    // call.
    LogCapture capture;
    const auto request = boost::shared_ptr<DispatcherEvent>(
        new DispatcherEvent("BrowseFolder", row.requestId, json{{"Path", "/a"}}, 1, true));
    const DispatcherEvent response = command.CreateResponse(request, json{{"Folders", json::array()}});
    EXPECT_EQ(response.GetName(), "FolderBrowsed");
    EXPECT_EQ(response.GetRequestId(), row.requestId);
    EXPECT_EQ(response.GetPayload(), (json{{"Folders", json::array()}}));
    EXPECT_EQ(response.GetSource(), DispatcherEvent::kSourceLocal);
    EXPECT_TRUE(response.GetSucceeded());
    EXPECT_EQ(capture.Messages("INFO"),
              std::vector<std::string>{"Constructing response for command, where name = \"BrowseFolder\", "
                                       "request_id = \"" +
                                       row.requestId + "\""});
  }
}

TEST(AbstractDispatchCommandTest, CreateResponseFailuresGetFrame5007AndPasswordsStayOutOfTheLog) {
  BrowseCommand command("ChangeVolumePassword", "VolumePasswordChanged");
  LogCapture capture;
  const auto request = boost::shared_ptr<DispatcherEvent>(new DispatcherEvent(
      "ChangeVolumePassword", "r", json{{"NewEncryptedPasswordHex", "abcdef"}, {"VolumeUri", "u"}}, 1, true));
  // The returned event is of no interest here; the call is made for the request body it logs at
  // TRACE.
  command.CreateResponse(request, json::object());
  const auto body = WithPrefix(capture.Messages("TRACE"), "event body: ");
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0], R"(event body: {"NewEncryptedPasswordHex":"<redacted>","VolumeUri":"u"})");

  struct Row {
    const char* name;
    boost::shared_ptr<DispatcherEvent> request;
    json payload;
    ExCode::Type originatingCode;
  };
  // The two bad inputs fail different checks but surface alike: MalformedData outside, with
  // AssertFailed kept as the originating code.
  const std::vector<Row> rows = {
      {"null request", nullptr, json::object(), ExCode::AssertFailed},
      {"payload not an object", request, json::array(), ExCode::AssertFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      command.CreateResponse(row.request, row.payload);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.GetErrorCode(), ExCode::MalformedData);
      EXPECT_EQ(e.GetDescription(), "command data wasn't formatted correctly");
      EXPECT_EQ(e.GetOriginatingErrorCode(), row.originatingCode);
    }
  }
}

// Member names are matched without regard to case, and the value is replaced whatever its type: a
// text, a number and a null all become the same marker.
TEST(AbstractDispatchCommandTest, RedactedForLogHidesPasswordMembersAtAnyDepth) {
  const json payload = {
      {"Pattern", "/data"},
      {"VolumeSource", {{"Uri", "u"}, {"Password", "abcdef"}, {"Extra", json::array({{{"password", 1}}})}}},
      {"OldEncryptedPasswordHex", nullptr}};
  // The dump is sorted by key at each level, so "OldEncryptedPasswordHex" comes first although it
  // was given last.
  EXPECT_EQ(AbstractDispatchCommand::RedactedForLog(payload),
            R"({"OldEncryptedPasswordHex":"<redacted>","Pattern":"/data","VolumeSource":{"Extra":[{"password":)"
            R"("<redacted>"}],"Password":"<redacted>","Uri":"u"}})");
  // Text that is not valid UTF-8 does not stop the line.
  EXPECT_EQ(AbstractDispatchCommand::RedactedForLog(json{{"Name", std::string("a\xff")}}),
            "{\"Name\":\"a\xef\xbf\xbd\"}");
}

// Unlike Dispatcher::Subscribe, the command's Subscribe does not let the exception out: a failure
// shows as one WARN line carrying the original assertion.
TEST(AbstractDispatchCommandTest, SubscribeUsesTheProcessDispatcherAndSwallowsFailures) {
  LogCapture capture;
  BrowseCommand unknown("NoSuchRequest", "FolderBrowsed");
  EXPECT_NO_THROW(unknown.Subscribe([](boost::shared_ptr<DispatcherEvent>) {}));
  const auto warnings = capture.Messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Ex Code(9001): zel::HasKey(mSignalsByChannel, channel)"), std::string::npos);

  // The process-wide pool need not run: the notification is run here by hand.
  BrowseCommand known("VerifyVolumePassword", "VolumePasswordVerified");
  // The subscription outlives the test: it holds what it writes to.
  const auto seen = std::make_shared<std::string>();
  known.Subscribe([seen](boost::shared_ptr<DispatcherEvent> event) { *seen = event->GetRequestId(); });
  Dispatcher::GetInstance()->AsyncNotifySubscribers(
      "VerifyVolumePassword",
      boost::shared_ptr<DispatcherEvent>(new DispatcherEvent("VerifyVolumePassword", "id-5", json::object(), 1, true)));
  EXPECT_EQ(*seen, "id-5");
  EXPECT_EQ(Dispatcher::GetInstance(), Dispatcher::GetInstance());

  // The process Dispatcher queues on the process pool (its notification waits there: nothing subscribes "Test").
  ASSERT_NE(Taskmaster::GetInstance()->GetState(), Taskmaster::State::Running) << "another test left it running";
  Dispatcher::GetInstance()->Publish("Test", false);
  // The task can be found only while no worker has taken it, which is why the test first insists
  // that the process pool is not running.
  EXPECT_TRUE(Taskmaster::GetInstance()->HasTaskContaining("Notify subscribers: Test ("));
}

TEST(AbstractDispatchCommandTest, SubscriptionsEndWithUnsubscribeAndWithTheCommand) {
  // Shared with the handlers because the process Dispatcher outlives this test: a subscription
  // that failed to end would still have a valid number to change.
  const auto count = std::make_shared<int>(0);
  // Runs the handlers on this thread, so the number can be compared right after each call without
  // waiting.
  const auto notify = [] {
    Dispatcher::GetInstance()->AsyncNotifySubscribers(
        "BrowseBackup",
        boost::shared_ptr<DispatcherEvent>(new DispatcherEvent("BrowseBackup", "id", json::object(), 1, true)));
  };
  {
    BrowseCommand command("BrowseBackup", "BackupBrowsed");
    command.Subscribe([count](boost::shared_ptr<DispatcherEvent>) { ++*count; });
    // Adding 10 where the first handler adds 1 tells the two apart: 11 means each ran once, 12 or
    // 21 would mean that one of them ran twice.
    command.Subscribe([count](boost::shared_ptr<DispatcherEvent>) { *count += 10; });
    notify();
    EXPECT_EQ(*count, 11);
  }
  // The command went out of scope with the block above and took both subscriptions along, so the
  // number stays at 11.
  notify();
  EXPECT_EQ(*count, 11);

  BrowseCommand kept("BrowseBackup", "BackupBrowsed");
  kept.Subscribe([count](boost::shared_ptr<DispatcherEvent>) { ++*count; });
  kept.Unsubscribe();
  // A second call finds nothing left to end and must do no harm.
  kept.Unsubscribe();
  notify();
  EXPECT_EQ(*count, 11);
}

}  // namespace
}  // namespace zel
