/*
 * Gathers a cleanup run's errors in a capped list without a lock, and hands configuration texts to
 * mConfigStates, which keeps and dumps them.
 */
#include "cleanup/CleanupEngineReport.h"

#include "foundation/Checks.h"

#include <utility>

namespace zel {

CleanupEngineReport::CleanupEngineReport(std::string cleanupId) : mCleanupId(std::move(cleanupId)) {}

CleanupEngineReport::~CleanupEngineReport() = default;

void CleanupEngineReport::AddError(std::int32_t type, const std::string& path) {
  // Counted before the limit is checked: the 51st call makes the count 51 while the list stays at
  // 50.
  ++mErrorCount;
  if (mErrors.size() >= kMaxErrors) {
    ZEL_LOG_DEBUG("Too many errors; unable to add: " << type << " info: " << path);
    return;
  }
  mErrors.push_back(Error{type, path});
}

void CleanupEngineReport::AddConfigState(std::string configText) {
  mConfigStates.Add(std::move(configText));
}

void CleanupEngineReport::DumpConfigStates() const {
  mConfigStates.Dump();
}

std::map<std::string, std::string> CleanupEngineReport::GetConfigStates() const {
  return mConfigStates.Get();
}

}  // namespace zel
