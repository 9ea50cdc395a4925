#pragma once

// zel::BackupTaskKillerActions: what a "StopBackup" does around the cancellation of the backup's task: it publishes
// "BackupStopped" with {"BackupId", "BackupConfigurationId", "StoppedTime"} (JobStoppedActions.h).

#include "jobs/JobStoppedActions.h"

#include <string>
#include <utility>

namespace zel {

class BackupTaskKillerActions : public JobStoppedActions {
 public:
  // The dispatcher is borrowed (the process-wide one when null); an empty clock is the system's UTC clock.
  BackupTaskKillerActions(std::string backupId, std::string backupConfigurationId, Dispatcher* dispatcher = nullptr,
                          Clock clock = {})
      : JobStoppedActions("Backup", std::move(backupId), std::move(backupConfigurationId), dispatcher, std::move(clock),
                          " ") {}
};

}  // namespace zel
