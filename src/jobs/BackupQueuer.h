#pragma once

// zel::BackupQueuer: turns a due backup schedule into a queued backup job. The backup manager makes one queuer the
// work of every scheduled configuration's repeating scheduler task (BackupSchedulerTaskName, in
// SCHEDULER_TASK_GROUP, JobNames.h); each time the schedule falls due the task calls it once. It asks the account
// service for a new backup id, queues a zel::Backup for it as the task ScheduledBackupTaskName in JOB_TASK_GROUP to
// run at once (an empty request id), and publishes "BackupQueued".
//
// A value without state between calls: copied into the scheduler task and reused at every due time.
// Threads: runs on a Taskmaster worker; the queuers of all configurations share one group, so one runs at a time.
// Errors: a failure to obtain the id (an empty id fails the check "zel::INVALID_BACKUP_ID", 9001), to queue or to
// publish leaves as a zel::Exception with a frame 4005 "Failed to queue a scheduled backup" (another standard
// exception becomes a zel::Exception 4005 with its text); nothing is queued unless the failure came after the
// queueing. A thread interruption passes.

#include "foundation/Path.h"
#include "jobs/JobServices.h"

#include <string>

namespace zel {

class BackupQueuer {
 public:
  BackupQueuer(std::string backupConfigurationId, const Path& cacheDirectory, const Path& vssDirectory);

  // The services of the queuer and of the backups it queues; the process-wide ones unless set.
  void SetServices(JobServices services) { mServices = std::move(services); }

  void operator()();

  const std::string& GetBackupConfigurationId() const { return mBackupConfigurationId; }

 private:
  std::string mBackupConfigurationId;
  Path mCacheDirectory;
  Path mVssDirectory;
  JobServices mServices;
};

}  // namespace zel
