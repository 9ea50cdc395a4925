#pragma once

// zel::HeartbeatPolicy: the heartbeat policy. Not built yet: its set-up succeeds and does nothing.

#include "agent/AgentPolicy.h"

namespace zel {

class Configuration;
class Dispatcher;
class JupClient;
class Taskmaster;

class HeartbeatPolicy : public AgentPolicy {
 public:
  HeartbeatPolicy(Taskmaster& /*taskmaster*/, Dispatcher& /*dispatcher*/, JupClient& /*client*/,
                  Configuration& /*configuration*/)
      : AgentPolicy("heartbeat") {}

  bool PerformSetup() override { return true; }
};

}  // namespace zel
