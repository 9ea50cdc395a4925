#pragma once

// Signing the operator in at the identity service, for the registration and the fingerprint update: one of three
// credentials (a password with an optional passcode challenge, an API key, or a temporary auth token) is traded
// for an identity token, and the token answer's service catalog gives the backup service's endpoint in the asked
// region: its tenant id, the host of its public URL (the API host to use) and its API version.
//
// The exchanges (all HTTPS, through the process-wide HTTP client, whose trusted certificates the caller has set):
//   password        POST /v2.0/tokens  {"auth": {"passwordCredentials": {"username", "password"}}}
//   passcode        POST /v2.0/tokens  {"auth": {"ZEL-AUTH:passcodeCredentials": {"passcode"}}} + "X-SessionId"
//   API key         POST /v2.0/tokens  {"auth": {"ZEL-KSKEY:apiKeyCredentials": {"username", "apiKey"}}}
//   user lookup     GET  /v2.0/users?name=<user>  with "X-Auth-Token": the temporary token
//   token exchange  POST /v2.0/tokens  {"auth": {"token": {"id"}, "tenantId": <the user's domain id>}}
// Bodies that carry a credential are clean strings and never logged.
//
// Errors (zel::Exception; the record is left partly filled and must not be used after one):
//   1004 "Could not authenticate user. Identity returned %d"   the token answer is not a success
//   1004 "Could not lookup this user. Identity returned %d"    the user lookup is not a success
//   5007 "Could not parse response from Identity"              an answer that is not JSON
//   1004 "Unrecognized service orlent"                         no catalog entry for the backup service
//   1004 "Orlent Service Catalog entries must contain a region. ..."  (also printed on standard output)
//   1004 "Unrecognized region '%s'"                            no endpoint for the asked region
//   1004 "Identity returned an answer without <what>: <reason>"  a member missing or of another JSON type, or a
//                                                              "versionId" that is not a decimal number
// Main thread only; the prompts block on the console.

#include "foundation/CleanString.h"
#include "program/StartupOptions.h"

#include <cstdint>
#include <functional>
#include <string>

namespace zel {

class HttpResponse;

// The catalog entry of the backup service.
inline constexpr char kIdentityServiceName[] = "orlent";
// The region chosen when the catalog's only endpoint carries it, whatever region was asked for.
inline constexpr char kFallbackRegion[] = "GLB";
// Where registration goes when the options and the catalog name no other host.
inline constexpr char kDefaultApiHost[] = "api.stowagent.example";
inline constexpr char kDefaultIdentityHost[] = "identity.stowagent.example";

// What the sign-in fills; the caller creates it with the region and API version of the options.
struct IdentityAuthentication {
  std::string mRegion;           // empty: the catalog's endpoints are not read
  std::int32_t mApiVersion = 0;  // 0: not chosen; settled by the catalog (default 1)
  CleanString mTenantId;         // "tenantId" of the chosen endpoint
  CleanString mAuthToken;        // the identity token
};

// The console behind the prompts (zel::PromptForInput by default). For tests; an empty function restores it. The
// result is false when the input ended before an answer came.
using InputPrompter = std::function<bool(int mode, const std::string& prompt, std::string& answer)>;
void SetInputPrompter(InputPrompter prompter);
// Asks through the current prompter; false at the end of input.
bool PromptInput(int mode, const std::string& prompt, std::string& answer);

// The environment variable that may hold the API key (a key on the command line is visible to every local user).
inline constexpr char kApiKeyVariable[] = "STOW_API_KEY";
// The environment variable that may hold the auth token, for the same reason.
inline constexpr char kAuthTokenVariable[] = "STOW_AUTH_TOKEN";

// The --username value as given, else "Username: " (echoed) until the trimmed answer is not empty. 3030 when
// --noninteractive forbids asking ("A non-interactive registration needs --username") or the input ends ("No user
// name: the input ended").
std::string PromptForUserName(const StartupOptions& options);
// "Password: " (hidden), the answer as typed, possibly empty; 3030 "No password: the input ended".
CleanString PromptForPassword();
// "Passcode: " (hidden), the answer as typed; 3030 "No passcode: the input ended".
CleanString PromptForPasscode();

void PrepareRegistrationWithPassword(const std::string& userName, std::string& apiHost, const std::string& identityHost,
                                     IdentityAuthentication& auth);
void PrepareRegistrationWithApiKey(const std::string& userName, const CleanString& apiKey, std::string& apiHost,
                                   const std::string& identityHost, IdentityAuthentication& auth);
void PrepareRegistrationWithAuthToken(const std::string& userName, const CleanString& authToken, std::string& apiHost,
                                      const std::string& identityHost, IdentityAuthentication& auth);

// Reads a token answer into the record; apiHost becomes the host of the chosen endpoint's public URL when that is
// an HTTPS URL with a "/v" path.
void ApplyIdentityAuthentication(const HttpResponse& response, std::string& apiHost, IdentityAuthentication& auth);

// The API key the operator gave: --apikey, else the first line of --apikey-file (its spaces and line end
// dropped), else standard input for "--apikey-file -" (asked hidden as "API key: ", without the question when
// non-interactive), else the STOW_API_KEY variable; empty when none is given. 3030 "The API key file <path> cannot
// be read: <reason>", "... holds no key", "No API key: the input ended" or "No API key: the answer was empty".
CleanString GivenApiKey(const StartupOptions& options);

// The credential choice, each credential read as GivenApiKey reads the key: an auth token on the command line
// (--authtoken, --authtoken-file, asked as "Auth token: " for "-"), else an API key on the command line, else the
// token of STOW_AUTH_TOKEN, else the key of STOW_API_KEY, else the password prompt (3030 with --noninteractive). The
// command line goes first: a variable may be left over from another run. The token's failures read as the key's
// with "auth token" and "token" ("The auth token file <path> holds no token"). Logs which credential is used at
// INFO, never the credential itself.
void SignIn(const StartupOptions& options, const std::string& userName, std::string& apiHost,
            const std::string& identityHost, IdentityAuthentication& auth);

template <class Request>
void SignInForRequest(const StartupOptions& options, const std::string& userName, std::string& apiHost,
                      const std::string& identityHost, Request& request);

}  // namespace zel
