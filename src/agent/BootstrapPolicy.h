#pragma once

// zel::BootstrapPolicy: the bootstrap policy: trusted certificates, bootstrap settings, unattended registration, user
// agent. Not built yet: its set-up succeeds and does nothing.

#include "agent/AgentPolicy.h"
#include "foundation/Path.h"

namespace zel {

class BootstrapPolicy : public AgentPolicy {
 public:
  explicit BootstrapPolicy(const Path& /*configurationDirectory*/) : AgentPolicy("bootstrapper") {}

  bool PerformSetup() override { return true; }
};

}  // namespace zel
