/*
 * Announces a stopped backup: one call formats the stop time, builds the JSON payload from the two
 * ids given at construction, logs the event and hands it to PublishJobState with the dispatcher.
 */
#include "jobs/BackupTaskKillerActions.h"

#include "foundation/Log.h"
#include "jobs/JobStateEvents.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace zel {

namespace {

const LoggerPtr& zelLogger() {
  // Created at the first call and then shared; C++ makes this initialisation safe when several
  // threads arrive together.
  static const LoggerPtr logger = GetNamedLogger("BackupMgr");
  return logger;
}

}  // namespace

BackupTaskKillerActions::BackupTaskKillerActions(std::string backupId, std::string backupConfigurationId,
                                                 Dispatcher* dispatcher, Clock clock)
    : mBackupId(std::move(backupId)),
      mBackupConfigurationId(std::move(backupConfigurationId)),
      mDispatcher(dispatcher),
      mClock(std::move(clock)) {}

BackupTaskKillerActions::~BackupTaskKillerActions() = default;

void BackupTaskKillerActions::PostPublishActions() {
  // Taken once, so the log line and the event carry the same time.
  const std::string stoppedTime = StoppedTimeText(mClock);
  const nlohmann::json payload = {
      {"BackupId", mBackupId}, {"BackupConfigurationId", mBackupConfigurationId}, {"StoppedTime", stoppedTime}};
  ZEL_LOG_INFO("Backup: Publishing state {event_name=BackupStopped, backup_id="
               << mBackupId << ", backup_config_id=" << mBackupConfigurationId << " time=" << stoppedTime << "}");
  PublishJobState(mDispatcher, "BackupStopped", payload);
}

}  // namespace zel
