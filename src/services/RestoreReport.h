#pragma once

// zel::RestoreReport: the report of one restore run (ReportBase.h): its identifier, what was restored and the
// outcome state. The restore job sets the identifier, times and state; the restore engine counts and adds the
// errors of single files. One thread at a time (see ReportBase).

#include "services/ReportBase.h"

#include <cstdint>
#include <string>

namespace zel {

class RestoreReport : public ReportBase {
 public:
  // "CurrentState" values set by the restore job.
  static constexpr std::int32_t kStateCompleted = 3;
  static constexpr std::int32_t kStateStopped = 4;
  static constexpr std::int32_t kStateFailed = 5;

  RestoreReport();

  // "/v1.0": "RestoreId", "CurrentState", "TotalFilesRestored", "TotalBytesRestored".
  void SerializeCustom(nlohmann::json& object) const override;
  // "/v2": "files_restored", "bytes_restored".
  void SerializeCustomV2(nlohmann::json& patches) const override;

  std::int32_t mTotalFilesRestored = 0;       // "TotalFilesRestored"
  std::uint64_t mTotalBytesRestored = 0;      // "TotalBytesRestored"
  std::string mRestoreId;                     // "RestoreId"
  std::int32_t mCurrentState = kStateFailed;  // "CurrentState"
};

}  // namespace zel
