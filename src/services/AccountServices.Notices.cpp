// Notices: the agent's start and shutdown, the outcome of volume-encryption requests, and the log upload.

#include "services/AccountServices.h"
#include "http/HttpClient.h"
#include "services/AccountServicesFrame.h"

#include <boost/format.hpp>
#include <nlohmann/json.hpp>

namespace zel {

namespace {

// One notice of the request frame: where it goes, what it carries and how its refusal reads.
struct Notice {
  // Built ready to send: BuildRequest passes it to MakeRequest unchanged, so any identifier in it
  // must already be encoded.
  std::string path;
  // Stays empty for the "/v1.0" startup and shutdown notices, whose path says everything; Send
  // posts it as it stands.
  std::string body;
  // Stays empty for the "/v1.0" notices and for the "/v2" notice that volume encryption was
  // enabled.
  std::string projectId;  // given to the common headers
  bool patch = false;     // a "/v2" JSON patch (PATCH, its own content type) rather than a POST
};

// Turns a notice into a request for the host. The https choice comes from the bootstrap settings
// read here, apart from the reading the notice builders make for the project identifier.
HttpRequest BuildRequest(const std::string& host, const CleanString& authToken, const Notice& notice) {
  const AccountServices::BootstrapSettings settings = account::ReadBootstrapSettings();
  HttpRequest request = account::MakeRequest(host, notice.path, settings.https);
  AccountServices::SetCommonHeaders(request, authToken, notice.projectId);
  // Comes after SetCommonHeaders, which sets a "Content-Type" of its own; in the other order the
  // common one would be written last.
  if (notice.patch) {
    request.SetHeader("Content-Type", account::kJsonPatchContentType);
  }
  return request;
}

// Sends the notice and logs the transaction; a refusal logs the failure line at the level given (none when the
// prefix is empty) and throws 1001 with the status in the message.
void Send(HttpRequest& request, const Notice& notice, const char* failurePrefix, bool errorLevel, const char* message) {
  // The verb follows the same flag that chose the content type in BuildRequest, so both functions
  // must be given the same notice.
  HttpClient& client = HttpClient::GetInstance();
  const HttpResponse response =
      notice.patch ? client.PatchText(request, notice.body) : client.PostText(request, notice.body);
  // Stands before the status check so that a refused transaction is logged too.
  AccountServices::LogTransactionInformation(request, response);
  if (!response.IsSuccess()) {
    // The prefix is read without a null test: a caller that wants no failure line passes "", not a
    // null pointer.
    if (*failurePrefix != '\0') {
      if (errorLevel) {
        ZEL_LOG_ERROR(failurePrefix << response.GetStatusCode());
      } else {
        ZEL_LOG_DEBUG(failurePrefix << response.GetStatusCode());
      }
    }
    // The message needs exactly one placeholder, such as the "%d" the callers use, because
    // boost::format by default throws when the number of arguments does not match.
    ZEL_THROW(ExCode::UnexpectedApiStatus, boost::format(message) % response.GetStatusCode());
  }
}

// The event name travels in the body under "/v2" and in the path under "/v1.0". For "startup" that
// is {"event":"startup"} sent to the agent's "/events", or an empty body sent to
// "/v1.0/agent/startup".
Notice AgentNotice(const char* event) {
  // One snapshot serves both the version test and the agent identifier, so the two belong together
  // even if the dialect is set again meanwhile.
  const ApiDialect::Snapshot dialect = ApiDialect::Get();
  Notice notice;
  if (dialect.IsV2()) {
    const std::string projectId = account::ReadBootstrapSettings().projectId;
    notice.path = account::V2AgentPath(projectId, dialect.agentId, "/events");
    notice.body = account::WriteCompact({{"event", event}});
    notice.projectId = projectId;
  } else {
    notice.path = std::string("/v1.0/agent/") + event;
  }
  return notice;
}

// "/v2" sends the action, "/v1.0" the request identifier; only the password notice names the project in its
// headers.
Notice VolumeNotice(const char* action, const char* v1Path, bool projectHeader, const std::string& requestId,
                    const std::string& volumeUri, bool succeeded) {
  const ApiDialect::Snapshot dialect = ApiDialect::Get();
  Notice notice;
  if (dialect.IsV2()) {
    const std::string projectId = account::ReadBootstrapSettings().projectId;
    // The request identifier goes into the path as one encoded segment, which is why the "/v2"
    // body does not repeat it.
    notice.path = account::V2AgentPath(projectId, dialect.agentId,
                                       "/vault-encryption-requests/" + account::EncodePathSegment(requestId));
    // The volume URI has no place in the "/v2" body; a value given by the caller is used under
    // "/v1.0" alone.
    notice.body = account::WriteCompact({{"action", action}, {"succeeded", succeeded}});
    notice.projectId = projectHeader ? projectId : std::string();
  } else {
    notice.path = v1Path;
    nlohmann::json body = {{"RequestId", requestId}, {"Succeeded", succeeded}};
    // An empty URI leaves the member out instead of sending an empty text.
    // SendVolumeEncryptionEnabled relies on this, as it has no URI to give.
    if (!volumeUri.empty()) {
      body["VolumeUri"] = volumeUri;
    }
    notice.body = account::WriteCompact(body);
  }
  return notice;
}

// Covers both ends of an upload. The outcome is read in one case, the finished notice of "/v1.0";
// in the other three cases the argument has no effect.
Notice LogUploadNotice(bool finished, const std::string& requestId, bool succeeded) {
  const ApiDialect::Snapshot dialect = ApiDialect::Get();
  Notice notice;
  if (dialect.IsV2()) {
    const std::string projectId = account::ReadBootstrapSettings().projectId;
    notice.path =
        account::V2AgentPath(projectId, dialect.agentId, "/logfiles/" + account::EncodePathSegment(requestId));
    // The "/v2" state does not carry the outcome: the request is completed either way.
    notice.body = account::WriteCompact(nlohmann::json::array(
        {{{"op", "replace"}, {"path", "/state"}, {"value", finished ? "completed" : "started"}}}));
    notice.projectId = projectId;
    // Switches two things together: the JSON-patch content type in BuildRequest and the PATCH verb
    // in Send. The body above is a patch array, so it needs both.
    notice.patch = true;
  } else if (finished) {
    notice.path = "/v1.0/agent/logupload/finished";
    notice.body = account::WriteCompact({{"RequestId", requestId}, {"Succeeded", succeeded}});
  } else {
    notice.path = "/v1.0/agent/logupload/started";
    notice.body = account::WriteCompact({{"RequestId", requestId}});
  }
  return notice;
}

}  // namespace

// Builds the notice, then the request, then sends it. A refusal is logged and reaches the caller
// as an exception, unlike in the log upload notices.
void AccountServices::SendAgentStarted(const std::string& host, const CleanString& authToken) {
  ZEL_TRACE();
  const Notice notice = AgentNotice("startup");
  HttpRequest request = BuildRequest(host, authToken, notice);
  try {
    // The false selects DEBUG for the failure line, since the caller still learns of the refusal
    // from the exception.
    Send(request, notice, "agent start notification failure: ", false,
         "API: Could not notify agent started. Server returned HTTP %d");
  }
  ZEL_ACCOUNT_CATCH_AND_RETHROW()
}

void AccountServices::SendAgentShutdown(const std::string& host, const CleanString& authToken) {
  ZEL_TRACE();
  const Notice notice = AgentNotice("shutdown");
  HttpRequest request = BuildRequest(host, authToken, notice);
  try {
    Send(request, notice, "agent shutdown notification failure: ", false,
         "API: Could not notify agent shutdown. Server returned HTTP %d");
  }
  ZEL_ACCOUNT_CATCH_AND_RETHROW()
}

void AccountServices::SendVolumePasswordChanged(const std::string& host, const CleanString& authToken,
                                                const std::string& requestId, const std::string& volumeUri,
                                                bool succeeded) {
  ZEL_TRACE();
  // The true puts the project into the common headers under "/v2"; it has no effect under "/v1.0".
  const Notice notice =
      VolumeNotice("changed", "/v1.0/agent/encryption/volumepasswordchanged", true, requestId, volumeUri, succeeded);
  HttpRequest request = BuildRequest(host, authToken, notice);
  try {
    // The empty prefix means no failure line of its own; the status is still in the exception's
    // message.
    Send(request, notice, "", false,
         "API: Could not notify Account Services that a volume password changed. Server returned HTTP %d");
  }
  ZEL_ACCOUNT_CATCH_AND_RETHROW()
}

void AccountServices::SendVolumeEncryptionEnabled(const std::string& host, const CleanString& authToken,
                                                  const std::string& requestId, bool succeeded) {
  ZEL_TRACE();
  // The false leaves the project out of the headers, although the "/v2" path still names it. The
  // empty text stands for the volume URI and keeps "VolumeUri" out of the body.
  const Notice notice = VolumeNotice("enabled", "/v1.0/agent/encryption/volumeencryptionenabled", false, requestId,
                                     std::string(), succeeded);
  HttpRequest request = BuildRequest(host, authToken, notice);
  try {
    Send(request, notice, "", false,
         "API: Could not notify Account Services that volume encryption was enabled. Server returned HTTP %d");
  }
  ZEL_ACCOUNT_CATCH_AND_RETHROW()
}

void AccountServices::SendLogUploadStarted(const std::string& host, const CleanString& authToken,
                                           const std::string& requestId) {
  ZEL_TRACE();
  // The last argument is the outcome, which is not yet known here and is not read for a started
  // notice.
  const Notice notice = LogUploadNotice(false, requestId, false);
  HttpRequest request = BuildRequest(host, authToken, notice);
  // The upload goes on whatever became of the notice: failures are logged, not passed on.
  try {
    // The true selects ERROR: a refusal does not reach the caller, so the log is where it shows.
    Send(request, notice, "log upload start notification failure: ", true,
         "API: Could not notify log upload started. Server returned HTTP %d");
  }
  ZEL_CATCH_AND_LOG()
}

void AccountServices::SendLogUploadFinished(const std::string& host, const CleanString& authToken,
                                            const std::string& requestId, bool succeeded) {
  ZEL_TRACE();
  // Under "/v2" a failed upload sends the same body as a successful one; the outcome is sent as
  // "Succeeded" under "/v1.0".
  const Notice notice = LogUploadNotice(true, requestId, succeeded);
  HttpRequest request = BuildRequest(host, authToken, notice);
  try {
    Send(request, notice, "log upload completion notification failure: ", true,
         "API: Could not notify log upload finished. Server returned HTTP %d");
  }
  ZEL_CATCH_AND_LOG()
}

}  // namespace zel
