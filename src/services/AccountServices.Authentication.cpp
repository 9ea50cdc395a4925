// Authentication: the agent's stored credentials traded for the tokens of the account service and the object store.

#include "services/AccountServices.h"
#include "foundation/CleanJson.h"
#include "foundation/OutsideInputBounds.h"
#include "http/HttpClient.h"
#include "os/AgentFingerprint.h"
#include "services/AccountServicesFrame.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

namespace zel {

namespace {

// CleanJson keeps its texts as CleanString, so an ordinary string has to be converted before it
// can become a value in the request body.
CleanJson Text(const std::string& text) {
  return CleanJson(CleanString(text));
}

// Copies by pointer and size, so a zero byte inside the text doesn't cut it short. The result is
// an ordinary string; below, only the account id goes through here, while the tokens stay clean
// strings.
std::string ToText(const CleanString& text) {
  return std::string(text.data(), text.size());
}

}  // namespace

// Builds the body and its redacted log text for the dialect in the bootstrap settings, posts it,
// then checks status, nesting depth, syntax and fields in that order. A result is returned only
// when it holds a token that isn't empty; the failures raised on the way leave as exceptions.
AgentAuthentication AccountServices::AuthenticateAgent(const std::string& host,
                                                       const AgentAuthenticationRequest& request) {
  ZEL_TRACE();
  // Written at every call before anything is sent; they stay when the call fails.
  const BootstrapSettings settings = account::ReadBootstrapSettings();
  // Must come before SetCommonHeaders below, which reads the dialect back to decide on the
  // X-Agent-Id header.
  ApiDialect::Set(settings.apiVersion, settings.agentIdV2);
  const bool v2 = settings.apiVersion == ApiDialect::kV2;
  const std::string failurePrefix = "Could not authenticate with username: " + request.mUsername;

  AgentAuthentication result;
  CleanJson body = CleanJson::object();
  std::string path;
  std::string loggable;
  if (v2) {
    path = account::V2Path(settings.projectId, "/agents/tokens");
    CleanJson hostObject = CleanJson::object();
    hostObject[CleanString("addresses")] = request.mAddresses;
    hostObject[CleanString("fingerprint")] = Text(AgentFingerprint::GetFingerprint(request.mUsername));
    hostObject[CleanString("os")] = request.mOs;
    body[CleanString("host")] = std::move(hostObject);
    body[CleanString("id")] = Text(settings.agentIdV2);
    body[CleanString("name")] = Text(request.mUsername);
    body[CleanString("password")] = CleanJson(request.mPassword.Get());
    body[CleanString("project_id")] = Text(settings.projectId);
    body[CleanString("version")] = Text(request.mAgentVersion);
    loggable = account::RedactedText(body, {"password"});
  } else {
    path = "/v1.0/agent/auth";
    // Without an account id the key is left out altogether instead of being sent as an empty text.
    if (!request.mAccountId.empty()) {
      body[CleanString("AccountId")] = Text(request.mAccountId);
    }
    body[CleanString("AgentPassword")] = CleanJson(request.mPassword.Get());
    body[CleanString("AgentVersion")] = Text(request.mAgentVersion);
    body[CleanString("InternalNetId")] = Text(request.mInternalNetId);
    body[CleanString("IpAddresses")] = IpAddressesToJson(request.mIpAddresses);
    body[CleanString("Provider")] = Text(request.mProvider);
    body[CleanString("ServerId")] = Text(request.mServerId);
    body[CleanString("Username")] = Text(request.mUsername);
    // The account id identifies the customer: it stays out of logs that may be uploaded.
    loggable = account::RedactedText(body, {"AgentPassword", "AccountId"});
  }
  HttpRequest httpRequest = account::MakeRequest(host, path, settings.https);
  // What the retry handlers go by: a 401 to this request, and to no other, means the credentials are refused.
  httpRequest.SetAgentAuthentication(true);
  // The empty token leaves out X-Auth-Token, since none has been issued yet, and an empty project
  // id leaves out X-Project-Id.
  SetCommonHeaders(httpRequest, CleanString(), v2 ? settings.projectId : std::string());
  const CleanString bodyText = account::WriteCompactClean(body);
  // The agent key is logged redacted.
  ZEL_LOG_INFO("Auth request body:" << loggable);

  try {
    const HttpResponse response = HttpClient::GetInstance().PostText(httpRequest, bodyText);
    // Logged before the status is looked at, so that a refused request leaves its transaction line
    // too.
    LogTransactionInformation(httpRequest, response);
    if (!response.IsSuccess()) {
      ZEL_THROW(ExCode::AuthenticationRefused,
                boost::format("Could not authenticate the agent. Server returned %d") % response.GetStatusCode());
    }

    // Works on the raw text, so the depth is checked before a tree is built from it.
    CheckJsonDepth(response.GetBody(), "the account service's authentication answer");
    CleanJson answer;
    try {
      answer = ParseCleanJson(CleanString(response.GetBody()));
    } catch (const Exception&) {
      // The new exception has an empty message: nothing of the parser's own text is passed on.
      ZEL_THROW(ExCode::MalformedData, std::string());
    }

    if (v2) {
      try {
        // A missing member, a parent that is no object and an id that is no string all raise the
        // library's exception, which becomes MalformedData.
        result.mAuthToken = answer.at(CleanString("token")).at(CleanString("id")).get_ref<const CleanString&>();
      } catch (const nlohmann::json::exception& e) {
        ZEL_THROW(ExCode::MalformedData, failurePrefix + " - " + e.what());
      }
    } else {
      if (!answer.is_object()) {
        try {
          // This call is made for its exception: on a value that isn't an object it throws, and
          // the message names the type found, for example array for an answer of [].
          answer.get_ref<const CleanJson::object_t&>();
        } catch (const nlohmann::json::exception& e) {
          ZEL_LOG_ERROR("Exception: " << e.what());
          ZEL_THROW(ExCode::MalformedData, e.what());
        }
      }
      try {
        result.mAuthToken = answer.at(CleanString("AuthToken")).get_ref<const CleanString&>();
        const auto nimbara = answer.find(CleanString("NimbaraToken"));
        // Absent and null both leave the token at its default. A value of another type, such as 5,
        // makes get_ref throw and fails the call.
        if (nimbara == answer.end() || nimbara->is_null()) {
          ZEL_LOG_TRACE("nimbara token is null");
        } else {
          result.mNimbaraToken = nimbara->get_ref<const CleanString&>();
        }
        if (answer.contains(CleanString("AccountId"))) {
          result.mAccountId = ToText(answer.at(CleanString("AccountId")).get_ref<const CleanString&>());
        }
      } catch (const nlohmann::json::exception& e) {
        ZEL_THROW(ExCode::MalformedData, failurePrefix + " - " + e.what());
      }
    }

    try {
      // An answer can have the right shape and still carry an empty token, as in {"AuthToken":""}.
      // The handler adds a frame with the user name and rethrows the same exception object.
      ZEL_ASSERT(!result.mAuthToken.empty());
    } catch (Exception& e) {
      e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__,
                                                         ExCode::MalformedData, failurePrefix));
      throw;
    }

    if (v2) {
      // In this dialect one token serves the account service and the object store.
      result.mNimbaraToken = result.mAuthToken;
      // The account id isn't read from the answer in this dialect, so the caller gets back the one
      // it passed in.
      result.mAccountId = request.mAccountId;
    }
  }
  ZEL_ACCOUNT_CATCH_AND_RETHROW_LOGGING_INTERRUPTION()

  ZEL_LOG_INFO("Successfully authenticated the agent.");
  return result;
}

}  // namespace zel
