// Identifiers of scheduled backups and cleanups, opened on the account service before the work starts.

#include "services/AccountServices.h"
#include "foundation/OutsideInputBounds.h"
#include "http/HttpClient.h"
#include "services/AccountServicesFrame.h"

#include <boost/format.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <stdexcept>

namespace zel {

namespace {

// The whole text as a decimal 64-bit integer (an optional "-", digits, nothing else).
std::int64_t ParseDecimal(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error == std::errc::result_out_of_range) {
    throw std::out_of_range("Backup configuration id out of range: " + text);
  }
  if (error != std::errc() || stop != end || text.empty()) {
    throw std::invalid_argument("Backup configuration id is not a decimal integer: " + text);
  }
  return value;
}

// The "/v2" answer's string "id". 5007 naming the answer and its depth when it nests deeper than kMaxJsonDepth;
// 5007 with an empty message when the body is not JSON; 5007 with the library's message (logged at ERROR first)
// when it is not an object with a string "id".
std::string ReadV2Id(const std::string& body) {
  CheckJsonDepth(body, "the account service's answer with a new id");
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded()) {
    ZEL_THROW(ExCode::MalformedData, std::string());
  }
  try {
    return answer.at("id").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    ZEL_LOG_ERROR("Exception: " << e.what());
    ZEL_THROW(ExCode::MalformedData, e.what());
  }
}

}  // namespace

std::string AccountServices::SendScheduledBackupStarted(const std::string& host, const CleanString& authToken,
                                                        std::string backupConfigurationId) {
  ZEL_TRACE();
  if (backupConfigurationId.empty()) {
    return std::string();
  }
  const ApiDialect::Snapshot dialect = ApiDialect::Get();
  const BootstrapSettings settings = account::ReadBootstrapSettings();

  HttpRequest request = account::MakeRequest(
      host, dialect.IsV2() ? account::V2Path(settings.projectId, "/backups") : "/v1.0/backup/startscheduled",
      settings.https);
  if (!dialect.IsV2()) {
    // The account service may be busy when many agents start their scheduled backups at once: retry long.
    request.SetLongRetry(true);
  }
  SetCommonHeaders(request, authToken, dialect.IsV2() ? settings.projectId : std::string());

  std::string body;
  if (dialect.IsV2()) {
    body = account::WriteCompact({{"configuration_id", backupConfigurationId}, {"state", "start_scheduled"}});
  } else {
    body = account::WriteCompact({{"BackupConfigurationId", ParseDecimal(backupConfigurationId)}});
    // Spreads the requests of agents whose schedules come due at the same moment.
    const auto pause = static_cast<std::uint16_t>(account::Random() % 15);
    ZEL_LOG_INFO("Starting backup in " << pause << " seconds.");
    account::Sleep(pause);
  }

  std::string backupId;
  try {
    HttpClient& client = HttpClient::GetInstance();
    const HttpResponse response = dialect.IsV2() ? client.PostText(request, body) : client.PutText(request, body);
    LogTransactionInformation(request, response);
    if (!response.IsSuccess()) {
      ZEL_THROW(ExCode::RequestRefused,
                boost::format("API: Unable to start scheduled backup and get a Backup ID. Server returned %d") %
                    response.GetStatusCode());
    }
    backupId = dialect.IsV2() ? ReadV2Id(response.GetBody()) : response.GetBody();
  }
  ZEL_ACCOUNT_CATCH_AND_RETHROW_LOGGING_INTERRUPTION()

  ZEL_LOG_INFO("Successfully received new scheduled backup id " << backupId << " with backup config id "
                                                                << backupConfigurationId);
  return backupId;
}

std::string AccountServices::SendScheduledCleanupStarted(const std::string& host, const CleanString& authToken,
                                                         std::int64_t agentId) {
  ZEL_TRACE();
  const ApiDialect::Snapshot dialect = ApiDialect::Get();
  const BootstrapSettings settings = account::ReadBootstrapSettings();

  HttpRequest request = account::MakeRequest(
      host, dialect.IsV2() ? account::V2Path(settings.projectId, "/cleanups") : "/v1.0/cleanup/startscheduled",
      settings.https);
  SetCommonHeaders(request, authToken, dialect.IsV2() ? settings.projectId : std::string());
  // "/v2" names the agent by its own identifier text; the numeric argument is the "/v1.0" one.
  const std::string body = dialect.IsV2()
                               ? account::WriteCompact({{"agent_id", dialect.agentId}, {"state", "start_requested"}})
                               : account::WriteCompact({{"MachineAgentId", agentId}});

  std::string cleanupId;
  try {
    HttpClient& client = HttpClient::GetInstance();
    const HttpResponse response = dialect.IsV2() ? client.PostText(request, body) : client.PutText(request, body);
    LogTransactionInformation(request, response);
    if (!response.IsSuccess()) {
      ZEL_THROW(ExCode::RequestRefused,
                boost::format("API: Unable to start scheduled cleanup and get a Cleanup ID. Server returned %d") %
                    response.GetStatusCode());
    }
    cleanupId = dialect.IsV2() ? ReadV2Id(response.GetBody()) : response.GetBody();
  }
  ZEL_ACCOUNT_CATCH_AND_RETHROW_LOGGING_INTERRUPTION()

  ZEL_LOG_INFO("Successfully received new scheduled cleanup id " << cleanupId << ".");
  return cleanupId;
}

}  // namespace zel
