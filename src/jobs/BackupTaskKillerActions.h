#pragma once

// zel::BackupTaskKillerActions: what a "StopBackup" does around the cancellation of the backup's task
// (StopOperation, tasks/StopOperation.h): after the cancellation it publishes "BackupStopped" with {"BackupId",
// "BackupConfigurationId", "StoppedTime"} (JSON strings; the UTC time at whole seconds, "%Y-%m-%d %H:%M:%SZ"),
// serialised, also when no task matched. The other hooks do nothing.
//
// Threads: runs on the stop task's worker; read-only after construction, so PostPublishActions may run again (it
// publishes again with a new time).

#include "tasks/TaskKillerActions.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <functional>
#include <string>

namespace zel {

class Dispatcher;

class BackupTaskKillerActions : public TaskKillerActions {
 public:
  using Clock = std::function<boost::posix_time::ptime()>;

  // The dispatcher is borrowed (the process-wide one when null); an empty clock is the system's UTC clock.
  BackupTaskKillerActions(std::string backupId, std::string backupConfigurationId, Dispatcher* dispatcher = nullptr,
                          Clock clock = {});
  ~BackupTaskKillerActions() override;

  void PostPublishActions() override;

 private:
  std::string mBackupId;
  std::string mBackupConfigurationId;
  Dispatcher* mDispatcher;
  Clock mClock;
};

}  // namespace zel
