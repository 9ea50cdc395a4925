#pragma once

// zel::JobStoppedActions: what a stop of a backup or a restore ("StopBackup", "StopRestore") does around the
// cancellation of the job's task (StopOperation, tasks/StopOperation.h): after the cancellation it publishes
// "<Job>Stopped" with {"<Job>Id", "BackupConfigurationId", "StoppedTime"} (JSON strings; the UTC time at whole
// seconds, "%Y-%m-%d %H:%M:%SZ"), serialised, also when no task matched. The other hooks do nothing. The job kinds
// name it (BackupTaskKillerActions.h, RestoreTaskKillerActions.h).
//
// Threads: runs on the stop task's worker; read-only after construction, so PostPublishActions may run again (it
// publishes again with a new time).

#include "tasks/TaskKillerActions.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <functional>
#include <string>

namespace zel {

class Dispatcher;

class JobStoppedActions : public TaskKillerActions {
 public:
  using Clock = std::function<boost::posix_time::ptime()>;

  // job: "Backup" or "Restore", the start of the event's and the id's names. The dispatcher is borrowed (the
  // process-wide one when null); an empty clock is the system's UTC clock. timeSeparator stands before "time=" in
  // the log line (the backup's and the restore's lines differ there, and log readers match them as they are).
  JobStoppedActions(std::string job, std::string id, std::string backupConfigurationId, Dispatcher* dispatcher,
                    Clock clock, const char* timeSeparator);
  ~JobStoppedActions() override;

  void PostPublishActions() override;

 private:
  std::string mJob;
  std::string mId;
  std::string mBackupConfigurationId;
  Dispatcher* mDispatcher;
  Clock mClock;
  const char* mTimeSeparator;
};

}  // namespace zel
