#include "jobs/BackupQueuer.h"

#include "foundation/Checks.h"

#include <utility>

namespace zel {

BackupQueuer::BackupQueuer(std::string backupConfigurationId, const Path& cacheDirectory, const Path& vssDirectory)
    : mBackupConfigurationId(std::move(backupConfigurationId)),
      mCacheDirectory(cacheDirectory),
      mVssDirectory(vssDirectory) {}

void BackupQueuer::operator()() {
  ZEL_THROW(ExCode::NotImplemented, "");
}

}  // namespace zel
