#pragma once

// The agent the program runs, behind the service host's interface.

#include "agent/AgentSettings.h"
#include "program/RunnableAgent.h"

#include <memory>

namespace zel {

std::shared_ptr<RunnableAgent> MakeAgent(const AgentSettings& settings);

}  // namespace zel
