/*
 * Announces that a backup or restore was stopped, in the log and as an event. The job's name given
 * at construction shapes the event name and the id key, so one class serves both kinds.
 */
#include "jobs/JobStoppedActions.h"

#include "foundation/Log.h"
#include "jobs/JobStateEvents.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace zel {

namespace {

// Created on first use, which the language makes safe when several threads arrive at once.
const LoggerPtr& zelLogger() {
  static const LoggerPtr logger = GetNamedLogger("BackupMgr");
  return logger;
}

}  // namespace

// The separator is kept as a pointer, not copied, so it must outlive this object, as a string
// literal does.
JobStoppedActions::JobStoppedActions(std::string job, std::string id, std::string backupConfigurationId,
                                     Dispatcher* dispatcher, Clock clock, const char* timeSeparator)
    : mJob(std::move(job)),
      mId(std::move(id)),
      mBackupConfigurationId(std::move(backupConfigurationId)),
      mDispatcher(dispatcher),
      mClock(std::move(clock)),
      mTimeSeparator(timeSeparator) {}

JobStoppedActions::~JobStoppedActions() = default;

void JobStoppedActions::PostPublishActions() {
  // Taken once, so that the log line and the event carry the same time even if a second passes
  // between them.
  const std::string stoppedTime = StoppedTimeText(mClock);
  const std::string eventName = mJob + "Stopped";
  const nlohmann::json payload = {
      {mJob + "Id", mId}, {"BackupConfigurationId", mBackupConfigurationId}, {"StoppedTime", stoppedTime}};
  ZEL_LOG_INFO(mJob << ": Publishing state {event_name=" << eventName << ", " << JobLogKey(mJob) << "=" << mId
                    << ", backup_config_id=" << mBackupConfigurationId << mTimeSeparator << "time=" << stoppedTime
                    << "}");
  PublishJobState(mDispatcher, eventName, payload);
}

}  // namespace zel
