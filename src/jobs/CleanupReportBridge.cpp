/*
 * Feeds what the cleanup engine reports into the job's own report. Errors and configuration states
 * pass through as they come, but sizes and purged snapshot ids collect in the base class and reach
 * the job's report only through CopyCounters.
 */
#include "jobs/CleanupReportBridge.h"

#include "services/CleanupReport.h"
#include "services/ReportError.h"

#include <utility>

namespace zel {

CleanupReportBridge::CleanupReportBridge(CleanupReport& report, std::string cleanupId)
    : CleanupEngineReport(std::move(cleanupId)), mReport(report) {}

CleanupReportBridge::~CleanupReportBridge() = default;

void CleanupReportBridge::AddError(std::int32_t type, const std::string& path) {
  CleanupEngineReport::AddError(type, path);
  mReport.AddError(ReportError(type, path));
}

void CleanupReportBridge::AddConfigState(std::string configText) {
  mReport.AddConfigState(std::move(configText));
}

void CleanupReportBridge::DumpConfigStates() const {
  mReport.DumpConfigStates();
}

std::int32_t CleanupReportBridge::GetReasonCode() const {
  return mReport.mReasonCode;
}

// Const although it writes, because the reference member leaves the report it refers to mutable.
void CleanupReportBridge::CopyCounters() const {
  mReport.mFileBytesBefore = mBytesBefore;
  mReport.mFileBytesAfter = mBytesAfter;
  mReport.mPurgedSnapshotIds = mPurgedSnapshotIds;
}

}  // namespace zel
