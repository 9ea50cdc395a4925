#pragma once

// zel::AgentSettings: the agent's five folders, filled by the program entry and copied into the agent. A plain
// copyable record.

#include "foundation/Path.h"

namespace zel {

struct AgentSettings {
  Path mConfigurationDirectory;   // "bootstrap.json", "cacert.pem", "log4cxx.xml"
  Path mLogDirectory;             // the log files
  Path mSingleInstanceDirectory;  // the single-instance lock's folder; empty: the policy's default
  Path mCacheDirectory;           // the agent's cache (the configuration folder itself)
  Path mVssDirectory;             // the shadow-copy mount folder of the backup manager
};

}  // namespace zel
