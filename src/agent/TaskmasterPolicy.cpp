/*
 * Sizes the pool from the processor count, starts it at set-up and stops it at tear-down.
 */
#include "agent/TaskmasterPolicy.h"

#include "bundles/UploadHelpers.h"
#include "foundation/Checks.h"
#include "tasks/Taskmaster.h"

namespace zel {

TaskmasterPolicy::TaskmasterPolicy() : TaskmasterPolicy(*Taskmaster::GetInstance()) {}

TaskmasterPolicy::TaskmasterPolicy(Taskmaster& taskmaster, std::optional<unsigned> processors)
    : AgentPolicy("thread pool"), mTaskmaster(taskmaster), mProcessors(processors) {}

int TaskmasterPolicy::GetConfiguredWorkerCount(unsigned processors) {
  // For 2 processors this is 1 + 5 = 6; for 0, an unknown count, 4 + 5 = 9.
  return GetWorkerThreadCount(processors) + kExtraWorkers;
}

bool TaskmasterPolicy::PerformSetup() {
  const int workers = mProcessors ? GetConfiguredWorkerCount(*mProcessors) : GetWorkerThreadCount() + kExtraWorkers;
  // Set before Run, so that the pool starts with this count.
  mTaskmaster.SetNumThreads(workers);
  mTaskmaster.Run();
  ZEL_LOG_INFO("taskmaster policy");
  return true;
}

void TaskmasterPolicy::PerformTeardown() {
  mTaskmaster.Stop();
}

}  // namespace zel
