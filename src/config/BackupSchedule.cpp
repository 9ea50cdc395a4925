/*
 * Works out when a frequency-based backup is due next and keeps the answer between the pool's
 * calls. The constructor runs the first search and Reschedule runs later ones, while
 * GetNextRunTime only converts the stored UTC result to the steady clock. A search calls
 * GetRunParameters twice on the entry in force, the second time with a time of day derived from
 * the entry in force at the first result. Failure is carried by the disabled flag, which nothing
 * here clears. The functions in detail keep no state and reach clock, holder and reload through
 * the seams.
 */
#include "config/BackupSchedule.h"

#include "config/Configuration.h"
#include "foundation/Checks.h"
#include "foundation/SafeInt.h"
#include "foundation/TimeHelpers.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include <chrono>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace zel {

namespace bpt = boost::posix_time;

namespace detail {

// Carries the distance between two wall-clock times over to the steady clock: a run 10 seconds
// ahead is 10,000,000 microseconds, so 10,000,000,000 ticks are added to now. A run time already
// past gives a point before now.
ScheduleTime SteadyTimeOf(const bpt::ptime& nextRunTime, const bpt::ptime& utcNow, ScheduleTime now) {
  // The factor 1000 and the construction from raw ticks below hold only while the clock counts
  // nanoseconds.
  static_assert(std::is_same_v<ScheduleTime::duration, std::chrono::nanoseconds>);
  // A special value has no distance to now; "never due" is the only safe reading of it.
  if (nextRunTime.is_special() || utcNow.is_special()) {
    // Only a run time of negative infinity gives the early end. Positive infinity, not-a-date-time
    // and a special current time with an ordinary run time all give the far end.
    return nextRunTime.is_neg_infinity() ? ScheduleTime::min() : ScheduleTime::max();
  }
  // Dates span ten thousand years, the steady clock's nanoseconds only about three hundred: a run time far ahead
  // (an hourly anchor in year 9000) must not wrap into the past and run at once.
  const std::int64_t microseconds = (nextRunTime - utcNow).total_microseconds();
  std::int64_t nanoseconds = 0;
  std::int64_t ticks = 0;
  // Signed 64-bit nanoseconds reach about 292 years. A run some 7,000 years ahead is about 2.2e17
  // microseconds, which still fits, but times 1000 it does not.
  if (!SafeMultiply(microseconds, std::int64_t{1000}, nanoseconds) ||
      !SafeAdd(now.time_since_epoch().count(), nanoseconds, ticks)) {
    // The sum can overflow only when both parts have the same sign, so the sign of the offset
    // picks the right end for either failure.
    return microseconds < 0 ? ScheduleTime::min() : ScheduleTime::max();
  }
  return ScheduleTime(std::chrono::nanoseconds(ticks));
}

bpt::ptime UtcNowOf(const BackupScheduleSeams& seams) {
  return seams.utcNow ? seams.utcNow() : bpt::microsec_clock::universal_time();
}

// Not const, because ReloadConfigurationOf calls DownloadConfiguration on the result.
Configuration& HolderOf(const BackupScheduleSeams& seams) {
  return seams.holder != nullptr ? *seams.holder : Configuration::GetInstance();
}

void ReloadConfigurationOf(const BackupScheduleSeams& seams) {
  if (seams.reloadConfiguration) {
    seams.reloadConfiguration();
  } else {
    HolderOf(seams).DownloadConfiguration();
  }
}

// Both flags come by reference because findNextRunTime may change them: a search that lands on a
// "Manually" entry must be seen by the return statement, and a copy made at the call would be
// stale.
bool Reschedule(bool& disabled, const bool& manual, const BackupScheduleSeams& seams,
                const std::function<bool()>& findNextRunTime) {
  // Leaves before the search and the reload, so asking an ended schedule again does not download
  // the configuration again.
  if (disabled) {
    ZEL_LOG_TRACE("disabled");
    return false;
  }
  try {
    if (!findNextRunTime()) {
      disabled = true;
    }
  } catch (Exception& exception) {
    ZEL_LOG_WARN("\n" << exception.GetFullDescription() << "\n");
    // Set before the exception goes on, so the schedule stays ended even if the caller handles the
    // error. This path leaves without the reload below.
    disabled = true;
    exception.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__,
                                                               ExCode::Rethrown, std::string()));
    throw;
  }
  if (disabled) {
    // Only a new document can give this configuration a future: its load rebuilds every backup schedule with
    // fresh run times.
    ReloadConfigurationOf(seams);
  }
  // A successful search under a manual entry also gives false, but with the disabled flag clear
  // and without a reload.
  return !manual && !disabled;
}

}  // namespace detail

// The members start as active with no date, and the search in the body fills them in.
// FindNextRunTime logs the cause of a failure and returns false, so the exception thrown here is a
// general one and the detail is in the log.
BackupSchedule::BackupSchedule(std::string backupConfigurationId, BackupScheduleSeams seams)
    : mBackupConfigurationId(std::move(backupConfigurationId)),
      mSeams(std::move(seams)),
      mNextRunTime(bpt::not_a_date_time),
      mInterval(0, 0, 0),
      mManual(false),
      mDisabled(false) {
  try {
    // Not the virtual call: a derived part does not exist yet.
    if (!BackupSchedule::FindNextRunTime()) {
      ZEL_THROW(ExCode::NoNextRunTime, "Could not find next run time, given the schedules in this config.");
    }
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

BackupSchedule::~BackupSchedule() = default;

ScheduleTime BackupSchedule::GetNextRunTime(ScheduleTime now) {
  if (mManual) {
    return now;
  }
  // Computed anew at each call: with a run at 02:00 and UTC at 01:30 the answer is now plus 30
  // minutes, and if the wall clock is then set to 01:50 the next call gives now plus 10.
  return detail::SteadyTimeOf(mNextRunTime, detail::UtcNowOf(mSeams), now);
}

bool BackupSchedule::Reschedule() {
  ZEL_TRACE();
  // The search goes through the virtual call here, so an override in a derived class takes part,
  // unlike during construction.
  return detail::Reschedule(mDisabled, mManual, mSeams, [this] { return FindNextRunTime(); });
}

bool BackupSchedule::FindNextRunTime() {
  ZEL_TRACE();
  try {
    try {
      const BackupConfig config(mBackupConfigurationId, detail::HolderOf(mSeams));
      // One reading serves both the choice of the entry and the first calculation, so the two
      // cannot fall on different sides of an entry's bound.
      const bpt::ptime firstNow = detail::UtcNowOf(mSeams);
      const BackupConfig::Schedule current(config.GetSchedule(firstNow));

      bpt::time_duration firstInterval;
      bpt::ptime firstRunTime;
      bool firstManual = false;
      GetRunParameters(current, firstInterval, firstRunTime, firstManual, bpt::neg_infin, firstNow);
      // Not-a-date-time would compare as neither before nor after any entry's bounds and so seem in force.
      if (firstRunTime.is_special()) {
        ZEL_THROW(ExCode::NoNextRunTime, "The next run time is not a date (" + bpt::to_simple_string(firstRunTime) +
                                             "); an hourly entry needs its initial scheduled time");
      }

      // Throws when no entry covers the time found, which ends the search as a failure. Otherwise
      // its time of day is compared with the current entry's below.
      const BackupConfig::Schedule next(config.GetSchedule(firstRunTime));
      // With 22:00 now and 06:00 at the time found, the alternate is 22:00; with 22:00 in both it
      // is negative infinity, meaning none.
      const bpt::time_duration alternate =
          current.GetTimeOfDay() == next.GetTimeOfDay() ? bpt::time_duration(bpt::neg_infin) : current.GetTimeOfDay();
      ZEL_LOG_TRACE("alternate: " << bpt::to_simple_string(alternate));

      bpt::time_duration interval;
      bpt::ptime nextRunTime;
      bool manual = false;
      // Still computed from the current entry, not the next one, but with the alternate and a
      // fresh reading of the clock. The result can therefore differ from the first and is checked
      // again below.
      GetRunParameters(current, interval, nextRunTime, manual, alternate, detail::UtcNowOf(mSeams));
      if (nextRunTime.is_special()) {
        ZEL_THROW(ExCode::NoNextRunTime,
                  "The next run time is not a date (" + bpt::to_simple_string(nextRunTime) + ")");
      }
      // Taken over whole, so that a failed search leaves the last good result in place.
      mInterval = interval;
      mNextRunTime = nextRunTime;
      mManual = manual;

      ZEL_LOG_DEBUG("BackupSchedule: Schedule with {external_backup_config_id = "
                    << mBackupConfigurationId << ", type = " << static_cast<int>(next.GetFrequency()) << ", interval = "
                    << bpt::to_simple_string(mInterval) << ", next_run_time = " << bpt::to_simple_string(mNextRunTime)
                    << ", manual = " << (mManual ? "yes" : "no")
                    << ", now = " << bpt::to_simple_string(detail::UtcNowOf(mSeams)) << "}");
    } catch (...) {
      // Catches everything, an interruption included, so the flag is set whichever way the search
      // ends early; the outer handler then decides what is logged and what goes on.
      mDisabled = true;
      throw;
    }
  }
  ZEL_CATCH_AND_LOG()
  return !mDisabled;
}

// Reads and checks the whole entry, calculates in locals and hands the results over at the end. It
// is static and takes now as an argument, so the outcome does not depend on a schedule's state.
void BackupSchedule::GetRunParameters(const BackupConfig::Schedule& entry, bpt::time_duration& interval,
                                      bpt::ptime& nextRunTime, bool& manual, bpt::time_duration alternateTimeOfDay,
                                      bpt::ptime now) {
  ZEL_TRACE();
  try {
    // Every key is read whatever the frequency: an entry that lacks one cannot be used.
    const Frequency::Type frequency = entry.GetFrequency();
    // An unknown day name arrives as -1 and raises no error at this line.
    const int dayOfWeek = entry.GetDayOfWeek();
    const bpt::time_duration timeOfDay = entry.GetTimeOfDay();
    const bpt::ptime initialTime = entry.GetInitialScheduledTime();
    const bpt::time_duration hourlyInterval = entry.GetHourlyInterval();
    ZEL_LOG_TRACE("frequency: " << static_cast<int>(frequency));
    ZEL_LOG_TRACE("day of week: " << dayOfWeek);
    ZEL_LOG_TRACE("time of day: " << bpt::to_simple_string(timeOfDay));
    ZEL_LOG_TRACE("alternate time: " << bpt::to_simple_string(alternateTimeOfDay));
    ZEL_LOG_TRACE("initial scheduled time: " << bpt::to_simple_string(initialTime));
    ZEL_LOG_TRACE("hourly interval: " << bpt::to_simple_string(hourlyInterval));

    // An hourly interval under one hour is refused here (9011 inside), before any arithmetic divides by it.
    const bpt::time_duration repeat = zel::GetInterval(frequency, hourlyInterval);
    ZEL_LOG_TRACE("interval: " << bpt::to_simple_string(repeat));
    ZEL_LOG_TRACE("\"now\": " << bpt::to_simple_string(now));

    const bpt::ptime next =
        zel::GetNextRunTime(frequency, repeat, dayOfWeek, timeOfDay, initialTime, alternateTimeOfDay, now);
    ZEL_LOG_DEBUG("next backup time: " << bpt::to_simple_string(next));

    const bool isManual = frequency == Frequency::Manually;
    ZEL_LOG_TRACE((isManual ? "manual" : "not manual"));

    // Assigned after the last step that can throw, so a caller never sees an interval from one
    // entry beside a run time from another.
    interval = repeat;
    nextRunTime = next;
    manual = isManual;
  } catch (Exception& exception) {
    ZEL_LOG_WARN("\n" << exception.GetFullDescription() << "\n");
    // The frame is added to the caught object itself and the bare throw passes that same object
    // on, so the original code and text stay with it.
    exception.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__,
                                                               ExCode::ScheduledBackup,
                                                               "Could not initialize the backup schedule"));
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    // Passed on unwrapped: turned into a zel::Exception, it would look like a bad entry to the
    // caller and no longer stop the thread.
    throw;
  } catch (const std::exception& exception) {
    ZEL_LOG_ERROR("Exception: " << exception.what());
    // A missing or unconvertible key arrives here as a property tree error. Wrapping it lets
    // callers handle it as a zel::Exception, which is the type detail::Reschedule catches.
    throw Exception(ZEL_FUNCTION_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::ScheduledBackup, exception);
  }
}

}  // namespace zel
