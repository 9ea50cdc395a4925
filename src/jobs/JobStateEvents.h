#pragma once

// Helpers of the jobs' state events: the serialised publication on a borrowed or the process-wide dispatcher, and
// the "StoppedTime" text of the stopped events. Any thread.

#include <boost/date_time/posix_time/ptime.hpp>
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>

namespace zel {

class Dispatcher;

// Publishes the event (a local, successful event without request id) in the group "DispatchGroup", on the
// dispatcher given or, when it is null, the process-wide one.
void PublishJobState(Dispatcher* dispatcher, const std::string& eventName, const nlohmann::json& payload);

// Publishes the state of a backup or a restore run (job "Backup" or "Restore") as eventName with {"<Job>Id": id,
// "BackupConfigurationId": backupConfigurationId}, as PublishJobState does, and logs it first.
void PublishRunState(Dispatcher* dispatcher, const std::string& job, const std::string& eventName, std::string id,
                     std::string backupConfigurationId);

// The key that names a job's id in log lines: "backup_id" for "Backup".
std::string JobLogKey(const std::string& job);

// The time of the clock (the system's UTC clock when empty) at whole seconds, as "%Y-%m-%d %H:%M:%SZ".
std::string StoppedTimeText(const std::function<boost::posix_time::ptime()>& clock);

}  // namespace zel
