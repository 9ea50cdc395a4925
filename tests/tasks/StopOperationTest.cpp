/*
 * Drives StopOperation against a live pool: it calls the pre-cancel hook, cancels the tasks that
 * match a given text, then calls the post-cancel and post-publish hooks. RecordingActions notes
 * each hook together with whether the job was still in the pool, which turns the order of hooks
 * and cancellation into a list of strings to compare. The fixture supplies the running pool, and
 * StartJob a job that sleeps until it is interrupted.
 */
#include "foundation/ExCode.h"
#include "foundation/Exception.h"
#include "foundation/Sleep.h"
#include "support/LogCapture.h"
#include "tasks/Schedule.h"
#include "tasks/StopOperation.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zel {
namespace {

using test::LogCapture;

// Only a fault runs into this limit; a loaded machine running sanitized builds can be very slow.
constexpr auto kStopPatience = std::chrono::seconds(120);

// Kill actions that record each hook with what the pool held at that moment, and may fail at one hook.
class RecordingActions : public TaskKillerActions {
 public:
  RecordingActions(Taskmaster& pool, std::string failAt, std::function<void()> raise)
      : mPool(pool), mFailAt(std::move(failAt)), mRaise(std::move(raise)) {}

  void PreCancelActions() override { Record("pre-cancel"); }
  void PostCancelActions() override { Record("post-cancel"); }
  void PostPublishActions() override { Record("post-publish"); }

  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSteps;
  }

 private:
  // Notes the step before raising, so that a hook that fails still shows up in Steps. The lock is
  // released by the time mRaise runs.
  void Record(const std::string& step) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mSteps.push_back(step + (mPool.HasTaskContaining("backupid=7") ? " (job present)" : " (job gone)"));
    }
    if (step == mFailAt) {
      mRaise();
    }
  }

  Taskmaster& mPool;
  const std::string mFailAt;
  const std::function<void()> mRaise;
  std::mutex mMutex;
  std::vector<std::string> mSteps;
};

// Due in an hour: stays idle for the whole test.
std::unique_ptr<Schedule> Later() {
  return std::make_unique<IntervalSchedule>(std::chrono::hours(1), false);
}

class StopOperationTest : public ::testing::Test {
 protected:
  // More than one worker is needed: the job holds one until it is cancelled, and a stop queued as
  // a task must find another.
  StopOperationTest() {
    mPool.SetNumThreads(3);
    mPool.Run();
  }
  ~StopOperationTest() override { mPool.Stop(); }

  // A job task in the backup group that runs until it is interrupted; returns once it runs.
  void StartJob() {
    // Shared with the task, so that the promise still exists if the wait below times out and this
    // method returns before the task has run.
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    mPool.Queue(new Task(
        "Backup backupid=7", "Backup and Restore Operations",
        [started] {
          started->set_value();
          SleepSeconds(3600);
        },
        IMMEDIATE_SCHEDULE));
    // A fatal assertion only leaves this method, so callers wrap StartJob in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    ASSERT_EQ(running.wait_for(kStopPatience), std::future_status::ready);
  }

  Taskmaster mPool;
};

TEST_F(StopOperationTest, HooksRunAroundTheCancellationInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartJob());
  // Waiting tasks of the job go too; another job's task stays.
  mPool.Queue(new Task(
      "Backup backupid=7 scheduled", [] {}, Later()));
  mPool.Queue(new Task(
      "Backup backupid=8", [] {}, Later()));

  auto actions = boost::make_shared<RecordingActions>(mPool, "", [] {});
  StopOperation stop(&mPool, "backupid=7", actions);
  stop();

  // The post-cancel hook must already find the job gone, so the cancel may not return while the
  // interrupted task is still in the pool.
  EXPECT_EQ(actions->Steps(), (std::vector<std::string>{"pre-cancel (job present)", "post-cancel (job gone)",
                                                        "post-publish (job gone)"}));
  EXPECT_TRUE(mPool.HasTaskContaining("Backup backupid=8"));
}

TEST_F(StopOperationTest, RunsAsATaskWhileTheJobsGroupIsBusy) {
  ASSERT_NO_FATAL_FAILURE(StartJob());
  auto published = std::make_shared<std::promise<void>>();
  struct PublishingActions : TaskKillerActions {
    explicit PublishingActions(std::shared_ptr<std::promise<void>> done) : mDone(std::move(done)) {}
    void PostPublishActions() override { mDone->set_value(); }
    std::shared_ptr<std::promise<void>> mDone;
  };
  // Queued without a group, so it does not wait behind the job, which keeps its own group busy
  // until this very stop interrupts it.
  mPool.Queue(new Task("Stop backup 7",
                       StopOperation(&mPool, "backupid=7", boost::make_shared<PublishingActions>(published)),
                       IMMEDIATE_SCHEDULE));
  ASSERT_EQ(published->get_future().wait_for(kStopPatience), std::future_status::ready);
  // Publishing comes after the cancel, so no further wait is needed before looking.
  EXPECT_FALSE(mPool.HasTaskContaining("Backup backupid=7"));
}

TEST_F(StopOperationTest, AFailingHookEndsTheStopAndIsLoggedOnce) {
  // The expected steps end with the hook that fails: a row failing at post-cancel lists two steps,
  // because the publish hook is not reached.
  struct Row {
    const char* name;
    std::string failAt;
    std::function<void()> raise;
    std::vector<std::string> steps;
    std::string logged;
  };
  const std::vector<Row> rows = {
      {"zel::Exception before the cancel",
       "pre-cancel",
       [] { throw Exception("Origin", "zel::Origin", 1, ExCode::Registry, "no lock"); },
       {"pre-cancel (job present)"},
       "Exception: no lock"},
      {"standard exception after the cancel",
       "post-cancel",
       [] { throw std::runtime_error("boom"); },
       {"pre-cancel (job present)", "post-cancel (job gone)"},
       "Exception: boom"},
      {"interruption after the cancel",
       "post-cancel",
       [] { throw boost::thread_interrupted(); },
       {"pre-cancel (job present)", "post-cancel (job gone)"},
       "Exception: thread interrupted"},
      {"failure while publishing",
       "post-publish",
       [] { throw std::runtime_error("publish failed"); },
       {"pre-cancel (job present)", "post-cancel (job gone)", "post-publish (job gone)"},
       "Exception: publish failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(StartJob());
    auto actions = boost::make_shared<RecordingActions>(mPool, row.failAt, row.raise);
    // A fresh capture for each row, so that the single expected ERROR message cannot be one from
    // an earlier row.
    LogCapture capture;
    StopOperation stop(&mPool, "backupid=7", actions);
    // The call must swallow the failure of each row, including boost::thread_interrupted, which
    // does not derive from std::exception and so is not caught by a handler for that type.
    EXPECT_NO_THROW(stop());
    EXPECT_EQ(actions->Steps(), row.steps);
    EXPECT_EQ(capture.Messages("ERROR"), std::vector<std::string>{row.logged});
    if (mPool.HasTaskContaining("backupid=7")) {
      // The first row cancelled nothing: end its job before the next row starts one.
      mPool.Cancel("backupid=7", false);
    }
  }
}

TEST_F(StopOperationTest, AStopThatMatchesNothingStillRunsEveryHook) {
  // No job was started, so even the first hook records it as gone.
  auto actions = boost::make_shared<RecordingActions>(mPool, "", [] {});
  StopOperation(&mPool, "backupid=7", actions).PerformStopOperation();
  EXPECT_EQ(actions->Steps(),
            (std::vector<std::string>{"pre-cancel (job gone)", "post-cancel (job gone)", "post-publish (job gone)"}));
}

TEST(StopOperationContractTest, TaskmasterAndActionsMustBeGiven) {
  Taskmaster pool;
  // Constructing is enough to throw: the operation is not called here, and the pool is not run.
  EXPECT_THROW(StopOperation(&pool, "x", nullptr), Exception);
  EXPECT_THROW(StopOperation(nullptr, "x", boost::make_shared<TaskKillerActions>()), Exception);
}

}  // namespace
}  // namespace zel
