#pragma once

// zel::RestoreReportBridge: the restore engine's report (RestoreEngineReport, restore layer) over the restore job's
// report (RestoreReport, services layer). Errors go on into the job's report as they come (and are counted by the
// engine's side as well); configuration states and their dump are the job's report's; CopyCounters brings the
// files and bytes restored across when the run has ended.
//
// Ownership: borrows the job's report, which must outlive the bridge. Threads: as RestoreEngineReport.

#include "restore/RestoreEngineReport.h"

#include <cstdint>
#include <string>

namespace zel {

class Exception;
class RestoreReport;

class RestoreReportBridge : public RestoreEngineReport {
 public:
  explicit RestoreReportBridge(RestoreReport& report);
  ~RestoreReportBridge() override;

  void AddError(std::int32_t type, const std::string& path) override;
  void AddError(const Exception& exception, const std::string& path) override;
  void AddConfigState(std::string configText) override;
  void DumpConfigStates() const override;
  // The job's reason code.
  std::int32_t GetReasonCode() const override;

  // Sets the job report's "TotalFilesRestored" and "TotalBytesRestored" from the engine's counts (the same values
  // again on a second call).
  void CopyCounters() const;

 private:
  RestoreReport& mReport;
};

}  // namespace zel
