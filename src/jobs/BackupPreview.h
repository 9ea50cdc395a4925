#pragma once

// zel::BackupPreview: the task functor of a backup preview, a dry run of one backup configuration: the backup
// engine opens the vault database and walks the volume's selection without backing anything up
// (VaultBackupEngine::StartPreview). The backup manager queues one for every "StartBackupPreview" command in
// JOB_TASK_GROUP (JobNames.h), so a preview never overlaps another job. The functor only assembles the engine's
// inputs, runs it and tears everything down: it takes no lock file, publishes nothing and sends nothing; the
// engine's report is discarded.
//
// Threads: copied into its task, runs once on a Taskmaster worker.
// Errors: handles nothing: a missing configuration (1005) or volume (3039), a storage, password or master-key
// failure, an engine failure and a thread interruption reach the task runner unchanged, after everything built so
// far is released.

#include "foundation/Path.h"
#include "jobs/JobServices.h"

#include <string>

namespace zel {

class BackupPreview {
 public:
  BackupPreview(std::string backupConfigurationId, std::string backupPreviewId, Path cacheDirectory);

  void SetServices(JobServices services) { mServices = std::move(services); }

  void operator()();

  const std::string& GetBackupConfigurationId() const { return mBackupConfigurationId; }
  // Carried with the preview; the run does not use it.
  const std::string& GetBackupPreviewId() const { return mBackupPreviewId; }

 private:
  std::string mBackupConfigurationId;
  std::string mBackupPreviewId;
  Path mCacheDirectory;
  JobServices mServices;
};

}  // namespace zel
