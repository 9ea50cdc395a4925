#pragma once

// zel::CleanupEngineReport: what the cleanup engine records for the job's report while it runs: the stored bytes
// of the vault before and after, the snapshots the run purged, the files found with missing blocks, and the
// configuration texts in force during the run. The job's report (zel::CleanupReport, in the web-services layer
// above this one) serialises them: the job either copies the fields across when the run ends or derives from this
// class and forwards the virtual hooks to its own report as they happen. The job also owns the cleanup id (the
// progress events carry it) and the reason code the engine reads.
//
// Errors: at most kMaxErrors records are kept; further ones are logged at DEBUG ("Too many errors; unable to add:
// ") and dropped, while GetErrorCount counts every call. Nothing here throws but on exhausted memory.
//
// Threads: the job's worker owns the report and the engine writes it from that thread. The configuration states
// sit behind a mutex, because "ConfigurationLoaded" handlers add them from dispatcher workers. The report must
// outlive the engine.

#include "backup/EngineConfigStates.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zel {

// Error record types the cleanup writes (the job report's "ErrorType").
namespace CleanupErrorType {
enum Type : std::int32_t {
  FileMissingBlocks = 108,  // a file version uses a block of a bundle that is missing or damaged in storage
};
}  // namespace CleanupErrorType

class CleanupEngineReport {
 public:
  static constexpr std::size_t kMaxErrors = 50;
  // The reason code while nothing has set another one.
  static constexpr std::int32_t kReasonSuccess = 200;

  struct Error {
    std::int32_t mType = 0;
    std::string mPath;
  };

  explicit CleanupEngineReport(std::string cleanupId = std::string());
  CleanupEngineReport(const CleanupEngineReport&) = delete;
  CleanupEngineReport& operator=(const CleanupEngineReport&) = delete;
  virtual ~CleanupEngineReport();

  // An error record of a type with a path.
  virtual void AddError(std::int32_t type, const std::string& path);
  // Keeps the configuration text under the current UTC second ("%Y-%m-%d %H:%M:%SZ"). Any thread.
  virtual void AddConfigState(std::string configText);
  // Logs each kept state at WARN, oldest first: "config state at <time> was <text>". Any thread.
  virtual void DumpConfigStates() const;
  // The job's reason code; kReasonSuccess until the job sets another one.
  virtual std::int32_t GetReasonCode() const { return mReasonCode; }

  const std::string& GetCleanupId() const { return mCleanupId; }
  const std::vector<Error>& GetErrors() const { return mErrors; }
  int GetErrorCount() const { return mErrorCount; }
  std::map<std::string, std::string> GetConfigStates() const;

  std::int32_t mReasonCode = kReasonSuccess;
  // Stored bytes of all blocks when the database was opened and when the run completed.
  std::int64_t mBytesBefore = 0;
  std::int64_t mBytesAfter = 0;
  // The completed snapshots the run removed, in the order they were listed (newest first).
  std::vector<std::int64_t> mPurgedSnapshotIds;

 private:
  const std::string mCleanupId;
  std::vector<Error> mErrors;
  int mErrorCount = 0;
  EngineConfigStates mConfigStates;
};

}  // namespace zel
