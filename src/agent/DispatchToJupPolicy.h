#pragma once

// zel::DispatchToJupPolicy: the dispatch-to-event-endpoint policy: polling and forwarding. Not built yet: its set-up
// succeeds and does nothing.

#include "agent/AgentPolicy.h"

namespace zel {

class Configuration;
class Dispatcher;
class JupClient;
class Taskmaster;

class DispatchToJupPolicy : public AgentPolicy {
 public:
  DispatchToJupPolicy(Taskmaster& /*taskmaster*/, Dispatcher& /*dispatcher*/, JupClient& /*client*/,
                      Configuration& /*configuration*/)
      : AgentPolicy("DispatchToJUP") {}

  bool PerformSetup() override { return true; }
};

}  // namespace zel
