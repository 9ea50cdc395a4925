/*
 * Collects a report's start and end times, its errors and the configuration texts seen meanwhile,
 * and writes the times and errors as one JSON object or as a list of patches. Both writers add the
 * common parts themselves and call a custom hook for the rest. The mutex covers the configuration
 * texts only; times and errors are read and written without it.
 */
#include "services/ReportBase.h"

#include "foundation/Checks.h"
#include "foundation/TimeHelpers.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <atomic>
#include <utility>

namespace zel {

namespace {

// Numbers the stored errors of every report of the process, in the order stored; only grows (tests reset it).
std::atomic<std::int64_t> gErrorIndex{0};

boost::posix_time::ptime UtcNow() {
  return boost::posix_time::microsec_clock::universal_time();
}

}  // namespace

// Both times come from one clock reading, so a report whose end is never set shows a duration of
// zero.
ReportBase::ReportBase() : mClock(&UtcNow) {
  mStartedTime = mClock();
  mEndedTime = mStartedTime;
}

ReportBase::~ReportBase() = default;

void ReportBase::SetStartedTime() {
  mStartedTime = mClock();
}

void ReportBase::SetEndedTime() {
  mEndedTime = mClock();
}

// Past kMaxErrors an error is only logged and counted: mErrorCount still grows, but no index is
// used up.
void ReportBase::AddError(const ReportError& error) {
  if (mErrors.size() >= kMaxErrors) {
    ZEL_LOG_DEBUG("Too many errors; unable to add: " << error.mErrorType << " info: " << error.mPath);
  } else {
    ReportError stored(error);
    // fetch_add returns the value before the increment, so the first error stored in the process
    // gets index 0.
    stored.mIndex = gErrorIndex.fetch_add(1);
    mErrors.push_back(std::move(stored));
  }
  ++mErrorCount;
}

void ReportBase::AddConfigState(std::string configText) {
  const std::string stamp = FormatTime(mClock(), UTC_TIME_FORMAT);
  std::lock_guard<std::mutex> lock(mMutex);
  // Texts whose stamps format alike share one entry, and the later one replaces the earlier.
  mConfigStates[stamp] = std::move(configText);
}

void ReportBase::DumpConfigStates() const {
  std::lock_guard<std::mutex> lock(mMutex);
  for (const auto& [stamp, text] : mConfigStates) {
    ZEL_LOG_WARN("config state at " << stamp << " was " << text);
  }
}

std::map<std::string, std::string> ReportBase::GetConfigStates() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mConfigStates;
}

void ReportBase::Serialize(nlohmann::json& object) const {
  object["StartedTime"] = FormatTime(mStartedTime, UTC_TIME_FORMAT);
  object["EndedTime"] = FormatTime(mEndedTime, UTC_TIME_FORMAT);
  // The hook runs between the times and the errors: it can overwrite the times, but an "Errors"
  // member it writes is replaced below.
  SerializeCustom(object);
  nlohmann::json list = nlohmann::json::array();
  for (const ReportError& error : mErrors) {
    nlohmann::json entry = nlohmann::json::object();
    error.Serialize(entry);
    list.push_back(std::move(entry));
  }
  nlohmann::json errors = nlohmann::json::object();
  // Counts the listed entries, not mErrorCount, so errors dropped at the limit are not included.
  errors["Count"] = mErrors.size();
  errors["ReasonCode"] = mReasonCode;
  errors["Diagnostics"] = mDiagnostics;
  errors["List"] = std::move(list);
  object["Errors"] = std::move(errors);
}

void ReportBase::SerializeV2(nlohmann::json& patches) const {
  patches.push_back(MakeAddPatch("started_time", FormatTime(mStartedTime, ISO8601_TIME_FORMAT)));
  patches.push_back(MakeAddPatch("ended_time", FormatTime(mEndedTime, ISO8601_TIME_FORMAT)));
  nlohmann::json list = nlohmann::json::array();
  for (const ReportError& error : mErrors) {
    nlohmann::json entry = nlohmann::json::object();
    error.SerializeV2(entry);
    list.push_back(std::move(entry));
  }
  nlohmann::json errors = nlohmann::json::object();
  errors["count"] = mErrors.size();
  errors["diagnostics"] = mDiagnostics;
  errors["list"] = std::move(list);
  // A code without a text leaves "reason" out, while Serialize writes the number whatever it is.
  if (const std::string reason = GetReasonText(mReasonCode); !reason.empty()) {
    errors["reason"] = reason;
  }
  patches.push_back(MakeAddPatch("errors", std::move(errors)));
  SerializeCustomV2(patches);
}

// A concrete report needs its own version; by the time this one throws, Serialize has already
// written the two times into the caller's object.
void ReportBase::SerializeCustom(nlohmann::json&) const {
  ZEL_THROW(ExCode::NotImplemented, std::string());
}

void ReportBase::SerializeCustomV2(nlohmann::json&) const {
  ZEL_THROW(ExCode::NotImplemented, std::string());
}

std::string ReportBase::GetReasonText(std::int32_t reasonCode) {
  switch (reasonCode) {
    case ReasonCode::Success:
      return "success";
    case ReasonCode::UnableToProcessSomeFiles:
      return "unable_to_process_some_files";
    case ReasonCode::UnableToProcessSomeFolders:
      return "unable_to_process_some_folders";
    case ReasonCode::CriticalError:
      return "critical_error";
    case ReasonCode::DiskError:
      return "disk_error";
    case ReasonCode::NetworkError:
      return "network_error";
    default:
      return std::string();
  }
}

// The member name goes into the path unescaped, so it must hold no "/" or "~", which JSON Pointer
// treats specially; "errors" becomes "/errors".
nlohmann::json ReportBase::MakeAddPatch(const std::string& member, nlohmann::json value) {
  nlohmann::json patch = nlohmann::json::object();
  patch["op"] = "add";
  patch["path"] = "/" + member;
  patch["value"] = std::move(value);
  return patch;
}

void ReportBase::ResetErrorIndexForTests() {
  gErrorIndex.store(0);
}

}  // namespace zel
