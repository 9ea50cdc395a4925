#pragma once

// zel::SingleInstancePolicy: the single-instance policy: one agent per machine. Not built yet: its set-up succeeds and
// does nothing.

#include "agent/AgentPolicy.h"
#include "foundation/Path.h"

namespace zel {

class SingleInstancePolicy : public AgentPolicy {
 public:
  explicit SingleInstancePolicy(const Path& /*singleInstanceDirectory*/) : AgentPolicy("Single Instance Checking") {}

  bool PerformSetup() override { return true; }
};

}  // namespace zel
