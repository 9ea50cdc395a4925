/*
 * Runs one due schedule in a straight line: get an id from the account service, check it, queue a
 * backup under it, announce it. The order matters, because the id goes into the task name, the job
 * and the event, and a step that throws keeps the later ones from happening. The call keeps no
 * state, so the next due time starts afresh.
 */
#include "jobs/BackupQueuer.h"

#include "foundation/Checks.h"
#include "jobs/Backup.h"
#include "jobs/JobNames.h"
#include "services/AccountServices.h"
#include "tasks/Schedule.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/exceptions.hpp>

#include <utility>

namespace zel {

BackupQueuer::BackupQueuer(std::string backupConfigurationId, const Path& cacheDirectory, const Path& vssDirectory)
    : mBackupConfigurationId(std::move(backupConfigurationId)),
      mCacheDirectory(cacheDirectory),
      mVssDirectory(vssDirectory) {}

void BackupQueuer::operator()() {
  std::string backupId = INVALID_BACKUP_ID;
  try {
    backupId = AccountServices::SendScheduledBackupStarted(mServices.GetApiHostName(), mServices.GetAuthToken(),
                                                           mBackupConfigurationId);
    ZEL_ASSERT_NE(zel::INVALID_BACKUP_ID, backupId);

    const std::string taskName = ScheduledBackupTaskName(backupId, mBackupConfigurationId);
    // A scheduled run has no request: the vault-database download events of its run carry none.
    Backup backup(backupId, mBackupConfigurationId, std::string(), mCacheDirectory, mVssDirectory);
    // Set before the task is built, since the task works on its own copy of the backup.
    backup.SetServices(mServices);
    mServices.GetTaskmaster().Queue(new Task(taskName, JOB_TASK_GROUP, backup, GetImmediateSchedule()));

    // A throw here also leaves as 4005, although the backup is already queued and stays so.
    Backup::PublishState("BackupQueued", backupId, mBackupConfigurationId, &mServices.GetDispatcher());
  } catch (Exception& exception) {
    ZEL_LOG_WARN("\n" << exception.GetFullDescription() << "\n");
    exception.AddStackFrame(boost::make_shared<StackFrameInfo>(
        ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::ScheduledBackup, "Failed to queue a scheduled backup"));
    throw;
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& exception) {
    ZEL_LOG_ERROR("Exception: " << exception.what());
    // Thrown from inside a handler, so the Exception handler above does not catch it and adds no
    // second 4005 frame.
    ZEL_THROW(ExCode::ScheduledBackup, exception.what());
  }
}

}  // namespace zel
