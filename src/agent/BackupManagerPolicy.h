#pragma once

// zel::BackupManagerPolicy: the backup-manager policy: the backup manager of the agent. Not built yet: its set-up
// succeeds and does nothing.

#include "agent/AgentPolicy.h"
#include "foundation/Path.h"

namespace zel {

class BackupManagerPolicy : public AgentPolicy {
 public:
  BackupManagerPolicy(const Path& /*cacheDirectory*/, const Path& /*vssDirectory*/)
      : AgentPolicy("Backup Manager Policy") {}

  bool PerformSetup() override { return true; }
};

}  // namespace zel
