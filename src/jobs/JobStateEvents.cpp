/*
 * Publishes the jobs' state events and forms the texts that go with them. PublishRunState builds
 * its payload from the job's name and passes it on to PublishJobState, which picks the dispatcher.
 */
#include "jobs/JobStateEvents.h"

#include "foundation/Log.h"
#include "foundation/TimeHelpers.h"
#include "tasks/Dispatcher.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <nlohmann/json.hpp>

#include <utility>

namespace zel {

void PublishJobState(Dispatcher* dispatcher, const std::string& eventName, const nlohmann::json& payload) {
  Dispatcher* target = dispatcher != nullptr ? dispatcher : Dispatcher::GetInstance();
  target->Publish(eventName, payload, true);
}

void PublishRunState(Dispatcher* dispatcher, const std::string& job, const std::string& eventName, std::string id,
                     std::string backupConfigurationId) {
  // Must stay before the payload is built, since that moves the id away and the log line would
  // show it empty.
  ZEL_LOG_INFO(job << ": Publishing state {event_name=" << eventName << ", " << JobLogKey(job) << "=" << id << "}");
  // The id's key follows the job's name: "Restore" gives "RestoreId" here and "restore_id" in the
  // log.
  PublishJobState(
      dispatcher, eventName,
      nlohmann::json{{job + "Id", std::move(id)}, {"BackupConfigurationId", std::move(backupConfigurationId)}});
}

std::string JobLogKey(const std::string& job) {
  return boost::algorithm::to_lower_copy(job) + "_id";
}

std::string StoppedTimeText(const std::function<boost::posix_time::ptime()>& clock) {
  // A supplied clock must return UTC, because the text ends in "Z" whatever it returns.
  const boost::posix_time::ptime now = clock ? clock() : boost::posix_time::second_clock::universal_time();
  return FormatTime(now, UTC_TIME_FORMAT);
}

}  // namespace zel
