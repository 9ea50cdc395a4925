#pragma once

// zel::TaskmasterPolicy ("thread pool"): sizes and starts the thread pool on which every later policy puts its work,
// and stops it at tear-down. The pool gets five workers more than the number of parallel bundle uploads
// (GetWorkerThreadCount): 6, 7, 8 or 9 for 1-2, 3-4, 5-6 and any other number of processors; the pool itself adds
// one when the machine has more processors than that.
//
// Threads: set-up and tear-down on the agent's thread, never on a worker of the pool.

#include "agent/AgentPolicy.h"

#include <optional>

namespace zel {

class Taskmaster;

class TaskmasterPolicy : public AgentPolicy {
 public:
  static constexpr int kExtraWorkers = 5;

  // The process-wide pool, sized for the machine.
  TaskmasterPolicy();
  // A pool of the caller's own (borrowed; it must outlive the policy), sized as for the given processor count when
  // one is given.
  explicit TaskmasterPolicy(Taskmaster& taskmaster, std::optional<unsigned> processors = std::nullopt);

  // Sets the worker count, runs the pool, logs "taskmaster policy" at INFO. Never fails.
  bool PerformSetup() override;
  // Stops the pool (Taskmaster::Stop).
  void PerformTeardown() override;

  // The configured workers for a processor count (0 stands for an unknown count).
  static int GetConfiguredWorkerCount(unsigned processors);

 private:
  Taskmaster& mTaskmaster;
  const std::optional<unsigned> mProcessors;
};

}  // namespace zel
