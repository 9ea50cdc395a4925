// Registration and the fingerprint update.

#include "services/AccountServices.h"
#include "config/BootstrapConfig.h"
#include "foundation/CleanJson.h"
#include "foundation/OutsideInputBounds.h"
#include "http/HttpClient.h"
#include "os/AgentFingerprint.h"
#include "services/AccountServicesFrame.h"

#include <boost/format.hpp>
#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>

namespace zel {

namespace {

// CleanJson keeps its texts as CleanString, so an ordinary string has to be converted before it
// can become a value or a member name.
CleanJson JsonText(const std::string& text) {
  return CleanJson(CleanString(text));
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
CleanJson StringArray(const std::vector<std::string>& texts) {
  CleanJson array = CleanJson::array();
  for (const std::string& text : texts) {
    array.push_back(JsonText(text));
  }
  return array;
}

// Copies by pointer and length, so a zero byte inside the text does not cut it short. The copy is
// an ordinary string; the agent key takes another way, through JsonValueToSecureString.
std::string PlainText(const CleanString& text) {
  return std::string(text.data(), text.size());
}

// A member read as text: the library's errors for a missing member or one that is not a string.
std::string RequiredText(const CleanJson& document, const char* name) {
  return PlainText(document.at(CleanString(name)).get_ref<const CleanString&>());
}

// Reads a member that must be a whole number fitting into std::int64_t. A missing member fails in
// at(); a text such as "42", a fraction or 9223372036854775808 ends in std::invalid_argument.
std::int64_t RequiredInteger(const CleanJson& document, const char* name) {
  const CleanJson& value = document.at(CleanString(name));
  // is_number_integer() is also true for unsigned values, hence the second test: without it
  // 9223372036854775808, one above the maximum, would turn negative in the conversion below.
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() &&
       value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    throw std::invalid_argument(std::string("member \"") + name + "\" is not a 64-bit integer");
  }
  return value.get<std::int64_t>();
}

// Tells presence, not type: a member that is null counts as present, and RequiredText then throws
// on it. A document that is not an object gives false.
bool Has(const CleanJson& document, const char* name) {
  return document.contains(CleanString(name));
}

// The answer's body as a document; after INFO "unparsable: " + status, 5007 naming the answer and its depth when
// it nests deeper than kMaxJsonDepth, 5007 "Could not parse response" when it is not JSON.
CleanJson ParseRegistrationAnswer(const HttpResponse& response) {
  try {
    CheckJsonDepth(response.GetBody(), "the account service's registration answer");
  } catch (const Exception&) {
    ZEL_LOG_INFO("unparsable: " << response.GetStatusCode());
    // Passes the depth error on unchanged, with its own message, instead of replacing it by the
    // general one below.
    throw;
  }
  try {
    return ParseCleanJson(CleanString(response.GetBody()));
  } catch (const Exception&) {
    // The parser's exception ends here; control then falls out of the try block to the throw
    // below, which gives one message for each parse failure.
    ZEL_LOG_INFO("unparsable: " << response.GetStatusCode());
  }
  ZEL_THROW(ExCode::MalformedData, "Could not parse response");
}

}  // namespace

// Both members are present even when a list is empty: with no IPv6 address the result still has
// "Ipv6":[].
CleanJson IpAddressesToJson(const IpAddresses& addresses) {
  CleanJson json = CleanJson::object();
  json[CleanString("Ipv4")] = StringArray(addresses.mIpv4Addresses);
  json[CleanString("Ipv6")] = StringArray(addresses.mIpv6Addresses);
  return json;
}

// Registers the agent in the dialect the request names and collects the answer. "/v2" fills the
// text identifier and the project, "/v1.0" the numeric identifier, the account and the API host
// name; the agent key and the https choice are set in both. A failure leaves by exception, so no
// half-filled result is returned.
AgentRegistration AccountServices::RegisterAgent(const std::string& host, const AgentRegistrationRequest& request) {
  ZEL_TRACE();
  // Set before anything is sent, so it stays set when the registration fails.
  ApiDialect::SetApiVersion(request.mApiVersion);
  AgentRegistration result;
  result.mHttps = request.mHttps;

  // Any version other than kV2 takes the "/v1.0" branch; there is no check for unknown versions
  // here, unlike in MachineIdUpdate.
  if (request.mApiVersion == ApiDialect::kV2) {
    HttpRequest httpRequest =
        account::MakeRequest(host, account::V2Path(PlainText(request.mProjectId), "/agents"), request.mHttps);
    // The project is named in the path but not in the headers: the last argument stays empty in
    // both branches.
    SetCommonHeaders(httpRequest, request.mAuthToken, std::string());

    CleanJson hostObject = CleanJson::object();
    hostObject[CleanString("addresses")] = request.mAddresses;
    hostObject[CleanString("fingerprint")] = JsonText(AgentFingerprint::GetFingerprint(request.mUsername));
    hostObject[CleanString("flavor")] = JsonText(request.mFlavor);
    // Indexing a member that does not exist yet creates it as null, and the second index turns it
    // into an object, giving "machine":{"id":...}.
    hostObject[CleanString("machine")][CleanString("id")] = JsonText(request.mServerId);
    hostObject[CleanString("os")] = request.mOs;
    hostObject[CleanString("region")] = JsonText(request.mDatacenter);
    CleanJson body = CleanJson::object();
    // The host object is moved into the body, so it must not be read after this line.
    body[CleanString("host")] = std::move(hostObject);
    body[CleanString("name")] = JsonText(request.mUsername);
    body[CleanString("rsa_public_key")] = request.mRsaPublicKey.ToJsonV2();
    // When the internal net is off, "vault" is left out altogether and not sent as false.
    if (request.mInternalNetEnabled) {
      body[CleanString("vault")][CleanString("use_internal")] = true;
    }
    body[CleanString("version")] = JsonText(request.mAgentVersion);
    const CleanString bodyText = account::WriteCompactClean(body);

    try {
      const HttpResponse response = HttpClient::GetInstance().PostText(httpRequest, bodyText);
      LogTransactionInformation(httpRequest, response);
      if (!response.IsSuccess()) {
        ZEL_LOG_ERROR("HTTP request unsuccessful: " << response.GetStatusCode());
        ZEL_THROW(ExCode::RequestRefused,
                  boost::format("API: Could not register the agent. Server returned %d") % response.GetStatusCode());
      }
      const CleanJson answer = ParseRegistrationAnswer(response);
      // The answer carries the agent key: it is logged without it.
      ZEL_LOG_INFO("response body: " << account::RedactedText(answer, {"password"}));
      // Required: at() throws when "password" is missing, so an answer with a success status but
      // no key still fails the registration.
      JsonValueToSecureString(result.mAgentKey, answer.at(CleanString("password")));
      // The project and the identifier are optional: when absent, the result keeps its default.
      // When present they must be texts, or RequiredText throws.
      if (Has(answer, "project_id")) {
        result.mProjectId = RequiredText(answer, "project_id");
      }
      if (Has(answer, "id")) {
        result.mAgentIdV2 = RequiredText(answer, "id");
      }
      // "/v2" identifies the agent by text, so the numeric identifier is set to 0.
      result.mAgentId = 0;
      if (!request.mHttps) {
        ZEL_LOG_WARN("HTTPS Disabled.");
      }
      ZEL_LOG_INFO("Agent ID: " << result.mAgentIdV2);
    }
    // Closes the try block around sending, the status check, parsing and reading the members, so a
    // missing member passes through the same handling as a refusal.
    ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::RequestRefused)
  } else {
    HttpRequest httpRequest = account::MakeRequest(host, "/v1.0/agent/register", request.mHttps);
    SetCommonHeaders(httpRequest, request.mAuthToken, std::string());

    CleanJson body = CleanJson::object();
    // "/v1.0" gets the text "True" where "/v2" gets a JSON boolean; when off, the member is left
    // out in both.
    if (request.mInternalNetEnabled) {
      body[CleanString("InternalNetEnabled")] = JsonText("True");
    }
    body[CleanString("InternalNetId")] = JsonText(request.mDatacenter);
    body[CleanString("IpAddresses")] = IpAddressesToJson(request.mIpAddresses);
    // The password is optional; when empty, the member is absent and not an empty text.
    if (!request.mPassword.empty()) {
      body[CleanString("Password")] = CleanJson(request.mPassword);
    }
    body[CleanString("Provider")] = JsonText(request.mProvider);
    body[CleanString("RSAPublicKey")] = request.mRsaPublicKey.ToJson();
    body[CleanString("ServerId")] = JsonText(request.mServerId);
    body[CleanString("Username")] = JsonText(request.mUsername);
    body[CleanString("flavor")] = JsonText(request.mFlavor);
    const CleanString bodyText = account::WriteCompactClean(body);

    // The operator's password is logged redacted.
    const std::string loggable = account::RedactedText(body, {"Password"});
    ZEL_LOG_INFO("REQUEST BODY: " << loggable);
    ZEL_LOG_INFO("request_body:" << loggable);
    ZEL_LOG_INFO("Internal net ID (AKA Datacenter): " << request.mDatacenter);
    ZEL_LOG_INFO("Provider: " << request.mProvider);
    ZEL_LOG_INFO("Server ID: " << request.mServerId);
    ZEL_LOG_INFO("User ID: " << request.mUsername);
    ZEL_LOG_INFO("Flavor: " << request.mFlavor);
    ZEL_LOG_INFO("Internal Net Enabled: " << (request.mInternalNetEnabled ? "True" : "False"));

    try {
      const HttpResponse response = HttpClient::GetInstance().PostText(httpRequest, bodyText);
      LogTransactionInformation(httpRequest, response);
      if (!response.IsSuccess()) {
        ZEL_LOG_INFO("HTTP request unsuccessful: " << response.GetStatusCode());
        ZEL_THROW(ExCode::RequestRefused,
                  boost::format("API: Could not register the agent. Server returned %d") % response.GetStatusCode());
      }
      const CleanJson answer = ParseRegistrationAnswer(response);
      ZEL_LOG_INFO("reponse body: " << account::RedactedText(answer, {"AgentKey", "AccountId"}));
      // The key is required here as well, under the name "AgentKey"; a missing one throws before
      // the other members are read.
      JsonValueToSecureString(result.mAgentKey, answer.at(CleanString("AgentKey")));
      if (Has(answer, "AccountId")) {
        result.mAccountId = RequiredText(answer, "AccountId");
      }
      // Must be a JSON number: "MachineAgentId":42 is accepted, "MachineAgentId":"42" throws.
      result.mAgentId = RequiredInteger(answer, "MachineAgentId");
      // Optional: without it mApiHostName keeps its default, and a caller has to be ready for
      // that.
      if (Has(answer, "ApiHostName")) {
        result.mApiHostName = RequiredText(answer, "ApiHostName");
        ZEL_LOG_INFO("host name: " << result.mApiHostName);
      }
      if (!request.mHttps) {
        ZEL_LOG_WARN("HTTPS Disabled.");
      }
      ZEL_LOG_INFO("Agent ID: " << result.mAgentId);
    }
    ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::RequestRefused)
  }

  ZEL_LOG_INFO("Successfully registered the agent.");
  return result;
}

// Replaces the stored fingerprint of an agent that is already registered, which exists under "/v2"
// alone. It returns true or throws; false is not a possible result.
bool AccountServices::MachineIdUpdate(const std::string& host, const FingerprintUpdateRequest& request) {
  ZEL_TRACE();
  // Comes before the version check, so the version is set even when the call is refused just
  // below.
  ApiDialect::SetApiVersion(request.mApiVersion);
  if (request.mApiVersion != ApiDialect::kV2) {
    ZEL_THROW(ExCode::InvalidApiRequest, boost::format("Invalid API version specified: %d") % request.mApiVersion);
  }

  const std::string projectId = PlainText(request.mProjectId);
  // The empty tail addresses the agent itself. The https argument is fixed to true here, while
  // RegisterAgent takes it from the request.
  HttpRequest httpRequest = account::MakeRequest(host, account::V2AgentPath(projectId, request.mAgentId, ""), true);
  // The fingerprint update keeps the common "Content-Type", not the JSON-patch one.
  SetCommonHeaders(httpRequest, request.mAuthToken, projectId);
  // Yields an array with one operation, [{"op":"replace","path":"/host/fingerprint","value":...}];
  // a JSON patch is an array even for a single change.
  const nlohmann::json patch =
      nlohmann::json::array({{{"op", "replace"}, {"path", "/host/fingerprint"}, {"value", request.mFingerprint}}});
  const std::string body = account::WriteCompact(patch);

  try {
    const HttpResponse response = HttpClient::GetInstance().PatchText(httpRequest, body);
    LogTransactionInformation(httpRequest, response);
    if (!response.IsSuccess()) {
      // A refusal by the server carries the same code as the version check above; the message
      // tells them apart.
      ZEL_THROW(ExCode::InvalidApiRequest,
                boost::format("API: Could not update fingerprint. Server returned %d") % response.GetStatusCode());
    }
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::InvalidApiRequest)

  ZEL_LOG_INFO("Successfully updated machine agent ID.");
  return true;
}

}  // namespace zel
