#pragma once

// zel::DispatcherPolicy: the dispatcher policy: the remote commands. Not built yet: its set-up succeeds and does
// nothing.

#include "agent/AgentPolicy.h"
#include "foundation/Path.h"

namespace zel {

class DispatcherPolicy : public AgentPolicy {
 public:
  explicit DispatcherPolicy(const Path& /*cacheDirectory*/) : AgentPolicy("dispatcher") {}

  bool PerformSetup() override { return true; }
};

}  // namespace zel
