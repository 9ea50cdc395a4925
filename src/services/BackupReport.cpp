/*
 * Turns a backup's counters into either report body, one flat object or a list of add patches;
 * both take the file total and the average from the same getters, so the dialects agree on them.
 */
#include "services/BackupReport.h"

#include <boost/lexical_cast.hpp>

namespace zel {

BackupReport::BackupReport() = default;

std::int64_t BackupReport::GetFilesBackedUp() const {
  return static_cast<std::int64_t>(mFilesBackedUp) + mFilesBackedUpStatus4;
}

// Whole bytes per second, the fraction dropped: 900 backed-up and 100 database bytes over 3
// seconds give 333. Zero seconds returns 0 before the division is reached.
std::int64_t BackupReport::GetAverageBandwidth() const {
  if (mTransferSeconds.Ref() == 0) {
    return 0;
  }
  SafeInt<std::int64_t> bytes = static_cast<std::int64_t>(mBytesBackedUp);
  bytes += static_cast<std::int64_t>(mBytesInDb);
  return static_cast<std::int64_t>(bytes / mTransferSeconds);
}

void BackupReport::SerializeCustom(nlohmann::json& object) const {
  object["BackupId"] = mBackupId;
  // Sent as a number, so the whole text must be one: "42" becomes 42, while "" or "42a" throws
  // boost::bad_lexical_cast.
  object["BackupConfigurationId"] = boost::lexical_cast<std::int64_t>(mBackupConfigurationId);
  object["SnapshotId"] = mSnapshotId;
  object["CurrentState"] = mCurrentState;
  object["FilesSearched"] = mFilesSearched;
  object["BytesSearched"] = mBytesSearched;
  object["FilesBackedUp"] = GetFilesBackedUp();
  object["BytesBackedUp"] = static_cast<std::int64_t>(mBytesBackedUp);
  object["BytesInDb"] = static_cast<std::int64_t>(mBytesInDb);
  object["AverageBandwidth"] = GetAverageBandwidth();
}

void BackupReport::SerializeCustomV2(nlohmann::json& patches) const {
  // A negative id gets no patch, while 0 does; SerializeCustom writes the id whatever its sign.
  if (mSnapshotId >= 0) {
    patches.push_back(MakeAddPatch("snapshot_id", mSnapshotId));
  }
  patches.push_back(MakeAddPatch("files_searched", mFilesSearched));
  patches.push_back(MakeAddPatch("files_backed_up", GetFilesBackedUp()));
  patches.push_back(MakeAddPatch("bytes_searched", mBytesSearched));
  patches.push_back(MakeAddPatch("bytes_backed_up", static_cast<std::int64_t>(mBytesBackedUp)));
  patches.push_back(MakeAddPatch("bytes_in_db", static_cast<std::int64_t>(mBytesInDb)));
  patches.push_back(MakeAddPatch("bandwidth_avg_bps", GetAverageBandwidth()));
}

}  // namespace zel
