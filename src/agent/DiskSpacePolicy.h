#pragma once

// zel::DiskSpacePolicy: the disk-space policy: watches the free space of the log folder. Not built yet: its set-up
// succeeds and does nothing.

#include "agent/AgentPolicy.h"
#include "foundation/Path.h"

namespace zel {

class DiskSpacePolicy : public AgentPolicy {
 public:
  explicit DiskSpacePolicy(const Path& /*logDirectory*/) : AgentPolicy("diskspace") {}

  bool PerformSetup() override { return true; }
};

}  // namespace zel
