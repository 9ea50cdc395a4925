#pragma once

// zel::BackupReportBridge: the backup engine's report (BackupEngineReport, backup layer) over the backup job's
// report (BackupReport, services layer). The engine records into it as it runs: errors go on into the job's report
// as they come (and are kept by the engine's side as well, which counts them), configuration states and their dump
// are the job's report's; CopyCounters brings the engine's counters across when the run has ended.
//
// Ownership: borrows the job's report, which must outlive the bridge. Threads: as BackupEngineReport (the
// configuration states may come from dispatcher workers; the job's report locks them).

#include "backup/BackupEngineReport.h"

#include <cstdint>
#include <exception>
#include <string>

namespace zel {

class BackupReport;
class Exception;

class BackupReportBridge : public BackupEngineReport {
 public:
  explicit BackupReportBridge(BackupReport& report);
  ~BackupReportBridge() override;

  void AddError(std::int32_t type, const std::string& path) override;
  void AddError(const Exception& exception, const std::string& path) override;
  void AddError(const std::exception& exception, const std::string& path) override;
  void AddConfigState(std::string configText) override;
  void DumpConfigStates() const override;
  // The job's reason code.
  std::int32_t GetReasonCode() const override;

  // Sets the job report's snapshot id, search, file, byte, upload and progress counters from the engine's (the
  // same values again on a second call). 9004 for a count the job's report cannot hold.
  void CopyCounters() const;

 private:
  BackupReport& mReport;
};

}  // namespace zel
