#pragma once

// zel::ConfigurationPolicy: the configuration policy: the first load and the refreshes of the configuration. Not built
// yet: its set-up succeeds and does nothing.

#include "agent/AgentPolicy.h"

namespace zel {

class ConfigurationPolicy : public AgentPolicy {
 public:
  ConfigurationPolicy() : AgentPolicy("Configuration Policy") {}

  bool PerformSetup() override { return true; }
};

}  // namespace zel
