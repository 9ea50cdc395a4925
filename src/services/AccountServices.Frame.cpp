// The request frame of the account-service operations: common headers, the transaction log line, the process-wide
// values and the helpers of AccountServicesFrame.h.

#include "services/AccountServices.h"
#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "foundation/CleanJson.h"
#include "foundation/Sleep.h"
#include "http/HttpResponse.h"
#include "os/Environment.h"
#include "services/AccountServicesFrame.h"
#include "services/BuildInfo.h"

#include <boost/format.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

namespace zel {

namespace {

// GetCommonHeaders fills this by position, and all members are strings, so the compiler won't
// notice a changed order. Keep the members and that initializer in step.
struct CommonHeaderValues {
  std::string machineName;
  std::string architecture;
  std::string osName;
  std::string osVersion;
  std::string agentVersion;
  std::string buildDate;
  std::string buildHash;
  std::string localTimeOffset;
};

// One lock serves both the header values and the seams. It isn't recursive: code that holds it
// must not call CopySeams, SetSeams or GetCommonHeaders.
std::mutex gFrameLock;
// Guarded by gFrameLock. The common-header values, once made, are never changed (ResetProcessState aside).
std::optional<CommonHeaderValues> gCommonHeaders;
// A hook left empty means the real source is used; the account functions below test each one
// before calling it.
AccountServices::Seams gSeams;

// Returns a copy so that hooks run after the lock is released. A hook that itself calls SetSeams
// or account::Random would otherwise lock the same mutex twice.
AccountServices::Seams CopySeams() {
  std::lock_guard<std::mutex> lock(gFrameLock);
  return gSeams;
}

// The ranges are spelled out so that the result doesn't depend on the C locale, as isalnum would.
// These are the characters a URL may carry without percent-encoding.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Changes the value in place and descends through objects and arrays, so a secret key is found at
// any depth. Names must match exactly, including case. Other values are left as they are.
void Redact(CleanJson& value, std::initializer_list<const char*> secretKeys) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      // The key is captured under an initializer because C++17 doesn't let a lambda capture a
      // structured binding directly.
      const bool secret = std::any_of(secretKeys.begin(), secretKeys.end(),
                                      [&key = key](const char* name) { return key == CleanString(name); });
      if (secret) {
        // Replaces the whole member whatever its type, so nothing nested under a secret key
        // remains.
        member = CleanJson(CleanString("<redacted>"));
      } else {
        Redact(member, secretKeys);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) {
      Redact(element, secretKeys);
    }
  }
}

}  // namespace

// ---- Common headers ----

void AccountServices::SetCommonHeaders(HttpRequest& request, const CleanString& authToken,
                                       const std::string& projectId) {
  // The token goes in as a clean string, which marks it secret to the HTTP client; the other values are not.
  if (!authToken.empty()) {
    request.SetHeader("X-Auth-Token", authToken);
  }

  // These go in empty, so this call can only read: an empty machine name never fills the stored
  // set. Until SeedCommonHeaders has run, all of them stay empty.
  std::string machineName, architecture, osName, osVersion, agentVersion, buildDate, buildHash, localTimeOffset;
  GetCommonHeaders(machineName, architecture, osName, osVersion, agentVersion, buildDate, buildHash, localTimeOffset);

  request.SetHeader("Content-Type", account::kCommonContentType);
  request.SetHeader("X-MachineName", machineName);
  request.SetHeader("X-Architecture", architecture);
  request.SetHeader("X-OperatingSystem", osName);
  request.SetHeader("X-OperatingSystemVersion", osVersion);
  request.SetHeader("X-AgentVersion", agentVersion);
  request.SetHeader("X-BuildDate", buildDate);
  request.SetHeader("X-BuildHash", buildHash);
  request.SetHeader("X-LocalTimeOffset", localTimeOffset);

  const ApiDialect::Snapshot dialect = ApiDialect::Get();
  if (dialect.IsV2()) {
    request.SetHeader("X-Agent-Id", dialect.agentId);
  }
  if (!projectId.empty()) {
    request.SetHeader("X-Project-Id", projectId);
  }
}

// The parameters work both ways. The first call with a machine name stores all the values; every
// later call has its arguments overwritten with the stored ones. After a seed with machine "A", a
// call passing "B" comes back with "A".
void AccountServices::GetCommonHeaders(std::string& machineName, std::string& architecture, std::string& osName,
                                       std::string& osVersion, std::string& agentVersion, std::string& buildDate,
                                       std::string& buildHash, std::string& localTimeOffset) {
  // Held over both the test and the fill, so that two threads arriving first can't both store a
  // set.
  std::lock_guard<std::mutex> lock(gFrameLock);
  if (!gCommonHeaders) {
    ZEL_LOG_INFO("Initializing forensics information");
    if (machineName.empty()) {
      ZEL_LOG_ERROR("Nothing to initialize common headers with");
      return;
    }
    gCommonHeaders = CommonHeaderValues{machineName,  architecture, osName,    osVersion,
                                        agentVersion, buildDate,    buildHash, localTimeOffset};
  }
  machineName = gCommonHeaders->machineName;
  architecture = gCommonHeaders->architecture;
  osName = gCommonHeaders->osName;
  osVersion = gCommonHeaders->osVersion;
  agentVersion = gCommonHeaders->agentVersion;
  buildDate = gCommonHeaders->buildDate;
  buildHash = gCommonHeaders->buildHash;
  localTimeOffset = gCommonHeaders->localTimeOffset;
}

// Collects the values and hands them to GetCommonHeaders, which keeps them only if none are stored
// yet. The local time offset therefore stays as it was at the first seeding, even if the clock's
// zone changes later.
void AccountServices::SeedCommonHeaders() {
  std::string machineName = Environment::GetComputerName();
  std::string architecture = Environment::GetSystemArchitecture() + " " + build::BuildKindTag();
  std::string osName, osVersion, kernel;
  Environment::GetOsNameAndVersion(Environment::GetOs(), osName, osVersion, kernel);
  std::string agentVersion = build::AgentVersion();
  std::string buildDate = build::BuildDate();
  std::string buildHash = build::BuildHash();
  std::string localTimeOffset = std::to_string(Environment::GetLocalTimeOffset());
  GetCommonHeaders(machineName, architecture, osName, osVersion, agentVersion, buildDate, buildHash, localTimeOffset);
}

// ---- Transactions ----

void AccountServices::LogTransactionInformation(const HttpRequest& request, const HttpResponse& response) {
  const auto& headers = response.GetHeaders();
  const auto found = headers.find("X-Transaction-Id");
  const std::string transactionId = found == headers.end() ? std::string("<none>") : found->second;
  const std::string line = (boost::format("API Transaction: {url=%1%, trans_id=%2%, http_code=%3%}") %
                            request.GetLoggableUrl() % transactionId % response.GetStatusCode())
                               .str();
  if (response.IsSuccess()) {
    ZEL_LOG_DEBUG(line);
  } else {
    ZEL_LOG_WARN(line);
  }
}

bool AccountServices::IsAuthenticationRequest(const HttpRequest& request) {
  // The whole path of the token request of either dialect: "/v1.0/agent/auth", or "/v2/<project>/agents/tokens"
  // with the project as one encoded segment. A path that merely contains such text is another request.
  const std::string& path = request.GetPath();
  static const std::string kV1Path = "/v1.0/agent/auth";
  static const std::string kV2Prefix = "/v2/";
  static const std::string kV2Suffix = "/agents/tokens";
  if (path == kV1Path) {
    return true;
  }
  // The length test comes first because prefix and suffix may not share a slash.
  // "/v2/agents/tokens" has 17 characters and matches both, but 4 + 14 = 18 are needed; without
  // the test the length computed for substr below would wrap around.
  if (path.size() < kV2Prefix.size() + kV2Suffix.size() || path.compare(0, kV2Prefix.size(), kV2Prefix) != 0 ||
      path.compare(path.size() - kV2Suffix.size(), kV2Suffix.size(), kV2Suffix) != 0) {
    return false;
  }
  // For "/v2/p1/agents/tokens" the length is 20 - 4 - 14 = 2, which gives "p1". For
  // "/v2/p1/x/agents/tokens" it gives "p1/x", whose slash shows a further segment. A slash within
  // a project id arrives as %2F and so doesn't count.
  const std::string project = path.substr(kV2Prefix.size(), path.size() - kV2Prefix.size() - kV2Suffix.size());
  return project.find('/') == std::string::npos;
}

// ---- Process-wide values ----

void AccountServices::SetSeams(Seams seams) {
  std::lock_guard<std::mutex> lock(gFrameLock);
  gSeams = std::move(seams);
}

// Afterwards the common headers are empty until SeedCommonHeaders runs again, and the real sources
// replace the hooks.
void AccountServices::ResetProcessState() {
  ApiDialect::Reset();
  std::lock_guard<std::mutex> lock(gFrameLock);
  gCommonHeaders.reset();
  gSeams = Seams();
}

namespace account {

AccountServices::BootstrapSettings ReadBootstrapSettings() {
  const AccountServices::Seams seams = CopySeams();
  // The hook replaces the settings as a whole; the configuration isn't consulted at all then.
  if (seams.bootstrap) {
    return seams.bootstrap();
  }
  const BootstrapConfig& bootstrap = Configuration::GetInstance().GetBootstrapConfig();
  AccountServices::BootstrapSettings settings;
  settings.apiVersion = bootstrap.mApiVersion;
  settings.agentIdV2 = bootstrap.mAgentIdV2;
  settings.projectId = bootstrap.mProjectId;
  settings.https = bootstrap.mHttps;
  return settings;
}

std::string EncodePathSegment(const std::string& segment) {
  static const char kHex[] = "0123456789ABCDEF";
  // A segment of dots alone, such as "..", would mean a step within the path, so its dots are
  // encoded too, giving "%2E%2E". In "v1.0" the dot stays.
  const bool dotsOnly = !segment.empty() && segment.find_first_not_of('.') == std::string::npos;
  std::string encoded;
  encoded.reserve(segment.size());
  for (const char c : segment) {
    // A plain char may be negative for bytes above 0x7F, and shifting that would index outside
    // kHex. As unsigned, 0xE9 gives "%E9".
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreserved(byte) && !(dotsOnly && c == '.')) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0f];
    }
  }
  return encoded;
}

// Only the project id is encoded. The rest is appended unchanged, so it must start with a slash
// and have its own variable parts encoded already.
std::string V2Path(const std::string& projectId, const std::string& rest) {
  return "/v2/" + EncodePathSegment(projectId) + rest;
}

// Project "p 1", agent "a/b" and rest "/configuration" give
// "/v2/p%201/agents/a%2Fb/configuration".
std::string V2AgentPath(const std::string& projectId, const std::string& agentId, const std::string& rest) {
  return V2Path(projectId, "/agents/" + EncodePathSegment(agentId) + rest);
}

HttpRequest MakeRequest(const std::string& host, const std::string& path, bool https) {
  return HttpRequest(host, path, https, false, true);
}

std::string WriteCompact(const nlohmann::json& value) {
  return value.dump();
}

CleanString WriteCompactClean(const CleanJson& value) {
  return DumpCleanJson(value);
}

std::string RedactedText(const CleanJson& value, std::initializer_list<const char*> secretKeys) {
  // Redaction works on a copy, because the caller still has to send the original with its secrets.
  CleanJson copy = value;
  Redact(copy, secretKeys);
  const CleanString text = DumpCleanJson(copy);
  return std::string(text.data(), text.size());
}

void Sleep(std::uint16_t seconds) {
  const AccountServices::Seams seams = CopySeams();
  if (seams.sleeper) {
    seams.sleeper(seconds);
  } else {
    SleepSeconds(seconds);
  }
}

unsigned Random() {
  const AccountServices::Seams seams = CopySeams();
  if (seams.random) {
    return seams.random();
  }
  // std::rand returns 0 to RAND_MAX, so the cast doesn't change the value. A hook may return any
  // unsigned number.
  return static_cast<unsigned>(std::rand());
}

}  // namespace account

}  // namespace zel
