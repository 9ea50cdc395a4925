/*
 * Checks schedules and tasks on their own, without a pool: when a schedule is due, whether it
 * wants another run, and what Task::DoWork adds around the work it calls. Most due times are read
 * against a FakeClock, so they can be compared exactly and no test has to wait. DoWork is called
 * directly on the test's thread, with a LogCapture setting the root level that switches its
 * tracing on or off.
 */
#include "tasks/Task.h"

#include "foundation/Checks.h"
#include "foundation/LogBackend.h"
#include "foundation/PrivateHeap.h"
#include "support/LogCapture.h"
#include "tasks/PoolTestSupport.h"
#include "tasks/Schedule.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/exceptions.hpp>

#include <stdexcept>

namespace zel {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ScheduleTest, ImmediateScheduleIsDueAtEveryScanAndRunsOnce) {
  ASSERT_TRUE(IMMEDIATE_SCHEDULE);
  // Compares addresses: both names must reach one shared object, not two equal ones.
  EXPECT_EQ(IMMEDIATE_SCHEDULE.get(), GetImmediateSchedule().get());
  const ScheduleTime now = SteadyNow();
  EXPECT_EQ(IMMEDIATE_SCHEDULE->GetNextRunTime(now), now);
  // False means no further run, which is how a task with this schedule leaves the pool after one.
  EXPECT_FALSE(IMMEDIATE_SCHEDULE->Reschedule());
}

TEST(ScheduleTest, IntervalScheduleCountsFromConstructionRunAndAssignment) {
  test::FakeClock clock;
  const ScheduleTime t0 = clock.Now();
  IntervalSchedule schedule(seconds(10), true, clock.Function());
  // Due one interval after construction; the time given is ignored.
  EXPECT_EQ(schedule.GetNextRunTime(t0 + hours(5)), t0 + seconds(10));

  clock.Advance(seconds(3));
  // Counts from the clock's present: 3 s have passed, and the 10 s interval on top gives t0 + 13
  // s.
  EXPECT_TRUE(schedule.Reschedule());
  EXPECT_EQ(schedule.GetNextRunTime(t0), t0 + seconds(13));

  // A new interval applies from the next Reschedule only.
  schedule.SetInterval(seconds(1));
  EXPECT_EQ(schedule.GetNextRunTime(t0), t0 + seconds(13));
  clock.Advance(seconds(1));
  // The clock is at t0 + 4 s and the interval of 1 s is now taken up, so the due time moves
  // forward from 13 s to 5 s.
  schedule.Reschedule();
  EXPECT_EQ(schedule.GetNextRunTime(t0), t0 + seconds(5));

  clock.Advance(milliseconds(500));
  // Makes the schedule due at once, at the clock's t0 + 4.5 s, without adding an interval.
  schedule.ResetNextRunTime();
  EXPECT_EQ(schedule.GetNextRunTime(t0), t0 + milliseconds(4500));

  // Assignment takes interval and repeat flag and restarts the countdown at the moment of assignment.
  IntervalSchedule other(boost::posix_time::minutes(2), false, clock.Function());
  clock.Advance(seconds(7));
  // The clock stands at t0 + 11.5 s, so the new due time is t0 + 131.5 s. Copying the due time of
  // other, which was built at 4.5 s, would give 124.5 s instead.
  schedule = other;
  EXPECT_EQ(schedule.GetIntervalMilliseconds(), 120000);
  EXPECT_FALSE(schedule.IsRepeating());
  EXPECT_EQ(schedule.GetNextRunTime(t0), clock.Now() + seconds(120));
  EXPECT_FALSE(schedule.Reschedule());
}

TEST(ScheduleTest, IntervalsAreWholeMillisecondsCutTowardZero) {
  struct Row {
    const char* name;
    IntervalSchedule schedule;
    std::int64_t milliseconds;
  };
  Row rows[] = {
      {"999 microseconds", IntervalSchedule(microseconds(999), true), 0},
      {"1999 microseconds", IntervalSchedule(microseconds(1999), true), 1},
      {"posix 999 microseconds", IntervalSchedule(boost::posix_time::microseconds(999), true), 0},
      {"posix 90 seconds", IntervalSchedule(boost::posix_time::seconds(90), true), 90000},
      {"negative", IntervalSchedule(microseconds(-1500), true), -1},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Cut toward zero, -1500 microseconds give -1; rounding down would give -2.
    EXPECT_EQ(row.schedule.GetIntervalMilliseconds(), row.milliseconds);
  }
  // An interval of centuries saturates instead of overflowing the clock.
  IntervalSchedule forever(hours(24 * 365 * 400), false);
  // 400 years are about 1.26e19 nanoseconds, more than the 9.22e18 that a signed 64-bit count can
  // hold.
  EXPECT_EQ(forever.GetNextRunTime(SteadyNow()), ScheduleTime::max());
}

TEST(TaskTest, KeepsItsNameGroupAndScheduleAndLivesOnThePrivateHeap) {
  // Declared before the tasks because the schedule keeps a function that points to this clock,
  // which must therefore be destroyed after them.
  test::FakeClock clock;
  TaskPtr grouped(new Task(
      "Backup", "Backup and Restore Operations", [] {},
      std::make_unique<IntervalSchedule>(seconds(5), true, clock.Function())));
  TaskPtr plain(new Task(
      "Heartbeat", [] {}, IMMEDIATE_SCHEDULE));

  EXPECT_TRUE(PrivateHeap::testing::IsInUse(grouped.get()));
  EXPECT_EQ(grouped->GetName(), "Backup");
  EXPECT_EQ(grouped->GetGroup(), "Backup and Restore Operations");
  EXPECT_TRUE(grouped->HasGroup());
  EXPECT_FALSE(plain->HasGroup());
  EXPECT_EQ(grouped->GetNextRunTime(clock.Now()), clock.Now() + seconds(5));
  EXPECT_TRUE(grouped->Reschedule());
  EXPECT_FALSE(plain->Reschedule());

  EXPECT_FALSE(plain->HasThread());
  plain->SetThreadId(boost::this_thread::get_id());
  EXPECT_TRUE(plain->HasThread());
  EXPECT_EQ(plain->GetThreadId(), boost::this_thread::get_id());
  plain->ResetThreadId();
  EXPECT_FALSE(plain->HasThread());
}

// A zel::Exception gains exactly one 9014 frame per DoWork, with or without debug logging; other exceptions pass
// unchanged.
TEST(TaskTest, DoWorkAddsOneFrameToAZelExceptionAndPassesOthersUnchanged) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug logging on" : "debug logging off");
    test::LogCapture capture(debug ? log4cxx::Level::getAll() : log4cxx::Level::getInfo());
    // The checks below cover both modes only if the root level really switched debug logging.
    ASSERT_EQ(IsDebugLoggingEnabled(), debug);

    Task failing(
        "failing", [] { throw Exception("origin", "origin", 1, ExCode::Timeout, "slow"); }, IMMEDIATE_SCHEDULE);
    try {
      failing.DoWork();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& exception) {
      // One frame comes from the throw and one from DoWork. The error code is that of the added
      // frame, while the originating code still names the first cause.
      ASSERT_EQ(exception.GetStackTrace().size(), 2U);
      EXPECT_EQ(exception.GetErrorCode(), ExCode::Rethrown);
      EXPECT_EQ(exception.GetOriginatingErrorCode(), ExCode::Timeout);
      EXPECT_EQ(exception.GetStackTrace().back()->mFunction, "zel::Task::DoWork");
      EXPECT_EQ(exception.GetDescription(), "");
    }

    Task standard(
        "standard", [] { throw std::runtime_error("boom"); }, IMMEDIATE_SCHEDULE);
    EXPECT_THROW(standard.DoWork(), std::runtime_error);
    Task interrupted(
        "interrupted", [] { throw boost::thread_interrupted(); }, IMMEDIATE_SCHEDULE);
    // An interruption must keep its type, since the pool logs it as a cancellation and not as a
    // failure.
    EXPECT_THROW(interrupted.DoWork(), boost::thread_interrupted);
    Task empty("empty", Task::Work(), IMMEDIATE_SCHEDULE);
    // A default-constructed Work has nothing to call, and that too must surface as an exception
    // the caller can catch.
    EXPECT_THROW(empty.DoWork(), std::exception);
  }
}

TEST(TaskTest, DoWorkTracesOnlyWithDebugLogging) {
  const log4cxx::LoggerPtr taskLogger = Log4cxxLogger(GetNamedLogger("Taskmaster"));
  struct Row {
    const char* name;
    log4cxx::LevelPtr rootLevel;
    bool traced;
  };
  const Row rows[] = {
      {"debug on", log4cxx::Level::getAll(), true},
      // TRACE enabled on the task's own logger does not count: the program logger decides.
      {"debug off", log4cxx::Level::getInfo(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture capture(row.rootLevel);
    taskLogger->setLevel(log4cxx::Level::getTrace());
    int runs = 0;
    Task task(
        "Heartbeat", [&] { ++runs; }, IMMEDIATE_SCHEDULE);
    task.DoWork();
    // A null level makes the logger inherit again. This comes before the checks, because a failing
    // ASSERT returns at once and would leave TRACE set for later tests.
    taskLogger->setLevel(log4cxx::LevelPtr());
    EXPECT_EQ(runs, 1);

    const auto traces = capture.Messages("TRACE");
    if (!row.traced) {
      EXPECT_TRUE(traces.empty());
      continue;
    }
    ASSERT_EQ(traces.size(), 3U);
    EXPECT_EQ(traces[0], "=====> ENTERING Heartbeat in zel::Task::DoWork <=====");
    // With position 0, rfind matches only at the start of the text, so this compares the prefix
    // and leaves out the measured duration, which differs from run to run.
    EXPECT_EQ(traces[1].rfind("Task: Heartbeat {duration = ", 0), 0U) << traces[1];
    EXPECT_EQ(traces[2].rfind("=====> EXITING Heartbeat in zel::Task::DoWork <===== duration", 0), 0U) << traces[2];
  }
}

}  // namespace
}  // namespace zel
