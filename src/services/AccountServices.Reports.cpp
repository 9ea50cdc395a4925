// zel::AccountServices: job reports and operation states.

#include "services/AccountServices.h"
#include "foundation/Checks.h"
#include "foundation/OutsideInputBounds.h"
#include "http/HttpClient.h"
#include "services/AccountServicesFrame.h"
#include "services/BackupReport.h"
#include "services/CleanupReport.h"
#include "services/RestoreReport.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

namespace zel {

namespace {

// Report bodies carry file names, which on this platform need not be UTF-8: such bytes are written as U+FFFD
// rather than failing the whole report, so that a job's outcome always reaches the account service.
std::string WriteReportBody(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Picks the route by the dialect in force at the time of the call. Under "/v2" the backup
// identifier becomes the end of the path; the "/v1.0" path is fixed and carries none.
void AccountServices::SendBackupReport(const std::string& host, const CleanString& token, const BackupReport& report) {
  if (ApiDialect::Get().IsV2()) {
    // The "%1%" is left for SendReportV2 to replace with the project, and the trailing "/" is
    // needed because the identifier is appended directly after it.
    SendReportV2(host, "/v2/%1%/backups/", token, report, report.mBackupId);
  } else {
    SendReport(host, "/v1.0/backup/report", token, report);
  }
}

void AccountServices::SendRestoreReport(const std::string& host, const CleanString& token,
                                        const RestoreReport& report) {
  if (ApiDialect::Get().IsV2()) {
    SendReportV2(host, "/v2/%1%/restores/", token, report, report.mRestoreId);
  } else {
    SendReport(host, "/v1.0/restore/report", token, report);
  }
}

// Follows the same pattern as the backup and restore reports, with mCleanupReportId as the end of
// the "/v2" path.
void AccountServices::SendCleanupReport(const std::string& host, const CleanString& token,
                                        const CleanupReport& report) {
  if (ApiDialect::Get().IsV2()) {
    SendReportV2(host, "/v2/%1%/cleanups/", token, report, report.mCleanupReportId);
  } else {
    SendReport(host, "/v1.0/cleanup/report", token, report);
  }
}

// Sends a whole report as one JSON object with PUT. The "/v2" counterpart sends a list of changes
// with PATCH instead.
void AccountServices::SendReport(const std::string& host, const std::string& path, const CleanString& token,
                                 const ReportBase& report) {
  ZEL_TRACE();
  const BootstrapSettings settings = account::ReadBootstrapSettings();
  HttpRequest request = account::MakeRequest(host, path, settings.https);
  SetCommonHeaders(request, token, std::string());
  // Created as an object, not left null, so a report that writes no members still gives {}.
  nlohmann::json object = nlohmann::json::object();
  report.Serialize(object);
  const std::string body = WriteReportBody(object);
  ZEL_LOG_DEBUG("Sending report " << body);
  try {
    const HttpResponse response = HttpClient::GetInstance().PutText(request, body);
    LogTransactionInformation(request, response);
    // The throw sits inside the try block, so a refusal and a failed connection both pass through
    // the catch macro below.
    if (!response.IsSuccess()) {
      ZEL_THROW(ExCode::UnexpectedApiStatus,
                boost::format("API: Error submitting report (Server returned HTTP %1%)") % response.GetStatusCode());
    }
  }
  ZEL_ACCOUNT_CATCH_AND_RETHROW()
}

// Sends a report as a JSON patch on the entry that the identifier names. With the format
// "/v2/%1%/backups/", project "p1" and identifier "b2", the path is "/v2/p1/backups/b2".
void AccountServices::SendReportV2(const std::string& host, const std::string& pathFormat, const CleanString& token,
                                   const ReportBase& report, std::string id) {
  ZEL_TRACE();
  const BootstrapSettings settings = account::ReadBootstrapSettings();
  // The identifier is appended after formatting, not put into the format text: a "%" in its
  // encoded form would otherwise be read as a placeholder.
  const std::string path = (boost::format(pathFormat) % account::EncodePathSegment(settings.projectId)).str() +
                           account::EncodePathSegment(id);
  HttpRequest request = account::MakeRequest(host, path, settings.https);
  SetCommonHeaders(request, token, settings.projectId);
  // Must stay after SetCommonHeaders, which sets the general content type.
  request.SetHeader("Content-Type", account::kJsonPatchContentType);
  // Starts as an empty array, the form a JSON patch requires, and SerializeV2 adds its operations
  // to it.
  nlohmann::json patches = nlohmann::json::array();
  report.SerializeV2(patches);
  const std::string body = WriteReportBody(patches);
  ZEL_LOG_DEBUG("Sending report " << body);
  try {
    const HttpResponse response = HttpClient::GetInstance().PatchText(request, body);
    LogTransactionInformation(request, response);
    if (!response.IsSuccess()) {
      ZEL_THROW(ExCode::UnexpectedApiStatus,
                boost::format("API: Error submitting report (Server returned HTTP %1%)") % response.GetStatusCode());
    }
  }
  ZEL_ACCOUNT_CATCH_AND_RETHROW()
}

// Translates a state into the route of the current dialect, then leaves the sending to
// UpdateOperationStateV2 or to the overload below. A state that has no route in that dialect
// throws NotImplemented before anything is sent.
void AccountServices::UpdateOperationState(const std::string& host, const CleanString& token, std::string id,
                                           OperationState::Type state) {
  ZEL_TRACE();
  if (ApiDialect::Get().IsV2()) {
    const std::optional<OperationState::V2Route> route = OperationState::GetV2Route(state);
    if (!route) {
      ZEL_THROW(ExCode::NotImplemented, std::string());
    }
    ZEL_LOG_INFO("state: " << route->state);
    const BootstrapSettings settings = account::ReadBootstrapSettings();
    const std::string path =
        account::V2Path(settings.projectId, "/" + route->collection + "/" + account::EncodePathSegment(id));
    // Written by hand, blanks included, as the account service has always received it.
    const std::string body = R"([{"op": "replace", "path": "/state", "value": ")" + route->state + R"(" }])";
    ZEL_LOG_INFO("API: Sending state \"" << route->state << "\" with " << body << " for " << route->collection
                                         << "_id [" << id << "]");
    // Body first, then path: both are plain strings, so swapping them would still compile.
    UpdateOperationStateV2(host, token, body, path);
    return;
  }
  const std::optional<OperationState::V1Route> route = OperationState::GetV1Route(state);
  if (!route) {
    ZEL_THROW(ExCode::NotImplemented, std::string());
  }
  ZEL_LOG_INFO("state: " << route->state);
  // With kind "backup" and state "done" this gives "backup/done"; the overload below puts "/v1.0/"
  // in front.
  const std::string subPath = route->kind + "/" + route->state;
  nlohmann::json object = nlohmann::json::object();
  // The route also decides the member name under which the identifier is sent; the value goes out
  // as text, not as a number.
  object[route->member] = id;
  const std::string body = WriteReportBody(object);
  // A copy, because the capital letter is meant for the log line alone; the path above keeps the
  // lower-case form.
  std::string kind = route->kind;
  // Works for a first letter from a to z: "b" is 98, and 98 - 97 + 65 = 66 is "B". The kind must
  // not be empty.
  kind[0] = static_cast<char>(kind[0] - 'a' + 'A');
  ZEL_LOG_DEBUG(kind << " ID: " << id);
  ZEL_LOG_INFO("API: Sending state \"" << route->state << "\" with " << body);
  // The string as fourth argument selects the sending overload, not this method again, which takes
  // a state there.
  UpdateOperationState(host, token, body, subPath);
}

// Posts a finished body to a path under "/v1.0/". The project is not named in the headers.
void AccountServices::UpdateOperationState(const std::string& host, const CleanString& token, const std::string& body,
                                           const std::string& subPath) {
  ZEL_TRACE();
  ZEL_LOG_INFO("body: " << body);
  const std::string path = "/v1.0/" + subPath;
  ZEL_LOG_INFO("url path: " << path);
  // The test is on subPath because the full path already holds the prefix and so cannot be empty.
  // An empty one returns quietly, without an exception.
  if (subPath.empty()) {
    ZEL_LOG_INFO("empty URL: no HTTP request sent");
    return;
  }
  const BootstrapSettings settings = account::ReadBootstrapSettings();
  HttpRequest request = account::MakeRequest(host, path, settings.https);
  SetCommonHeaders(request, token, std::string());
  try {
    const HttpResponse response = HttpClient::GetInstance().PostText(request, body);
    LogTransactionInformation(request, response);
    if (!response.IsSuccess()) {
      const std::string message = (boost::format("API: server returned HTTP code %1% for URL %2% body %3%") %
                                   response.GetStatusCode() % path % body)
                                      .str();
      ZEL_LOG_ERROR(message);
      // The log line and the exception share one text, which includes the path and the request
      // body.
      ZEL_THROW(ExCode::UnexpectedApiStatus, message);
    }
    ZEL_LOG_DEBUG("reponse code: " << response.GetStatusCode());
  }
  ZEL_ACCOUNT_CATCH_AND_RETHROW()
}

// The "/v2" sender takes the complete path, with no prefix added, and also returns without sending
// when it is empty.
void AccountServices::UpdateOperationStateV2(const std::string& host, const CleanString& token, const std::string& body,
                                             const std::string& path) {
  ZEL_TRACE();
  ZEL_LOG_INFO("body: " << body);
  if (path.empty()) {
    ZEL_LOG_INFO("empty URL: no HTTP request sent");
    return;
  }
  const BootstrapSettings settings = account::ReadBootstrapSettings();
  HttpRequest request = account::MakeRequest(host, path, settings.https);
  // The project in the headers comes from the settings read here, while the one in the path was
  // put there by the caller from its own reading.
  SetCommonHeaders(request, token, settings.projectId);
  request.SetHeader("Content-Type", account::kJsonPatchContentType);
  try {
    const HttpResponse response = HttpClient::GetInstance().PatchText(request, body);
    LogTransactionInformation(request, response);
    if (!response.IsSuccess()) {
      // The answer's body goes through CutForLog first, as this text ends up both in the log and
      // in the exception.
      const std::string message =
          (boost::format("API: server returned HTTP code %1% for URL %2% body %3%, resp body %4%") %
           response.GetStatusCode() % path % body % CutForLog(response.GetBody()))
              .str();
      ZEL_LOG_ERROR(message);
      ZEL_THROW(ExCode::UnexpectedApiStatus, message);
    }
    ZEL_LOG_INFO("reponse code: " << response.GetStatusCode());
  }
  ZEL_ACCOUNT_CATCH_AND_RETHROW()
}

}  // namespace zel
