/*
 * Holds its own copies of both folders and the seams until set-up, which builds the shared
 * BackupManager from them and reports success unless that construction throws.
 */
#include "agent/BackupManagerPolicy.h"

#include <utility>

namespace zel {

BackupManagerPolicy::BackupManagerPolicy(const Path& cacheDirectory, const Path& vssDirectory, BackupManagerSeams seams)
    : AgentPolicy("Backup Manager Policy"),
      mCacheDirectory(cacheDirectory),
      mVssDirectory(vssDirectory),
      mSeams(std::move(seams)) {}

BackupManagerPolicy::~BackupManagerPolicy() = default;

bool BackupManagerPolicy::PerformSetup() {
  mBackupManager = std::make_shared<BackupManager>(mCacheDirectory, mVssDirectory, true, mSeams);
  return true;
}

}  // namespace zel
