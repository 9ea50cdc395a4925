#pragma once

// zel::Backup: the task functor of one backup run of one backup configuration. The backup manager builds one for
// every "StartBackup" command and the scheduled-backup queuer one whenever a schedule falls due; either queues it
// as a task of JOB_TASK_GROUP (JobNames.h), so a backup never overlaps another job.
//
// One run (operator()):
//   1. takes the lock file "backup-running.lock" in the cache folder (3048 when another holder has it: the run ends
//      before any report exists and only "BackupFailed" is published);
//   2. obtains a backup id from the account service when it was given none;
//   3. resolves the configuration and its volume, fills the engine's settings, creates the storage file system and,
//      for a volume with a stored password, reads the volume master key;
//   4. runs zel::VaultBackupEngine over the local file system;
//   5. judges the outcome into the report ("CurrentState" 6 completed, 5 stopped, 7 failed; "ReasonCode" and
//      "Diagnostics"), sends the report, and publishes the final state: "BackupCompleted",
//      "BackupCompletedWithErrors", "BackupStopped" or "BackupFailed";
//   6. releases the engine, the vault-database manager and the lock.
// The final state is published even when the report cannot be sent, so that the account service never shows the
// run as still in progress. "BackupFailed" comes from the task body only when no final state was published (a run
// that ended before its report existed). A stop (a thread interruption of the worker) reports state 5, rolls the
// run's snapshot back, publishes "BackupStopped" and ends the task with the interruption.
//
// Reason codes of a run that failed with a zel::Exception, by the code of its newest frame (ReasonCodeForError):
// 2000-3999 give 502, 4000-5999 give 501, every other code (a 9014 context frame included) 500.
//
// Threads: a functor is copied into its task and runs once on a Taskmaster worker; nothing in it is shared with
// other threads but the services it borrows (JobServices.h). PublishState may be called from any thread.
// Errors: operator() lets only a thread interruption escape; every other failure ends in the report and the log.

#include "foundation/Path.h"
#include "jobs/JobServices.h"
#include "vaultdb/VaultDbTypes.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zel {

class BackupConfig;
class Dispatcher;
class VolumeConfig;

// The backup id that stands for none (INVALID_BACKUP_CONFIGURATION_ID, the empty text too, is the vault's).
inline const std::string INVALID_BACKUP_ID;

// The report's "ReasonCode" for a run that failed with a zel::Exception whose newest frame has this code.
std::int32_t ReasonCodeForError(std::int32_t errorCode);

// The retention of an engine's settings, for a backup and a preview alike: whether old versions are kept for ever
// and, unless they are, the configuration's days. Days the configuration refuses (1008: negative, or not a number,
// logged at WARN there) do not fail the run: the refusal's text goes into mRefusedRetention, and the engine keeps
// to the retention the vault holds. Other errors (1007, a missing value) pass through.
void SetRetentionSettings(const BackupConfig& config, VaultBackupEngine::Settings& settings);

class Backup {
 public:
  Backup(std::string backupId, std::string backupConfigurationId, std::string requestId, Path cacheDirectory,
         Path vssDirectory);

  // The services of the run (JobServices.h); the process-wide ones unless set.
  void SetServices(JobServices services) { mServices = std::move(services); }
  const JobServices& GetServices() const { return mServices; }

  // The task's work: one run. Only a thread interruption escapes.
  void operator()();

  // Publishes the state event {"BackupId", "BackupConfigurationId"} (both JSON strings), serialised, on the
  // dispatcher given (the process-wide one when null); logs "Backup: Publishing state {...}" at INFO. Also used by
  // the backup manager and the scheduled-backup queuer for "BackupQueued".
  static void PublishState(const std::string& eventName, std::string backupId, std::string backupConfigurationId,
                           Dispatcher* dispatcher = nullptr);

  const std::string& GetBackupId() const { return mBackupId; }
  const std::string& GetBackupConfigurationId() const { return mBackupConfigurationId; }
  const std::string& GetRequestId() const { return mRequestId; }
  const Path& GetCacheDirectory() const { return mCacheDirectory; }
  const Path& GetVssDirectory() const { return mVssDirectory; }

 private:
  // What one run builds: the engine and the vault-database manager (held here so that they outlive DoBackup for
  // the roll-back of a stop and for the report), the report and the engine's view of it.
  struct RunState;

  // The run proper: lock, report, outcome.
  void PerformBackup();
  // Obtains the id, resolves the configuration, builds and runs the engine; what it throws is judged by
  // PerformBackup.
  void DoBackup(RunState& run);
  // The engine's settings from the configuration and the volume.
  void SetInitialVaultBackupEngineSettings(const BackupConfig& config, const VolumeConfig& volume,
                                           VaultBackupEngine::Settings& settings);
  // State 5 and the roll-back of the run's snapshot, with interruption disabled.
  void DealWithThreadInterrupted(RunState& run);
  // "CurrentState" 6 and the reason of a run whose engine ended normally.
  void JudgeCompletedRun(RunState& run);
  // Sends the report and publishes the final state.
  void MakeReport(RunState& run);
  // The final state of the report on this job's dispatcher; remembers that one was published.
  void PublishFinalState(const std::string& eventName);

  std::string mBackupId;  // replaced by the id the run obtains when it was given none
  std::string mBackupConfigurationId;
  std::string mRequestId;
  Path mCacheDirectory;
  Path mVssDirectory;
  JobServices mServices;
  bool mFinalStatePublished = false;  // this run published its final state
};

}  // namespace zel
