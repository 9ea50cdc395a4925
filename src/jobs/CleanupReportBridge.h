#pragma once

// zel::CleanupReportBridge: the cleanup engine's report (CleanupEngineReport, cleanup layer) over the cleanup job's
// report (CleanupReport, services layer). Errors go on into the job's report as they come (and are counted by the
// engine's side as well); configuration states and their dump are the job's report's; CopyCounters brings the
// vault's sizes and the purged snapshots across when the run has ended.
//
// Ownership: borrows the job's report, which must outlive the bridge. Threads: as CleanupEngineReport.

#include "cleanup/CleanupEngineReport.h"

#include <cstdint>
#include <string>

namespace zel {

class CleanupReport;

class CleanupReportBridge : public CleanupEngineReport {
 public:
  // The engine's progress events carry the cleanup id.
  CleanupReportBridge(CleanupReport& report, std::string cleanupId);
  ~CleanupReportBridge() override;

  void AddError(std::int32_t type, const std::string& path) override;
  void AddConfigState(std::string configText) override;
  void DumpConfigStates() const override;
  // The job's reason code.
  std::int32_t GetReasonCode() const override;

  // Sets the job report's "FileBytesBefore", "FileBytesAfter" and "PurgedSnapshotIds" from the engine's (the same
  // values again on a second call).
  void CopyCounters() const;

 private:
  CleanupReport& mReport;
};

}  // namespace zel
