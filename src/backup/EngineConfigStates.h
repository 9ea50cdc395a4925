#pragma once

// zel::EngineConfigStates: the configuration texts in force during an engine's run, kept for the job's report by
// the backup, restore and cleanup engine reports (BackupEngineReport.h, restore/RestoreEngineReport.h,
// cleanup/CleanupEngineReport.h). Each text is kept under the UTC second it came in ("%Y-%m-%d %H:%M:%SZ"); a later
// one in the same second replaces it.
//
// Threads: any; "ConfigurationLoaded" handlers add texts from dispatcher workers while the job's worker reads them.

#include <map>
#include <mutex>
#include <string>

namespace zel {

class EngineConfigStates {
 public:
  // Keeps the configuration text under the current UTC second.
  void Add(std::string configText);
  // Logs each kept state at WARN, oldest first: "config state at <time> was <text>".
  void Dump() const;
  // UTC second text -> configuration text.
  std::map<std::string, std::string> Get() const;

 private:
  mutable std::mutex mMutex;
  // Guarded by mMutex.
  std::map<std::string, std::string> mStates;
};

}  // namespace zel
