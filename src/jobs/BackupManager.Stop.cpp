// The stop handlers: each queues a stop task outside the job group that cancels the job's task by its key
// (JobNames.h) and then publishes the stopped state, also when nothing matched.

#include "jobs/BackupManager.h"

#include "foundation/Checks.h"
#include "jobs/BackupTaskKillerActions.h"
#include "jobs/CleanupTaskKillerActions.h"
#include "jobs/JobNames.h"
#include "jobs/RestoreTaskKillerActions.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/StopOperation.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

namespace zel {

// Stop requests become tasks of their own, so a handler returns without waiting for the job to
// end. Each handler reads the identifiers, builds the stop key and passes QueueStop the actions
// for its kind of job. QueueStop wraps key and actions in a StopOperation and queues it to run
// immediately, with an empty group name. Identifiers are read before anything is queued, so a
// malformed request cancels nothing.
void BackupManager::QueueStop(const std::string& stopTaskName, const std::string& key,
                              boost::shared_ptr<TaskKillerActions> actions) {
  QueueTask(stopTaskName, std::string(), StopOperation(&GetTaskmaster(), key, std::move(actions)));
}

void BackupManager::OnStopBackup(EventPtr event) {
  ZEL_TRACE();
  std::string backupId;
  // RunHandler holds this string by reference and reads it only after the body has thrown, so the
  // assignment inside the body shows up in the log. With BackupId 17 and no configuration id, the
  // line starts "Exception: stopping backup 17: "; with BackupId missing too, it keeps the text
  // set here.
  std::string errorPrefix = "stopping backup : ";
  RunHandler(
      "zel::BackupManager::OnStopBackup", event, ExCode::StopBackup, "Failed to stop a backup", errorPrefix, [&] {
        RunFramed(ExCode::MalformedData, "StopBackup event data wasn't formatted correctly", [&] {
          backupId = GetStringOrInteger(event->GetPayload(), "BackupId");
          errorPrefix = "stopping backup " + backupId + ": ";
          const std::string configurationId = GetConfigurationId(event->GetPayload(), "BackupConfigurationId");
          const std::string requestId = event->GetRequestId();
          ZEL_LOG_WARN("STAGE: Scheduling backup cancellation (backup_id = " << backupId
                                                                             << ", RequestId = " << requestId);
          // The key is built from both identifiers, so a stop request has to name the backup and
          // its configuration.
          QueueStop("Cancel backup for backup ID " + backupId + " external config ID " + configurationId,
                    BackupStopKey(backupId, configurationId),
                    boost::make_shared<BackupTaskKillerActions>(backupId, configurationId, mSeams.services.dispatcher));
        });
      });
}

void BackupManager::OnStopRestore(EventPtr event) {
  ZEL_TRACE();
  std::string restoreId;
  std::string errorPrefix = "stopping restore : ";
  RunHandler(
      "zel::BackupManager::OnStopRestore", event, ExCode::StopRestore, "Failed to stop a restore", errorPrefix, [&] {
        RunFramed(ExCode::MalformedData, "StopRestore event data wasn't formatted correctly", [&] {
          restoreId = GetStringOrInteger(event->GetPayload(), "RestoreId");
          errorPrefix = "stopping restore " + restoreId + ": ";
          // The configuration id plays no part in the restore's stop key; it goes only to the
          // actions. It is still required, and a request without it queues no stop. The member is
          // "BackupConfigurationId" here, while a start request uses
          // "RestoreBackupConfigurationId".
          const std::string configurationId = GetConfigurationId(event->GetPayload(), "BackupConfigurationId");
          const std::string requestId = event->GetRequestId();
          ZEL_LOG_WARN("STAGE: Scheduling restore cancellation (restore_id = " << restoreId
                                                                               << ", RequestId = " << requestId);
          QueueStop(
              "Cancel restore for restore ID " + restoreId, RestoreStopKey(restoreId),
              boost::make_shared<RestoreTaskKillerActions>(restoreId, configurationId, mSeams.services.dispatcher));
        });
      });
}

// A cleanup is identified by its own id alone, so no configuration id is read.
void BackupManager::OnStopCleanup(EventPtr event) {
  ZEL_TRACE();
  std::string cleanupId;
  std::string errorPrefix = "stopping cleanup : ";
  RunHandler("zel::BackupManager::OnStopCleanup", event, ExCode::StopCleanup, "Failed to stop a cleanup", errorPrefix,
             [&] {
               RunFramed(ExCode::MalformedData, "StopCleanup event data wasn't formatted correctly", [&] {
                 // The id is normalized to text just as StartCleanup does it, so 12 and "12" lead
                 // to the same stop key.
                 cleanupId = GetStringOrInteger(event->GetPayload(), "CleanupId");
                 errorPrefix = "stopping cleanup " + cleanupId + ": ";
                 const std::string requestId = event->GetRequestId();
                 ZEL_LOG_WARN("STAGE: Scheduling cleanup cancellation (cleanup_id = " << cleanupId
                                                                                      << ", RequestId = " << requestId);
                 QueueStop("Cancel cleanup for cleanup ID " + cleanupId, CleanupStopKey(cleanupId),
                           boost::make_shared<CleanupTaskKillerActions>(cleanupId, mSeams.services.dispatcher));
               });
             });
}

}  // namespace zel
