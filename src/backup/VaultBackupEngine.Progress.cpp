// The backup's progress source: what a "BackupProgress" event says and how far the run has come.

#include "backup/VaultBackupEngine.h"

#include "foundation/Checks.h"
#include "foundation/SafeInt.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zel {

namespace {

// Raises the counter to at least value.
void RaiseTo(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  std::uint64_t current = counter.load();
  while (current < value && !counter.compare_exchange_weak(current, value)) {
  }
}

}  // namespace

void VaultBackupEngine::StartProgressReporter() {
  mProgressReporter->Start("BackupProgress", 1, 10, 1, this);
}

nlohmann::json VaultBackupEngine::GetProgressPayload() {
  const std::uint64_t completed = mReport.mBytesCompleted.load();
  // More bytes fed to chunking than the search counted (files grew): the total follows.
  RaiseTo(mReport.mBytesTotal, completed);
  const std::uint64_t total = mReport.mBytesTotal.load();
  std::uint64_t remaining = 0;
  if (!SafeSubtract(total, completed, remaining)) {
    remaining = 0;
  }
  nlohmann::json payload = nlohmann::json::object();
  payload["BackupId"] = mSettings.mBackupId;
  payload["BackupConfigurationId"] = mSettings.mExternalConfigurationId;
  payload["BytesCompleted"] = completed;
  payload["BytesRemaining"] = remaining;
  payload["BytesTotal"] = total;
  ZEL_LOG_DEBUG("PROGRESS: Posting progress data: " << payload.dump());
  return payload;
}

std::uint32_t VaultBackupEngine::GetProgressPercentage() {
  const std::uint64_t done = mReport.mBytesCompleted.load();
  const std::uint64_t total = mReport.mBytesTotal.load();
  std::uint32_t percentage = 0;
  if (done != 0 && total != 0) {
    // Capped: files that grew while they were read can take the bytes done past the searched total.
    const SafeInt<std::uint64_t> percent = SafeInt<std::uint64_t>(done) * 100u / total;
    percentage = static_cast<std::uint32_t>(std::min<std::uint64_t>(percent, 100));
  } else if (done == 0 && total == 0) {
    percentage = 100;
  }
  ZEL_LOG_TRACE("progress percentage: " << percentage << " (deduped bytes: " << done
                                        << " total bytes to dedupe: " << total << ")");
  return percentage;
}

}  // namespace zel
