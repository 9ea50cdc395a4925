/*
 * Adds a restore run's share to both serialisations of a job report: "/v1.0" gets the identifier,
 * the state and the two counters, "/v2" the counters alone.
 */
#include "services/RestoreReport.h"

namespace zel {

RestoreReport::RestoreReport() = default;

void RestoreReport::SerializeCustom(nlohmann::json& object) const {
  object["RestoreId"] = mRestoreId;
  object["CurrentState"] = mCurrentState;
  object["TotalFilesRestored"] = mTotalFilesRestored;
  object["TotalBytesRestored"] = mTotalBytesRestored;
}

void RestoreReport::SerializeCustomV2(nlohmann::json& patches) const {
  patches.push_back(MakeAddPatch("files_restored", mTotalFilesRestored));
  patches.push_back(MakeAddPatch("bytes_restored", mTotalBytesRestored));
}

}  // namespace zel
