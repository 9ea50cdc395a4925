/*
 * Exercises the time helpers: next-run calculation, intervals, formatting, epoch seconds,
 * stopwatch text and interruptible sleeping. Most tests are tables whose rows a loop feeds to one
 * call, with SCOPED_TRACE naming the row that failed. The schedule tests pass the current moment
 * in as an argument, so their results do not depend on the wall clock, and the stopwatch test runs
 * on a fake clock that it moves by hand. The two sleep tests use real threads and order the
 * interruption against the sleep with promises instead of delays.
 */
#include "foundation/TimeHelpers.h"

#include "foundation/Exception.h"
#include "foundation/StopWatch.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zel {
namespace {

namespace bpt = boost::posix_time;
using boost::gregorian::date;

// Fills the initial time where the frequency has no use for one. An hourly schedule without an
// initial time hands this same value back as its result.
const bpt::ptime kNotADateTime(boost::date_time::not_a_date_time);
// With negative infinity as the alternate, the run's own time of day decides whether today's run
// has passed.
const bpt::time_duration kNoAlternate(boost::date_time::neg_infin);

// 2024-01-01 is a Monday.
bpt::ptime At(int day, int hours, int minutes = 0, int seconds = 0, int microseconds = 0) {
  // The microseconds are added separately because the fourth argument of time_duration counts
  // ticks, whose length depends on how Boost is configured.
  return bpt::ptime(date(2024, 1, day), bpt::time_duration(hours, minutes, seconds) + bpt::microseconds(microseconds));
}

// One call of GetNextRunTime and its result. The rows are aggregates filled by position, and the
// fields between name and expected stand in the order of the function's parameters, so a new field
// has to keep both in step.
struct ScheduleRow {
  const char* name;
  Frequency::Type frequency;
  bpt::time_duration interval;
  // Matters to the weekly rows alone. The daily and hourly rows pass 0 and the manual row passes
  // 3, and none of their results depend on it.
  int dayOfWeek;
  bpt::time_duration timeOfDay;
  bpt::ptime initial;
  // A second time of day that replaces timeOfDay in the question whether today's run has passed,
  // but never becomes the run time itself: with 23:00 here and 02:00 there, 23:30 leads to 02:00
  // tomorrow.
  bpt::time_duration alternate;
  bpt::ptime now;
  bpt::ptime expected;
};

TEST(TimeHelpersTest, NextRunTimeOfEachFrequency) {
  const bpt::time_duration two = bpt::hours(2);
  const bpt::time_duration none = bpt::hours(0);
  // An hourly result is the first whole step from the initial time that is not before now. In
  // "hourly days later", 50.5 hours lie between the 1st at 10:00 and the 3rd at 12:30. Ten steps
  // of 5 hours reach only 12:00 on the 3rd, so the eleventh, at 17:00, is expected. When now is
  // before the initial time, the initial time itself is the answer.
  const std::vector<ScheduleRow> rows = {
      // Daily: exactly now counts as not passed.
      {"daily just before", Frequency::Daily, none, 0, two, kNotADateTime, kNoAlternate, At(1, 1, 59, 59, 500000),
       At(1, 2)},
      {"daily exactly now", Frequency::Daily, none, 0, two, kNotADateTime, kNoAlternate, At(1, 2), At(1, 2)},
      {"daily just after", Frequency::Daily, none, 0, two, kNotADateTime, kNoAlternate, At(1, 2, 0, 0, 1), At(2, 2)},
      {"daily alternate not passed", Frequency::Daily, none, 0, two, kNotADateTime, bpt::hours(23), At(1, 22),
       At(1, 2)},
      {"daily alternate passed", Frequency::Daily, none, 0, two, kNotADateTime, bpt::hours(23), At(1, 23, 30),
       At(2, 2)},
      // Weekly on Monday (1) at 02:00.
      {"weekly today passed", Frequency::Weekly, none, 1, two, kNotADateTime, kNoAlternate, At(1, 3), At(8, 2)},
      {"weekly today to come", Frequency::Weekly, none, 1, two, kNotADateTime, kNoAlternate, At(1, 1), At(1, 2)},
      {"weekly from Sunday", Frequency::Weekly, none, 1, two, kNotADateTime, kNoAlternate, At(7, 3), At(8, 2)},
      {"weekly from Tuesday", Frequency::Weekly, none, 1, two, kNotADateTime, kNoAlternate, At(2, 1), At(8, 2)},
      // Day -1 acts as Saturday (2024-01-06).
      {"weekly -1 from Friday", Frequency::Weekly, none, -1, two, kNotADateTime, kNoAlternate, At(5, 3), At(6, 2)},
      {"weekly -1 on Saturday", Frequency::Weekly, none, -1, two, kNotADateTime, kNoAlternate, At(6, 1), At(6, 2)},
      {"weekly -1 from Sunday", Frequency::Weekly, none, -1, two, kNotADateTime, kNoAlternate, At(7, 3), At(13, 2)},
      // Hourly from 10:00 every 3 hours.
      {"hourly between", Frequency::Hourly, bpt::hours(3), 0, none, At(1, 10), kNoAlternate, At(1, 12, 30), At(1, 13)},
      {"hourly on occurrence", Frequency::Hourly, bpt::hours(3), 0, none, At(1, 10), kNoAlternate, At(1, 13),
       At(1, 13)},
      {"hourly days later", Frequency::Hourly, bpt::hours(5), 0, none, At(1, 10), kNoAlternate, At(3, 12, 30),
       At(3, 17)},
      {"hourly now before initial", Frequency::Hourly, bpt::hours(3), 0, none, At(1, 10), kNoAlternate, At(1, 9),
       At(1, 10)},
      {"hourly no initial", Frequency::Hourly, bpt::hours(3), 0, none, kNotADateTime, kNoAlternate, At(1, 12),
       kNotADateTime},
      // 90 minutes counts as one hour: 12:00, not 11:30.
      {"hourly 90 minutes", Frequency::Hourly, bpt::minutes(90), 0, none, At(1, 10), kNoAlternate, At(1, 11, 15),
       At(1, 12)},
      {"manually", Frequency::Manually, none, 3, two, At(1, 10), kNoAlternate, At(4, 7, 1, 2, 3), At(4, 7, 1, 2, 3)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Boost compares two not-a-date-time values as equal, unlike a floating-point NaN, so the row
    // without an initial time needs no special check.
    EXPECT_EQ(
        GetNextRunTime(row.frequency, row.interval, row.dayOfWeek, row.timeOfDay, row.initial, row.alternate, row.now),
        row.expected);
  }
}

TEST(TimeHelpersTest, DailyAlternateCanPutTheRunBeforeNow) {
  // At 22:00 the alternate 23:00 has not come yet, so today's 02:00 still stands: 02:00 minus
  // 22:00 is -20 hours. Callers must be ready for a negative wait.
  EXPECT_EQ(GetTimeUntilThenUtc(bpt::hours(2), bpt::hours(23), At(1, 22)), bpt::hours(-20));
}

struct FailureRow {
  const char* name;
  Frequency::Type frequency;
  // The two rows with a bad frequency carry a valid 3 hours, so that the frequency alone causes
  // their failure.
  bpt::time_duration interval;
};

// A 9024 with this message, wrapping a 9011 without one.
void ExpectWrapped(const std::function<void()>& call, const std::string& message) {
  if (const std::optional<Exception> e = test::CatchError(call)) {
    EXPECT_EQ(e->GetErrorCode(), ExCode::Unexpected);
    // The trace runs from the origin to the outermost wrapper, so back() holds the wrapper's
    // message and front() the original error.
    EXPECT_EQ(e->GetStackTrace().back()->mMessage, message);
    EXPECT_EQ(e->GetOriginatingErrorCode(), ExCode::NotImplemented);
    EXPECT_EQ(e->GetStackTrace().front()->mMessage, "");
  }
}

TEST(TimeHelpersTest, InvalidFrequencyOrSubHourIntervalIsWrappedAs9024) {
  // The interval is judged by its whole hours: 59 minutes holds none and fails just as zero does,
  // while the 90 minutes of the schedule table hold one and pass.
  const std::vector<FailureRow> rows = {
      {"frequency 0", static_cast<Frequency::Type>(0), bpt::hours(3)},
      {"frequency 5", static_cast<Frequency::Type>(5), bpt::hours(3)},
      {"hourly zero", Frequency::Hourly, bpt::hours(0)},
      {"hourly 59 minutes", Frequency::Hourly, bpt::minutes(59)},
      {"hourly negative", Frequency::Hourly, bpt::hours(-3)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Now after the initial time, where the occurrences would be counted by dividing by the interval.
    ExpectWrapped(
        [&] { GetNextRunTime(row.frequency, row.interval, 1, bpt::hours(2), At(1, 10), kNoAlternate, At(2, 1)); },
        "Could not create next run time");
    // The same rows must fail here too, but with this function's own message, so a log tells which
    // of the two calculations went wrong.
    ExpectWrapped([&] { GetInterval(row.frequency, row.interval); }, "Could not create interval");
  }
  // Called directly, the hourly helper raises NotImplemented itself. The 9024 around it is added
  // further up, in GetNextRunTime.
  test::ExpectError([] { GetTimeUntilThenUtc(At(1, 10), At(2, 1), bpt::hours(0)); }, ExCode::NotImplemented);
}

TEST(TimeHelpersTest, IntervalOfEachFrequency) {
  // Weekly and daily ignore the interval passed in, here zero, and answer 7 * 24 = 168 and 24
  // hours.
  EXPECT_EQ(GetInterval(Frequency::Weekly, bpt::hours(0)), bpt::hours(168));
  EXPECT_EQ(GetInterval(Frequency::Daily, bpt::hours(0)), bpt::hours(24));
  EXPECT_EQ(GetInterval(Frequency::Hourly, bpt::hours(5)), bpt::hours(5));
  // The 90 minutes come back whole here, although GetNextRunTime steps by one hour for the same
  // interval.
  EXPECT_EQ(GetInterval(Frequency::Hourly, bpt::minutes(90)), bpt::minutes(90));
  EXPECT_EQ(GetInterval(Frequency::Manually, bpt::hours(5)), bpt::hours(0));
}

TEST(TimeHelpersTest, TraceLinesOfADailyRunTomorrow) {
  // Has to exist before the call below, since it can only collect what is logged while it is
  // alive.
  test::LogCapture capture;
  GetNextRunTime(Frequency::Daily, bpt::hours(24), 1, bpt::hours(2), kNotADateTime, kNoAlternate, At(1, 3));
  std::vector<std::string> lines;
  for (const auto& message : capture.Messages("TRACE")) {
    // rfind with position 0 looks at the start of the message only, which makes it a prefix test.
    // Lines with this arrow prefix are left out of the comparison.
    if (message.rfind("=====> ", 0) != 0) {
      lines.push_back(message);
    }
  }
  // The order of the lines matters as well as their text. The figures follow the calculation:
  // 02:00 minus 03:00 is -1 hour, which has passed, so a day is added and 23 hours remain. Daily
  // is logged as its number, 2.
  const std::vector<std::string> expected = {
      "frequency: 2",
      "interval: 24:0:0",
      "time of day: 2:0:0",
      "day of week: 1",
      "initial time: not-a-date-time not-a-date-time",
      "\"now\": 2024-Jan-01 03:00:00",
      "time of day: 02:00:00 alt time of day: -infinity now: 2024-Jan-01 03:00:00",
      "now time of day: 03:00:00 then time of day: 02:00:00 delta: -01:00:00",
      "final delta: 23:00:00",
  };
  EXPECT_EQ(lines, expected);
}

TEST(TimeHelpersTest, FormatsPtimeWithDateTimeFlags) {
  const bpt::ptime whole = At(1, 2, 3, 4);
  const bpt::ptime fraction = At(1, 2, 3, 4, 500000);
  EXPECT_EQ(FormatTime(whole, "%Y%m%d%H%M%S"), "20240101020304");
  EXPECT_EQ(FormatTime(whole, ISO8601_BASIC_TIME_FORMAT), "20240101T020304Z");
  // The fraction appears only when it is not zero: the whole second above prints none, while half
  // a second prints all six digits.
  EXPECT_EQ(FormatTime(fraction, ISO8601_BASIC_TIME_FORMAT), "20240101T020304.500000Z");
  EXPECT_EQ(FormatTime(whole, RFC1123_TIME_FORMAT), "Mon, 01 Jan 2024 02:03:04 GMT");
  EXPECT_EQ(FormatTime(whole, UTC_TIME_FORMAT), "2024-01-01 02:03:04Z");
  EXPECT_EQ(FormatTime(whole, ISO8601_TIME_FORMAT), "2024-01-01T02:03:04Z");
  // A special value has no fields to put into the format, so its own name comes out in place of
  // the whole text.
  EXPECT_EQ(FormatTime(kNotADateTime, UTC_TIME_FORMAT), "not-a-date-time");
}

TEST(TimeHelpersTest, FormatsSecondsSince1970AsUtcIn64Bits) {
  EXPECT_EQ(FormatTime(std::time_t{0}, "%Y%m%d%H%M%S"), "19700101000000");
  // Negative seconds count back from the epoch, so -1 is the last second of 1969.
  EXPECT_EQ(FormatTime(std::time_t{-1}, "%Y%m%d%H%M%S"), "19691231235959");
  // This value is above 2147483647 and would not survive a signed 32-bit step on the way.
  EXPECT_EQ(FormatTime(std::time_t{4102444800}, "%Y%m%d%H%M%S"), "21000101000000");
  EXPECT_EQ(FormatTime(std::time_t{0}, std::string(1023, 'x')), std::string(1023, 'x'));
  // A result may have at most 1023 characters. One more gives an empty string, not a shortened
  // one, so callers cannot tell an overlong result from an empty format.
  EXPECT_EQ(FormatTime(std::time_t{0}, std::string(1024, 'x')), "");
}

TEST(TimeHelpersTest, EpochSecondsAre64BitAndTruncateTowardZero) {
  struct Row {
    const char* name;
    bpt::ptime time;
    std::int64_t seconds;
  };
  // The rows sit just outside the signed 32-bit range on both sides: 03:14:08 is one second past
  // 2147483647, and 20:45:51 is one second before -2147483648. Half a second before the epoch is
  // -0.5, which truncates to 0; rounding down would give -1.
  const std::vector<Row> rows = {
      {"epoch", bpt::ptime(date(1970, 1, 1)), 0},
      {"fraction", bpt::ptime(date(1970, 1, 1), bpt::seconds(1) + bpt::microseconds(999999)), 1},
      {"half a second before", bpt::ptime(date(1969, 12, 31), bpt::time_duration(23, 59, 59, 500000)), 0},
      {"32-bit end", bpt::ptime(date(2038, 1, 19), bpt::time_duration(3, 14, 8)), 2147483648LL},
      {"2100", bpt::ptime(date(2100, 1, 1)), 4102444800LL},
      {"before 32-bit start", bpt::ptime(date(1901, 12, 13), bpt::time_duration(20, 45, 51)), -2147483649LL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ToEpochSeconds(row.time), row.seconds);
    // Both conversions have to agree on every row, the negative and the large ones included.
    EXPECT_EQ(ToTimeT(row.time), static_cast<std::time_t>(row.seconds));
  }
}

TEST(TimeHelpersTest, SecondsBetweenIsAbsoluteAndWhole) {
  const bpt::ptime early = At(1, 10);
  // The gap is 62.999999 seconds. The fraction is dropped, not rounded, so both directions give
  // 62.
  const bpt::ptime later = At(1, 10, 1, 2, 999999);
  EXPECT_EQ(SecondsBetween(early, later), 62);
  EXPECT_EQ(SecondsBetween(later, early), 62);
  EXPECT_EQ(SecondsBetween(bpt::ptime(date(1970, 1, 1)), bpt::ptime(date(2100, 1, 1))), 4102444800LL);
}

// A clock that stands still until a test moves it. It has the member types and the static now()
// that a std::chrono clock needs, so it can be the clock parameter of BasicStopWatch.
struct SteadyFakeClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SteadyFakeClock>;
  static constexpr bool is_steady = true;
  // Shared by every user of the clock and kept between rows, so each row has to set it before
  // starting its watch.
  static inline time_point current{};
  static time_point now() { return current; }
};

TEST(TimeHelpersTest, StopWatchTextPicksTheUnitByThreshold) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Row {
    SteadyFakeClock::duration elapsed;
    const char* text;
  };
  // The unit changes at 1 ms, at 3 seconds and at 121 seconds. Values are cut, not rounded: 120999
  // ms is 120 whole seconds and stays in seconds, and 179 seconds become 2 minutes.
  const std::vector<Row> rows = {
      {microseconds(0), "0 microseconds"},
      {microseconds(400), "400 microseconds"},
      {microseconds(999), "999 microseconds"},
      {milliseconds(1), "1 ms"},
      {milliseconds(2999), "2999 ms"},
      {seconds(3), "about 3 seconds"},
      {seconds(120), "about 120 seconds"},
      {milliseconds(120999), "about 120 seconds"},
      {seconds(121), "about 2 minutes"},
      {seconds(179), "about 2 minutes"},
      {std::chrono::hours(2), "about 120 minutes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    BasicStopWatch<SteadyFakeClock> watch;
    SteadyFakeClock::current = SteadyFakeClock::time_point(seconds(1000));
    watch.Start();
    // Moving the clock between Start and Stop makes the measured time exactly the row's value,
    // however long the test really takes.
    SteadyFakeClock::current += row.elapsed;
    watch.Stop();
    std::ostringstream text;
    text << watch;
    EXPECT_EQ(text.str(), row.text);
  }
}

TEST(TimeHelpersTest, InterruptionEndsSleepSeconds) {
  std::promise<void> started;
  std::atomic<bool> interrupted{false};
  boost::thread sleeper([&] {
    try {
      started.set_value();
      // This is over 18 hours, so the join below can only return in reasonable time if the
      // interruption really ends the sleep.
      SleepSeconds(65535);
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  started.get_future().wait();
  // The request may arrive before the sleep has begun. Boost keeps it pending until the thread
  // reaches an interruption point, so the test passes either way.
  sleeper.interrupt();
  sleeper.join();
  EXPECT_TRUE(interrupted.load());
}

TEST(TimeHelpersTest, SleepSecondsZeroOnlyChecksForAPendingInterruption) {
  std::promise<void> checkedOnce;
  std::promise<void> requested;
  // Stays 0 until the first call returns, then becomes 1, and becomes 2 only if the second call
  // throws.
  std::atomic<int> outcome{0};
  boost::thread worker([&] {
    SleepSeconds(0);  // nothing pending: returns
    outcome = 1;
    checkedOnce.set_value();
    requested.get_future().wait();  // not an interruption point: the request stays pending
    try {
      SleepSeconds(0);
    } catch (const boost::thread_interrupted&) {
      outcome = 2;
    }
  });
  checkedOnce.get_future().wait();
  // The order is what makes the test certain: the request is made after the first call has
  // returned and before the worker is released to make the second, so only the second can meet it.
  worker.interrupt();
  requested.set_value();
  worker.join();
  // A 1 here would mean that a sleep of zero seconds returned without looking for the pending
  // request.
  EXPECT_EQ(outcome.load(), 2);
}

}  // namespace
}  // namespace zel
