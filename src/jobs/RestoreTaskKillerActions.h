#pragma once

// zel::RestoreTaskKillerActions: what a "StopRestore" does around the cancellation of the restore's task: it publishes
// "RestoreStopped" with {"RestoreId", "BackupConfigurationId", "StoppedTime"} (JobStoppedActions.h).

#include "jobs/JobStoppedActions.h"

#include <string>
#include <utility>

namespace zel {

class RestoreTaskKillerActions : public JobStoppedActions {
 public:
  // The dispatcher is borrowed (the process-wide one when null); an empty clock is the system's UTC clock.
  RestoreTaskKillerActions(std::string restoreId, std::string backupConfigurationId, Dispatcher* dispatcher = nullptr,
                           Clock clock = {})
      : JobStoppedActions("Restore", std::move(restoreId), std::move(backupConfigurationId), dispatcher,
                          std::move(clock), ", ") {}
};

}  // namespace zel
