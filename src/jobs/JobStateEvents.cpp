#include "jobs/JobStateEvents.h"

#include "foundation/TimeHelpers.h"
#include "tasks/Dispatcher.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <nlohmann/json.hpp>

namespace zel {

void PublishJobState(Dispatcher* dispatcher, const std::string& eventName, const nlohmann::json& payload) {
  Dispatcher* target = dispatcher != nullptr ? dispatcher : Dispatcher::GetInstance();
  target->Publish(eventName, payload, true);
}

std::string StoppedTimeText(const std::function<boost::posix_time::ptime()>& clock) {
  const boost::posix_time::ptime now = clock ? clock() : boost::posix_time::second_clock::universal_time();
  return FormatTime(now, UTC_TIME_FORMAT);
}

}  // namespace zel
