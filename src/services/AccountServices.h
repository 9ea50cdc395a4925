#pragma once

// zel::AccountServices: the agent's client of the account service, a REST API spoken in two dialects: "/v1.0"
// (JSON objects with CamelCase keys) and "/v2" (snake_case keys, JSON patches for changes). A class of static
// operations, one per exchange; docs/formats/account-service.md lists every request and answer.
//
// The dialect: one process-wide API version (2 selects "/v2", every other value "/v1.0") and the agent's "/v2"
// identifier text, written by registration, the fingerprint update and authentication (ApiDialect.h). Every
// operation takes one copy of both at its start, so a re-authentication on another thread never mixes the
// dialects inside one request.
//
// Every request: host = the operation's first argument (the bootstrap "ApiHostName"), scheme from the bootstrap
// "Https" (registration: its request's flag; fingerprint update: always HTTPS), no pooled connection, the TLS
// session cache on, the common headers of SetCommonHeaders. Identifiers that go into a path (project, agent,
// request identifiers) are percent-encoded one segment at a time. Bodies are compact JSON, keys in byte order,
// non-ASCII text as raw UTF-8. Bodies and answers that carry secrets (registration, authentication) stay in clean
// strings; the log lines that show them have the secret members redacted.
//
// Threads: every operation runs on its caller's thread and may be called from any thread; requests, bodies and
// answers are local to one call; the process-wide values are guarded (ApiDialect.h, GetCommonHeaders).
//
// Errors: zel::Exception. The standard failure path: a zel::Exception raised while the request is sent and its
// answer read is logged at WARN with its full text, gets a frame with code 9014 naming the operation, and is
// rethrown. Failures while the request is being built (an invalid host name, 2000; no bootstrap settings, 9001)
// carry no such frame. HTTP statuses reach an operation only after the HTTP client's retry handlers ran.

#include "foundation/CleanString.h"
#include "services/AgentAuthentication.h"
#include "services/AgentRegistration.h"
#include "services/OperationState.h"

#include <cstdint>
#include <functional>
#include <string>

namespace zel {

class BackupReport;
class CleanupReport;
class HttpRequest;
class HttpResponse;
class Configuration;
class ReportBase;
class RestoreReport;

class AccountServices {
 public:
  AccountServices() = delete;

  // ---- The request frame ----

  // The headers of every request, in this order: "X-Auth-Token" (only when authToken is not empty); "Content-Type"
  // "application/json; charset=utf-8 " (with its trailing blank); "X-MachineName", "X-Architecture",
  // "X-OperatingSystem", "X-OperatingSystemVersion", "X-AgentVersion", "X-BuildDate", "X-BuildHash",
  // "X-LocalTimeOffset" (the common-header values, empty when never seeded); "X-Agent-Id" (the agent-id text, only
  // in the "/v2" dialect, empty or not); "X-Project-Id" (only when projectId is not empty).
  static void SetCommonHeaders(HttpRequest& request, const CleanString& authToken, const std::string& projectId);

  // The eight common-header values, each argument in and out: machine name, architecture, OS name, OS version,
  // agent version, build date, build hash, local time offset. The first call with a non-empty machine name stores
  // copies of the arguments for the life of the process (INFO "Initializing forensics information"); a call
  // before then with an empty machine name stores nothing (ERROR "Nothing to initialize common headers with") and
  // leaves the arguments unchanged. Once stored, every call copies the stored values into the arguments.
  static void GetCommonHeaders(std::string& machineName, std::string& architecture, std::string& osName,
                               std::string& osVersion, std::string& agentVersion, std::string& buildDate,
                               std::string& buildHash, std::string& localTimeOffset);

  // Seeds the common-header values from the host and the build (the start-up banner's call): the computer name,
  // the architecture text followed by " (DEBUG)", the OS name and version, the agent version, build date and
  // hash, and the offset from UTC in whole hours. Values seeded before stay.
  static void SeedCommonHeaders();

  // DEBUG (a success) or WARN (any other answer) "API Transaction: {url=..., trans_id=..., http_code=...}", the
  // transaction id being the answer's "X-Transaction-Id" or "<none>".
  static void LogTransactionInformation(const HttpRequest& request, const HttpResponse& response);

  // True for the paths of the requests that trade the agent's credentials for tokens, in either dialect: the whole
  // path is "/v1.0/agent/auth" or "/v2/<project>/agents/tokens" (one segment for the project). The path alone does
  // not make a request the agent's sign-in (any request may have it): AuthenticateAgent marks its request
  // (HttpRequest::SetAgentAuthentication), and the retry handlers go by that mark.
  static bool IsAuthenticationRequest(const HttpRequest& request);

  // ---- Registration (the command line and the bootstrap policy) ----

  // Registers the agent. Sets the process-wide API version to the request's first, whatever follows. Errors: 1004
  // "API: Could not register the agent. Server returned %d"; 5007 "Could not parse response", or naming the answer
  // and its depth for one nested deeper than kMaxJsonDepth (OutsideInputBounds.h); 1004 with the
  // library's text for a missing or mistyped member ("AgentKey" and "MachineAgentId" in "/v1.0", "password" in
  // "/v2"); 9014 on top of a zel::Exception.
  static AgentRegistration RegisterAgent(const std::string& host, const AgentRegistrationRequest& request);

  // Replaces the host fingerprint of a registered agent ("/v2" only, always over HTTPS). Sets the process-wide API
  // version to the request's first; any version but 2 fails with 1009 "Invalid API version specified: %d" before
  // anything is sent. 1009 "API: Could not update fingerprint. Server returned %d" when refused. True on success.
  static bool MachineIdUpdate(const std::string& host, const FingerprintUpdateRequest& request);

  // ---- Authentication (the backend-services policy) ----

  // Trades the stored credentials for tokens. Copies the bootstrap "ApiVersion" and "AgentIdV2" into the
  // process-wide values first (they stay when the call fails). The result always has a non-empty auth token.
  // Errors: 1002 "Could not authenticate the agent. Server returned %d"; 5007 for an answer nested deeper than
  // kMaxJsonDepth (naming it and its depth), not JSON (empty message), not an object, or lacks a member or has one of
  // the wrong type ("Could not authenticate with username: <user> - <reason>"); an empty token fails its check (9001)
  // under a 5007 frame naming the user.
  static AgentAuthentication AuthenticateAgent(const std::string& host, const AgentAuthenticationRequest& request);

  // ---- Identifiers of scheduled backups and cleanups ----

  // Opens a backup of the configuration and returns its identifier; the empty text, without any request, for an
  // empty configuration identifier. "/v1.0": PUT with the identifier as a number (a text that is not a decimal
  // integer throws the conversion's std::invalid_argument or std::out_of_range before anything is sent), marked for
  // long retry, after a pause of 0 to 14 s; the identifier is the answer's body as it stands. "/v2": POST, the
  // identifier is the string "id" of the answer. 1004 when refused; 5007 for a "/v2" answer without a string "id"
  // or nested deeper than kMaxJsonDepth.
  static std::string SendScheduledBackupStarted(const std::string& host, const CleanString& authToken,
                                                std::string backupConfigurationId);
  // Opens a cleanup of the agent's vault and returns its identifier, read as for a backup. "/v1.0" sends the agent
  // identifier given, "/v2" the process-wide agent-id text. 1004 when refused; 5007 as above.
  static std::string SendScheduledCleanupStarted(const std::string& host, const CleanString& authToken,
                                                 std::int64_t agentId);

  // ---- Configuration ----

  // The agent's configuration document in the "/v1.0" form, never empty: the "/v1.0" answer as it stands, or the
  // "/v2" answer rewritten by ConfigurationVellocTranslation. 1001 "API: Could not download the agent's
  // configuration. Server returned HTTP %d" when refused; an empty answer fails the check
  // "!configuration_document.empty()" (9001); 5007 "JSON nested too deep in the account service's configuration
  // document {depth=<n>, allowed=64}" for a document nested deeper than kMaxJsonDepth, without a context frame; the
  // rewrite's errors pass on as it throws them.
  static std::string GetConfiguration(const std::string& host, const CleanString& authToken);

  // Rewrites a "/v2" configuration document into the "/v1.0" form the configuration holder reads (the text phase
  // edits the argument in place). Returns the text after the renames of the first phase when it has no "events"
  // object. Errors: the property-tree library's own exceptions (ptree_error: the text is not JSON, a member the
  // rewrite reads is missing or not a boolean); 5007 for a text nested deeper than kMaxJsonDepth, as it came or as
  // the text phase left it, before the reader recurses over it; a zel::Exception gets a 9014 frame. Logs nothing on
  // success.
  static std::string ConfigurationVellocTranslation(std::string& document);

  // Plugs GetConfiguration into the holder as its downloader.
  static void InstallConfigurationDownloader(Configuration& configuration);

  // ---- Agent and volume notices: 1001 when refused (with the 9014 frame) ----

  static void SendAgentStarted(const std::string& host, const CleanString& authToken);
  static void SendAgentShutdown(const std::string& host, const CleanString& authToken);
  // The "/v1.0" body also names the volume ("VolumeUri") when one is given, so that the outcome of a change
  // finished by the start-up recovery reaches the volume it belongs to.
  static void SendVolumePasswordChanged(const std::string& host, const CleanString& authToken,
                                        const std::string& requestId, const std::string& volumeUri, bool succeeded);
  static void SendVolumeEncryptionEnabled(const std::string& host, const CleanString& authToken,
                                          const std::string& requestId, bool succeeded);

  // ---- Log-upload notices: failures are logged, never thrown (a thread interruption passes) ----

  static void SendLogUploadStarted(const std::string& host, const CleanString& authToken, const std::string& requestId);
  static void SendLogUploadFinished(const std::string& host, const CleanString& authToken, const std::string& requestId,
                                    bool succeeded);
  // ---- Job reports and operation states (AccountServices.Reports.cpp) ----

  // A job's report, sent once when the job ends, in the dialect of the moment: "/v1.0" PUT of one object to
  // "/v1.0/backup/report" ("restore", "cleanup"), "/v2" PATCH of a JSON-patch list to "/v2/<project>/backups/<id>"
  // ("restores", "cleanups"; the id is the report's "BackupId", "RestoreId" or "CleanupReportId"). A refused report
  // is 1001 "API: Error submitting report (Server returned HTTP <status>)" on the standard failure path; a report
  // that cannot be written (a figure too large, a backup configuration id that is not a number) throws before
  // anything is sent, without the 9014 frame. Nothing here retries.
  static void SendBackupReport(const std::string& host, const CleanString& token, const BackupReport& report);
  static void SendRestoreReport(const std::string& host, const CleanString& token, const RestoreReport& report);
  static void SendCleanupReport(const std::string& host, const CleanString& token, const CleanupReport& report);
  // The two senders: path is the "/v1.0" path; pathFormat the "/v2" path with "%1%" for the project identifier,
  // followed by the (encoded) id.
  static void SendReport(const std::string& host, const std::string& path, const CleanString& token,
                         const ReportBase& report);
  static void SendReportV2(const std::string& host, const std::string& pathFormat, const CleanString& token,
                           const ReportBase& report, std::string id);

  // Forwards one state of the job with this backup, restore or cleanup id. "/v1.0": POST {"<Kind>Id": id} to
  // "/v1.0/<kind>/<state>" for the queued, preparing and in-progress states; every other state (and a value
  // outside 0-22) throws 9011 with an empty message before anything is sent. "/v2": PATCH of the text
  // [{"op": "replace", "path": "/state", "value": "<state>" }] to "/v2/<project>/<collection>/<id>" (9011 only
  // for a value outside 0-22). A refused state: 1001 "API: server returned HTTP code ..." (ERROR, then the
  // standard failure path).
  static void UpdateOperationState(const std::string& host, const CleanString& token, std::string id,
                                   OperationState::Type state);
  // The senders: subPath is the part after "/v1.0/", path the whole "/v2" path; an empty one sends nothing.
  static void UpdateOperationState(const std::string& host, const CleanString& token, const std::string& body,
                                   const std::string& subPath);
  static void UpdateOperationStateV2(const std::string& host, const CleanString& token, const std::string& body,
                                     const std::string& path);

  // ---- Seams for tests (and for nothing else) ----

  // The bootstrap settings the operations read at every call.
  struct BootstrapSettings {
    std::int32_t apiVersion = 0;  // "ApiVersion"
    std::string agentIdV2;        // "AgentIdV2"
    std::string projectId;        // "ProjectId"
    bool https = true;            // "Https"
  };
  struct Seams {
    // Empty: the process-wide configuration holder's bootstrap settings (asserting IsBootstrapped(), 9001).
    std::function<BootstrapSettings()> bootstrap;
    // Empty: zel::SleepSeconds (interruptible).
    std::function<void(std::uint16_t seconds)> sleeper;
    // Empty: the standard library's pseudo-random generator.
    std::function<unsigned()> random;
  };
  static void SetSeams(Seams seams);

  // Forgets every process-wide value: API version 0, empty agent-id text, no common-header values, default seams.
  static void ResetProcessState();
};

}  // namespace zel
