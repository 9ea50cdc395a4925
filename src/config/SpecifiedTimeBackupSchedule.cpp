#include "config/SpecifiedTimeBackupSchedule.h"

#include "config/BackupConfig.h"
#include "config/Configuration.h"
#include "foundation/Checks.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace zel {

namespace bpt = boost::posix_time;

SpecifiedTimeBackupSchedule::SpecifiedTimeBackupSchedule(std::string backupConfigurationId, BackupScheduleSeams seams)
    : mBackupConfigurationId(std::move(backupConfigurationId)),
      mSeams(std::move(seams)),
      mManual(false),
      mDisabled(false),
      mParked(false) {
  try {
    if (!FindNextRunTime()) {
      ZEL_THROW(ExCode::NoNextRunTime, "Could not find next run time, given the schedules in this config.");
    }
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

SpecifiedTimeBackupSchedule::~SpecifiedTimeBackupSchedule() = default;

ScheduleTime SpecifiedTimeBackupSchedule::GetNextRunTime(ScheduleTime now) {
  if (mManual) {
    return now;
  }
  if (mRunTimes.empty()) {
    mDisabled = true;
    // The pool asks at every scan: say it once, when the task is parked, not once per scan.
    if (!mParked) {
      mParked = true;
      ZEL_LOG_ERROR("Out of Run-Times - scheduling for after next config reload");
    }
    // Beyond the next periodic configuration load, which replaces this task.
    return now + std::chrono::milliseconds(kParkedMilliseconds);
  }
  return detail::SteadyTimeOf(mRunTimes.front(), detail::UtcNowOf(mSeams), now);
}

bool SpecifiedTimeBackupSchedule::Reschedule() {
  ZEL_TRACE();
  return detail::Reschedule(mDisabled, mManual, mSeams, [this] { return FindNextRunTime(); });
}

bool SpecifiedTimeBackupSchedule::FindNextRunTime() {
  ZEL_TRACE();
  try {
    std::optional<BackupConfig> config;
    try {
      config.emplace(mBackupConfigurationId, detail::HolderOf(mSeams));
    } catch (...) {
      mDisabled = true;
      throw;
    }
    try {
      if (!config->IsEnabled()) {
        return false;
      }
      Refresh(*config);
    }
    ZEL_CATCH_AND_LOG()
  }
  ZEL_CATCH_AND_LOG()
  return !mDisabled;
}

void SpecifiedTimeBackupSchedule::Refresh(const BackupConfig& config) {
  config.GetRunTimes(mRunTimes);
  if (mRunTimes.empty()) {
    mManual = true;
    return;
  }
  // The document need not list its times in order. Unsorted, an earlier time listed behind a later one would wait
  // until the later one had run and then be dropped as past: it would never run.
  mRunTimes.sort();
  while (!mRunTimes.empty() && mRunTimes.front() < detail::UtcNowOf(mSeams)) {
    mRunTimes.pop_front();
  }
  if (mRunTimes.empty()) {
    ZEL_LOG_ERROR("Out of Run-Times - disabling");
    mDisabled = true;
  }
}

}  // namespace zel
