#pragma once

// zel::AgentSettings: the agent's folders, filled by the process entry and copied into the agent. A plain value.

#include "foundation/Path.h"

namespace zel {

struct AgentSettings {
  // "bootstrap.json", "cacert.pem", "log4cxx.xml". Required.
  Path mConfigurationDirectory;
  // The log files. Required; made at start when missing.
  Path mLogDirectory;
  // Where the single-instance lock file lies; empty means the agent's all-users data folder. Tests give their own.
  Path mSingleInstanceDirectory;
  // The agent's caches (the process entry gives the configuration directory). Required; made at start when missing.
  Path mCacheDirectory;
  // The mount points of shadow copies, handed to the backup manager.
  Path mVssDirectory;
};

}  // namespace zel
