#pragma once

// zel::CleanupReport: the report of one cleanup run (ReportBase.h): its identifier, the vault's size before and
// after, the snapshots it purged and the outcome state. The cleanup job sets the identifier, times and state
// (RecordFailure for a failed or stopped run); the cleanup engine fills the sizes and the purged snapshots. One
// thread at a time (see ReportBase).

#include "services/ReportBase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

class CleanupReport : public ReportBase {
 public:
  // "CleanupStateId" values the cleanup job chooses its final state by.
  static constexpr std::int32_t kStateCompleted = 4;  // completed, with or without errors
  static constexpr std::int32_t kStateFailed = 5;
  static constexpr std::int32_t kStateStopped = 6;

  CleanupReport();

  // The outcome of a run that failed (kStateFailed) or was stopped (kStateStopped): sets "CleanupStateId",
  // "ReasonCode" 500 (critical error) and the diagnostics to the error's text, and adds the error record, so that
  // the account service is never told that a failed cleanup succeeded.
  void RecordFailure(std::int32_t stateId, const ReportError& error);

  // "/v1.0": "CleanupReportId", "CleanupStateId", "FileBytesBefore", "FileBytesAfter", "Reason",
  // "PurgedSnapshotIds".
  void SerializeCustom(nlohmann::json& object) const override;
  // "/v2": "bytes_before", "bytes_after", "snapshot_ids".
  void SerializeCustomV2(nlohmann::json& patches) const override;

  std::string mCleanupReportId;                    // "CleanupReportId"
  std::int64_t mFileBytesBefore = 0;               // "FileBytesBefore"
  std::int64_t mFileBytesAfter = 0;                // "FileBytesAfter"
  std::vector<std::int64_t> mPurgedSnapshotIds;    // "PurgedSnapshotIds", in the order purged
  std::string mReason = "successful";              // "Reason"
  std::int32_t mCleanupStateId = kStateCompleted;  // "CleanupStateId"
};

}  // namespace zel
