/*
 * Checks the interval and time-out tables kept per mode, and a schedule that moves between Idle,
 * Active and RealTime by them. TryThrottleUp raises or renews the mode at once, while a lapsed
 * time-out takes effect when GetNextRunTime is asked. A schedule starts from a JupClientStatus
 * filled beforehand, and later edits go through UpdateStatus. The fake clock stands still until a
 * test advances it, so times are compared exactly, down to a nanosecond.
 */
#include "agent/JupClientSchedule.h"
#include "agent/JupClientStatus.h"
#include "support/TestSupport.h"
#include "tasks/PoolTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zel {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The three modes are consecutive integers from 0 to 2, slowest first; the loop over the defaults
// uses them as an index.
constexpr auto Idle = JupClientMode::Idle;
constexpr auto Active = JupClientMode::Active;
constexpr auto RealTime = JupClientMode::RealTime;

std::int64_t IntervalOf(const JupClientSchedule& schedule) {
  return schedule.GetIntervalMilliseconds();
}

TEST(JupClientStatusTest, DefaultsAndThrottling) {
  JupClientStatus status;
  EXPECT_EQ(status.GetMode(), Idle);
  // Interval first, time-out second, in the order of the modes: Idle runs every 30 s, Active every
  // 2 s for two minutes, RealTime without a pause for one minute.
  const std::vector<std::pair<milliseconds, milliseconds>> table = {{milliseconds(30000), milliseconds(0)},
                                                                    {milliseconds(2000), milliseconds(120000)},
                                                                    {milliseconds(0), milliseconds(60000)}};
  for (int mode = Idle; mode <= RealTime; ++mode) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(status.GetInterval(JupClientMode::Type(mode)), table[mode].first);
    EXPECT_EQ(status.GetTimeout(JupClientMode::Type(mode)), table[mode].second);
  }

  // ThrottleDown and ThrottleUp return whether the mode changed, so a request for the mode already
  // in force gives false.
  EXPECT_FALSE(status.ThrottleDown());  // Idle is the floor
  EXPECT_FALSE(status.ThrottleUp(Idle));
  EXPECT_TRUE(status.ThrottleUp(RealTime));
  // Without an argument the getters read the entry of the current mode: RealTime's interval here,
  // Active's time-out after the step down.
  EXPECT_EQ(status.GetInterval(), milliseconds(0));
  EXPECT_FALSE(status.ThrottleUp(Active));  // a request never lowers the mode
  EXPECT_FALSE(status.CanThrottleUp());
  EXPECT_TRUE(status.ThrottleDown());
  EXPECT_EQ(status.GetMode(), Active);
  EXPECT_EQ(status.GetTimeout(), milliseconds(120000));

  status.SetInterval(Active, -5);  // any int is taken
  EXPECT_EQ(status.GetInterval(), milliseconds(-5));
  // One past either end of the range is refused with an exception, and the mode stays as it was.
  test::ExpectError([&] { status.ThrottleUp(JupClientMode::Type(3)); }, ExCode::AssertFailed);
  test::ExpectError([&] { status.SetTimeout(JupClientMode::Type(-1), 1); }, ExCode::AssertFailed);
  EXPECT_EQ(status.GetMode(), Active);
}

class JupClientScheduleTest : public ::testing::Test {
 protected:
  ScheduleTime Now() const { return mClock.Now(); }
  // A schedule over the test's clock, with the given time-outs (milliseconds) for Active and RealTime.
  std::unique_ptr<JupClientSchedule> Make(int activeTimeout = 120000, int realTimeTimeout = 60000) {
    // Only the time-outs are set. The intervals keep their defaults of 30 s, 2 s and 0, which the
    // expectations below count on.
    JupClientStatus status;
    status.SetTimeout(Active, activeTimeout);
    status.SetTimeout(RealTime, realTimeTimeout);
    return std::make_unique<JupClientSchedule>(status, "polling", mClock.Function());
  }

  // Outlives the schedules, which are locals of the test bodies and read this clock through the
  // function passed to them.
  test::FakeClock mClock;
};

TEST_F(JupClientScheduleTest, NewScheduleIsDueAtOnceAndRepeats) {
  JupClientStatus status;
  status.SetInterval(Idle, 3600000);
  JupClientSchedule schedule(status, "heartbeat", mClock.Function());
  EXPECT_EQ(schedule.GetNextRunTime(Now()), Now());
  EXPECT_EQ(IntervalOf(schedule), 3600000);
  EXPECT_EQ(schedule.GetTimeoutTime(), Now());  // Idle's time-out of 0, which never takes effect
  // Until now the schedule was due at once; Reschedule puts the next run one interval later, and
  // 3600000 ms is the hour expected below.
  EXPECT_TRUE(schedule.Reschedule());
  EXPECT_EQ(schedule.GetNextRunTime(Now()), Now() + std::chrono::hours(1));
}

// The transition table, one row per case: a schedule is brought to its starting mode with TryThrottleUp at t0,
// the clock moves, one action runs, and mode, interval, time-out and next run are checked against t0 + offsets.
TEST_F(JupClientScheduleTest, TransitionTable) {
  enum class Action { ThrottleUp, NextRunTime };
  struct Row {
    const char* name;
    JupClientMode::Type start;
    nanoseconds elapsed;  // between reaching the start mode and the action
    Action action;
    JupClientMode::Type requested;  // for ThrottleUp
    int mode;
    std::int64_t interval;
    nanoseconds timeoutAt;  // time-out time, from the action
    nanoseconds nextRunAt;  // next run, from the action
  };
  // Offsets count from the action, so what was fixed at the start shows as negative: Idle, never
  // timing out, is still due at t0, 100 hours before the action. Active at exactly 120 s has not
  // lapsed and is still due 120 s ago; one nanosecond later it falls to Idle, with the next run 30
  // s ahead. RealTime at 61 s falls to Active, which gets a fresh 120 s and a next run in 2 s. The
  // requested mode means nothing in the NextRunTime rows.
  const std::vector<Row> rows = {
      {"idle renewed", Idle, seconds(5), Action::ThrottleUp, Idle, Idle, 30000, seconds(0), seconds(0)},
      {"idle to active", Idle, seconds(5), Action::ThrottleUp, Active, Active, 2000, seconds(120), seconds(0)},
      {"idle to realtime", Idle, seconds(5), Action::ThrottleUp, RealTime, RealTime, 0, seconds(60), seconds(0)},
      {"active to realtime", Active, seconds(5), Action::ThrottleUp, RealTime, RealTime, 0, seconds(60), seconds(0)},
      {"realtime keeps on active", RealTime, seconds(50), Action::ThrottleUp, Active, RealTime, 0, seconds(60),
       seconds(0)},
      {"realtime renewed", RealTime, seconds(50), Action::ThrottleUp, RealTime, RealTime, 0, seconds(60), seconds(0)},
      {"active keeps on idle", Active, seconds(100), Action::ThrottleUp, Idle, Active, 2000, seconds(120), seconds(0)},
      {"idle never times out", Idle, std::chrono::hours(100), Action::NextRunTime, Idle, Idle, 30000,
       -std::chrono::hours(100), seconds(0) - std::chrono::hours(100)},
      {"active at its time-out", Active, seconds(120), Action::NextRunTime, Idle, Active, 2000, seconds(0),
       -seconds(120)},
      {"active past its time-out", Active, seconds(120) + nanoseconds(1), Action::NextRunTime, Idle, Idle, 30000,
       seconds(0), seconds(30)},
      {"realtime past its time-out", RealTime, seconds(61), Action::NextRunTime, Idle, Active, 2000, seconds(120),
       seconds(2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a new schedule, but the clock runs on from row to row, which is why the
    // expectations are relative to the time of the action.
    auto schedule = Make();
    schedule->TryThrottleUp(row.start);
    mClock.Advance(row.elapsed);
    const ScheduleTime at = Now();
    ScheduleTime next;
    if (row.action == Action::ThrottleUp) {
      schedule->TryThrottleUp(row.requested);
      // Right after a raise or renewal this only reads the next run: the new time-out has not
      // passed, and Idle has none.
      next = schedule->GetNextRunTime(at);
    } else {
      next = schedule->GetNextRunTime(at);
    }
    EXPECT_EQ(schedule->GetMode(), row.mode);
    EXPECT_EQ(IntervalOf(*schedule), row.interval);
    EXPECT_EQ(schedule->GetTimeoutTime(), at + row.timeoutAt);
    EXPECT_EQ(next, at + row.nextRunAt);
  }
}

TEST_F(JupClientScheduleTest, FallsOneLevelPerTimeOutCountedFromTheStepDown) {
  auto schedule = Make();
  schedule->TryThrottleUp(RealTime);
  mClock.Advance(seconds(61));
  EXPECT_EQ(schedule->GetNextRunTime(Now()), Now() + seconds(2));  // one level only
  EXPECT_EQ(schedule->GetMode(), Active);
  mClock.Advance(seconds(119));  // 180 s after the raise, 119 after the step down
  schedule->GetNextRunTime(Now());
  EXPECT_EQ(schedule->GetMode(), Active);
  // 121 s after the step down, one more than Active's time-out of 120.
  mClock.Advance(seconds(2));
  schedule->GetNextRunTime(Now());
  EXPECT_EQ(schedule->GetMode(), Idle);
  EXPECT_EQ(IntervalOf(*schedule), 30000);
}

TEST_F(JupClientScheduleTest, TimeOutOfZeroOrLessFallsBackAtTheFirstLaterLook) {
  for (int timeout : {0, -1000}) {
    SCOPED_TRACE(timeout);
    auto schedule = Make(timeout);
    schedule->TryThrottleUp(Active);
    // A time-out of -1000 ms lies a second before the raise, so even this look finds it passed. A
    // time-out of 0 lies at the raise itself and needs a look that is strictly later.
    schedule->GetNextRunTime(Now() - nanoseconds(1));  // a look from before the raise
    EXPECT_EQ(schedule->GetMode(), timeout < 0 ? Idle : Active);
    mClock.Advance(nanoseconds(1));
    schedule->GetNextRunTime(Now());
    EXPECT_EQ(schedule->GetMode(), Idle);
  }
}

TEST_F(JupClientScheduleTest, NewTablesTakeEffectAtTheNextChange) {
  auto schedule = Make();
  schedule->TryThrottleUp(Active);
  // Interval and time-out moment were fixed when Active was entered, so editing the tables does
  // not move them.
  schedule->UpdateStatus([](JupClientStatus& status) {
    status.SetInterval(Active, 500);
    status.SetTimeout(Active, 10000);
    status.SetInterval(RealTime, 250);
  });
  EXPECT_EQ(IntervalOf(*schedule), 2000);  // the current interval stays
  EXPECT_EQ(schedule->GetTimeoutTime(), Now() + seconds(120));
  schedule->TryThrottleUp(Active);  // a renewal takes the new time-out
  EXPECT_EQ(schedule->GetTimeoutTime(), Now() + seconds(10));
  // A renewal is no change of mode, so the 500 set above is still not in use. The raise to
  // RealTime below does pick up its new 250.
  EXPECT_EQ(IntervalOf(*schedule), 2000);
  schedule->TryThrottleUp(RealTime);
  EXPECT_EQ(IntervalOf(*schedule), 250);

  // An edit that fails half-way keeps what it changed before.
  test::ExpectError(
      [&] {
        schedule->UpdateStatus([](JupClientStatus& status) {
          status.SetInterval(Idle, 1);
          status.SetInterval(JupClientMode::Type(7), 1);
        });
      },
      ExCode::AssertFailed);
  EXPECT_EQ(schedule->GetStatus().GetInterval(Idle), milliseconds(1));
}

TEST_F(JupClientScheduleTest, ThrottleUpWakesThePoolAndRejectsUnknownModes) {
  auto schedule = Make();
  int wakeUps = 0;
  schedule->SetWakeUp([&] { ++wakeUps; });
  // Renewing Idle leaves the mode alone but makes the schedule due at once, so the pool has to be
  // woken for it too.
  schedule->TryThrottleUp(Idle);
  schedule->TryThrottleUp(RealTime);
  EXPECT_EQ(wakeUps, 2);
  // The failed assertion arrives wrapped: the outer code is Rethrown and the original one is kept
  // beside it. The refused request neither changes the mode nor wakes the pool, so the count stays
  // at 2.
  const Exception e = test::ThrownError([&] { schedule->TryThrottleUp(JupClientMode::Type(3)); });
  EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::AssertFailed);
  EXPECT_EQ(schedule->GetMode(), RealTime);
  EXPECT_EQ(wakeUps, 2);
}

}  // namespace
}  // namespace zel
