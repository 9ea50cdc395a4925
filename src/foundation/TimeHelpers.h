#pragma once

// Calendar-time arithmetic of the agent: next run times and repeat intervals of frequency-based backup schedules,
// conversions of UTC times to seconds since 1970, formatting of times as text, and (through Sleep.h) the
// interruptible sleeps.
//
// Every time here is UTC; nothing converts to or from local time. A time of day is a duration since midnight.
// The schedule functions take "now" as an argument so that callers (and tests) choose the clock. All functions
// are reentrant and may run on any thread.

#include "foundation/Sleep.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <ctime>
#include <string>

namespace zel {

// The frequency of a backup schedule. The configuration maps "Weekly", "Daily", "Hourly" and "Manually" to these
// values; any other value is invalid here.
namespace Frequency {
enum Type : int {
  Weekly = 1,    // repeats every 168 hours
  Daily = 2,     // repeats every 24 hours
  Hourly = 3,    // repeats every hourly interval (whole hours, at least one)
  Manually = 4,  // never repeats by itself; interval zero
};
}  // namespace Frequency

// Formats for FormatTime.
// "Date" header of HTTP requests.
inline const std::string RFC1123_TIME_FORMAT = "%a, %d %b %Y %H:%M:%S GMT";
// Names of archived volume master keys; the fraction (with its separator) appears only when it is not zero.
inline const std::string ISO8601_BASIC_TIME_FORMAT = "%Y%m%dT%H%M%S%FZ";
// Times in reports of the first account-service dialect, stop times, configuration-state stamps.
inline const std::string UTC_TIME_FORMAT = "%Y-%m-%d %H:%M:%SZ";
// Times in reports of the second account-service dialect.
inline const std::string ISO8601_TIME_FORMAT = "%Y-%m-%dT%H:%M:%SZ";

// The repeat interval of a frequency: Weekly 168 hours, Daily 24 hours, Hourly the hourly interval unchanged,
// Manually zero. Throws zel::Exception 9024 "Could not create interval" (originating code 9011) for a frequency
// outside the enumeration or an Hourly interval under one hour. A retry cannot help.
boost::posix_time::time_duration GetInterval(Frequency::Type frequency,
                                             const boost::posix_time::time_duration& hourlyInterval);

// The next run time of a schedule entry at now:
//   Weekly   now + GetTimeUntilThenUtc(dayOfWeek, timeOfDay, alternateTimeOfDay, now)
//   Daily    now + GetTimeUntilThenUtc(timeOfDay, alternateTimeOfDay, now)
//   Hourly   initialTime + GetTimeUntilThenUtc(initialTime, now, interval)
//   Manually now
// Only Hourly uses the interval and the initial time, only Weekly the day of the week. Logs its inputs at TRACE.
// Throws zel::Exception 9024 "Could not create next run time" (originating code 9011) for a frequency outside the
// enumeration or an Hourly interval under one hour. A retry cannot help.
boost::posix_time::ptime GetNextRunTime(Frequency::Type frequency, const boost::posix_time::time_duration& interval,
                                        int dayOfWeek, const boost::posix_time::time_duration& timeOfDay,
                                        const boost::posix_time::ptime& initialTime,
                                        const boost::posix_time::time_duration& alternateTimeOfDay,
                                        const boost::posix_time::ptime& now);

// Time-of-day form: the time from now to timeOfDay today, or tomorrow when the reference has passed. The reference
// is alternateTimeOfDay, or timeOfDay when the alternate is negative infinity; it is passed only when strictly
// before now's time of day. With an alternate the result may be negative (a run earlier today whose alternate
// has not passed). Never throws.
boost::posix_time::time_duration GetTimeUntilThenUtc(const boost::posix_time::time_duration& timeOfDay,
                                                     const boost::posix_time::time_duration& alternateTimeOfDay,
                                                     const boost::posix_time::ptime& now);

// Day-of-week form: the time from now to timeOfDay on the next dayOfWeek (0 Sunday ... 6 Saturday), a week later
// when that day is today and the reference (as in the time-of-day form) has passed. The day is not range-checked:
// -1 acts as Saturday. Never throws.
boost::posix_time::time_duration GetTimeUntilThenUtc(int dayOfWeek, const boost::posix_time::time_duration& timeOfDay,
                                                     const boost::posix_time::time_duration& alternateTimeOfDay,
                                                     const boost::posix_time::ptime& now);

// Interval form: the offset from initialTime (not from now) of the first occurrence, at whole multiples of the
// interval's whole hours, that is not before now; zero when now is not after initialTime (also when initialTime
// is not-a-date-time). Throws zel::Exception 9011 (empty message) when the interval is under one hour.
boost::posix_time::time_duration GetTimeUntilThenUtc(const boost::posix_time::ptime& initialTime,
                                                     const boost::posix_time::ptime& now,
                                                     const boost::posix_time::time_duration& interval);

// Whole seconds from 1970-01-01 00:00:00 to the time, truncated toward zero, in 64 bits over the whole range of
// ptime. The result for a special value (not-a-date-time, infinities) is meaningless. Never throws.
std::time_t ToTimeT(const boost::posix_time::ptime& time);
std::int64_t ToEpochSeconds(const boost::posix_time::ptime& time);

// The absolute difference in whole seconds (later minus earlier, truncated toward zero). Never throws.
std::int64_t SecondsBetween(const boost::posix_time::ptime& first, const boost::posix_time::ptime& second);

// The time written with the date-time library's format flags in the classic locale (English day and month
// names); special values print as the library's texts ("not-a-date-time").
std::string FormatTime(const boost::posix_time::ptime& time, const std::string& format);

// The UTC calendar time of the seconds since 1970 written by strftime rules. At most 1023 characters: a text that
// would be longer, or a time the C library cannot convert, gives an empty text. Never throws.
std::string FormatTime(std::time_t time, const std::string& format);

// 0 Sunday ... 6 Saturday, from the calendar date of the time.
int GetDayOfWeek(const boost::posix_time::ptime& time);

}  // namespace zel
