/*
 * Feeds what the restore engine reports into the job's report by plain forwarding: errors pass
 * through at once, while the file and byte totals stay on the engine's side until CopyCounters
 * assigns them.
 */
#include "jobs/RestoreReportBridge.h"

#include "foundation/Exception.h"
#include "services/ReportError.h"
#include "services/RestoreReport.h"

#include <utility>

namespace zel {

RestoreReportBridge::RestoreReportBridge(RestoreReport& report) : mReport(report) {}

RestoreReportBridge::~RestoreReportBridge() = default;

void RestoreReportBridge::AddError(std::int32_t type, const std::string& path) {
  RestoreEngineReport::AddError(type, path);
  mReport.AddError(ReportError(type, path));
}

void RestoreReportBridge::AddError(const Exception& exception, const std::string& path) {
  RestoreEngineReport::AddError(exception, path);
  mReport.AddError(ReportError(exception, path));
}

void RestoreReportBridge::AddConfigState(std::string configText) {
  mReport.AddConfigState(std::move(configText));
}

void RestoreReportBridge::DumpConfigStates() const {
  mReport.DumpConfigStates();
}

std::int32_t RestoreReportBridge::GetReasonCode() const {
  return mReport.mReasonCode;
}

// Const although it writes, since the target is reached through a reference member. An early call
// leaves interim totals, which a later call replaces.
void RestoreReportBridge::CopyCounters() const {
  mReport.mTotalFilesRestored = mFilesRestored;
  mReport.mTotalBytesRestored = mBytesRestored;
}

}  // namespace zel
