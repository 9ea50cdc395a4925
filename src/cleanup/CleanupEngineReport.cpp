#include "cleanup/CleanupEngineReport.h"

#include "foundation/Checks.h"
#include "foundation/TimeHelpers.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <utility>

namespace zel {

CleanupEngineReport::CleanupEngineReport(std::string cleanupId) : mCleanupId(std::move(cleanupId)) {}

CleanupEngineReport::~CleanupEngineReport() = default;

void CleanupEngineReport::AddError(std::int32_t type, const std::string& path) {
  ++mErrorCount;
  if (mErrors.size() >= kMaxErrors) {
    ZEL_LOG_DEBUG("Too many errors; unable to add: " << type << " info: " << path);
    return;
  }
  mErrors.push_back(Error{type, path});
}

void CleanupEngineReport::AddConfigState(std::string configText) {
  const std::string stamp = FormatTime(boost::posix_time::second_clock::universal_time(), "%Y-%m-%d %H:%M:%SZ");
  std::lock_guard<std::mutex> lock(mMutex);
  mConfigStates[stamp] = std::move(configText);
}

void CleanupEngineReport::DumpConfigStates() const {
  std::lock_guard<std::mutex> lock(mMutex);
  for (const auto& [stamp, text] : mConfigStates) {
    ZEL_LOG_WARN("config state at " << stamp << " was " << text);
  }
}

std::map<std::string, std::string> CleanupEngineReport::GetConfigStates() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mConfigStates;
}

}  // namespace zel
