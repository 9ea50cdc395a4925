#pragma once

// zel::BackupManagerPolicy ("Backup Manager Policy"): the agent's backup manager, which answers the start and stop
// events of backups, previews, restores and cleanups and rebuilds the scheduled backups on every
// "ConfigurationLoaded". It is made before the first configuration load (the next policy), so it already listens
// when that load is published. The manager lives until the policy goes; its destructor ends its subscriptions and
// waits for handlers under way.
//
// Threads: set-up on the agent's thread; the manager's handlers on Dispatcher workers.

#include "agent/AgentPolicy.h"
#include "foundation/Path.h"
#include "jobs/BackupManager.h"

#include <memory>

namespace zel {

class BackupManagerPolicy : public AgentPolicy {
 public:
  // The folders are copied; seams go to the manager (tests).
  BackupManagerPolicy(const Path& cacheDirectory, const Path& vssDirectory,
                      BackupManagerSeams seams = BackupManagerSeams());
  ~BackupManagerPolicy() override;

  // Makes the manager (replacing an earlier one), rescheduling on every configuration load. Logs nothing. A manager
  // that cannot be made (a channel the dispatcher lacks) fails the set-up.
  bool PerformSetup() override;

  const std::shared_ptr<BackupManager>& GetBackupManager() const { return mBackupManager; }

 private:
  std::shared_ptr<BackupManager> mBackupManager;
  const Path mCacheDirectory;
  const Path mVssDirectory;
  const BackupManagerSeams mSeams;
};

}  // namespace zel
