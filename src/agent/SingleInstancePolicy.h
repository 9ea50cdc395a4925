#pragma once

// zel::SingleInstancePolicy ("Single Instance Checking"): only one agent process runs its policies on the machine.
// The set-up takes the machine-wide single-instance lock (SingleAppInstance.h) in the single-instance folder and
// fails when another agent holds it; the tear-down releases it. A failed set-up deletes the policy, which lets go of
// whatever it opened, so the agent that runs is not disturbed.
//
// Threads: set-up and tear-down on the agent's thread.

#include "agent/AgentPolicy.h"
#include "foundation/Path.h"

#include <memory>

namespace zel {

class SingleAppInstance;

class SingleInstancePolicy : public AgentPolicy {
 public:
  // singleInstanceDirectory: where the lock file lies; empty means the agent's all-users data folder ("stowagent" under
  // the all-users data root).
  explicit SingleInstancePolicy(const Path& singleInstanceDirectory);
  ~SingleInstancePolicy() override;

  // INFO "singleton policy" and true when this process now holds the lock; otherwise ERROR "stowagent is already
  // running. Shutting down to avoid conflicts." and false.
  bool PerformSetup() override;
  // Releases the lock.
  void PerformTeardown() override;

  // The folder of the lock file.
  const Path& GetFolder() const { return mFolder; }

 private:
  std::unique_ptr<SingleAppInstance> mInstance;
  Path mFolder;
};

}  // namespace zel
