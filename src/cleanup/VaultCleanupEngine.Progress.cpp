// Progress of a cleanup run: bytes of obsolete bundles deleted and of new bundles uploaded, against the bytes the
// repacking planned.

#include "cleanup/VaultCleanupEngine.h"

#include "cleanup/CleanupEngineReport.h"
#include "foundation/Checks.h"
#include "foundation/SafeInt.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zel {

nlohmann::json VaultCleanupEngine::GetProgressPayload() {
  const std::uint64_t total = mBytesTotal.load();
  const std::uint64_t completed = std::min(mBytesCompleted.load(), total);
  nlohmann::json payload = nlohmann::json::object();
  payload["CleanupId"] = mReport.GetCleanupId();
  payload["BytesCompleted"] = completed;
  payload["BytesRemaining"] = total - completed;
  payload["BytesTotal"] = total;
  ZEL_LOG_DEBUG("PROGRESS: Posting progress data: " << payload.dump());
  return payload;
}

std::uint32_t VaultCleanupEngine::GetProgressPercentage() {
  const std::uint64_t total = mBytesTotal.load();
  const std::uint64_t completed = mBytesCompleted.load();
  ZEL_LOG_TRACE("cleanup progress: " << completed << "/" << total);
  return ProgressPercentage(completed, total);
}

std::uint32_t VaultCleanupEngine::ProgressPercentage(std::uint64_t completed, std::uint64_t total) {
  if (total == 0) {
    return 100;
  }
  // Deletions of bundles flagged by an earlier run count as completed without being planned by this one.
  SafeInt<std::uint64_t> percent(std::min(completed, total));
  percent *= 100;
  percent /= total;
  return static_cast<std::uint32_t>(SafeInt<std::uint32_t>(percent));
}

void VaultCleanupEngine::StartProgressReporter() {
  mProgressReporter->Start(PROGRESS_CHANNEL, 1, 10, 1, this);
  mProgressReporter->Tick(true);
}

void VaultCleanupEngine::TickProgressQuietly(bool force) {
  try {
    mProgressReporter->Tick(force);
  } catch (const Exception&) {
    // Logged by the reporter; a lost progress event does not end a deletion or an upload.
  } catch (const std::exception& e) {
    ZEL_LOG_WARN("Progress event not posted: " << e.what());
  }
}

}  // namespace zel
