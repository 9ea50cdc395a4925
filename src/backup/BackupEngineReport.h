#pragma once

// zel::BackupEngineReport: what the backup engine records for the job's report while it runs: the counters of the
// search, the file phase and the uploads, the error records of items it could not handle, and the configuration
// texts in force during the run. The job's report (zel::BackupReport, in the web-services layer above this one)
// serialises them: the job either copies the fields across when the run ends or derives from this class and
// forwards the virtual hooks to its own report as they happen.
//
// Errors: at most kMaxErrors records are kept; further ones are logged at DEBUG ("Too many errors; unable to add:
// ") and dropped, while GetErrorCount counts every call. A counter addition that would overflow throws 9004.
//
// Threads: the job's worker owns the report. Two parts are shared: the progress figures (mBytesCompleted,
// mBytesTotal) are atomics, read and raised by progress ticks on upload threads; the configuration states sit
// behind a mutex because "ConfigurationLoaded" handlers add them from dispatcher workers. Everything else belongs
// to the engine's thread.

#include "backup/EngineConfigStates.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace zel {

class Exception;

// Error record types the engine writes (the job report's "ErrorType").
namespace BackupErrorType {
enum Type : std::int32_t {
  Unknown = 100,                   // a note about the run, the text in the path
  ZelException = 101,              // an item failed with a zel::Exception
  StdException = 102,              // an item failed with another standard exception
  MissingInclusion = 103,          // an inclusion of the configuration does not exist
  InaccessibleFileOrFolder = 104,  // a folder could not be listed, or a path is not valid UTF-8
};
}  // namespace BackupErrorType

// The report's reason code while nothing has set another one.
inline constexpr std::int32_t kReportReasonSuccess = 200;

// Adds n to the counter; 9004 "Integer overflow" when the sum does not fit (the counter then keeps its value).
void AddChecked(std::atomic<std::uint64_t>& counter, std::uint64_t n);

class BackupEngineReport {
 public:
  static constexpr std::size_t kMaxErrors = 50;

  struct Error {
    std::int32_t mType = BackupErrorType::Unknown;
    std::string mPath;
    // For records made from an exception: the originating code (0 for a standard exception), the originating
    // message or what() text, and the full text of a zel::Exception.
    std::int32_t mCode = 0;
    std::string mDescription;
    std::string mDetails;
  };

  BackupEngineReport();
  BackupEngineReport(const BackupEngineReport&) = delete;
  BackupEngineReport& operator=(const BackupEngineReport&) = delete;
  virtual ~BackupEngineReport();

  // An error record of a type with a path and no details; of a zel::Exception (type 101); of another standard
  // exception (type 102).
  virtual void AddError(std::int32_t type, const std::string& path);
  virtual void AddError(const Exception& exception, const std::string& path);
  virtual void AddError(const std::exception& exception, const std::string& path);
  // Keeps the configuration text under the current UTC second ("%Y-%m-%d %H:%M:%SZ"). Any thread.
  virtual void AddConfigState(std::string configText);
  // Logs each kept state at WARN, oldest first: "config state at <time> was <text>". Any thread.
  virtual void DumpConfigStates() const;
  // The job's reason code; kReportReasonSuccess until the job sets another one.
  virtual std::int32_t GetReasonCode() const { return mReasonCode; }

  const std::vector<Error>& GetErrors() const { return mErrors; }
  int GetErrorCount() const { return mErrorCount; }
  std::map<std::string, std::string> GetConfigStates() const;

  std::int32_t mReasonCode = kReportReasonSuccess;
  std::int64_t mSnapshotId = -1;
  // Search.
  std::int32_t mFilesSearched = 0;
  std::uint64_t mBytesSearched = 0;
  std::int32_t mFilesToBackUp = 0;
  std::int32_t mInaccessibleFolderCount = 0;
  std::int32_t mMissingSelectionCount = 0;
  // File phase: new items and changed items backed up (their sum is the report's "FilesBackedUp"), files read to
  // their end, bytes of new blocks stored.
  std::int32_t mFilesBackedUp = 0;
  std::int32_t mFilesBackedUpStatus4 = 0;
  std::uint64_t mFilesRead = 0;
  std::uint64_t mBytesBackedUp = 0;
  // Progress: bytes to deduplicate (set by the search) and bytes fed to chunking.
  std::atomic<std::uint64_t> mBytesTotal{0};
  std::atomic<std::uint64_t> mBytesCompleted{0};
  // Uploads: the vault-database archive's size and the seconds spent uploading bundles and the archive.
  std::uint64_t mBytesInDb = 0;
  std::uint64_t mTransferSeconds = 0;

 protected:
  // Stores the record while fewer than kMaxErrors are kept; counts the call either way.
  void StoreError(Error error);

 private:
  std::vector<Error> mErrors;
  int mErrorCount = 0;
  EngineConfigStates mConfigStates;
};

}  // namespace zel
