#include "jobs/BackupPreview.h"

#include "foundation/Checks.h"

#include <utility>

namespace zel {

BackupPreview::BackupPreview(std::string backupConfigurationId, std::string backupPreviewId, Path cacheDirectory)
    : mBackupConfigurationId(std::move(backupConfigurationId)),
      mBackupPreviewId(std::move(backupPreviewId)),
      mCacheDirectory(std::move(cacheDirectory)) {}

void BackupPreview::operator()() {
  ZEL_THROW(ExCode::NotImplemented, "");
}

}  // namespace zel
