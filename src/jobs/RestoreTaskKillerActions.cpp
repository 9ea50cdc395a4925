/*
 * Announces a stopped restore: the ids, dispatcher and clock kept since construction are turned
 * into one JSON payload, which is logged and then handed to PublishJobState.
 */
#include "jobs/RestoreTaskKillerActions.h"

#include "foundation/Log.h"
#include "jobs/JobStateEvents.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace zel {

namespace {

const LoggerPtr& zelLogger() {
  // The logger is looked up on the first call only; the language makes this initialisation
  // thread-safe.
  static const LoggerPtr logger = GetNamedLogger("BackupMgr");
  return logger;
}

}  // namespace

RestoreTaskKillerActions::RestoreTaskKillerActions(std::string restoreId, std::string backupConfigurationId,
                                                   Dispatcher* dispatcher, Clock clock)
    : mRestoreId(std::move(restoreId)),
      mBackupConfigurationId(std::move(backupConfigurationId)),
      mDispatcher(dispatcher),
      mClock(std::move(clock)) {}

RestoreTaskKillerActions::~RestoreTaskKillerActions() = default;

void RestoreTaskKillerActions::PostPublishActions() {
  // The clock is read once, so that the log line and the published payload carry the same time.
  const std::string stoppedTime = StoppedTimeText(mClock);
  const nlohmann::json payload = {
      {"RestoreId", mRestoreId}, {"BackupConfigurationId", mBackupConfigurationId}, {"StoppedTime", stoppedTime}};
  ZEL_LOG_INFO("Restore: Publishing state {event_name=RestoreStopped, restore_id="
               << mRestoreId << ", backup_config_id=" << mBackupConfigurationId << ", time=" << stoppedTime << "}");
  PublishJobState(mDispatcher, "RestoreStopped", payload);
}

}  // namespace zel
