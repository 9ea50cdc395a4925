#pragma once

// zel::BackupSchedule: the schedule of the task that starts the scheduled backups of one backup configuration whose
// timing is given by frequency entries (the configuration's "Schedules": weekly, daily, hourly or manually, each in
// force between its "Start" and "End").
//
// Everything is UTC: the entries' times, "now" (the microsecond UTC clock) and the next run time. The UTC next run
// time is turned into a point of the pool's steady clock each time the pool asks, so a change of the wall clock
// moves the due time. The schedule holds no configuration: every search builds a fresh zel::BackupConfig from the
// identifier, so it always sees the document loaded last. The search follows the entry in force now; the entry in
// force at the time found must exist too.
//
// States: active (a search found a time), manual (the last search used a "Manually" entry: due at once, runs
// once), disabled (a search failed; there is no way back). A search that fails after a run asks the holder to
// download the configuration again, whose load makes the backup manager build new schedules.
//
// Threads: the pool's scheduler calls GetNextRunTime and a worker calls Reschedule, never both at once for one
// task (Schedule.h). One schedule belongs to one task and has no lock. The configuration is read through the
// holder, under its lock.
//
// Errors (zel::Exception):
//   constructor  4002 "Could not find next run time, given the schedules in this config." with a 9014 frame when
//                no first run time can be found (unknown id, no entry in force now or at the time found, a key
//                missing or unconvertible, an unknown frequency, an hourly interval under one hour, an hourly
//                entry without an initial time). A retry helps only after a new document is loaded.
//   Reschedule   a failed search is not an error (false); the download's own errors pass on to the pool.
//   GetRunParameters  4005 "Could not initialize the backup schedule" (a frame on the cause, or the text of a
//                standard exception).
// A thread interruption during a search disables the schedule and goes on to the caller.

#include "config/BackupConfig.h"
#include "tasks/Schedule.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <functional>
#include <string>

namespace zel {

class Configuration;

// The outside world of a backup schedule; the backup manager uses the defaults, tests give their own.
struct BackupScheduleSeams {
  // The current UTC time. Empty: the microsecond UTC clock.
  std::function<boost::posix_time::ptime()> utcNow;
  // Where the backup configuration is read and downloaded again. Null: the process-wide holder. Borrowed: it must
  // outlive the schedule.
  Configuration* holder = nullptr;
  // Called (on the worker running Reschedule) when the schedule has just ended, to fetch fresh run times. Its
  // exceptions leave Reschedule. Empty: the holder's DownloadConfiguration.
  std::function<void()> reloadConfiguration;
};

class BackupSchedule : public Schedule {
 public:
  // Finds the first run time; throws 4002 (with a 9014 frame) when there is none. The schedule is not created then.
  explicit BackupSchedule(std::string backupConfigurationId, BackupScheduleSeams seams = {});
  ~BackupSchedule() override;

  BackupSchedule(const BackupSchedule&) = delete;
  BackupSchedule& operator=(const BackupSchedule&) = delete;

  // Manual: now, so the task is due at once. Otherwise now plus (next run time − current UTC time), held at the
  // steady clock's ends (a run time centuries away is "never").
  ScheduleTime GetNextRunTime(ScheduleTime now) override;
  // Disabled: false. Otherwise searches again; a failed search disables the schedule and downloads the
  // configuration once. True only when neither manual nor disabled.
  bool Reschedule() override;
  // Searches the next run time under the entry in force now. A failure disables the schedule and is logged,
  // never thrown (a thread interruption goes on). Returns whether the schedule is still enabled.
  virtual bool FindNextRunTime();

  // The run parameters of one entry at now: its repeat interval, its next run time and whether it is manual. All
  // five keys of the entry are read whatever the frequency. alternateTimeOfDay (negative infinity for none)
  // decides whether today's slot of a daily or weekly entry has passed; the entry's time of day gives the clock
  // time of the run. Throws 4005 as described above; the outputs are unchanged then.
  static void GetRunParameters(const BackupConfig::Schedule& entry, boost::posix_time::time_duration& interval,
                               boost::posix_time::ptime& nextRunTime, bool& manual,
                               boost::posix_time::time_duration alternateTimeOfDay, boost::posix_time::ptime now);

  // Observers (same thread rules as the schedule itself).
  const std::string& GetBackupConfigurationId() const { return mBackupConfigurationId; }
  const boost::posix_time::ptime& GetNextRunTimeUtc() const { return mNextRunTime; }
  const boost::posix_time::time_duration& GetInterval() const { return mInterval; }
  bool IsManual() const { return mManual; }
  bool IsDisabled() const { return mDisabled; }

 private:
  // Set at construction.
  const std::string mBackupConfigurationId;
  const BackupScheduleSeams mSeams;

  // The result of the last search.
  boost::posix_time::ptime mNextRunTime;
  boost::posix_time::time_duration mInterval;
  bool mManual;
  bool mDisabled;
};

namespace detail {

// now + (nextRunTime − utcNow) on the steady clock, computed with checked arithmetic: an offset beyond the clock's
// range gives the clock's end on that side, and a special time (not-a-date-time) gives the far end (never due).
ScheduleTime SteadyTimeOf(const boost::posix_time::ptime& nextRunTime, const boost::posix_time::ptime& utcNow,
                          ScheduleTime now);

// The current UTC time of the seams, or of the microsecond UTC clock.
boost::posix_time::ptime UtcNowOf(const BackupScheduleSeams& seams);

// The holder of the seams, or the process-wide one.
Configuration& HolderOf(const BackupScheduleSeams& seams);

// Runs the seams' reload, or the holder's DownloadConfiguration.
void ReloadConfigurationOf(const BackupScheduleSeams& seams);

// The Reschedule of both backup schedules. disabled: false. Otherwise findNextRunTime searches again; a search
// that fails (false, or a zel::Exception: logged at WARN and thrown on with a frame) disables the schedule, and one
// that returns false this way downloads the configuration once (ReloadConfigurationOf). True only when neither
// manual (read after the search) nor disabled.
bool Reschedule(bool& disabled, const bool& manual, const BackupScheduleSeams& seams,
                const std::function<bool()>& findNextRunTime);

}  // namespace detail

}  // namespace zel
