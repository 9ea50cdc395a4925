/*
 * Records a cleanup run's failed outcome and writes the report in two forms: named members set on
 * one JSON object, or one patch entry appended per value.
 */
#include "services/CleanupReport.h"

namespace zel {

CleanupReport::CleanupReport() = default;

void CleanupReport::RecordFailure(std::int32_t stateId, const ReportError& error) {
  mCleanupStateId = stateId;
  mReasonCode = ReasonCode::CriticalError;
  mDiagnostics = error.mPath;
  AddError(error);
}

void CleanupReport::SerializeCustom(nlohmann::json& object) const {
  object["CleanupReportId"] = mCleanupReportId;
  object["CleanupStateId"] = mCleanupStateId;
  object["FileBytesBefore"] = mFileBytesBefore;
  object["FileBytesAfter"] = mFileBytesAfter;
  object["Reason"] = mReason;
  object["PurgedSnapshotIds"] = mPurgedSnapshotIds;
}

// The state and report id are not written here; push_back appends, so entries already in patches
// stay ahead of these.
void CleanupReport::SerializeCustomV2(nlohmann::json& patches) const {
  patches.push_back(MakeAddPatch("bytes_before", mFileBytesBefore));
  patches.push_back(MakeAddPatch("bytes_after", mFileBytesAfter));
  patches.push_back(MakeAddPatch("snapshot_ids", mPurgedSnapshotIds));
}

}  // namespace zel
