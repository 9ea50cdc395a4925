/*
 * Passes what the engine reports on to the job's report by two routes. Errors and configuration
 * states go across at once, while counters stay in the base class until CopyCounters assigns them.
 */
#include "jobs/BackupReportBridge.h"

#include "foundation/Exception.h"
#include "foundation/SafeInt.h"
#include "services/BackupReport.h"
#include "services/ReportError.h"

#include <utility>

namespace zel {

BackupReportBridge::BackupReportBridge(BackupReport& report) : mReport(report) {}

BackupReportBridge::~BackupReportBridge() = default;

void BackupReportBridge::AddError(std::int32_t type, const std::string& path) {
  // The qualified name calls the base version, which keeps and counts the error; an unqualified
  // call would come back to this override without end.
  BackupEngineReport::AddError(type, path);
  mReport.AddError(ReportError(type, path));
}

void BackupReportBridge::AddError(const Exception& exception, const std::string& path) {
  BackupEngineReport::AddError(exception, path);
  mReport.AddError(ReportError(exception, path));
}

void BackupReportBridge::AddError(const std::exception& exception, const std::string& path) {
  BackupEngineReport::AddError(exception, path);
  mReport.AddError(ReportError(exception, path));
}

void BackupReportBridge::AddConfigState(std::string configText) {
  mReport.AddConfigState(std::move(configText));
}

void BackupReportBridge::DumpConfigStates() const {
  mReport.DumpConfigStates();
}

std::int32_t BackupReportBridge::GetReasonCode() const {
  // Read from the job's report at every call, so a code set there later is seen.
  return mReport.mReasonCode;
}

void BackupReportBridge::CopyCounters() const {
  mReport.mSnapshotId = mSnapshotId;
  mReport.mFilesSearched = mFilesSearched;
  // SafeInt throws when the value does not fit, for instance above 9223372036854775807. The fields
  // assigned before it then keep their new values and the later ones their old.
  mReport.mBytesSearched = SafeInt<std::int64_t>(mBytesSearched);
  mReport.mFilesBackedUp = mFilesBackedUp;
  mReport.mFilesBackedUpStatus4 = mFilesBackedUpStatus4;
  mReport.mInaccessibleFolderCount = mInaccessibleFolderCount;
  mReport.mMissingSelectionCount = mMissingSelectionCount;
  mReport.mFilesRead = mFilesRead;
  mReport.mBytesBackedUp = mBytesBackedUp;
  mReport.mBytesInDb = mBytesInDb;
  mReport.mBytesTotal = mBytesTotal.load();
  mReport.mBytesCompleted = mBytesCompleted.load();
  mReport.mTransferSeconds = SafeInt<std::int64_t>(mTransferSeconds);
}

}  // namespace zel
