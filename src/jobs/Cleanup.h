#pragma once

// zel::Cleanup: the task functor of one cleanup of a volume's vault asked for by a "StartCleanup" event: expiry of
// old versions, deletion and repacking of bundles, validation, and the upload of the changed vault database. The
// backup manager builds it, publishes "CleanupQueued" (PublishState) and queues it as the task CleanupTaskName in
// JOB_TASK_GROUP (JobNames.h), so a cleanup never overlaps another job.
//
// One run (operator()): checks that every backup configuration belongs to the volume and that there is a cleanup
// id; takes the lock file "backup-running.lock" (3048 when another holder has it); builds the storage file system;
// publishes "CleanupInProgress"; runs zel::VaultCleanupEngine; records a failure (state 5) or a stop (state 6) in
// the report with "ReasonCode" 500 and the failure text (CleanupReport::RecordFailure), so that the account service
// is never told that a failed cleanup succeeded; sends the report; publishes the final state ("CleanupCompleted",
// "CleanupCompletedWithErrors", "CleanupFailed", "CleanupStopped") whether or not the report could be sent.
// A failure before the engine runs publishes "CleanupFailed" and sends no report. A stop of the engine run ends
// the task normally.
//
// Threads: copied into its task, runs once on a Taskmaster worker.
// Errors: operator() swallows every standard exception; a thread interruption outside the engine run (before it,
// or while the report is sent) ends the task without a final state.

#include "config/BackupConfig.h"
#include "config/VolumeConfig.h"
#include "crypto/SecureString.h"
#include "foundation/Path.h"
#include "jobs/JobServices.h"

#include <string>
#include <vector>

namespace zel {

class Dispatcher;

// The cleanup id that stands for none.
inline const std::string INVALID_CLEANUP_ID;

class Cleanup {
 public:
  Cleanup(std::string cleanupId, VolumeConfig volumeConfig, SecureString volumePassword,
          std::vector<BackupConfig> backupConfigs, Path cacheDirectory, bool deepValidation);

  void SetServices(JobServices services) { mServices = std::move(services); }

  // The task's work: one run.
  void operator()();

  // Asserts for every backup configuration "config.VolumeUri() == mVolumeConfig.Uri()" (9001); an empty list
  // passes.
  void CheckConfigs() const;

  // Publishes {"CleanupId"} (a JSON string), serialised, on the dispatcher given (the process-wide one when null);
  // logs "Cleanup: Publishing state {event_name=...}" at INFO. The backup manager publishes "CleanupQueued" with it.
  static void PublishState(const std::string& eventName, std::string cleanupId, Dispatcher* dispatcher = nullptr);
  // The same with this job's id, on this job's dispatcher.
  void PublishState(const std::string& eventName);

  const std::vector<BackupConfig>& GetBackupConfigs() const { return mBackupConfigs; }
  const VolumeConfig& GetVolumeConfig() const { return mVolumeConfig; }
  const std::string& GetCleanupId() const { return mCleanupId; }
  const SecureString& GetVolumePassword() const { return mVolumePassword; }
  const Path& GetCacheDirectory() const { return mCacheDirectory; }
  bool GetDeepValidation() const { return mDeepValidation; }

 private:
  // The cleanup proper: checks, lock, engine, report, final state.
  void PerformCleanupOperation();
  // The final state on this job's dispatcher; remembers that one was published.
  void PublishFinalState(const std::string& eventName);

  std::vector<BackupConfig> mBackupConfigs;  // the configurations whose "VolumeUri" is the volume's
  VolumeConfig mVolumeConfig;
  std::string mCleanupId;
  SecureString mVolumePassword;  // empty when none was sent
  Path mCacheDirectory;
  bool mDeepValidation;
  JobServices mServices;
  bool mFinalStatePublished = false;  // this run published its final state
};

}  // namespace zel
