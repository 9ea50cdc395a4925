#pragma once

// zel::BackendServicesPolicy ("backend services"): how every HTTP request of the agent survives failures, and the
// agent's session with the account service.
//
// Set-up: installs retry handlers on the HTTP client (every 5xx; 401 and 403; 408 and 410; 409 in the "/v2" dialect
// only; 413; the network failures "could not connect", "TLS failed", "timed out", "send failed", "receive failed"),
// authenticates the agent (the tokens go to the configuration holder) and tells the account service that the agent
// started. Tear-down: tells it that the agent shuts down and removes the handlers. A policy whose set-up failed
// removes its handlers when it is deleted, so no handler ever outlives the policy.
//
// The handlers' decisions (n: the request's retry counter, counting the repetitions so far; waits in seconds):
//   5xx to the authentication request, 503      wait 300, repeat (the HTTP client bounds the attempts)
//   5xx, long-retry request                      n < 5: wait GetLongRetryDelay(n), repeat; otherwise give up
//   5xx, other requests                          n < 3: wait 4^n (1, 4, 16), repeat; otherwise give up
//   401/403 to the authentication request        401: the credentials are bad: raise the agent's shutdown flag, give
//                                                up; 403: n < 5: wait 60 n, repeat; otherwise give up
//   401/403 to a host given no token             give up: no token is put on it, no authentication
//   401/403 to any other request                 the request's token is stale (another thread re-authenticated):
//                                                put the current one on it, repeat; else authenticate again: with
//                                                new tokens put them on it and repeat while n < 5; with the same
//                                                tokens, or a failed authentication, give up
//   408, 410 / 413                               wait 30 / 60 (also before giving up); repeat while n < 4
//   409                                          give up
//   network failure                              n <= 2: wait 2^n (1, 2, 4); n = 3: wait 30 (object store) or 8;
//                                                n >= 4: give up
// The authentication request is the agent's own sign-in, which the account-service client marks
// (HttpRequest::IsAgentAuthentication), whatever its host and path: a refused authentication never authenticates
// again from inside itself, and a 401 to any other request (one a remote event aimed at the account service's
// authentication path included) never shuts the agent down.
//
// Tokens go only where they belong (TokenKindOf): the object-store token to the storage hosts of the configured
// volumes (the hosts of their "Uri" and "FailoverUri", and the "DataServicesDomain" host their delta uploads go to),
// the account-service token to the account service's hosts
// (the bootstrap "ApiHostName" and the event endpoint's "SystemPreferences.Jup.HostName"); a request to any other
// host (a log-upload address a remote event names, say) is never given a token and never repeated after a 401 or
// 403. The handlers only replace a token a request already carries, and only over HTTPS: a request sent without one
// (or over plain HTTP) is not repeated after a 401 or 403, whatever its host. Hosts are compared whole, port included,
// without regard to letter case. An object-store request (for the longer last network wait and the log hint) is one
// whose host contains the configuration's "SystemPreferences.Environment.Nimbara" value; without a configuration (or
// that value) no request is one.
//
// Waits are interruptible and end early when the policy is torn down (the handler then gives up), so a stop never
// waits out a pause; a test gives its own sleeper.
//
// Threads: handlers run on the thread whose request failed, while the HTTP client holds the lock of its handler map
// (status handlers one at a time, network handlers one at a time). Set-up and tear-down run on the agent's thread;
// the tear-down waits for handlers that are running. The shutdown flag is written atomically.

#include "agent/AgentPolicy.h"
#include "foundation/CleanString.h"
#include "http/HttpCodes.h"
#include "services/AgentAuthentication.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace zel {

class Configuration;
class HttpClient;
class HttpRequest;

class BackendServicesPolicy : public AgentPolicy {
 public:
  // What the policy reaches; empty members stand for the process-wide services and the real calls.
  struct Seams {
    Configuration* configuration = nullptr;
    HttpClient* client = nullptr;
    // AccountServices::AuthenticateAgent, SendAgentStarted, SendAgentShutdown.
    std::function<AgentAuthentication(const std::string& host, const AgentAuthenticationRequest& request)> authenticate;
    std::function<void(const std::string& host, const CleanString& token)> sendStarted;
    std::function<void(const std::string& host, const CleanString& token)> sendShutdown;
    // Every wait of the policy, in place of its own interruptible one.
    std::function<void(std::chrono::milliseconds duration)> sleep;
    // The pseudo-random numbers of the long-retry waits; std::rand when empty.
    std::function<int()> random;
  };

  static constexpr std::uint32_t kMaxAuthRetries = 10;

  // shutdown: the agent's shutdown flag; it must outlive the policy.
  explicit BackendServicesPolicy(std::atomic<bool>* shutdown);
  BackendServicesPolicy(std::atomic<bool>* shutdown, Seams seams);
  // Removes the handlers when they are still installed (after a failed set-up).
  ~BackendServicesPolicy() override;

  // Handlers, authentication, start-up notice. False when the authentication fails (ERROR "Failed to authenticate:
  // ..." or "Could not authenticate. Missing agent key.") or the notice is refused (ERROR "Failed to notify account
  // services that the agent started. ...").
  bool PerformSetup() override;
  // The shutdown notice (a refusal is logged at ERROR), then the handlers go.
  void PerformTeardown() override;

  // ---- The handlers (see the table above); true: repeat the request ----
  bool HandleInternalServerError(http::StatusCode::Type status, HttpRequest& request);
  // Asserts n < 10 (9001, out of the failing call).
  bool HandleUnauthorizedOrForbidden(http::StatusCode::Type status, HttpRequest& request);
  bool HandleRequestTimeoutOrGone(http::StatusCode::Type status, HttpRequest& request);
  bool HandleConflict(http::StatusCode::Type status, HttpRequest& request);
  bool HandleRequestEntityTooLarge(http::StatusCode::Type status, HttpRequest& request);
  bool HandleNetworkError(http::NetworkError::Type type, HttpRequest& request);
  // 401 and 403 to the authentication request itself.
  bool HandleAuthError(http::StatusCode::Type status, HttpRequest& request);

  // The wait before the repetition `seed` of a long-retry request: in [(seed+1)^3, (seed+2)^3) seconds.
  std::uint16_t GetLongRetryDelay(std::uint32_t seed);

  // Which token a request's host may be given.
  enum class TokenKind { None, AccountService, ObjectStore };

  bool IsAuthenticationRequest(const HttpRequest& request) const;
  bool IsNimbaraRequest(const HttpRequest& request) const;
  // The bootstrap "ApiHostName" or the event endpoint's host; false before the bootstrap settings are loaded.
  bool IsAccountServiceHost(const std::string& host) const;
  // Whether the host is the "DataServicesDomain" host of a configured volume.
  static bool IsDataServicesHost(const std::string& host, const Configuration& configuration);
  // ObjectStore for a configured storage or data-services host, AccountService for an account-service host, None
  // otherwise.
  TokenKind TokenKindOf(const HttpRequest& request) const;
  // Whether the handlers may replace the request's token: a request of a kind other than None that already carries
  // an "X-Auth-Token" (its scheme is the configured one). A token is never added to a request sent without one.
  bool MayRenewToken(const HttpRequest& request) const;
  // True when the request's "X-Auth-Token" is another than the current one of its kind; never for a request whose
  // token may not be renewed (MayRenewToken).
  bool RequestHasStaleToken(const HttpRequest& request) const;
  // Replaces the request's token with the current one of its kind; nothing unless MayRenewToken.
  void RefreshRequestToken(HttpRequest& request) const;

  // Authenticates with the bootstrap settings and the host's facts and stores the tokens (and a new account id).
  // False (logged at ERROR) when the agent key is missing or the account service refuses; a thread interruption
  // passes.
  bool AuthenticateAgent();
  // After 500 ms, ERROR "===> Incorrect agent credentials. Shutting down... <===" and the shutdown flag is raised;
  // the process entry stops the agent.
  void InitiateShutdownDueToBadCredentials();

 private:
  // AuthenticateAgent; failure (when given) receives the reason of a failure in one line.
  bool AuthenticateAgent(std::string* failure);
  Configuration& GetConfiguration() const;
  HttpClient& GetClient() const;
  CleanString CurrentToken(const HttpRequest& request) const;
  // Waits; false when the policy is being torn down (at once, or during the wait). An interruption point.
  bool Wait(std::chrono::milliseconds duration);
  bool WaitSeconds(std::uint32_t seconds) { return Wait(std::chrono::seconds(seconds)); }
  void InstallHandlers();
  void RemoveHandlers() noexcept;
  // Ends the waits under way and refuses new ones.
  void StopWaiting();

  // Set at construction.
  std::atomic<bool>* const mShutdown;
  const Seams mSeams;

  // The agent's thread only.
  bool mHandlersInstalled = false;
  bool mConflictHandlerInstalled = false;

  boost::mutex mWaitLock;
  boost::condition_variable mWaitCondition;
  bool mStopping = false;  // guarded by mWaitLock
};

}  // namespace zel
