#pragma once

// zel::TaskmasterPolicy: the thread-pool policy: sizes and runs the process-wide thread pool. Not built yet: its set-up
// succeeds and does nothing.

#include "agent/AgentPolicy.h"

namespace zel {

class TaskmasterPolicy : public AgentPolicy {
 public:
  TaskmasterPolicy() : AgentPolicy("thread pool") {}

  bool PerformSetup() override { return true; }
};

}  // namespace zel
