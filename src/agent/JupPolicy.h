#pragma once

// zel::JupPolicy: the event-endpoint client policy: the endpoint's host. Not built yet: its set-up succeeds and does
// nothing.

#include "agent/AgentPolicy.h"
#include "foundation/Path.h"

namespace zel {

class Configuration;
class Dispatcher;
class JupClient;

class JupPolicy : public AgentPolicy {
 public:
  JupPolicy(JupClient& /*client*/, Dispatcher& /*dispatcher*/, Configuration& /*configuration*/,
            const Path& /*cacheDirectory*/)
      : AgentPolicy("Jup") {}

  bool PerformSetup() override { return true; }
};

}  // namespace zel
