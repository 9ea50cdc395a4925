#pragma once

// zel::BackendServicesPolicy: the backend-services policy: retry handlers, authentication, start and shutdown notices.
// Not built yet: its set-up succeeds and does nothing.

#include "agent/AgentPolicy.h"

#include <atomic>

namespace zel {

class BackendServicesPolicy : public AgentPolicy {
 public:
  explicit BackendServicesPolicy(std::atomic<bool>* /*shutdown*/) : AgentPolicy("backend services") {}

  bool PerformSetup() override { return true; }
};

}  // namespace zel
