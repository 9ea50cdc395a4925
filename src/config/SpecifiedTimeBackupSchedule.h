#pragma once

// zel::SpecifiedTimeBackupSchedule: the schedule of the task that starts the scheduled backups of one backup
// configuration whose timing is a list of absolute UTC run times (the configuration's "times"). The backup manager
// uses it with API version 2, zel::BackupSchedule otherwise.
//
// The run times still ahead are kept in ascending order; the first is the next run. Each refresh reads the list
// again from a fresh zel::BackupConfig, sorts it and drops the times strictly before the current UTC time, so the
// run that just happened falls away. The earliest remaining time is turned into a point of the pool's steady clock
// each time the pool asks, so a change of the wall clock moves the due time.
//
// States: active (run times ahead), manual (the configuration lists no run times: due at once, runs once), ended
// (every listed time has passed, the configuration is disabled or cannot be read: a refresh after a run then asks
// the holder to download the configuration again, whose load makes the backup manager build new schedules), parked
// (the list was found empty when the pool asked, e.g. "times" was missing: due only 12 hours on, beyond the next
// periodic configuration load that replaces the task; its ERROR line is logged once, on entering the state).
//
// Threads: the pool's scheduler calls GetNextRunTime and a worker calls Reschedule, never both at once for one
// task (Schedule.h). One schedule belongs to one task and has no lock.
//
// Errors (zel::Exception):
//   constructor  4002 "Could not find next run time, given the schedules in this config." with a 9014 frame when
//                the configuration is not found, not enabled, or all its run times have passed. A retry helps
//                only after a new document is loaded.
//   Reschedule   an ended schedule is not an error (false); the download's own errors pass on to the pool.
// A thread interruption during a refresh ends the schedule and goes on to the caller.

#include "config/BackupSchedule.h"
#include "tasks/Schedule.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <list>
#include <string>

namespace zel {

class SpecifiedTimeBackupSchedule : public Schedule {
 public:
  // The time a parked task is put off by at every scan: 12 hours.
  static constexpr std::int64_t kParkedMilliseconds = 43'200'000;

  // Reads the first run times; throws 4002 (with a 9014 frame) when the schedule cannot go on. The schedule is not
  // created then.
  explicit SpecifiedTimeBackupSchedule(std::string backupConfigurationId, BackupScheduleSeams seams = {});
  ~SpecifiedTimeBackupSchedule() override;

  SpecifiedTimeBackupSchedule(const SpecifiedTimeBackupSchedule&) = delete;
  SpecifiedTimeBackupSchedule& operator=(const SpecifiedTimeBackupSchedule&) = delete;

  // Manual: now. No run time left: parks (now + 12 hours) and ends the schedule. Otherwise now plus (first run
  // time − current UTC time), held at the steady clock's ends.
  ScheduleTime GetNextRunTime(ScheduleTime now) override;
  // Ended: false. Otherwise refreshes; a refresh that ends the schedule downloads the configuration once. True
  // only when neither manual nor ended.
  bool Reschedule() override;
  // Refreshes the run times from the configuration. False when the schedule cannot go on: the configuration is
  // not enabled (no flag changes then), cannot be read, or lists only past times. Errors are logged, never thrown
  // (a thread interruption goes on).
  bool FindNextRunTime();

  // Observers (same thread rules as the schedule itself).
  const std::string& GetBackupConfigurationId() const { return mBackupConfigurationId; }
  const std::list<boost::posix_time::ptime>& GetRunTimes() const { return mRunTimes; }
  bool IsManual() const { return mManual; }
  bool IsDisabled() const { return mDisabled; }
  bool IsParked() const { return mParked; }

 private:
  void Refresh(const BackupConfig& config);

  // Set at construction.
  const std::string mBackupConfigurationId;
  const BackupScheduleSeams mSeams;

  std::list<boost::posix_time::ptime> mRunTimes;  // ascending; the first is the next run
  bool mManual;
  bool mDisabled;
  bool mParked;  // GetNextRunTime found no run time left (and has said so)
};

}  // namespace zel
