/*
 * Keeps configuration texts by second in a map that one mutex guards for writers and readers.
 */
#include "backup/EngineConfigStates.h"

#include "foundation/Checks.h"
#include "foundation/TimeHelpers.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <utility>

namespace zel {

void EngineConfigStates::Add(std::string configText) {
  // Year first and zero-padded, so the map's text order is time order.
  const std::string stamp = FormatTime(boost::posix_time::second_clock::universal_time(), "%Y-%m-%d %H:%M:%SZ");
  std::lock_guard<std::mutex> lock(mMutex);
  mStates[stamp] = std::move(configText);
}

void EngineConfigStates::Dump() const {
  std::lock_guard<std::mutex> lock(mMutex);
  for (const auto& [stamp, text] : mStates) {
    ZEL_LOG_WARN("config state at " << stamp << " was " << text);
  }
}

std::map<std::string, std::string> EngineConfigStates::Get() const {
  std::lock_guard<std::mutex> lock(mMutex);
  // The copy is made before the lock is released.
  return mStates;
}

}  // namespace zel
