/*
 * Trades one operator credential for an identity token and reads the endpoint data out of the same
 * answer. SignIn picks the credential and hands it to one of three Prepare functions; each posts
 * to the tokens path and passes the final response to ApplyIdentityAuthentication, which fills the
 * record and may replace the API host. SignInForRequest wraps this for a request object, copying
 * region and version in beforehand and the results out afterwards. Answers of the wrong shape
 * travel as AnswerShapeError up to the function that parsed them, where they become an ordinary
 * refusal. The state shared between calls is the replaceable prompter, reached under its lock.
 */
#include "program/IdentitySignIn.h"

#include "foundation/Checks.h"
#include "foundation/CleanJson.h"
#include "foundation/OutsideInputBounds.h"
#include "foundation/Path.h"
#include "foundation/WholeFile.h"
#include "http/HttpClient.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "os/ConsolePrompt.h"
#include "services/AgentRegistration.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/format.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zel {
namespace {

constexpr char kTokensPath[] = "/v2.0/tokens";
constexpr char kUsersPath[] = "/v2.0/users";
// Both printed for the operator and thrown as the error by ChooseEndpoint, so the two texts cannot
// drift apart.
constexpr char kMissingRegion[] =
    "Orlent Service Catalog entries must contain a region. Please fix this user's Service Catalog and then retry "
    "registration.";

std::mutex gPrompterLock;
InputPrompter gPrompter;  // guarded by gPrompterLock; empty: the console

// A member's JSON type or presence was not what the exchange promises. Thrown inside this file only and turned
// into 1004 where the answer is read.
struct AnswerShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Makes a plain std::string for comparing, matching and logging. In this file it is applied to
// catalog text, not to passwords, keys or tokens; those stay in CleanString.
std::string ToText(const CleanString& text) {
  return std::string(text.data(), text.size());
}

// The shape is tested before at(), so a bad answer surfaces as AnswerShapeError, the type the
// readers below catch. The result refers into the given object and is valid only as long as the
// parsed document lives.
const CleanJson& Member(const CleanJson& object, const char* name) {
  if (!object.is_object() || !object.contains(CleanString(name))) {
    throw AnswerShapeError(std::string("member \"") + name + "\" is missing");
  }
  return object.at(CleanString(name));
}

// A member that is present but null passes Member and fails here, so callers may look up further
// members without another test.
const CleanJson& ObjectMember(const CleanJson& object, const char* name) {
  const CleanJson& value = Member(object, name);
  if (!value.is_object()) {
    throw AnswerShapeError(std::string("member \"") + name + "\" is not an object");
  }
  return value;
}

const CleanJson& ArrayMember(const CleanJson& object, const char* name) {
  const CleanJson& value = Member(object, name);
  if (!value.is_array()) {
    throw AnswerShapeError(std::string("member \"") + name + "\" is not an array");
  }
  return value;
}

// Returns a reference into the parsed answer; callers copy the text into their own string before
// that document goes away.
const CleanString& TextMember(const CleanJson& object, const char* name) {
  const CleanJson& value = Member(object, name);
  if (!value.is_string()) {
    throw AnswerShapeError(std::string("member \"") + name + "\" is not a string");
  }
  return value.get_ref<const CleanString&>();
}

// The variant for optional members: absent, wrongly typed and "not even an object" all give false
// instead of an exception. A "versionId" sent as the number 2 rather than the text "2" therefore
// counts as absent.
bool HasTextMember(const CleanJson& object, const char* name) {
  return object.is_object() && object.contains(CleanString(name)) && object.at(CleanString(name)).is_string();
}

// The cast to unsigned char is required: std::toupper is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string ToUpperAscii(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// An unsigned decimal number of at most int32's range; nothing else.
std::int32_t ParseVersionNumber(const std::string& text) {
  // Empty text would come out as 0, which ApplyEndpoint treats as "no version given". A sign, a
  // space or a dot is refused, so "1.0" throws.
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      throw AnswerShapeError("\"versionId\" is not a decimal number");
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after every digit, so the 64-bit value cannot wrap however long the text is: it is at
    // most 2147483647 before a step and 21474836479 after it. "2147483647" passes and "2147483648"
    // throws, which also makes the final narrowing lossless.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      throw AnswerShapeError("\"versionId\" is too large");
    }
  }
  return static_cast<std::int32_t>(value);
}

CleanJson Object() {
  return CleanJson::object();
}

// Each exchange starts from a fresh request, so headers set for one step, such as "X-SessionId",
// do not carry over to another.
HttpRequest TokensRequest(const std::string& identityHost) {
  HttpRequest request(identityHost, kTokensPath, true, true, true);
  request.SetHeader("Content-Type", "application/json");
  return request;
}

// The session id of a passcode challenge: a 401 whose "WWW-Authenticate" (any letter case) carries
// "sessionId='...'"; empty when the answer is no such challenge.
std::string PasscodeSessionId(const HttpResponse& response) {
  if (response.GetStatusCode() != 401) {
    return std::string();
  }
  // Static, so the pattern is compiled once. A value containing sessionId='ab12' yields ab12. An
  // empty pair of quotes also matches and yields an empty id, which the caller cannot tell from
  // "no challenge" and treats the same way.
  static const boost::regex pattern(R"(\bsessionId='([^']*)')", boost::regex::perl);
  for (const auto& [name, value] : response.GetHeaders()) {
    // "WWW-Authenticate" has 16 characters; comparing the length first avoids an upper-case copy
    // of most other header names.
    if (name.size() != 16 || ToUpperAscii(name) != "WWW-AUTHENTICATE") {
      continue;
    }
    boost::smatch match;
    // A matching header without a session id does not end the search, because an answer may carry
    // several challenges under the same name.
    if (boost::regex_search(value, match, pattern)) {
      return match[1].str();
    }
  }
  return std::string();
}

// The endpoint of the asked region (see ApplyIdentityAuthentication).
const CleanJson& ChooseEndpoint(const CleanJson& endpoints, const std::string& region) {
  // All endpoints are checked before one is chosen: a single entry without a textual region
  // refuses the sign-in, even if another entry would have matched.
  for (const CleanJson& endpoint : endpoints) {
    if (!HasTextMember(endpoint, "region")) {
      ZEL_LOG_WARN("Identity catalog endpoint without a textual region");
      std::cout << kMissingRegion << std::endl;
      ZEL_THROW(ExCode::RequestRefused, kMissingRegion);
    }
  }
  // Only the asked region is upper-cased; the catalog's text is compared as it stands. Asking for
  // "abc" finds "ABC" but not an entry spelled "Abc".
  const std::string wanted = ToUpperAscii(region);
  for (const CleanJson& endpoint : endpoints) {
    if (ToText(TextMember(endpoint, "region")) == wanted) {
      return endpoint;
    }
  }
  // The size test comes first, so front() is not called on an empty array. With two or more
  // endpoints the fallback region has to be asked for by name.
  if (endpoints.size() == 1 && ToText(TextMember(endpoints.front(), "region")) == kFallbackRegion) {
    return endpoints.front();
  }
  ZEL_THROW(ExCode::RequestRefused, boost::format("Unrecognized region '%s'") % region);
}

// Tenant id and host are taken even when the user fixed the API version; only the version step is
// skipped then. A shape error part way through leaves the earlier assignments in place.
void ApplyEndpoint(const CleanJson& endpoint, std::string& apiHost, IdentityAuthentication& auth) {
  auth.mTenantId = TextMember(endpoint, "tenantId");

  static const boost::regex publicUrl("https://([^/]*)/v([0-9]*)([.]?)([^/]*)/([^/]*).*", boost::regex::perl);
  const std::string url = ToText(TextMember(endpoint, "publicURL"));
  boost::smatch match;
  // The whole URL must match. Host h with the path /v1.0/77 gives h; with just /v1.0 there is no
  // slash after the version segment, so nothing matches and apiHost keeps the caller's value.
  if (boost::regex_match(url, match, publicUrl)) {
    apiHost = match[1].str();
    ZEL_LOG_INFO("host name: " << apiHost);
  }

  if (auth.mApiVersion != 0) {
    ZEL_LOG_INFO("API version set by user: " << auth.mApiVersion);
    return;
  }
  std::string versionText;
  if (HasTextMember(endpoint, "versionId")) {
    versionText = ToText(endpoint.at(CleanString("versionId")).get_ref<const CleanString&>());
  } else {
    ZEL_LOG_WARN("Identity catalog endpoint without a textual \"versionId\"");
  }
  // Missing, empty and "0" all end as 0 and so as version 1 below, while text that is not a number
  // throws instead of falling back.
  const std::int32_t version = versionText.empty() ? 0 : ParseVersionNumber(versionText);
  if (version != 0) {
    ZEL_LOG_INFO("API version in use: " << versionText << " (" << version << ")");
    auth.mApiVersion = version;
  } else {
    ZEL_LOG_DEBUG("catalog settings: " << ToText(DumpCleanJson(endpoint)));
    ZEL_LOG_WARN("version info not present -- assuming version 1");
    auth.mApiVersion = 1;
  }
}

// The first line of text, without the spaces around it: a key file written by an editor or by echo ends in a line
// end, which is no part of the key.
CleanString FirstLineTrimmed(const CleanString& text) {
  // The line is cut before the trimming, so a blank first line gives an empty result even if later
  // lines hold text. For "  k1 \r\nx" end stops at 5, begin moves to 2, end falls back to 4, and
  // "k1" remains.
  std::size_t end = 0;
  while (end < text.size() && text[end] != '\n' && text[end] != '\r') {
    ++end;
  }
  std::size_t begin = 0;
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])) != 0) {
    ++begin;
  }
  // Bounded by begin: for a line of nothing but spaces begin has already reached end, and the
  // result is empty.
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) {
    --end;
  }
  return CleanString(text.data() + begin, end - begin);
}

// One credential the operator may give in four ways: on the command line, in a file, on standard input ("-" as
// the file) or in an environment variable.
struct CredentialSource {
  const char* name;          // in messages: "API key", "auth token"
  const char* noun;          // what a file without it lacks: "key", "token"
  const char* prompt;        // the hidden question at a terminal
  const std::string& value;  // --apikey, --authtoken (borrowed from the options, which outlive the source)
  const std::string& file;   // --apikey-file, --authtoken-file
  const char* variable;      // kApiKeyVariable, kAuthTokenVariable
};

// The fields are filled by position. Value and file both bind to const std::string&, so swapping
// them would compile and send a path as the key.
CredentialSource ApiKeySource(const StartupOptions& options) {
  return {"API key", "key", "API key: ", options.mApiKey, options.mApiKeyFile, kApiKeyVariable};
}

CredentialSource AuthTokenSource(const StartupOptions& options) {
  return {"auth token", "token", "Auth token: ", options.mAuthToken, options.mAuthTokenFile, kAuthTokenVariable};
}

CleanString ReadCredentialFile(const CredentialSource& source) {
  // Chunks are appended straight to a CleanString, so no plain string here ever holds the file's
  // contents.
  CleanString contents;
  // Cleared first so that a failure that sets no errno is reported without a reason rather than
  // with a stale one.
  errno = 0;
  if (!ReadWholeFileChunks(Path(source.file),
                           [&contents](const char* data, std::size_t size) { contents.append(data, size); })) {
    // Saved at once, because building the message below may itself change errno.
    const int error = errno;
    ZEL_THROW(ExCode::InvalidArgument, "The " + std::string(source.name) + " file " + source.file + " cannot be read" +
                                           (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
  }
  CleanString credential = FirstLineTrimmed(contents);
  if (credential.empty()) {
    ZEL_THROW(ExCode::InvalidArgument,
              "The " + std::string(source.name) + " file " + source.file + " holds no " + source.noun);
  }
  return credential;
}

// A non-interactive registration reads standard input without a question: nobody is there to see it.
CleanString AskCredential(const CredentialSource& source, bool nonInteractive) {
  std::string typed;
  const bool answered = PromptInput(PromptMode::Hidden, nonInteractive ? "" : source.prompt, typed);
  const CleanString credential = FirstLineTrimmed(CleanString(typed));
  // The plain buffer is overwritten after the clean copy is made and before either throw, so the
  // failure paths pass through it too.
  std::fill(typed.begin(), typed.end(), '\0');
  const std::string missing = "No " + std::string(source.name) + ": ";
  if (!answered) {
    ZEL_THROW(ExCode::InvalidArgument, missing + "the input ended");
  }
  if (credential.empty()) {
    ZEL_THROW(ExCode::InvalidArgument, missing + "the answer was empty");
  }
  return credential;
}

// The option's value, else the file's first line, else standard input for "-"; empty when neither is given.
CleanString FromCommandLine(const CredentialSource& source, bool nonInteractive) {
  // Empty from this function means that neither option was given: a file or an answer without a
  // credential throws instead. Callers rely on this to move on to the next source, so a blank key
  // file stops the sign-in and does not silently fall back to a variable. The option's own value
  // is taken untrimmed.
  if (!source.value.empty()) {
    return CleanString(source.value);
  }
  // Has to precede the general file case, which would otherwise try to open a file named "-".
  if (source.file == "-") {
    return AskCredential(source, nonInteractive);
  }
  if (!source.file.empty()) {
    return ReadCredentialFile(source);
  }
  return CleanString();
}

// The variable's first line without the spaces around it; empty when it is not set.
CleanString FromEnvironment(const CredentialSource& source) {
  const char* variable = std::getenv(source.variable);
  // A variable that is set but blank comes out empty and is passed over like an unset one.
  return variable != nullptr ? FirstLineTrimmed(CleanString(variable)) : CleanString();
}

}  // namespace

CleanString GivenApiKey(const StartupOptions& options) {
  const CredentialSource source = ApiKeySource(options);
  const CleanString given = FromCommandLine(source, options.mNonInteractive);
  return given.empty() ? FromEnvironment(source) : given;
}

void SetInputPrompter(InputPrompter prompter) {
  std::lock_guard<std::mutex> lock(gPrompterLock);
  gPrompter = std::move(prompter);
}

bool PromptInput(int mode, const std::string& prompt, std::string& answer) {
  InputPrompter prompter;
  {
    // The prompter is copied under the lock and called outside it. A prompt may block for a long
    // time, and a prompter that itself calls SetInputPrompter would otherwise deadlock on the
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(gPrompterLock);
    prompter = gPrompter;
  }
  return prompter ? prompter(mode, prompt, answer) : PromptForInput(mode, prompt, answer);
}

std::string PromptForUserName(const StartupOptions& options) {
  if (!options.mUserName.empty()) {
    return options.mUserName;
  }
  if (options.mNonInteractive) {
    ZEL_THROW(ExCode::InvalidArgument, "A non-interactive registration needs --username");
  }
  std::string answer;
  // An answer of spaces trims to nothing and is asked again; a name from the option is returned
  // above without trimming.
  while (answer.empty()) {
    std::string typed;
    if (!PromptInput(PromptMode::Echoed, "Username: ", typed)) {
      // Asking again would never end: nobody is there to answer.
      ZEL_THROW(ExCode::InvalidArgument, "No user name: the input ended");
    }
    answer = boost::algorithm::trim_copy(typed);
  }
  return answer;
}

CleanString PromptForPassword() {
  std::string typed;
  const bool answered = PromptInput(PromptMode::Hidden, "Password: ", typed);
  // Not trimmed, unlike keys and tokens: spaces may belong to a password. The clean copy must come
  // before the overwrite of typed.
  CleanString password(typed);
  std::fill(typed.begin(), typed.end(), '\0');
  if (!answered) {
    ZEL_THROW(ExCode::InvalidArgument, "No password: the input ended");
  }
  return password;
}

CleanString PromptForPasscode() {
  std::string typed;
  const bool answered = PromptInput(PromptMode::Hidden, "Passcode: ", typed);
  CleanString passcode(typed);
  std::fill(typed.begin(), typed.end(), '\0');
  if (!answered) {
    ZEL_THROW(ExCode::InvalidArgument, "No passcode: the input ended");
  }
  return passcode;
}

void PrepareRegistrationWithPassword(const std::string& userName, std::string& apiHost, const std::string& identityHost,
                                     IdentityAuthentication& auth) {
  ZEL_TRACE();
  const CleanString password = PromptForPassword();
  CleanJson credentials = Object();
  credentials[CleanString("username")] = CleanJson(CleanString(userName));
  credentials[CleanString("password")] = CleanJson(password);
  CleanJson body = Object();
  body[CleanString("auth")][CleanString("passwordCredentials")] = std::move(credentials);

  HttpRequest request = TokensRequest(identityHost);
  HttpResponse response = HttpClient::GetInstance().PostText(request, DumpCleanJson(body));

  // Has to be read before the general status check, since a challenge is itself a 401 that
  // ApplyIdentityAuthentication would refuse.
  const std::string sessionId = PasscodeSessionId(response);
  if (!sessionId.empty()) {
    const CleanString passcode = PromptForPasscode();
    CleanJson passcodeBody = Object();
    passcodeBody[CleanString("auth")][CleanString("ZEL-AUTH:passcodeCredentials")][CleanString("passcode")] =
        CleanJson(passcode);
    HttpRequest second = TokensRequest(identityHost);
    // Ties the passcode to the challenged password attempt; the second body carries neither user
    // name nor password. One challenge is answered: a second 401 replaces the first response and
    // ends as a refusal below.
    second.SetHeader("X-SessionId", CleanString(sessionId));
    response = HttpClient::GetInstance().PostText(second, DumpCleanJson(passcodeBody));
  }
  ApplyIdentityAuthentication(response, apiHost, auth);
}

void PrepareRegistrationWithApiKey(const std::string& userName, const CleanString& apiKey, std::string& apiHost,
                                   const std::string& identityHost, IdentityAuthentication& auth) {
  ZEL_TRACE();
  CleanJson credentials = Object();
  credentials[CleanString("username")] = CleanJson(CleanString(userName));
  credentials[CleanString("apiKey")] = CleanJson(apiKey);
  CleanJson body = Object();
  body[CleanString("auth")][CleanString("ZEL-KSKEY:apiKeyCredentials")] = std::move(credentials);

  HttpRequest request = TokensRequest(identityHost);
  const HttpResponse response = HttpClient::GetInstance().PostText(request, DumpCleanJson(body));
  ApplyIdentityAuthentication(response, apiHost, auth);
}

// Takes two exchanges: the token first authorises a lookup of the user's domain id, then token and
// domain id together are traded for the identity token.
void PrepareRegistrationWithAuthToken(const std::string& userName, const CleanString& authToken, std::string& apiHost,
                                      const std::string& identityHost, IdentityAuthentication& auth) {
  ZEL_TRACE();
  HttpRequest lookup(identityHost, kUsersPath, true, true, true);
  lookup.SetQueryParameter("name", userName);
  lookup.SetHeader("X-Auth-Token", authToken);
  const HttpResponse user = HttpClient::GetInstance().GetText(lookup);
  if (!user.IsSuccess()) {
    ZEL_THROW(ExCode::RequestRefused,
              boost::format("Could not lookup this user. Identity returned %d") % user.GetStatusCode());
  }
  // Nesting is checked on the raw text, before the parser sees it.
  CheckJsonDepth(user.GetBody(), "the identity service's user answer");
  CleanJson userAnswer;
  try {
    userAnswer = ParseCleanJson(CleanString(user.GetBody()));
  } catch (const Exception&) {
    ZEL_THROW(ExCode::MalformedData, "Could not parse response from Identity");
  }
  CleanString domainId;
  try {
    domainId = TextMember(ObjectMember(userAnswer, "user"), "ZEL-AUTH:domainId");
  } catch (const AnswerShapeError& e) {
    ZEL_THROW(ExCode::RequestRefused, std::string("Identity returned a user without its domain: ") + e.what());
  }

  CleanJson auth_ = Object();
  auth_[CleanString("token")][CleanString("id")] = CleanJson(authToken);
  // The domain id stands in for the tenant here. It is not the tenant id kept in the record, which
  // ApplyEndpoint later takes from the catalog.
  auth_[CleanString("tenantId")] = CleanJson(domainId);
  CleanJson body = Object();
  body[CleanString("auth")] = std::move(auth_);
  HttpRequest request = TokensRequest(identityHost);
  const HttpResponse response = HttpClient::GetInstance().PostText(request, DumpCleanJson(body));
  ApplyIdentityAuthentication(response, apiHost, auth);
}

void ApplyIdentityAuthentication(const HttpResponse& response, std::string& apiHost, IdentityAuthentication& auth) {
  ZEL_TRACE();
  if (!response.IsSuccess()) {
    ZEL_THROW(ExCode::RequestRefused,
              boost::format("Could not authenticate user. Identity returned %d") % response.GetStatusCode());
  }
  CheckJsonDepth(response.GetBody(), "the identity service's token answer");
  CleanJson answer;
  try {
    answer = ParseCleanJson(CleanString(response.GetBody()));
  } catch (const Exception&) {
    ZEL_THROW(ExCode::MalformedData, "Could not parse response from Identity");
  }

  try {
    const CleanJson& access = ObjectMember(answer, "access");
    const CleanJson& catalog = ArrayMember(access, "serviceCatalog");
    const CleanJson* service = nullptr;
    // The first entry with the service's name wins; entries without a textual name are passed over
    // rather than refused. HasTextMember must stay first in the condition, as it guards the at()
    // call.
    for (const CleanJson& entry : catalog) {
      if (HasTextMember(entry, "name") &&
          ToText(entry.at(CleanString("name")).get_ref<const CleanString&>()) == kIdentityServiceName) {
        service = &entry;
        break;
      }
    }
    if (service == nullptr) {
      // Passes through the handler below unchanged, which catches AnswerShapeError alone; the same
      // holds for the refusals of ChooseEndpoint.
      ZEL_THROW(ExCode::RequestRefused, boost::format("Unrecognized service %s") % kIdentityServiceName);
    }
    // Without a region the tenant id, the API version and apiHost stay as the caller left them,
    // yet the catalog must still list the service.
    if (!auth.mRegion.empty()) {
      ApplyEndpoint(ChooseEndpoint(ArrayMember(*service, "endpoints"), auth.mRegion), apiHost, auth);
    }
    // Assigned last, so a refused endpoint leaves the token unset, although apiHost may already
    // have changed by then.
    auth.mAuthToken = TextMember(ObjectMember(access, "token"), "id");
  } catch (const AnswerShapeError& e) {
    ZEL_THROW(ExCode::RequestRefused, std::string("Identity returned an unusable token answer: ") + e.what());
  }
}

void SignIn(const StartupOptions& options, const std::string& userName, std::string& apiHost,
            const std::string& identityHost, IdentityAuthentication& auth) {
  // What the command line names was meant for this run; a variable may be left from another. The credentials are
  // secrets: only which one is used goes to the log.
  const CredentialSource token = AuthTokenSource(options);
  const CredentialSource key = ApiKeySource(options);
  const auto useToken = [&](const CleanString& authToken) {
    ZEL_LOG_INFO("Auth token: <redacted>");
    PrepareRegistrationWithAuthToken(userName, authToken, apiHost, identityHost, auth);
  };
  const auto useKey = [&](const CleanString& apiKey) {
    ZEL_LOG_INFO("API key: <redacted>");
    PrepareRegistrationWithApiKey(userName, apiKey, apiHost, identityHost, auth);
  };
  // Sources are read one at a time, each only when those before it gave nothing. With "-" for both
  // files, standard input is read for the token and the key is never asked for. With a key file
  // given and a token variable set, the key is used.
  if (const CleanString given = FromCommandLine(token, options.mNonInteractive); !given.empty()) {
    return useToken(given);
  }
  if (const CleanString given = FromCommandLine(key, options.mNonInteractive); !given.empty()) {
    return useKey(given);
  }
  if (const CleanString given = FromEnvironment(token); !given.empty()) {
    return useToken(given);
  }
  if (const CleanString given = FromEnvironment(key); !given.empty()) {
    return useKey(given);
  }
  // Checked only after the variables, so an unattended run can sign in from its environment alone.
  if (options.mNonInteractive) {
    ZEL_THROW(ExCode::InvalidArgument,
              std::string("A non-interactive registration needs an API key or an auth token: --apikey-file, "
                          "--authtoken-file, the variable ") +
                  kApiKeyVariable + " or " + kAuthTokenVariable + ", --apikey or --authtoken");
  }
  ZEL_LOG_INFO("Using password");
  PrepareRegistrationWithPassword(userName, apiHost, identityHost, auth);
}

// The request is written only after SignIn returns, so a failed sign-in leaves it as it was. A
// request type needs mDatacenter, mApiVersion, mProjectId and mAuthToken to be usable here.
template <class Request>
void SignInForRequest(const StartupOptions& options, const std::string& userName, std::string& apiHost,
                      const std::string& identityHost, Request& request) {
  IdentityAuthentication auth;
  auth.mRegion = request.mDatacenter;
  auth.mApiVersion = request.mApiVersion;
  SignIn(options, userName, apiHost, identityHost, auth);
  request.mApiVersion = auth.mApiVersion;
  request.mProjectId = auth.mTenantId;
  request.mAuthToken = auth.mAuthToken;

  // Applied after the sign-in, which would otherwise overwrite it with the catalog's host. The
  // order of preference is the option, then the catalog's URL, then the value the caller passed
  // in.
  if (!options.mApiHost.empty()) {
    apiHost = options.mApiHost;
  }
  ZEL_LOG_INFO("API hostname to use: " << apiHost);
}

// The header only declares the template, so callers link against these instantiations; a further
// request type needs its own line here or the program fails to link.
template void SignInForRequest(const StartupOptions&, const std::string&, std::string&, const std::string&,
                               AgentRegistrationRequest&);
template void SignInForRequest(const StartupOptions&, const std::string&, std::string&, const std::string&,
                               FingerprintUpdateRequest&);

}  // namespace zel
