#pragma once

// zel::RestoreEngineReport: what the restore engine records for the job's report while it runs: the files restored
// and their bytes, the error records of items it could not restore, and the configuration texts in force during the
// run. The job's report (zel::RestoreReport, in the web-services layer above this one) serialises them
// ("TotalFilesRestored", "TotalBytesRestored", the errors, the configuration states): the job either copies the
// fields across when the run ends or derives from this class and forwards the virtual hooks to its own report as
// they happen. The engine reads the job's reason code through GetReasonCode.
//
// Errors: at most kMaxErrors records are kept; further ones are logged at DEBUG ("Too many errors; unable to add: ")
// and dropped, while GetErrorCount counts every call.
//
// Threads: the job's worker owns the report and the engine writes it from there. The configuration states sit
// behind a mutex because "ConfigurationLoaded" handlers add them from dispatcher workers.

#include "backup/EngineConfigStates.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace zel {

class Exception;

// Error record types the restore writes (the job report's "ErrorType").
namespace RestoreErrorType {
enum Type : std::int32_t {
  ZelException = 101,                  // an item failed with a zel::Exception
  FileIntegrityCheckFailed = 106,      // the restored content's digest is not the recorded one
  CrossPlatformIncompatibility = 107,  // a link recorded on a system of another path style
  FileMissingBlocks = 108,             // the file has blocks marked not valid in the vault
};
}  // namespace RestoreErrorType

class RestoreEngineReport {
 public:
  static constexpr std::size_t kMaxErrors = 50;
  // The reason code while nothing has set another one.
  static constexpr std::int32_t kReasonSuccess = 200;

  struct Error {
    std::int32_t mType = RestoreErrorType::ZelException;
    std::string mPath;
    // For records made from an exception: the originating code (0 for a standard exception), the originating
    // message or what() text, and the full text of a zel::Exception.
    std::int32_t mCode = 0;
    std::string mDescription;
    std::string mDetails;
  };

  RestoreEngineReport();
  RestoreEngineReport(const RestoreEngineReport&) = delete;
  RestoreEngineReport& operator=(const RestoreEngineReport&) = delete;
  virtual ~RestoreEngineReport();

  // An error record of a type with a path and no details; of a zel::Exception (type 101).
  virtual void AddError(std::int32_t type, const std::string& path);
  virtual void AddError(const Exception& exception, const std::string& path);
  // Keeps the configuration text under the current UTC second ("%Y-%m-%d %H:%M:%SZ"). Any thread.
  virtual void AddConfigState(std::string configText);
  // Logs each kept state at WARN, oldest first: "config state at <time> was <text>". Any thread.
  virtual void DumpConfigStates() const;
  // The job's reason code; kReasonSuccess until the job sets another one.
  virtual std::int32_t GetReasonCode() const { return mReasonCode; }
  // An item (its path as the snapshot records it, as AddError gets it) joined mFilesRestored, or left it again
  // (a file that waited for its name and failed, or an item whose name a failed sync left in doubt). For observers of
  // what a run counted; nothing by default.
  virtual void ItemCounted(const std::string& path) { static_cast<void>(path); }
  virtual void ItemUncounted(const std::string& path) { static_cast<void>(path); }

  const std::vector<Error>& GetErrors() const { return mErrors; }
  int GetErrorCount() const { return mErrorCount; }
  std::map<std::string, std::string> GetConfigStates() const;

  std::int32_t mReasonCode = kReasonSuccess;
  // Items restored ("TotalFilesRestored") and their bytes ("TotalBytesRestored").
  std::int32_t mFilesRestored = 0;
  std::uint64_t mBytesRestored = 0;

 protected:
  // Stores the record while fewer than kMaxErrors are kept; counts the call either way.
  void StoreError(Error error);

 private:
  std::vector<Error> mErrors;
  int mErrorCount = 0;
  EngineConfigStates mConfigStates;
};

}  // namespace zel
