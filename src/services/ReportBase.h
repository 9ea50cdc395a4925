#pragma once

// zel::ReportBase: what a backup, restore or cleanup job reports to the account service when it ends: its times,
// its outcome, a diagnostics text with a reason code, at most kMaxErrors error records, and (for the log only) the
// texts of the configuration in force while it ran. The subclasses (BackupReport, RestoreReport, CleanupReport)
// add their identifiers and counters and their share of the two serialisations: Serialize writes the "/v1.0"
// object, SerializeV2 the "/v2" JSON-patch list. Fields are public and named after their "/v1.0" keys.
//
// Ownership and threads: the job owns its report for the whole run and lends it to its engine. The fields, the
// error list and the serialisations take no lock: they belong to the job's worker thread (jobs run one at a time).
// Only the configuration states are also written from dispatcher workers ("ConfigurationLoaded"), so they sit
// behind mMutex. The process-wide error index, which numbers stored errors across all reports, is atomic.
//
// Errors: the serialisations throw what their content makes them throw (code 9004 for a count too large for its
// field, a standard conversion error for a backup configuration identifier that is not a decimal number, 9011 for
// the base class's own hooks). Nothing else throws.

#include "services/ReportError.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zel {

// "Errors"."ReasonCode" values with a "/v2" "reason" text.
namespace ReasonCode {
enum Type : std::int32_t {
  Success = 200,
  UnableToProcessSomeFiles = 400,
  UnableToProcessSomeFolders = 401,
  CriticalError = 500,
  DiskError = 501,
  NetworkError = 502,
};
}  // namespace ReasonCode

class ReportBase {
 public:
  static constexpr std::size_t kMaxErrors = 50;

  // The UTC clock of the report's times and configuration-state stamps.
  using Clock = std::function<boost::posix_time::ptime()>;

  ReportBase(const ReportBase&) = delete;
  ReportBase& operator=(const ReportBase&) = delete;
  virtual ~ReportBase();

  // "StartedTime" / "EndedTime" = now (microsecond UTC clock).
  void SetStartedTime();
  void SetEndedTime();

  // Every AddError call so far, refused ones included.
  int GetErrorCount() const { return mErrorCount; }

  // Stores a copy numbered with the process-wide error index (which then grows by one) while fewer than
  // kMaxErrors are stored; otherwise logs DEBUG "Too many errors; unable to add: <type> info: <path>" and stores
  // nothing. Counts the call in both cases.
  void AddError(const ReportError& error);
  const std::vector<ReportError>& GetErrors() const { return mErrors; }

  // Keeps configText under the current second ("%Y-%m-%d %H:%M:%SZ"), replacing a text of the same second.
  // Any thread.
  void AddConfigState(std::string configText);
  // Logs each kept state at WARN, oldest first: "config state at <time> was <text>". Any thread.
  void DumpConfigStates() const;
  // A copy of the kept states, by time text. Any thread.
  std::map<std::string, std::string> GetConfigStates() const;

  // "/v1.0": fills object (empty) with "StartedTime", "EndedTime", the subclass's members and "Errors" {"Count",
  // "ReasonCode", "Diagnostics", "List"}.
  virtual void Serialize(nlohmann::json& object) const;
  // "/v2": appends to patches (an empty array) the "add" entries "started_time", "ended_time", "errors" {"count",
  // "diagnostics", "list", "reason" for a known reason code}, then the subclass's entries.
  virtual void SerializeV2(nlohmann::json& patches) const;
  // The subclass's members and entries. The base versions throw code 9011 with an empty message.
  virtual void SerializeCustom(nlohmann::json& object) const;
  virtual void SerializeCustomV2(nlohmann::json& patches) const;

  // The "/v2" "reason" text of a reason code; empty for a code without one.
  static std::string GetReasonText(std::int32_t reasonCode);

  // One "/v2" patch entry {"op": "add", "path": "/" + member, "value": value}.
  static nlohmann::json MakeAddPatch(const std::string& member, nlohmann::json value);

  // Seams for tests: the clock of later stamps, and the process-wide error index set back to 0.
  void SetClock(Clock clock) { mClock = std::move(clock); }
  static void ResetErrorIndexForTests();

  std::string mDiagnostics;                        // "Errors"."Diagnostics"
  std::int32_t mReasonCode = ReasonCode::Success;  // "Errors"."ReasonCode"
  std::int32_t mErrorCount = 0;                    // AddError calls
  boost::posix_time::ptime mStartedTime;           // "StartedTime"
  boost::posix_time::ptime mEndedTime;             // "EndedTime"

 protected:
  // Both times = the moment of construction.
  ReportBase();

 private:
  Clock mClock;
  std::vector<ReportError> mErrors;  // in the order stored, at most kMaxErrors

  mutable std::mutex mMutex;
  // Guarded by mMutex.
  std::map<std::string, std::string> mConfigStates;  // UTC second text -> configuration text
};

}  // namespace zel
