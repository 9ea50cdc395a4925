#pragma once

// zel::LogHandlingPolicy: the log-handling policy: the logging level, the logging configuration's checks and the log
// files. Not built yet: its set-up succeeds and does nothing.

#include "agent/AgentPolicy.h"
#include "foundation/Path.h"

namespace zel {

class LogHandlingPolicy : public AgentPolicy {
 public:
  LogHandlingPolicy(const Path& /*configurationDirectory*/, const Path& /*logDirectory*/)
      : AgentPolicy("Log Handling") {}

  bool PerformSetup() override { return true; }
};

}  // namespace zel
