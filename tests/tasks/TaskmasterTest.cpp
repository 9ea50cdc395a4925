#include "tasks/Taskmaster.h"

#include "foundation/Checks.h"
#include "foundation/Sleep.h"
#include "support/LogCapture.h"
#include "tasks/PoolTestSupport.h"
#include "tasks/Task.h"

#include <gtest/gtest.h>
#include <boost/thread/exceptions.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zel {
namespace {

using test::Countdown;
using test::kTimeout;
using test::LineCount;
using test::MakeTask;
using test::WaitUntil;

Taskmaster::Seams Processors(unsigned count) {
  Taskmaster::Seams seams;
  seams.logicalProcessors = count;
  return seams;
}

bool Has(const std::vector<std::string>& messages, const std::string& text) {
  return std::find(messages.begin(), messages.end(), text) != messages.end();
}

TEST(TaskmasterTest, RunStartsTheConfiguredWorkersPlusOneWhenTheMachineHasMoreProcessors) {
  struct Row {
    unsigned processors;
    std::size_t workers;
  };
  for (const Row row : {Row{4, 6}, Row{6, 6}, Row{8, 7}}) {
    SCOPED_TRACE(row.processors);
    test::LogCapture capture;
    Taskmaster pool(Processors(row.processors));
    pool.SetNumThreads(6);
    EXPECT_EQ(pool.ListThreads(), "");
    pool.Run();
    EXPECT_EQ(pool.GetState(), Taskmaster::State::Running);
    const std::string threads = pool.ListThreads();
    EXPECT_EQ(LineCount(threads), row.workers);
    EXPECT_TRUE(Has(capture.Messages("DEBUG"), "state: 0"));
    EXPECT_TRUE(Has(capture.Messages("INFO"), "Taskmaster initialized {num_threads=6}"));

    pool.Run();
    EXPECT_TRUE(Has(capture.Messages("DEBUG"), "running"));
    EXPECT_EQ(pool.ListThreads(), threads);
  }
}

TEST(TaskmasterTest, GroupedTasksRunOneAtATimeInQueueOrder) {
  constexpr int kTasks = 30;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  Countdown done(kTasks);
  // Declared after what its tasks use, so that it stops before they go.
  Taskmaster pool(Processors(1));
  pool.SetNumThreads(4);
  // Queued before Run: all become due at the first scan.
  for (int i = 0; i < kTasks; ++i) {
    pool.Queue(MakeTask("grouped " + std::to_string(i), "Backup and Restore Operations", [&, i] {
      if (++inside > 1) {
        overlapped = true;
      }
      SleepMilliseconds(0);
      {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
      }
      --inside;
      done.CountDown();
    }));
  }
  pool.Run();
  ASSERT_TRUE(done.Wait());
  EXPECT_FALSE(overlapped);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(order[i], i);
  }
}

TEST(TaskmasterTest, UngroupedTasksRunInParallelOnEveryWorker) {
  // Each task waits until all four are running at once; on fewer workers they would never meet.
  Countdown allRunning(4);
  Countdown met(4);
  Taskmaster pool(Processors(1));
  pool.SetNumThreads(4);
  pool.Run();
  for (int i = 0; i < 4; ++i) {
    pool.Queue(MakeTask("parallel " + std::to_string(i), "", [&] {
      allRunning.CountDown();
      if (allRunning.Wait()) {
        met.CountDown();
      }
    }));
  }
  EXPECT_TRUE(met.Wait());
}

TEST(TaskmasterTest, ImmediateTaskRunsOnceAndLeavesThePool) {
  std::atomic<int> runs{0};
  Countdown probe;
  Taskmaster pool(Processors(1));
  pool.SetNumThreads(1);
  pool.Run();
  pool.Queue(new Task(
      "LogUploadTask", [&] { ++runs; }, IMMEDIATE_SCHEDULE));
  ASSERT_TRUE(WaitUntil([&] { return pool.ListTasks().empty(); }));
  // A task queued behind it on the one worker has run, so a second run would have happened by now.
  pool.Queue(MakeTask("probe", "", [&] { probe.CountDown(); }));
  ASSERT_TRUE(probe.Wait());
  EXPECT_EQ(runs, 1);
}

TEST(TaskmasterTest, IntervalTasksFollowTheSchedulersClock) {
  test::FakeClock clock;
  Countdown early;
  std::atomic<int> runs{0};
  Countdown ran;
  Countdown probe;
  Countdown thrice(3);
  Taskmaster::Seams seams = Processors(1);
  seams.now = clock.Function();
  Taskmaster pool(seams);
  pool.SetNumThreads(2);
  pool.Run();

  // Constructed more than one interval before it is queued: due at the first scan.
  auto stale = std::make_unique<IntervalSchedule>(std::chrono::minutes(1), false, clock.Function());
  clock.Advance(std::chrono::minutes(2));
  pool.Queue(new Task(
      "stale", [&] { early.CountDown(); }, std::move(stale)));
  EXPECT_TRUE(early.Wait());

  // Not due until the clock reaches one interval after construction.
  pool.Queue(new Task(
      "once",
      [&] {
        ++runs;
        ran.CountDown();
      },
      std::make_unique<IntervalSchedule>(std::chrono::minutes(1), false, clock.Function())));
  pool.Queue(MakeTask("probe", "", [&] { probe.CountDown(); }));
  ASSERT_TRUE(probe.Wait());
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(pool.HasTaskContaining("once (idle)"));

  clock.Advance(std::chrono::minutes(1));
  pool.Queue(MakeTask("wake", "", [] {}));  // ResetNextRunTime-style changes need a queue operation to be seen
  ASSERT_TRUE(ran.Wait());
  ASSERT_TRUE(WaitUntil([&] { return !pool.HasTaskContaining("once"); }));
  EXPECT_EQ(runs, 1);

  // Repeating with interval 0: due again right after every run.
  pool.Queue(MakeTask(
      "repeat", "", [&] { thrice.CountDown(); },
      SchedulePtr(new IntervalSchedule(std::chrono::milliseconds(0), true, clock.Function()))));
  EXPECT_TRUE(thrice.Wait());
}

// A due time moved earlier from outside the pool is seen at once when the scheduler is woken, not at the end of
// the wait it began for the old due time.
TEST(TaskmasterTest, WakeSchedulerMakesAnEarlierDueTimeSeen) {
  Taskmaster pool(Processors(1));
  pool.SetNumThreads(2);
  pool.Run();
  const boost::shared_ptr<IntervalSchedule> hourly(new IntervalSchedule(std::chrono::hours(1), true));
  Countdown ran;
  const std::uint64_t scans = pool.GetScanCount();
  pool.Queue(MakeTask(
      "hourly", "", [&] { ran.CountDown(); }, hourly));
  ASSERT_TRUE(WaitUntil([&] { return pool.GetScanCount() > scans; }));  // now waiting for the hour to pass
  hourly->ResetNextRunTime();
  pool.WakeScheduler();
  EXPECT_TRUE(ran.Wait());
}

TEST(TaskmasterTest, FailingTasksAreLoggedAndKeepTheirSchedule) {
  struct Row {
    const char* name;
    std::function<void()> fail;
    bool periodic;
    std::string errorLine;
  };
  const Row rows[] = {
      {"standard exception, run once", [] { throw std::runtime_error("boom"); }, false,
       "Task \"failing\" threw an exception: boom"},
      {"zel::Exception, periodic", [] { ZEL_THROW(ExCode::Timeout, "late"); }, true,
       "Task \"failing\" threw an exception: "},
      {"anonymous, run once", [] { throw 42; }, false, "Task \"failing\" threw an anonymous exception"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture capture;
    std::atomic<int> runs{0};
    Countdown twice(2);
    Countdown after;
    Taskmaster pool(Processors(1));
    pool.SetNumThreads(1);
    pool.Run();
    pool.Queue(MakeTask(
        "failing", "",
        [&] {
          ++runs;
          twice.CountDown();
          row.fail();
        },
        row.periodic ? test::EveryScan() : IMMEDIATE_SCHEDULE));
    if (row.periodic) {
      EXPECT_TRUE(twice.Wait());
      pool.Cancel("failing", false);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return pool.ListTasks().empty(); }));
      EXPECT_EQ(runs, 1);
    }
    // The worker survives the failure.
    pool.Queue(MakeTask("after", "", [&] { after.CountDown(); }));
    EXPECT_TRUE(after.Wait());
    const auto errors = capture.Messages("ERROR");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().rfind(row.errorLine, 0), 0U) << errors.front();
    EXPECT_EQ(LineCount(pool.ListThreads()), 1U);
  }
}

// Many threads queue at once while the scheduler scans: every task is seen, none waits for a later wake-up.
TEST(TaskmasterTest, ConcurrentQueuingLosesNoWakeUp) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;
  Countdown all(kThreads * kPerThread);
  Taskmaster pool(Processors(1));
  pool.SetNumThreads(3);
  pool.Run();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every tenth one in a group, so that group freeing races with queuing too.
        pool.Queue(MakeTask("queued", i % 10 == 0 ? "group " + std::to_string(t) : "", [&] { all.CountDown(); }));
      }
    });
  }
  for (auto& producer : producers) {
    producer.join();
  }
  EXPECT_TRUE(all.Wait());
}

// A due task held back by its busy group costs no scans: the scheduler waits for the group to be freed.
TEST(TaskmasterTest, SchedulerDoesNotSpinWhileAGroupIsBusy) {
  Countdown firstRunning;
  Countdown releaseFirst;
  Countdown secondRan;
  Taskmaster pool(Processors(1));
  pool.SetNumThreads(2);
  pool.Run();
  pool.Queue(MakeTask("first", "Scheduled Backup Operations", [&] {
    firstRunning.CountDown();
    releaseFirst.Wait();
  }));
  ASSERT_TRUE(firstRunning.Wait());
  pool.Queue(MakeTask("second", "Scheduled Backup Operations", [&] { secondRan.CountDown(); }));
  ASSERT_TRUE(WaitUntil([&] { return pool.HasTaskContaining("second (idle)"); }));

  // Twenty round trips through the pool while "second" is held back. Each queue operation costs the scheduler
  // at most two scans (one more when the wake-up lands during a scan); a spinning scheduler makes thousands.
  const std::uint64_t before = pool.GetScanCount();
  constexpr int kTrips = 20;
  for (int i = 0; i < kTrips; ++i) {
    Countdown trip;
    pool.Queue(MakeTask("trip", "", [&] { trip.CountDown(); }));
    ASSERT_TRUE(trip.Wait());
  }
  EXPECT_LE(pool.GetScanCount() - before, static_cast<std::uint64_t>(2 * kTrips + 2));
  EXPECT_FALSE(secondRan.IsDone());

  // Freeing the group wakes the scheduler.
  releaseFirst.CountDown();
  EXPECT_TRUE(secondRan.Wait());
}

class ThrowingSchedule : public Schedule {
 public:
  ScheduleTime GetNextRunTime(ScheduleTime) override { ZEL_THROW(ExCode::Unexpected, "no next run"); }
  bool Reschedule() override { return true; }
};

TEST(TaskmasterTest, ScheduleThatCannotAnswerLosesItsTaskButStopsNothingElse) {
  test::LogCapture capture;
  std::atomic<bool> ran{false};
  Countdown after;
  Taskmaster pool(Processors(1));
  pool.SetNumThreads(1);
  pool.Run();
  pool.Queue(new Task(
      "broken", [&] { ran = true; }, std::make_unique<ThrowingSchedule>()));
  pool.Queue(MakeTask("after", "", [&] { after.CountDown(); }));
  ASSERT_TRUE(after.Wait());
  EXPECT_FALSE(ran);
  EXPECT_FALSE(pool.HasTaskContaining("broken"));
  EXPECT_TRUE(Has(capture.Messages("WARN"), "Throwing away task whose schedule failed: broken"));
}

// Stop interrupts the running task and drops the one on deck, frees both groups, keeps idle tasks; Run starts
// again where it left off.
TEST(TaskmasterTest, StopAndRunAgain) {
  class Flag : public Schedule {
   public:
    explicit Flag(std::atomic<bool>& due) : mDue(due) {}
    ScheduleTime GetNextRunTime(ScheduleTime now) override { return mDue ? now : ScheduleTime::max(); }
    bool Reschedule() override { return false; }

   private:
    std::atomic<bool>& mDue;
  };
  test::LogCapture capture;
  Countdown running;
  std::atomic<bool> interrupted{false};
  std::atomic<bool> deckRan{false};
  Countdown keptRan;
  std::atomic<bool> due{false};
  Countdown groupsFree(2);
  Taskmaster pool(Processors(1));
  pool.Stop();  // not running: nothing happens
  EXPECT_EQ(pool.GetState(), Taskmaster::State::Created);
  pool.SetNumThreads(1);
  pool.Run();

  pool.Queue(MakeTask(
      "long", "Backup and Restore Operations",
      [&] {
        running.CountDown();
        try {
          for (;;) {
            SleepMilliseconds(5);
          }
        } catch (const boost::thread_interrupted&) {
          interrupted = true;
          throw;
        }
      },
      test::EveryScan()));
  ASSERT_TRUE(running.Wait());
  pool.Queue(MakeTask("deck", "Cleanup Workers", [&] { deckRan = true; }));
  ASSERT_TRUE(WaitUntil([&] { return pool.HasTaskContaining("deck (on deck)"); }));
  // An idle task that Stop keeps; due once the flag is set.
  pool.Queue(new Task(
      "kept", [&] { keptRan.CountDown(); }, std::make_unique<Flag>(due)));

  pool.Stop();
  EXPECT_EQ(pool.GetState(), Taskmaster::State::ShutDown);
  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(deckRan);
  EXPECT_TRUE(Has(capture.Messages("INFO"), "Task \"long\" was canceled"));
  EXPECT_EQ(pool.ListTasks(), "kept (idle)\n");
  EXPECT_EQ(pool.ListThreads(), "");

  pool.Run();
  EXPECT_TRUE(Has(capture.Messages("WARN"),
                  "Taskmaster: Restarting after shutting down. This should normally only happen in test mode."));
  EXPECT_EQ(LineCount(pool.ListThreads()), 1U);
  // Both groups were freed by Stop.
  pool.Queue(MakeTask("again", "Backup and Restore Operations", [&] { groupsFree.CountDown(); }));
  pool.Queue(MakeTask("again", "Cleanup Workers", [&] { groupsFree.CountDown(); }));
  EXPECT_TRUE(groupsFree.Wait());
  due = true;
  pool.Queue(MakeTask("wake", "", [] {}));
  EXPECT_TRUE(keptRan.Wait());
}

}  // namespace
}  // namespace zel
