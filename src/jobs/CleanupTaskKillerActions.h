#pragma once

// zel::CleanupTaskKillerActions: what a "StopCleanup" does around the cancellation of the cleanup's task
// (StopOperation, tasks/StopOperation.h): after the cancellation it publishes "CleanupStopped" with {"CleanupId"}
// (a JSON string), serialised, also when no task matched. The other hooks do nothing.
//
// Threads: runs on the stop task's worker; read-only after construction.

#include "tasks/TaskKillerActions.h"

#include <string>

namespace zel {

class Dispatcher;

class CleanupTaskKillerActions : public TaskKillerActions {
 public:
  // The dispatcher is borrowed (the process-wide one when null).
  explicit CleanupTaskKillerActions(std::string cleanupId, Dispatcher* dispatcher = nullptr);
  ~CleanupTaskKillerActions() override;

  void PostPublishActions() override;

 private:
  std::string mCleanupId;
  Dispatcher* mDispatcher;
};

}  // namespace zel
