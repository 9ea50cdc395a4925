#include "foundation/TimeHelpers.h"

#include "foundation/Checks.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <array>
#include <locale>
#include <sstream>

namespace zel {

namespace bpt = boost::posix_time;

namespace {

// "h:m:s" without padding, as the schedule's TRACE lines have always shown durations.
std::string HoursMinutesSeconds(const bpt::time_duration& duration) {
  std::ostringstream text;
  text << duration.hours() << ":" << duration.minutes() << ":" << duration.seconds();
  return text.str();
}

const bpt::ptime& Epoch() {
  static const bpt::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return epoch;
}

}  // namespace

// The schedule functions wrap what fails inside them into 9024 with their own message: a zel::Exception keeps its
// frames (logged in full first), any other standard exception becomes a new one. An interruption passes through.
#define ZEL_TIME_CATCH_AS_UNEXPECTED(message)                                                                         \
  catch (Exception & zelException_) {                                                                                 \
    ZEL_LOG_WARN("\n" << zelException_.GetFullDescription() << "\n");                                                 \
    zelException_.AddStackFrame(                                                                                      \
        boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Unexpected, message)); \
    throw;                                                                                                            \
  }                                                                                                                   \
  catch (const std::exception& zelStdException_) {                                                                    \
    ZEL_LOG_ERROR("Exception: " << zelStdException_.what());                                                          \
    throw Exception(ZEL_FUNCTION_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Unexpected, zelStdException_);            \
  }

bpt::time_duration GetInterval(Frequency::Type frequency, const bpt::time_duration& hourlyInterval) {
  try {
    switch (frequency) {
      case Frequency::Weekly:
        return bpt::hours(168);
      case Frequency::Daily:
        return bpt::hours(24);
      case Frequency::Hourly:
        // The next run time divides by the interval's whole hours; refuse here what it could not use.
        if (hourlyInterval.hours() < 1) {
          ZEL_THROW(ExCode::NotImplemented, std::string());
        }
        return hourlyInterval;
      case Frequency::Manually:
        return bpt::time_duration(0, 0, 0);
    }
    ZEL_THROW(ExCode::NotImplemented, std::string());
  }
  ZEL_TIME_CATCH_AS_UNEXPECTED("Could not create interval")
}

bpt::ptime GetNextRunTime(Frequency::Type frequency, const bpt::time_duration& interval, int dayOfWeek,
                          const bpt::time_duration& timeOfDay, const bpt::ptime& initialTime,
                          const bpt::time_duration& alternateTimeOfDay, const bpt::ptime& now) {
  ZEL_TRACE();
  ZEL_LOG_TRACE("frequency: " << static_cast<int>(frequency));
  ZEL_LOG_TRACE("interval: " << HoursMinutesSeconds(interval));
  ZEL_LOG_TRACE("time of day: " << HoursMinutesSeconds(timeOfDay));
  ZEL_LOG_TRACE("day of week: " << dayOfWeek);
  ZEL_LOG_TRACE("initial time: " << initialTime.date() << " " << initialTime.time_of_day());
  ZEL_LOG_TRACE("\"now\": " << now.date() << " " << now.time_of_day());
  try {
    switch (frequency) {
      case Frequency::Weekly:
        return now + GetTimeUntilThenUtc(dayOfWeek, timeOfDay, alternateTimeOfDay, now);
      case Frequency::Daily:
        return now + GetTimeUntilThenUtc(timeOfDay, alternateTimeOfDay, now);
      case Frequency::Hourly:
        return initialTime + GetTimeUntilThenUtc(initialTime, now, interval);
      case Frequency::Manually:
        return now;
    }
    ZEL_THROW(ExCode::NotImplemented, std::string());
  }
  ZEL_TIME_CATCH_AS_UNEXPECTED("Could not create next run time")
}

bpt::time_duration GetTimeUntilThenUtc(const bpt::time_duration& timeOfDay,
                                       const bpt::time_duration& alternateTimeOfDay, const bpt::ptime& now) {
  ZEL_LOG_TRACE("time of day: " << timeOfDay << " alt time of day: " << alternateTimeOfDay << " now: " << now);
  const bpt::time_duration nowTimeOfDay = now.time_of_day();
  const bpt::time_duration then = alternateTimeOfDay.is_neg_infinity() ? timeOfDay : alternateTimeOfDay;
  bpt::time_duration delta = timeOfDay - nowTimeOfDay;
  ZEL_LOG_TRACE("now time of day: " << nowTimeOfDay << " then time of day: " << then << " delta: " << delta);
  // The reference decides whether today's run has passed; the run itself stays on the time of day.
  if (then < nowTimeOfDay) {
    delta += bpt::hours(24);
    ZEL_LOG_TRACE("final delta: " << delta);
  }
  return delta;
}

bpt::time_duration GetTimeUntilThenUtc(int dayOfWeek, const bpt::time_duration& timeOfDay,
                                       const bpt::time_duration& alternateTimeOfDay, const bpt::ptime& now) {
  ZEL_LOG_TRACE("time of day: " << timeOfDay << " alt TOD: " << alternateTimeOfDay << " now: " << now);
  const int nowDayOfWeek = GetDayOfWeek(now);
  int days = dayOfWeek - nowDayOfWeek;
  ZEL_LOG_TRACE("day of week: " << dayOfWeek << " day of week: " << nowDayOfWeek << " delta DOW: " << days);
  if (dayOfWeek < nowDayOfWeek) {
    days += 7;
    ZEL_LOG_TRACE("adjusted delta DOW: " << days);
  }

  const bpt::time_duration nowTimeOfDay = now.time_of_day();
  const bpt::time_duration then = alternateTimeOfDay.is_neg_infinity() ? timeOfDay : alternateTimeOfDay;
  bpt::time_duration delta = timeOfDay - nowTimeOfDay;
  ZEL_LOG_TRACE("now time of day: " << nowTimeOfDay << " then time of day: " << then << " time of day: " << timeOfDay
                                    << " delta TOD: " << delta);
  if (then < nowTimeOfDay) {
    // The day's run has passed: the 24 hours added to the time part come off the day count, which wraps from
    // today to six days on (a week after today's slot).
    days = days - 1 < 0 ? days + 6 : days - 1;
    delta += bpt::hours(24);
    ZEL_LOG_TRACE("adjusted delta TOD: " << delta);
  }

  const bpt::time_duration result = bpt::hours(24 * static_cast<std::int64_t>(days)) + delta;
  ZEL_LOG_TRACE("time until then: " << result);
  return result;
}

bpt::time_duration GetTimeUntilThenUtc(const bpt::ptime& initialTime, const bpt::ptime& now,
                                       const bpt::time_duration& interval) {
  ZEL_LOG_TRACE("initial time: " << initialTime << " time interval between occurrences: " << interval
                                 << " now: " << now);
  const std::int64_t intervalHours = interval.hours();
  // Occurrences are counted by dividing by the whole hours: an interval under one hour has none.
  if (intervalHours < 1) {
    ZEL_THROW(ExCode::NotImplemented, std::string());
  }

  std::int64_t hours = 0;
  // A not-a-date-time initial time compares as never earlier, so it comes back unchanged.
  if (now > initialTime) {
    const bpt::time_duration sinceInitial = now - initialTime;
    ZEL_LOG_TRACE("delta since initial: " << sinceInitial);
    const std::int64_t elapsedHours = sinceInitial.hours();
    ZEL_LOG_TRACE("delta hours since initial: " << elapsedHours);
    const std::int64_t occurrences = elapsedHours / intervalHours;
    ZEL_LOG_TRACE("scheduled occurrences since initial time: " << occurrences);
    const std::int64_t last = occurrences * intervalHours;
    ZEL_LOG_TRACE("last occurrence hours since initial time: " << last);
    hours = initialTime + bpt::hours(last) == now ? last : last + intervalHours;
  }
  ZEL_LOG_TRACE("hours from initial time to next occurrence: " << hours);
  return bpt::hours(hours);
}

std::time_t ToTimeT(const bpt::ptime& time) {
  return static_cast<std::time_t>(ToEpochSeconds(time));
}

std::int64_t ToEpochSeconds(const bpt::ptime& time) {
  // Integer division truncates toward zero, also before 1970.
  return (time - Epoch()).total_microseconds() / 1000000;
}

std::int64_t SecondsBetween(const bpt::ptime& first, const bpt::ptime& second) {
  const bpt::time_duration difference = first < second ? second - first : first - second;
  return difference.total_seconds();
}

std::string FormatTime(const bpt::ptime& time, const std::string& format) {
  std::ostringstream text;
  // The locale owns the facet. The classic locale keeps day and month names English whatever the process's.
  text.imbue(std::locale(std::locale::classic(), new bpt::time_facet(format.c_str())));
  text << time;
  return text.str();
}

std::string FormatTime(std::time_t time, const std::string& format) {
  std::tm fields{};
  if (gmtime_r(&time, &fields) == nullptr) {
    return std::string();
  }
  std::array<char, 1024> buffer{};
  // strftime leaves the buffer's contents unspecified when the text does not fit; 0 then means "no text".
  const std::size_t length = std::strftime(buffer.data(), buffer.size(), format.c_str(), &fields);
  return std::string(buffer.data(), length);
}

int GetDayOfWeek(const bpt::ptime& time) {
  return time.date().day_of_week().as_number();
}

}  // namespace zel
