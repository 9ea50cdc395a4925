/*
 * Builds task names and stop keys from the same pieces, so that a key is a substring of the name
 * it has to find. Change a name and its key together, or a stop request no longer matches the
 * task.
 */
#include "jobs/JobNames.h"

namespace zel {

namespace {

// The closing blank ends the configuration id: the tail for configuration 4 ends in "= 4 ", which
// does not occur in "= 42 ".
std::string BackupNameTail(const std::string& backupId, const std::string& configurationId) {
  return " backup with backup_id = " + backupId + " configuration_id = " + configurationId + " ";
}

}  // namespace

std::string ManualBackupTaskName(const std::string& backupId, const std::string& configurationId) {
  return "Manual" + BackupNameTail(backupId, configurationId);
}

std::string ScheduledBackupTaskName(const std::string& backupId, const std::string& configurationId) {
  return "Scheduled" + BackupNameTail(backupId, configurationId);
}

std::string BackupStopKey(const std::string& backupId, const std::string& configurationId) {
  return BackupNameTail(backupId, configurationId);
}

// Begins with the stop key itself, so restore 4 starts with "Restore restore_id=4 " and is found
// by it.
std::string RestoreTaskName(const std::string& restoreId, const std::string& configurationId, std::int64_t snapshotId) {
  return RestoreStopKey(restoreId) + "with configuration_id = " + configurationId +
         ", snapshot_id = " + std::to_string(snapshotId);
}

std::string RestoreStopKey(const std::string& restoreId) {
  return "Restore restore_id=" + restoreId + " ";
}

std::string CleanupTaskName(const std::string& cleanupId) {
  return CLEANUP_TASK_PREFIX + cleanupId + " ";
}

std::string CleanupStopKey(const std::string& cleanupId) {
  return CleanupTaskName(cleanupId);
}

std::string BackupPreviewTaskName(const std::string& configurationId) {
  return "Backup preview with configuration_id =" + configurationId;
}

std::string BackupSchedulerTaskName(const std::string& configurationId) {
  return "Backup scheduler for backup_config_id = " + configurationId;
}

}  // namespace zel
