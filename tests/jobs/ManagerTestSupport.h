#pragma once

// Test support for the backup manager: a pool and a dispatcher of the test's own, a task that holds the job group
// so that every job the manager queues stays queued (and can be listed, stopped, looked at), a recorder of the
// state events, and the manager with every task it queues kept for a look at its work.

#include "HolderWorld.h"
#include "jobs/BackupManager.h"
#include "jobs/JobNames.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Schedule.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zel::test {

// A task queued by the manager, as its observer saw it.
struct QueuedTask {
  std::string name;
  std::string group;
  boost::function<void()> work;
};

class ManagerWorld : public HolderWorld {
 public:
  // The state channels the recorder listens to; "Test" is the flush marker.
  static constexpr const char* kRecorded[] = {"BackupQueued",   "RestoreQueued",  "CleanupQueued", "BackupStopped",
                                              "RestoreStopped", "CleanupStopped", "Test"};

  ManagerWorld() : mDispatcher(&mPool) {
    mPool.SetNumThreads(3);
    mPool.Run();
    for (const char* channel : kRecorded) {
      mDispatcher.Subscribe(channel, [this](boost::shared_ptr<DispatcherEvent> event) {
        std::lock_guard<std::mutex> lock(mEventsMutex);
        mEvents.push_back(event->GetName() + " " + event->GetPayload().dump());
        mEventsChanged.notify_all();
      });
    }
    // Holds the job group until the pool stops: the manager's jobs wait behind it and never run.
    mPool.Queue(new Task(
        "group holder", JOB_TASK_GROUP,
        [this] {
          boost::unique_lock<boost::mutex> lock(mHolderMutex);
          mHolderRunning = true;
          mHolderChanged.notify_all();
          for (;;) {
            mHolderChanged.wait(lock);  // interrupted by Stop
          }
        },
        GetImmediateSchedule()));
    boost::unique_lock<boost::mutex> lock(mHolderMutex);
    while (!mHolderRunning) {
      mHolderChanged.wait(lock);
    }
  }
  ~ManagerWorld() {
    mManager.reset();
    mPool.Stop();
  }

  // Bootstraps with API version apiVersion and loads the document.
  void Configure(const std::string& document, int apiVersion = 1) {
    Bootstrap([&](nlohmann::json& bootstrap) { bootstrap["ApiVersion"] = apiVersion; });
    ASSERT_TRUE(Holder().LoadConfiguration(document));
  }

  BackupManager& Manager(bool reschedule = false) {
    if (!mManager) {
      BackupManager::Seams seams;
      seams.services.taskmaster = &mPool;
      seams.services.dispatcher = &mDispatcher;
      seams.services.configuration = &Holder();
      seams.schedules.utcNow = [this] { return mUtcNow; };
      seams.now = [this] { return mNow.load(); };
      seams.schedules.reloadConfiguration = [] {};
      seams.onQueue = [this](const std::string& name, const std::string& group, const boost::function<void()>& work) {
        std::lock_guard<std::mutex> lock(mQueuedMutex);
        mQueued.push_back({name, group, work});
      };
      mManager = std::make_unique<BackupManager>(CacheFolder(), Path((Folder() / "vss").string()), reschedule, seams);
    }
    return *mManager;
  }

  // Destroys the manager (it tells what it has not told yet).
  void DropManager() { mManager.reset(); }

  std::vector<QueuedTask> Queued() {
    std::lock_guard<std::mutex> lock(mQueuedMutex);
    return mQueued;
  }
  // The one task the manager queued, with its work of type T; a failure when there is not exactly one.
  template <typename T>
  const T* OnlyJob() {
    const std::vector<QueuedTask> queued = Queued();
    EXPECT_EQ(queued.size(), 1u);
    if (queued.size() != 1) {
      return nullptr;
    }
    mKept = queued[0];
    return mKept.work.target<T>();
  }

  // The pool's waiting tasks whose name contains the text, in the listing's form (name without its label).
  std::vector<std::string> Waiting(const std::string& text) {
    std::vector<std::string> names;
    std::istringstream listing(mPool.ListTasks());
    for (std::string line; std::getline(listing, line);) {
      const std::size_t label = line.rfind(" (");
      const std::string name = line.substr(0, label);
      if (name.find(text) != std::string::npos && line.substr(label) != " (on deck)" &&
          name.find("Notify subscribers") == std::string::npos) {
        names.push_back(name);
      }
    }
    return names;
  }

  // Every state event delivered so far, once all serialised publications made before the call have been
  // delivered ("<name> <payload>").
  std::vector<std::string> Events() {
    mDispatcher.Publish("Test", nlohmann::json{{"marker", ++mMarkers}}, true);
    const std::string marker = "Test " + nlohmann::json{{"marker", mMarkers}}.dump();
    std::unique_lock<std::mutex> lock(mEventsMutex);
    const bool seen = mEventsChanged.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::find(mEvents.begin(), mEvents.end(), marker) != mEvents.end();
    });
    EXPECT_TRUE(seen) << "the dispatcher did not deliver its events";
    std::vector<std::string> events;
    for (const std::string& event : mEvents) {
      if (event.rfind("Test ", 0) != 0) {
        events.push_back(event);
      }
    }
    return events;
  }

  // Waits until an event whose text begins with the prefix has arrived (for stops, which publish from their own
  // task); its text.
  std::string WaitForEvent(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mEventsMutex);
    std::string found;
    mEventsChanged.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const std::string& event : mEvents) {
        if (event.rfind(prefix, 0) == 0) {
          found = event;
          return true;
        }
      }
      return false;
    });
    EXPECT_FALSE(found.empty()) << "no event " << prefix;
    return found;
  }

  static boost::shared_ptr<DispatcherEvent> Event(const std::string& channel, const nlohmann::json& payload,
                                                  const std::string& requestId = "req-1") {
    return boost::make_shared<DispatcherEvent>(channel, requestId, payload, DispatcherEvent::kSourceEndpoint, true);
  }

  Taskmaster mPool;
  Dispatcher mDispatcher;
  boost::posix_time::ptime mUtcNow = boost::posix_time::time_from_string("2024-03-04 11:00:00");
  // The manager's steady clock (its count of refused requests).
  std::atomic<ScheduleTime> mNow{ScheduleTime{} + std::chrono::hours(1)};

 private:
  std::unique_ptr<BackupManager> mManager;
  std::mutex mQueuedMutex;
  std::vector<QueuedTask> mQueued;
  QueuedTask mKept;
  std::mutex mEventsMutex;
  std::condition_variable mEventsChanged;
  std::vector<std::string> mEvents;
  int mMarkers = 0;
  boost::mutex mHolderMutex;
  boost::condition_variable mHolderChanged;
  bool mHolderRunning = false;
};

}  // namespace zel::test
