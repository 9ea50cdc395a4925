#include "foundation/Exception.h"
#include "foundation/Sleep.h"
#include "support/LogCapture.h"
#include "tasks/PoolTestSupport.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <gtest/gtest.h>
#include <boost/thread/exceptions.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace zel {
namespace {

using test::Countdown;
using test::LineCount;
using test::MakeTask;
using test::NeverDue;
using test::WaitUntil;

std::size_t Count(const std::vector<std::string>& messages, const std::string& text) {
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), text));
}

// A pool whose workers are all taken by tests that need tasks to stay on deck.
std::unique_ptr<Taskmaster> StartPool(int workers, std::function<bool(const std::string&)> workerLookup = nullptr) {
  Taskmaster::Seams seams;
  seams.logicalProcessors = 1;
  seams.workerLookup = std::move(workerLookup);
  auto pool = std::make_unique<Taskmaster>(seams);
  pool->SetNumThreads(workers);
  pool->Run();
  return pool;
}

// Work that reports that it runs, then waits at interruption points until it is interrupted.
Task::Work UntilInterrupted(Countdown& running, std::atomic<bool>& interrupted) {
  return [&running, &interrupted] {
    running.CountDown();
    try {
      for (;;) {
        SleepMilliseconds(5);
      }
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
      throw;
    }
  };
}

std::string Trimmed(std::string line) {
  while (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  return line;
}

TEST(CancellationTest, ListingShowsIdleRunningAndOnDeckTasks) {
  Taskmaster stopped;
  EXPECT_EQ(stopped.ListTasks(), "");
  stopped.Queue(MakeTask("LogUploadTask", "", [] {}));
  stopped.Cancel("LogUploadTask", false);  // a pool that does not run cancels nothing
  EXPECT_EQ(stopped.ListTasks(), "LogUploadTask (idle)\n");

  Countdown running;
  Countdown release;
  auto pool = StartPool(1);
  pool->Queue(MakeTask("LogUploadTask run", "", [&] {
    running.CountDown();
    release.Wait();
  }));
  ASSERT_TRUE(running.Wait());
  pool->Queue(MakeTask("LogUploadTask deck", "", [] {}));
  ASSERT_TRUE(WaitUntil([&] { return pool->HasTaskContaining("deck (on deck)"); }));
  pool->Queue(MakeTask(
      "LogUploadTask idle", "", [] {}, NeverDue()));

  const std::string worker = Trimmed(pool->ListThreads());
  EXPECT_EQ(pool->ListTasks(),
            "LogUploadTask idle (idle)\nLogUploadTask run (" + worker + ")\nLogUploadTask deck (on deck)\n");
  EXPECT_TRUE(pool->HasTaskContaining("LogUploadTask"));
  EXPECT_TRUE(pool->HasTaskContaining(worker));  // the search sees thread ids and labels too
  EXPECT_FALSE(pool->HasTaskContaining("Cleanup cleanupid="));
  release.CountDown();
}

// One idle, two on deck and one running task contain the key: the idle one and the first on-deck one are
// dropped, the running one is interrupted and its worker replaced; the second on-deck one stays and runs.
TEST(CancellationTest, CancelByNameReachesIdleOnDeckAndRunningTasks) {
  test::LogCapture capture;
  Countdown running;
  std::atomic<bool> interrupted{false};
  std::atomic<bool> firstRan{false};
  Countdown secondRan;
  auto pool = StartPool(1);
  pool->Queue(MakeTask("Backup running", "", UntilInterrupted(running, interrupted)));
  ASSERT_TRUE(running.Wait());
  pool->Queue(MakeTask("Backup deck 1", "", [&] { firstRan = true; }));
  pool->Queue(MakeTask("Backup deck 2", "", [&] { secondRan.CountDown(); }));
  ASSERT_TRUE(WaitUntil([&] { return pool->HasTaskContaining("Backup deck 2 (on deck)"); }));
  pool->Queue(MakeTask(
      "Backup idle", "", [] {}, NeverDue()));
  pool->Queue(MakeTask(
      "Other", "", [] {}, NeverDue()));

  pool->Cancel("Backup", false);

  EXPECT_TRUE(interrupted);
  const auto debug = capture.Messages("DEBUG");
  EXPECT_EQ(Count(debug, "Canceled idle task"), 1U);
  EXPECT_EQ(Count(debug, "Canceled A task"), 1U);
  EXPECT_EQ(Count(capture.Messages("INFO"), "Task \"Backup running\" was canceled"), 1U);
  // Replaced: still one worker, and it runs what is left on deck.
  EXPECT_EQ(LineCount(pool->ListThreads()), 1U);
  EXPECT_TRUE(secondRan.Wait());
  EXPECT_FALSE(firstRan);
  EXPECT_TRUE(WaitUntil([&] { return pool->ListTasks() == "Other (idle)\n"; }));
}

TEST(CancellationTest, GroupCancelOfAnOnDeckTaskFreesTheGroup) {
  Countdown blocking;
  Countdown release;
  std::atomic<bool> oldRan{false};
  Countdown rebuilt;
  auto pool = StartPool(1);
  pool->Queue(MakeTask("blocker", "", [&] {
    blocking.CountDown();
    release.Wait();
  }));
  ASSERT_TRUE(blocking.Wait());
  pool->Queue(MakeTask("old", "Scheduled Backup Operations", [&] { oldRan = true; }));
  ASSERT_TRUE(WaitUntil([&] { return pool->HasTaskContaining("old (on deck)"); }));

  pool->Cancel("Scheduled Backup Operations", true);

  EXPECT_FALSE(pool->HasTaskContaining("old"));
  release.CountDown();
  pool->Queue(MakeTask("new", "Scheduled Backup Operations", [&] { rebuilt.CountDown(); }));
  EXPECT_TRUE(rebuilt.Wait());
  EXPECT_FALSE(oldRan);
}

// A group cancel that finds idle tasks of the group also reaches the group's task on deck (dropped) and its
// running task (left to finish, not put back), so a rebuilt group never runs beside its old copy.
TEST(CancellationTest, GroupCancelLeavesNothingOfTheOldGroupBehind) {
  for (const bool onDeck : {false, true}) {
    SCOPED_TRACE(onDeck ? "old task on deck" : "old task running");
    const std::string group = "Scheduled Backup Operations";
    Countdown occupied;
    Countdown release;
    std::atomic<int> oldRuns{0};
    Countdown rebuilt;
    auto pool = StartPool(1);
    if (onDeck) {
      pool->Queue(MakeTask("blocker", "", [&] {
        occupied.CountDown();
        release.Wait();
      }));
      ASSERT_TRUE(occupied.Wait());
      pool->Queue(MakeTask(
          "old scheduler", group, [&] { ++oldRuns; }, test::EveryScan()));
      ASSERT_TRUE(WaitUntil([&] { return pool->HasTaskContaining("old scheduler (on deck)"); }));
    } else {
      pool->Queue(MakeTask(
          "old scheduler", group,
          [&] {
            if (++oldRuns == 1) {
              occupied.CountDown();
              release.Wait();
            }
          },
          test::EveryScan()));
      ASSERT_TRUE(occupied.Wait());
    }
    pool->Queue(MakeTask(
        "old idle scheduler", group, [] {}, NeverDue()));

    pool->Cancel(group, true);

    EXPECT_FALSE(pool->HasTaskContaining("old idle scheduler"));
    EXPECT_FALSE(pool->HasTaskContaining("old scheduler (on deck)"));
    release.CountDown();
    pool->Queue(MakeTask("new scheduler", group, [&] { rebuilt.CountDown(); }));
    ASSERT_TRUE(rebuilt.Wait());
    EXPECT_EQ(oldRuns, onDeck ? 0 : 1);
    EXPECT_FALSE(pool->HasTaskContaining("old"));
  }
}

// When Cancel cannot find the running task's worker, the task runs to its end and its worker ends; a replacement
// keeps the pool at its size.
TEST(CancellationTest, UnfoundWorkerIsReplaced) {
  test::LogCapture capture;
  Countdown running;
  Countdown release;
  std::atomic<int> runs{0};
  Countdown bothRunning(2);
  Countdown met(2);
  std::vector<std::string> lookedUp;  // written by Cancel on this thread only
  auto pool = StartPool(2, [&lookedUp](const std::string& name) {
    lookedUp.push_back(name);
    return false;
  });
  pool->Queue(MakeTask(
      "Job", "",
      [&] {
        ++runs;
        running.CountDown();
        release.Wait();
      },
      test::EveryScan()));
  ASSERT_TRUE(running.Wait());

  pool->Cancel("Job", false);
  EXPECT_EQ(lookedUp, std::vector<std::string>{"Job"});

  EXPECT_FALSE(pool->HasTaskContaining("Job"));
  release.CountDown();
  ASSERT_TRUE(WaitUntil([&] { return LineCount(pool->ListThreads()) == 2U; }));
  EXPECT_TRUE(WaitUntil([&] { return Count(capture.Messages("INFO"), "Task \"Job\" was canceled") == 1U; }));
  // Two workers really run: two tasks meet.
  for (int i = 0; i < 2; ++i) {
    pool->Queue(MakeTask("meet", "", [&] {
      bothRunning.CountDown();
      if (bothRunning.Wait()) {
        met.CountDown();
      }
    }));
  }
  EXPECT_TRUE(met.Wait());
  EXPECT_EQ(runs, 1);
}

// A task that ends by a thread interruption no Cancel sent still ends its worker; the worker leaves nothing of
// the task behind and replaces itself.
TEST(CancellationTest, WorkerEndedByAStrayInterruptionIsReplaced) {
  Countdown after;
  auto pool = StartPool(1);
  pool->Queue(MakeTask(
      "stray", "Cleanup Workers", [] { throw boost::thread_interrupted(); }, test::EveryScan()));
  pool->Queue(MakeTask("after", "Cleanup Workers", [&] { after.CountDown(); }));
  EXPECT_TRUE(after.Wait());
  EXPECT_FALSE(pool->HasTaskContaining("stray"));
  EXPECT_TRUE(WaitUntil([&] { return LineCount(pool->ListThreads()) == 1U; }));
}

// While a Cancel waits for its worker, a task named exactly like the key is dropped at Queue, one that only
// contains it is queued; after the Cancel a task of that name runs normally.
TEST(CancellationTest, QueueDropsTasksNamedLikeAPendingCancel) {
  test::LogCapture capture;
  Countdown running;
  Countdown interrupted;
  Countdown release;
  Countdown again;
  auto pool = StartPool(1);
  pool->Queue(MakeTask("Job", "", [&] {
    running.CountDown();
    try {
      for (;;) {
        SleepMilliseconds(5);
      }
    } catch (const boost::thread_interrupted&) {
      // Swallowed: the work ends normally, later, and its worker still ends because the task is gone.
      interrupted.CountDown();
      release.Wait();
    }
  }));
  ASSERT_TRUE(running.Wait());
  std::thread canceller([&] { pool->Cancel("Job", false); });
  ASSERT_TRUE(interrupted.Wait());

  pool->Queue(MakeTask("Job", "", [] {}));
  pool->Queue(MakeTask(
      "Job 2", "", [] {}, NeverDue()));
  EXPECT_EQ(Count(capture.Messages("DEBUG"), "Throwing away task due to cancellation request: Job"), 1U);
  EXPECT_TRUE(pool->HasTaskContaining("Job 2 (idle)"));

  release.CountDown();
  canceller.join();
  EXPECT_EQ(LineCount(pool->ListThreads()), 1U);
  pool->Queue(MakeTask("Job", "", [&] { again.CountDown(); }));
  EXPECT_TRUE(again.Wait());
}

TEST(CancellationTest, EmptyKeyIsAnAssertionFailure) {
  struct Row {
    bool isGroup;
    const char* message;
  };
  Countdown ran;
  auto pool = StartPool(1);
  for (const Row row : {Row{false, "!substring.empty()"}, Row{true, "!groupName.empty()"}}) {
    SCOPED_TRACE(row.message);
    try {
      pool->Cancel("", row.isGroup);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& exception) {
      EXPECT_EQ(exception.GetErrorCode(), ExCode::AssertFailed);
      EXPECT_EQ(exception.GetDescription(), row.message);
    }
  }
  // The request was withdrawn: a task with the empty name is not dropped.
  pool->Queue(MakeTask("", "", [&] { ran.CountDown(); }));
  EXPECT_TRUE(ran.Wait());
}

// A task's work may cancel its own name: it is not interrupted (nothing could wait for it) and not put back.
TEST(CancellationTest, TaskCancellingItselfFinishesAndIsDropped) {
  std::atomic<int> runs{0};
  Countdown cancelled;
  auto pool = StartPool(1);
  pool->Queue(MakeTask(
      "SelfStop", "",
      [&] {
        ++runs;
        pool->Cancel("SelfStop", false);
        cancelled.CountDown();
      },
      test::EveryScan()));
  ASSERT_TRUE(cancelled.Wait());
  ASSERT_TRUE(WaitUntil([&] { return pool->ListTasks().empty(); }));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(LineCount(pool->ListThreads()), 1U);
}

}  // namespace
}  // namespace zel
