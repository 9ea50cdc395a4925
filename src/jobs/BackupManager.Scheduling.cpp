// The backup schedulers: one repeating task per scheduled backup configuration, rebuilt on every configuration
// load.

#include "jobs/BackupManager.h"

#include "bundles/UploadHelpers.h"
#include "config/BackupConfig.h"
#include "config/BackupSchedule.h"
#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "config/SpecifiedTimeBackupSchedule.h"
#include "foundation/Checks.h"
#include "jobs/BackupQueuer.h"
#include "jobs/JobNames.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/exceptions.hpp>

#include <list>
#include <memory>

namespace zel {

namespace bpt = boost::posix_time;

// Rebuilds the whole set of backup schedulers from the current configuration. RescheduleBackups
// cancels the scheduler group, reads the settings once, then queues a BackupQueuer task for each
// enabled configuration that has something to run. API version 2 takes its run times from a list,
// and other versions compute them from a frequency. The schedules share the seams returned here: a
// copy of the manager's own, whose holder falls back to the services' configuration when none was
// set.
BackupScheduleSeams BackupManager::GetScheduleSeams() const {
  BackupScheduleSeams seams = mSeams.schedules;
  if (seams.holder == nullptr) {
    seams.holder = mSeams.services.configuration;
  }
  return seams;
}

// The event only triggers the work. The entries come from GetConfiguration(), not from the
// payload, which is read just for the log when the handler fails.
void BackupManager::OnRescheduleBackups(EventPtr event) {
  ZEL_TRACE();
  RunHandler("zel::BackupManager::OnRescheduleBackups", event, ExCode::ScheduledBackup,
             "Failed to create a backup scheduler task", "", [&] { RescheduleBackups(); });
}

void BackupManager::RescheduleBackups() {
  // One reschedule at a time: each one cancels the group and rebuilds it whole, so a second one that ran
  // alongside would add its schedulers to the first one's.
  std::lock_guard<std::mutex> oneAtATime(mRescheduleMutex);
  ZEL_LOG_DEBUG("Rescheduling backups based on new configuration");

  ZEL_LOG_DEBUG("Backup: Begin canceling all existing schedules");
  // Canceling must come before the loop, because the new schedulers join this same group and a
  // later cancel would take them too.
  GetTaskmaster().Cancel(SCHEDULER_TASK_GROUP, true);
  ZEL_LOG_DEBUG("Backup: Finished canceling all existing schedules");

  std::int32_t apiVersion = 1;
  GetConfiguration().ReadBootstrapConfig([&](const BootstrapConfig& bootstrap) { apiVersion = bootstrap.mApiVersion; });
  // The section is held by value, so the whole loop works on one reading of it.
  const boost::property_tree::ptree configurations = GetConfiguration().GetSection("BackupConfigurations");
  const BackupScheduleSeams scheduleSeams = GetScheduleSeams();

  for (const auto& child : configurations) {
    try {
      const BackupConfig config(child.second);
      if (!config.IsEnabled()) {
        continue;
      }
      std::string configurationId;
      std::unique_ptr<Schedule> schedule;
      if (apiVersion == 2) {
        std::list<bpt::ptime> runTimes;
        config.GetRunTimes(runTimes);
        // Without run times there is nothing to wait for, so the configuration gets no task.
        if (runTimes.empty()) {
          continue;
        }
        configurationId = string::StripQuotes(config.GetId());
        ZEL_LOG_DEBUG("Backup: Creating backup scheduler for {backup_config_id = " << configurationId << "}");
        schedule = std::make_unique<SpecifiedTimeBackupSchedule>(configurationId, scheduleSeams);
      } else {
        // One reading of the clock serves both calls below, so the schedule entry and the next run
        // time are worked out for the same instant.
        const bpt::ptime now = detail::UtcNowOf(scheduleSeams);
        const BackupConfig::Schedule entryNow(config.GetSchedule(now));
        bpt::time_duration interval;
        bpt::ptime nextRunTime;
        bool manual = false;
        BackupSchedule::GetRunParameters(entryNow, interval, nextRunTime, manual, bpt::neg_infin, now);
        // The frequency is looked up for the next run time, not for now: what counts is the
        // schedule that applies when the task would first fire.
        if (BackupConfig::Schedule(config.GetSchedule(nextRunTime)).GetFrequency() == Frequency::Manually) {
          continue;
        }
        configurationId = config.GetId();
        ZEL_LOG_DEBUG("Backup: Creating backup scheduler for {backup_config_id = " << configurationId << "}");
        schedule = std::make_unique<BackupSchedule>(configurationId, scheduleSeams);
      }
      BackupQueuer queuer(configurationId, mCacheDirectory, mVssDirectory);
      queuer.SetServices(mSeams.services);
      const std::string name = BackupSchedulerTaskName(configurationId);
      // QueueTask is not used here because it gives every task the immediate schedule. The hook is
      // therefore called by hand, with the same name, group and work that the task receives.
      if (mSeams.onQueue) {
        mSeams.onQueue(name, SCHEDULER_TASK_GROUP, queuer);
      }
      GetTaskmaster().Queue(new Task(name, SCHEDULER_TASK_GROUP, queuer, std::move(schedule)));
    } catch (const Exception& exception) {
      // One configuration that cannot be scheduled costs only its own scheduler.
      ZEL_LOG_WARN("\n" << exception.GetFullDescription() << "\n");
    } catch (const boost::thread_interrupted&) {
      ZEL_LOG_DEBUG("Thread interrupted");
      // Unlike the other failures, an interruption ends the rebuild: the remaining configurations
      // are not visited.
      throw;
    } catch (const std::exception& exception) {
      ZEL_LOG_WARN("std::exception in zel::BackupManager::OnRescheduleBackups at " << __LINE__ << " ("
                                                                                   << exception.what() << ")");
    }
  }
}

}  // namespace zel
