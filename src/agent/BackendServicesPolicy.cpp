/*
 * Decides what becomes of the agent's failed HTTP requests and keeps its sign-in with the account
 * service. On a failure the client calls a registered handler, which looks at the request's kind
 * and retry counter, may wait, and returns whether to repeat the request. A refused request can
 * lead to a new sign-in, whose tokens are stored in the configuration; later refusals compare
 * their own token with the stored one, so one sign-in can serve several requests. The waits share
 * one stop flag, which must be raised before the handlers are removed.
 */
#include "agent/BackendServicesPolicy.h"

#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "config/VolumeConfig.h"
#include "foundation/Checks.h"
#include "foundation/SafeInt.h"
#include "http/HttpClient.h"
#include "http/HttpRequest.h"
#include "os/Environment.h"
#include "services/AccountServices.h"
#include "services/BuildInfo.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/chrono/duration.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/locks.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

namespace zel {

namespace {

constexpr const char* kTokenHeader = "X-Auth-Token";
constexpr const char* kEnvironmentSection = "SystemPreferences.Environment";
constexpr const char* kNimbaraValue = "Nimbara";

constexpr std::uint32_t kServerErrorRetries = 3;
constexpr std::uint32_t kLongRetries = 5;
constexpr std::uint32_t kAuthErrorRetries = 5;
constexpr std::uint32_t kRefreshedTokenRetries = 5;
constexpr std::uint32_t kTimeoutOrGoneRetries = 4;
constexpr std::uint32_t kNetworkRetries = 4;
constexpr std::uint32_t kAuthServiceDownSeconds = 300;
constexpr std::uint32_t kAuthErrorStepSeconds = 60;
constexpr std::uint32_t kTimeoutOrGoneSeconds = 30;
constexpr std::uint32_t kEntityTooLargeSeconds = 60;
constexpr std::uint32_t kLastNetworkRetryStoreSeconds = 30;
constexpr std::uint32_t kLastNetworkRetrySeconds = 8;
constexpr std::chrono::milliseconds kBadCredentialsPause{500};

// RemoveHandlers walks this list, while InstallHandlers names each status itself. A status
// registered there must be added here too, or its handler, which captures this, would stay with
// the client after the policy is gone. Conflict is left out because it is registered conditionally
// and has its own flag.
const http::StatusCode::Type kStatusHandlers[] = {http::StatusCode::Unauthorized, http::StatusCode::Forbidden,
                                                  http::StatusCode::Gone, http::StatusCode::RequestTimeout,
                                                  http::StatusCode::PayloadTooLarge};
// Walked for both registration and removal, so a network failure added here is covered on both
// sides.
const http::NetworkError::Type kNetworkHandlers[] = {
    http::NetworkError::CouldNotConnect, http::NetworkError::CouldNotConnectHttps,
    http::NetworkError::DisconnectedDuringUpload, http::NetworkError::DisconnectedWithoutResponse,
    http::NetworkError::TimedOut};

// base^exponent for the short back-off waits, checked and held in 16 bits.
std::uint16_t Power(std::uint32_t base, std::uint32_t exponent) {
  SafeInt<std::uint16_t> result = 1;
  // Exponent 0 skips the loop and gives 1, so the first repetition still waits a second. Base 4
  // with exponent 2 goes 1, 4, 16.
  for (std::uint32_t step = 0; step < exponent; ++step) {
    result *= base;
  }
  return result;
}

}  // namespace

BackendServicesPolicy::BackendServicesPolicy(std::atomic<bool>* shutdown) : BackendServicesPolicy(shutdown, {}) {}

BackendServicesPolicy::BackendServicesPolicy(std::atomic<bool>* shutdown, Seams seams)
    : AgentPolicy("backend services"), mShutdown(shutdown), mSeams(std::move(seams)) {
  ZEL_ASSERT_NOT_NULL(mShutdown);
}

BackendServicesPolicy::~BackendServicesPolicy() {
  // The waits end first because the removal blocks until running handlers have returned. In the
  // other order a handler in its 300-second pause would hold up the deletion for the rest of that
  // pause.
  StopWaiting();
  RemoveHandlers();
}

Configuration& BackendServicesPolicy::GetConfiguration() const {
  return mSeams.configuration != nullptr ? *mSeams.configuration : Configuration::GetInstance();
}

HttpClient& BackendServicesPolicy::GetClient() const {
  return mSeams.client != nullptr ? *mSeams.client : HttpClient::GetInstance();
}

// ---- Set-up and tear-down ----

bool BackendServicesPolicy::PerformSetup() {
  // The handlers come before the sign-in because they serve that request as well: HandleAuthError
  // and the 503 case in HandleInternalServerError exist for it.
  InstallHandlers();
  std::string failure;
  if (!AuthenticateAgent(&failure)) {
    // The flag tells the two kinds of failure apart. A 401 to the sign-in raises it in
    // HandleAuthError before AuthenticateAgent returns, whereas a missing agent key or a network
    // failure leaves it as it was.
    if (mShutdown->load()) {
      SetCredentialsRefused("The account service refused the agent's credentials: " + failure);
    } else {
      SetFailureCause("The agent could not sign in at the account service: " + failure);
    }
    return false;
  }
  Configuration& configuration = GetConfiguration();
  const std::string host = configuration.GetBootstrapConfig().mHostName;
  try {
    if (mSeams.sendStarted) {
      mSeams.sendStarted(host, configuration.GetAuthToken());
    } else {
      AccountServices::SendAgentStarted(host, configuration.GetAuthToken());
    }
  } catch (const Exception& exception) {
    ZEL_LOG_ERROR("Failed to notify account services that the agent started. " << exception.GetFullDescription());
    SetFailureCause("The account service did not take the agent's start notice: " +
                    exception.GetOriginatingDescription());
    return false;
  }
  return true;
}

void BackendServicesPolicy::PerformTeardown() {
  try {
    Configuration& configuration = GetConfiguration();
    const std::string host = configuration.GetBootstrapConfig().mHostName;
    if (mSeams.sendShutdown) {
      mSeams.sendShutdown(host, configuration.GetAuthToken());
    } else {
      AccountServices::SendAgentShutdown(host, configuration.GetAuthToken());
    }
  } catch (const Exception& exception) {
    // Caught here so that a refused notice does not skip the two steps below.
    ZEL_LOG_ERROR("Failed to notify account services that the agent shutdown. " << exception.GetFullDescription());
  }
  // Comes after the notice because it is final: nothing clears mStopping again, so from here on
  // any handler that wants to wait gives up instead.
  StopWaiting();
  RemoveHandlers();
}

void BackendServicesPolicy::InstallHandlers() {
  HttpClient& client = GetClient();
  // Flagged first: a registration that fails half-way must still be undone.
  mHandlersInstalled = true;
  client.SetRetryHandler(http::StatusCodeClass::ServerError,
                         [this](http::StatusCode::Type status, HttpRequest& request) {
                           return HandleInternalServerError(status, request);
                         });
  const auto unauthorized = [this](http::StatusCode::Type status, HttpRequest& request) {
    return HandleUnauthorizedOrForbidden(status, request);
  };
  client.SetRetryHandler(http::StatusCode::Unauthorized, unauthorized);
  client.SetRetryHandler(http::StatusCode::Forbidden, unauthorized);
  const auto timeoutOrGone = [this](http::StatusCode::Type status, HttpRequest& request) {
    return HandleRequestTimeoutOrGone(status, request);
  };
  client.SetRetryHandler(http::StatusCode::Gone, timeoutOrGone);
  client.SetRetryHandler(http::StatusCode::RequestTimeout, timeoutOrGone);
  // The flag records that the registration was attempted, so RemoveHandlers goes by what was done
  // here and does not ask the configuration for the version again. Like mHandlersInstalled it is
  // set before the call that may fail.
  if (GetConfiguration().GetBootstrapConfig().mApiVersion == 2) {
    mConflictHandlerInstalled = true;
    client.SetRetryHandler(http::StatusCode::Conflict, [this](http::StatusCode::Type status, HttpRequest& request) {
      return HandleConflict(status, request);
    });
  }
  client.SetRetryHandler(http::StatusCode::PayloadTooLarge,
                         [this](http::StatusCode::Type status, HttpRequest& request) {
                           return HandleRequestEntityTooLarge(status, request);
                         });
  for (const http::NetworkError::Type type : kNetworkHandlers) {
    client.SetRetryHandler(type, [this](http::NetworkError::Type failure, HttpRequest& request) {
      return HandleNetworkError(failure, request);
    });
  }
}

void BackendServicesPolicy::RemoveHandlers() noexcept {
  // After a normal tear-down the destructor comes here a second time; the cleared flag makes that
  // call do nothing.
  if (!mHandlersInstalled) {
    return;
  }
  // Each removal waits until a handler that is running has returned: the client holds the map's lock meanwhile.
  HttpClient& client = GetClient();
  client.RemoveRetryHandler(http::StatusCodeClass::ServerError);
  for (const http::StatusCode::Type status : kStatusHandlers) {
    client.RemoveRetryHandler(status);
  }
  if (mConflictHandlerInstalled) {
    client.RemoveRetryHandler(http::StatusCode::Conflict);
    mConflictHandlerInstalled = false;
  }
  for (const http::NetworkError::Type type : kNetworkHandlers) {
    client.RemoveRetryHandler(type);
  }
  mHandlersInstalled = false;
}

// ---- Waits ----

bool BackendServicesPolicy::Wait(std::chrono::milliseconds duration) {
  // The lock is taken only once the sleeper has returned, so StopWaiting is not blocked meanwhile.
  // A stop during such a pause does not shorten it, but still turns the result to false.
  if (mSeams.sleep) {
    mSeams.sleep(duration);
    boost::lock_guard<boost::mutex> lock(mWaitLock);
    return !mStopping;
  }
  // wait_for releases this lock while it sleeps, which lets StopWaiting in. The predicate is
  // tested before sleeping and after each wake-up, so a wait begun after the stop returns at once
  // and a spurious wake-up does not cut the pause short.
  boost::unique_lock<boost::mutex> lock(mWaitLock);
  // An interruption point: a stopping thread pool ends the wait with boost::thread_interrupted.
  mWaitCondition.wait_for(lock, boost::chrono::milliseconds(duration.count()), [this] { return mStopping; });
  return !mStopping;
}

void BackendServicesPolicy::StopWaiting() {
  // The flag changes under the lock that the waiting side holds while testing it. Otherwise the
  // change could fall between that test and the sleep, and the notification would be missed.
  boost::lock_guard<boost::mutex> lock(mWaitLock);
  mStopping = true;
  mWaitCondition.notify_all();
}

// ---- Handlers ----

bool BackendServicesPolicy::HandleInternalServerError(http::StatusCode::Type status, HttpRequest& request) {
  const std::uint32_t retries = request.GetRetryCounter();
  const int code = static_cast<int>(status);
  // Tested before the counters, so this case sets no limit of its own. Any other 5xx to the
  // sign-in, such as 500, falls through to the ordinary rules below.
  if (code == http::StatusCode::ServiceUnavailable && IsAuthenticationRequest(request)) {
    ZEL_LOG_WARN("Authentication service temporarily down, retrying");
    return WaitSeconds(kAuthServiceDownSeconds);
  }
  // Stays empty once the limit is reached, which means giving up. At counter 3 an ordinary request
  // gets no wait, while a long-retry request still draws one of 64 to 124 seconds.
  std::optional<std::uint16_t> wait;
  if (request.IsLongRetry()) {
    if (retries < kLongRetries) {
      wait = GetLongRetryDelay(retries);
    }
  } else if (retries < kServerErrorRetries) {
    wait = Power(4, retries);
  }
  if (!wait) {
    ZEL_LOG_ERROR("HTTP: Server returned error status "
                  << code << "."
                  << (request.IsLongRetry() ? " Long retry did not work around the problem."
                                            : " Retrying did not work around the problem."));
    return false;
  }
  ZEL_LOG_WARN("HTTP: Server returned status " << code << ". Retrying in " << *wait << " seconds...");
  return WaitSeconds(*wait);
}

bool BackendServicesPolicy::HandleUnauthorizedOrForbidden(http::StatusCode::Type status, HttpRequest& request) {
  const std::uint32_t retries = request.GetRetryCounter();
  // The stale-token path below repeats without looking at the counter. This bound is what ends a
  // request that keeps being refused while other threads keep renewing the token.
  ZEL_ASSERT_LT(retries, kMaxAuthRetries);
  if (IsAuthenticationRequest(request)) {
    return HandleAuthError(status, request);
  }
  if (!MayRenewToken(request)) {
    // A host that asked for credentials is not given any: only the account service and the configured storage
    // hosts ever see the agent's tokens, over HTTPS, and only on requests their callers sent with one. A request
    // sent without a token (a log upload whose address a remote event chose, say) must not gain one here, or it
    // would be repeated with the agent's credentials against whatever object it names.
    ZEL_LOG_WARN("HTTP: Server returned status "
                 << static_cast<int>(status)
                 << " to a request that is given no token; not retried {host=" << request.GetHost() << "}");
    return false;
  }
  if (RequestHasStaleToken(request)) {
    // Another request's handler has re-authenticated meanwhile: the current token may well be accepted.
    RefreshRequestToken(request);
    return true;
  }
  // Reached only when the request already carries the current token, so that token itself was
  // refused and copying it again would not help.
  if (!AuthenticateAgent()) {
    ZEL_LOG_ERROR("Agent could not be authenticated: failing request");
    return false;
  }
  // The same test as above, now against the tokens just stored: true means that the sign-in
  // brought a different one. The limit applies only here, so at counter 5 the request gives up
  // although a new token is at hand; later requests can still use it.
  if (RequestHasStaleToken(request)) {
    if (retries >= kRefreshedTokenRetries) {
      return false;
    }
    RefreshRequestToken(request);
    return true;
  }
  ZEL_LOG_ERROR("Received an auth failure but re-auth returned same tokens. Request will not be retried: "
                << request.GetLoggableUrl());
  if (IsNimbaraRequest(request)) {
    ZEL_LOG_WARN("Check to make sure that the user ID for this agent has write access to Nimbara.");
  }
  return false;
}

bool BackendServicesPolicy::HandleAuthError(http::StatusCode::Type status, HttpRequest& request) {
  // Only 401 counts as proof of bad credentials and stops the agent. The other status that reaches
  // this handler, 403, is treated as passing and retried below.
  if (static_cast<int>(status) == http::StatusCode::Unauthorized) {
    ZEL_LOG_ERROR("HTTP: Server returned error status " << static_cast<int>(status));
    InitiateShutdownDueToBadCredentials();
    return false;
  }
  const std::uint32_t retries = request.GetRetryCounter();
  if (retries >= kAuthErrorRetries) {
    return false;
  }
  // Counter 0 gives a wait of zero, so the first repetition follows at once; the next ones wait
  // 60, 120, 180 and 240 seconds.
  return WaitSeconds(SafeInt<std::uint32_t>(retries) * kAuthErrorStepSeconds);
}

bool BackendServicesPolicy::HandleRequestTimeoutOrGone(http::StatusCode::Type, HttpRequest& request) {
  // At the limit or past it (other handlers may have repeated the request before): give up, after the same wait.
  const bool repeat = request.GetRetryCounter() < kTimeoutOrGoneRetries;
  // The wait stands on the left so that it runs whatever repeat says; swapped, the last refusal
  // would return immediately. A stop during the wait yields false even when a repetition was due.
  return WaitSeconds(kTimeoutOrGoneSeconds) && repeat;
}

bool BackendServicesPolicy::HandleConflict(http::StatusCode::Type, HttpRequest&) {
  return false;
}

// Shares the limit of the 408 and 410 handler: counters 0 to 3 repeat after a minute, while 4
// waits that minute and then gives up.
bool BackendServicesPolicy::HandleRequestEntityTooLarge(http::StatusCode::Type, HttpRequest& request) {
  const bool repeat = request.GetRetryCounter() < kTimeoutOrGoneRetries;
  return WaitSeconds(kEntityTooLargeSeconds) && repeat;
}

bool BackendServicesPolicy::HandleNetworkError(http::NetworkError::Type, HttpRequest& request) {
  const std::uint32_t retries = request.GetRetryCounter();
  if (retries >= kNetworkRetries) {
    return false;
  }
  // Counter 3 is the last repetition. For most requests its 8 seconds just continue the doubling
  // 1, 2, 4; only an object-store request departs from it.
  if (retries + 1 == kNetworkRetries) {
    return WaitSeconds(IsNimbaraRequest(request) ? kLastNetworkRetryStoreSeconds : kLastNetworkRetrySeconds);
  }
  return WaitSeconds(Power(2, retries));
}

std::uint16_t BackendServicesPolicy::GetLongRetryDelay(std::uint32_t seed) {
  // The bounds are neighbouring cubes. Seed 2 gives low 27, high 64 and range 37; a random number
  // of 100 leaves 26, so the wait is 53 seconds. The 1ULL and 2ULL make the additions 64-bit, so a
  // very large seed reaches SafeInt's check unwrapped.
  const SafeInt<std::uint32_t> low = SafeInt<std::uint32_t>(seed + 1ULL) * (seed + 1ULL) * (seed + 1ULL);
  const SafeInt<std::uint32_t> high = SafeInt<std::uint32_t>(seed + 2ULL) * (seed + 2ULL) * (seed + 2ULL);
  const SafeInt<std::uint32_t> range = high - low;
  const int random = mSeams.random ? mSeams.random() : std::rand();
  // A negative number from the seam counts as 0, which gives the lower bound. The range is never
  // zero: its smallest value is 7, for seed 0 (8 - 1).
  const SafeInt<std::uint32_t> drawn = SafeInt<std::uint32_t>(random < 0 ? 0 : random) % range;
  // Cut to 16 bits as the wait is held; the five waits asked for all fit.
  const auto result = static_cast<std::uint16_t>(static_cast<std::uint32_t>(low + drawn));
  ZEL_LOG_INFO("seed " << seed << " low " << low << " high " << high << " range " << range << " result " << result);
  return result;
}

// ---- Requests and tokens ----

bool BackendServicesPolicy::IsAuthenticationRequest(const HttpRequest& request) const {
  // The mark, never the host and path: a log upload a remote event aims at the account service's authentication
  // path is another request, and its 401 must not shut the agent down.
  return request.IsAgentAuthentication();
}

bool BackendServicesPolicy::IsAccountServiceHost(const std::string& host) const {
  Configuration& configuration = GetConfiguration();
  // An empty host is ruled out before any comparison, so it cannot match a configured name that is
  // empty too.
  if (!configuration.IsBootstrapped() || host.empty()) {
    return false;
  }
  if (boost::algorithm::iequals(host, configuration.GetBootstrapConfig().mHostName)) {
    return true;
  }
  // The event endpoint is the account service's too: its requests carry the account-service token.
  if (configuration.IsInitialized()) {
    const std::string endpoint =
        configuration.GetSection("SystemPreferences.Jup").get<std::string>("HostName", std::string());
    return !endpoint.empty() && boost::algorithm::iequals(host, endpoint);
  }
  return false;
}

bool BackendServicesPolicy::IsDataServicesHost(const std::string& host, const Configuration& configuration) {
  // The delta uploads of a volume go with the object-store token to its "DataServicesDomain" ("https://<host>"),
  // which the configuration names as it names the volume's storage.
  static const std::string kScheme = "https://";
  for (const auto& [name, volume] : configuration.GetSection("Volumes")) {
    const std::string domain = volume.get<std::string>("DataServicesDomain", std::string());
    // The strict comparison demands at least one character after the scheme, and the scheme itself
    // must be in lower case. With its eight characters cut off, "Store-A" matches the host
    // "store-a"; a trailing slash would stay in the compared text and prevent the match.
    if (domain.size() > kScheme.size() && domain.compare(0, kScheme.size(), kScheme) == 0 &&
        boost::algorithm::iequals(domain.substr(kScheme.size()), host)) {
      return true;
    }
  }
  return false;
}

BackendServicesPolicy::TokenKind BackendServicesPolicy::TokenKindOf(const HttpRequest& request) const {
  Configuration& configuration = GetConfiguration();
  // Storage comes first, so a host configured both as storage and as the account service's gets
  // the object-store token. Before the configuration is initialized the volumes are not consulted,
  // and only the account service can be recognized.
  if (configuration.IsInitialized() && !request.GetHost().empty() &&
      (IsConfiguredStorageHost(request.GetHost(), configuration) ||
       IsDataServicesHost(request.GetHost(), configuration))) {
    return TokenKind::ObjectStore;
  }
  return IsAccountServiceHost(request.GetHost()) ? TokenKind::AccountService : TokenKind::None;
}

bool BackendServicesPolicy::IsNimbaraRequest(const HttpRequest& request) const {
  Configuration& configuration = GetConfiguration();
  // Before the first configuration is loaded nothing is known of the object store: no request is one of its.
  if (!configuration.IsInitialized()) {
    return false;
  }
  const boost::optional<std::string> fragment =
      configuration.GetSection(kEnvironmentSection).get_optional<std::string>(kNimbaraValue);
  // An empty fragment would be found in every host, which would make each request count as one for
  // the object store.
  if (!fragment || fragment->empty()) {
    return false;
  }
  ZEL_LOG_DEBUG("Nimbara URL substring: " << *fragment);
  // A case-sensitive substring match, much looser than the whole-host comparison in TokenKindOf.
  // It only selects a wait and a log hint, so it must not be used to decide who gets a token.
  return request.GetHost().find(*fragment) != std::string::npos;
}

CleanString BackendServicesPolicy::CurrentToken(const HttpRequest& request) const {
  switch (TokenKindOf(request)) {
    case TokenKind::ObjectStore:
      return GetConfiguration().GetNimbaraToken();
    case TokenKind::AccountService:
      return GetConfiguration().GetAuthToken();
    case TokenKind::None:
      break;
  }
  // The callers ask MayRenewToken first, which excludes the kind None, so this empty token is not
  // meant to end up in a request.
  return CleanString();
}

bool BackendServicesPolicy::MayRenewToken(const HttpRequest& request) const {
  return request.GetHeaders().count(kTokenHeader) != 0 && TokenKindOf(request) != TokenKind::None;
}

bool BackendServicesPolicy::RequestHasStaleToken(const HttpRequest& request) const {
  if (!MayRenewToken(request)) {
    return false;
  }
  const auto found = request.GetHeaders().find(kTokenHeader);
  // MayRenewToken has already found the header, so the end test only guards the dereference. An
  // equal token means that the refusal concerns the current one, and the caller then signs in
  // anew.
  return found == request.GetHeaders().end() || found->second != CurrentToken(request);
}

void BackendServicesPolicy::RefreshRequestToken(HttpRequest& request) const {
  if (MayRenewToken(request)) {
    // The token is read from the configuration at this moment, so a sign-in finished by another
    // thread since the staleness test is picked up too.
    request.SetHeader(kTokenHeader, CurrentToken(request));
  }
}

// ---- Authentication ----

bool BackendServicesPolicy::AuthenticateAgent() {
  return AuthenticateAgent(nullptr);
}

bool BackendServicesPolicy::AuthenticateAgent(std::string* failure) {
  ZEL_LOG_TRACE("Authenticating...");
  Configuration& configuration = GetConfiguration();
  const BootstrapConfig& settings = configuration.GetBootstrapConfig();

  AgentAuthenticationRequest request;
  request.mUsername = settings.mUsername;
  // The account id can change after a sign-in (SetAccountId below), so it is copied inside the
  // callback and no reference to it is kept. An empty id leaves the request's field as it was
  // constructed.
  configuration.ReadBootstrapConfig([&request](const BootstrapConfig& current) {
    const CleanString accountId = current.mAccountId.Get();
    if (!accountId.empty()) {
      request.mAccountId.assign(accountId.data(), accountId.size());
    }
  });
  request.mPassword = settings.mAgentKey;
  request.mAgentVersion = build::AgentVersion();
  Environment::ListIpAddressesJson(request.mAddresses);
  Environment::ListIpAddresses(request.mIpAddresses);
  request.mInternalNetId = Environment::GetXenstoreRegion();
  request.mProvider = Environment::GetXenstoreProvider();
  request.mServerId = Environment::GetXenstoreName();
  std::string osName;
  std::string osVersion;
  std::string osKernel;
  // The kernel text serves only the completeness check below; the request carries the name,
  // version and architecture.
  Environment::GetOsNameAndVersion(Environment::GetOs(), osName, osVersion, osKernel);
  const std::string architecture = Environment::GetSystemArchitecture();
  request.mOs = CleanJson::object();
  request.mOs[CleanString("name")] = CleanString(osName);
  request.mOs[CleanString("version")] = CleanString(osVersion);
  request.mOs[CleanString("architecture")] = CleanString(architecture);
  request.mAgentId = static_cast<std::int64_t>(settings.mAgentId);

  // Stops before the account service is contacted. The shutdown flag is not touched here, so
  // PerformSetup can report a failed sign-in and not refused credentials.
  if (request.mPassword.IsEmpty()) {
    ZEL_LOG_ERROR("Could not authenticate. Missing agent key.");
    if (failure != nullptr) {
      *failure = "the bootstrap file holds no agent key";
    }
    return false;
  }
  // Missing facts about the host are logged but do not stop the sign-in, unlike a missing key.
  if (osName.empty() || osVersion.empty() || osKernel.empty()) {
    ZEL_LOG_ERROR("Missing OS information: " << osName << " OS version: " << osVersion << " OS other: " << osKernel);
  }
  if (architecture.empty()) {
    ZEL_LOG_ERROR("Missing OS architecture information: " << architecture);
  }

  try {
    // A failure of this request goes through the handlers above, so the call can last as long as
    // their waits, and a 401 has raised the shutdown flag by the time it fails.
    const AgentAuthentication result = mSeams.authenticate
                                           ? mSeams.authenticate(settings.mHostName, request)
                                           : AccountServices::AuthenticateAgent(settings.mHostName, request);
    // Both tokens are stored before true is returned, because HandleUnauthorizedOrForbidden
    // compares the refused request with the configuration straight afterwards.
    configuration.SetAuthToken(result.mAuthToken);
    configuration.SetNimbaraToken(result.mNimbaraToken);
    if (!result.mAccountId.empty()) {
      // Changes and saves only an account id that differs from the one held.
      configuration.SetAccountId(CleanString(result.mAccountId));
    }
    // No character of either token: the log leaves the machine with a log request.
    ZEL_LOG_DEBUG("Successfully authenticated and received new tokens");
    return true;
  } catch (const Exception& exception) {
    ZEL_LOG_ERROR("Failed to authenticate: " << exception.GetFullDescription());
    if (failure != nullptr) {
      *failure = exception.GetOriginatingDescription();
    }
  } catch (const std::exception& exception) {
    // A thread interruption is no standard exception: it passes.
    ZEL_LOG_ERROR("Failed to authenticate: " << exception.what());
    if (failure != nullptr) {
      *failure = exception.what();
    }
  }
  return false;
}

void BackendServicesPolicy::InitiateShutdownDueToBadCredentials() {
  // The result is ignored on purpose: a tear-down that cuts the pause short must not keep the flag
  // from being raised.
  Wait(kBadCredentialsPause);
  ZEL_LOG_ERROR("===> Incorrect agent credentials. Shutting down... <===");
  mShutdown->store(true);
}

}  // namespace zel
