#pragma once

// zel::DispatchToAccountServicesPolicy: the dispatch-to-account-services policy: job states to the account service. Not
// built yet: its set-up succeeds and does nothing.

#include "agent/AgentPolicy.h"

namespace zel {

class Configuration;
class Dispatcher;

class DispatchToAccountServicesPolicy : public AgentPolicy {
 public:
  DispatchToAccountServicesPolicy(Dispatcher& /*dispatcher*/, Configuration& /*configuration*/)
      : AgentPolicy("DispatchToAccountServicesPolicy") {}

  bool PerformSetup() override { return true; }
};

}  // namespace zel
