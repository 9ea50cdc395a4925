#pragma once

// The names of the job tasks and the keys that find them. Nothing keeps a table of queued or running jobs: a stop
// request cancels every task whose name contains the job's key (Taskmaster::Cancel by name), so a name and its key
// are built here, together.
//
// Delimiters: every identifier in a name is followed by a blank, and every key ends with the blank after its last
// identifier. So the key of cleanup 1 does not find cleanup 12, the key of restore 4 not restore 42, and the key of
// configuration 4 not a backup of configuration 42. The cleanup names keep the prefix "Cleanup cleanupid=", by which
// the backup engine looks for a cleanup that is already queued.
//
// Pure functions; any thread.

#include <cstdint>
#include <string>

namespace zel {

// The group of every backup, backup preview, restore, cleanup and backup browse: they run one at a time.
inline constexpr const char* JOB_TASK_GROUP = "Backup and Restore Operations";
// The group of the per-configuration backup schedulers.
inline constexpr const char* SCHEDULER_TASK_GROUP = "Scheduled Backup Operations";
// What every cleanup task name begins with.
inline constexpr const char* CLEANUP_TASK_PREFIX = "Cleanup cleanupid=";

// "Manual backup with backup_id = <backup id> configuration_id = <configuration id> ".
std::string ManualBackupTaskName(const std::string& backupId, const std::string& configurationId);
// "Scheduled backup with backup_id = <backup id> configuration_id = <configuration id> ".
std::string ScheduledBackupTaskName(const std::string& backupId, const std::string& configurationId);
// " backup with backup_id = <backup id> configuration_id = <configuration id> ": finds the manual and the scheduled
// task of that backup.
std::string BackupStopKey(const std::string& backupId, const std::string& configurationId);

// "Restore restore_id=<restore id> with configuration_id = <configuration id>, snapshot_id = <snapshot id>"
// (the snapshot id in decimal).
std::string RestoreTaskName(const std::string& restoreId, const std::string& configurationId, std::int64_t snapshotId);
// "Restore restore_id=<restore id> ".
std::string RestoreStopKey(const std::string& restoreId);

// "Cleanup cleanupid=<cleanup id> ", which is also its key.
std::string CleanupTaskName(const std::string& cleanupId);
std::string CleanupStopKey(const std::string& cleanupId);

// "Backup preview with configuration_id =<configuration id>" (not a stop target).
std::string BackupPreviewTaskName(const std::string& configurationId);
// "Backup scheduler for backup_config_id = <configuration id>", in SCHEDULER_TASK_GROUP.
std::string BackupSchedulerTaskName(const std::string& configurationId);

}  // namespace zel
