#pragma once

// zel::Restore: the task functor of one restore asked for by a "StartRestore" command: files of one snapshot of one
// backup configuration, from the vault of the volume the command describes, to the local disk. The backup manager
// builds it from the command, publishes "RestoreQueued" (PublishState) and queues it as the task RestoreTaskName
// in JOB_TASK_GROUP (JobNames.h), so a restore never overlaps another job.
//
// One run (operator()): takes the lock file "backup-running.lock" (3048 when another holder has it: nothing is
// restored, no report is sent, "RestoreFailed" is published); checks that the volume is one the configuration
// names (CheckConfiguredVolume: a command must not send the storage token to a host, account or container of its
// choosing); builds the local
// destination file system, the storage file system and a vault-database manager; reads the volume master key when
// a password came with the command; runs zel::VaultRestoreEngine; judges the outcome into the report
// ("CurrentState" 3 completed, 4 stopped, 5 failed; "ReasonCode" 200, 400 or 500; "Diagnostics"); publishes the
// final state ("RestoreCompleted", "RestoreCompletedWithErrors", "RestoreStopped", "RestoreFailed"); sends the
// report. "RestoreFailed" comes from the task body only when no final state was published. A stop (a thread
// interruption) reports state 4 "Stopped externally", publishes "RestoreStopped", sends the report and ends the
// task with the interruption.
//
// Threads: copied into its task, runs once on a Taskmaster worker; copies share the two filter lists.
// Errors: operator() lets only a thread interruption escape.

#include "config/BackupConfig.h"
#include "config/VolumeConfig.h"
#include "crypto/SecureString.h"
#include "foundation/Path.h"
#include "jobs/JobServices.h"

#include <cstdint>
#include <string>

namespace zel {

class Dispatcher;
class RestoreReport;
class RestoreReportBridge;

class Restore {
 public:
  Restore(std::string restoreId, std::string backupConfigurationId, std::int64_t snapshotId, std::string destination,
          bool overwriteFiles, FsFilterListPtr inclusions, FsFilterListPtr exclusions, std::string requestId,
          VolumeConfig volumeConfig, SecureString volumePassword, Path cacheDirectory);

  void SetServices(JobServices services) { mServices = std::move(services); }

  // The task's work: one run. Only a thread interruption escapes.
  void operator()();

  // Publishes {"RestoreId", "BackupConfigurationId"} (JSON strings), serialised, on the dispatcher given (the
  // process-wide one when null); logs "Restore: Publishing state {...}" at INFO. The backup manager publishes
  // "RestoreQueued" with it.
  static void PublishState(const std::string& eventName, std::string restoreId, std::string backupConfigurationId,
                           Dispatcher* dispatcher = nullptr);

  const std::string& GetRestoreId() const { return mRestoreId; }
  const std::string& GetBackupConfigurationId() const { return mBackupConfigurationId; }
  std::int64_t GetSnapshotId() const { return mSnapshotId; }
  const std::string& GetDestination() const { return mDestination; }
  const std::string& GetRequestId() const { return mRequestId; }
  bool GetOverwriteFiles() const { return mOverwriteFiles; }
  const FsFilterListPtr& GetInclusions() const { return mInclusions; }
  const FsFilterListPtr& GetExclusions() const { return mExclusions; }
  const VolumeConfig& GetVolumeConfig() const { return mVolumeConfig; }
  const SecureString& GetVolumePassword() const { return mVolumePassword; }
  const Path& GetCacheDirectory() const { return mCacheDirectory; }

 private:
  // The restore proper: lock, report, outcome.
  void PerformRestore();
  // Builds the file systems, the vault-database manager and the engine, runs it and judges a run that ended
  // normally; what it throws is judged by PerformRestore.
  void RunRestore(RestoreReport& report, RestoreReportBridge& engineReport);
  void PublishFinalState(const std::string& eventName);

  std::string mRestoreId;
  std::string mBackupConfigurationId;
  std::int64_t mSnapshotId;
  std::string mDestination;  // an empty text restores every file to where it was backed up from
  std::string mRequestId;
  bool mOverwriteFiles;
  FsFilterListPtr mInclusions;
  FsFilterListPtr mExclusions;
  VolumeConfig mVolumeConfig;
  SecureString mVolumePassword;  // empty when none was sent
  Path mCacheDirectory;
  JobServices mServices;
  bool mFinalStatePublished = false;
};

}  // namespace zel
