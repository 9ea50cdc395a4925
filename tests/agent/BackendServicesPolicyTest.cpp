// The backend-services policy: the retry decision of every handler (a table of statuses, failures and retry
// counts, with the waits it takes), the token decisions of 401 and 403, the object-store test, the set-up and
// tear-down of the handlers, and the whole exchange against the fake account service in both dialects (an expired
// token renewed, bad credentials shutting the agent down without authenticating from inside the authentication).

#include "AgentTestSupport.h"
#include "agent/BackendServicesPolicy.h"
#include "config/Configuration.h"
#include "fake/FakeAccountService.h"
#include "foundation/Checks.h"
#include "foundation/Exception.h"
#include "http/HttpClient.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "services/AccountServices.h"
#include "support/LogCapture.h"

#include <algorithm>

#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zel::test {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The names lie under the reserved test domain, so none of them belongs to a real host. The
// fail-over host carries a port, which makes the port part of the host matching.
constexpr const char* kApiHost = "api.example.test";
constexpr const char* kStoreHost = "storage.example.test";
constexpr const char* kFailoverHost = "failover.example.test:8443";
constexpr const char* kEndpointHost = "events.example.test";
constexpr const char* kDataServicesHost = "data.example.test";

// A request to the host and path that has been repeated `retries` times.
HttpRequest Request(const std::string& host, const std::string& path, std::uint32_t retries = 0, bool https = true) {
  HttpRequest request(host, path, https, false, true);
  // The handlers read the number of repetitions from the request itself, so raising the counter
  // here stands for that many failed sends without any traffic.
  for (std::uint32_t i = 0; i < retries; ++i) {
    request.IncrementRetryCounter();
  }
  return request;
}

// The agent's own sign-in, as the account-service client marks it.
HttpRequest AuthenticationRequest(const std::string& path, std::uint32_t retries = 0) {
  HttpRequest request = Request(kApiHost, path, retries);
  // This mark, not the path, makes a request the agent's sign-in. The same path without it is
  // handled as an ordinary request, which the token-host test below relies on.
  request.SetAgentAuthentication(true);
  return request;
}

// Calls the policy's handlers directly, with the outside effects replaced: waits are recorded
// instead of slept, the random draw is fixed, and sign-ins and notices are answered from the
// members. A test sets those members, calls a handler and then reads the counters and waits. The
// holder starts with auth-1 and store-1 while a sign-in hands out auth-2 and store-2, so the digit
// of a token tells where it came from.
class BackendServicesPolicyTest : public ::testing::Test {
 protected:
  BackendServicesPolicyTest() : mFolder("backend") {
    WriteRegisteredBootstrap(BootstrapFile(), {{"ApiHostName", kApiHost}});
    // The registered file has to be on disk before the holder loads it.
    mHolder.Get().Bootstrap(Path(BootstrapFile().string()));
    mHolder.Get().SetAuthToken(CleanString("auth-1"));
    mHolder.Get().SetNimbaraToken(CleanString("store-1"));
  }

  stdfs::path BootstrapFile() const { return mFolder.Get() / "config" / "bootstrap.json"; }

  // The environment, with one volume stored on kStoreHost (a fail-over copy on kFailoverHost, delta uploads to
  // kDataServicesHost) and the event endpoint on kEndpointHost.
  void LoadEnvironment(const json& environment) {
    // The three addresses use different hosts, so the token-host test can show that each is
    // accepted on its own account.
    const json volume = {{"Uri", std::string("zel://") + kStoreHost + "/v1/account-1/volume-1"},
                         {"FailoverUri", std::string("zel://") + kFailoverHost + "/v1/account-1/volume-1"},
                         {"DataServicesDomain", std::string("https://") + kDataServicesHost}};
    // ASSERT_TRUE returns from the enclosing function when it fails, which is why this helper
    // returns void.
    ASSERT_TRUE(mHolder.Get().LoadConfiguration(json{
        {"SystemPreferences", {{"Environment", environment}, {"Jup", {{"HostName", kEndpointHost}}}}},
        {"Volumes", json::array({volume})}}.dump()));
  }

  // The lambdas hold this fixture and read its members when called, so a test may change mRefuse
  // or the next tokens after the policy is built. The client is the fixture's own, which keeps the
  // handlers out of the process-wide one.
  BackendServicesPolicy::Seams Seams() {
    BackendServicesPolicy::Seams seams;
    seams.configuration = &mHolder.Get();
    seams.client = &mClient;
    seams.sleep = [this](milliseconds duration) {
      std::lock_guard<std::mutex> lock(mMutex);
      mWaits.push_back(duration);
    };
    // A fixed draw makes the long-retry waits computable. 1000 % 7 is 6, so the first wait is 1 +
    // 6 = 7 s; 1000 % 91 is 90, so the fifth is 125 + 90 = 215 s. Both are the largest values of
    // their windows.
    seams.random = [] { return 1000; };
    seams.authenticate = [this](const std::string& host, const AgentAuthenticationRequest& request) {
      // Counted before the refusal below, so a failed sign-in shows up in the count as well.
      ++mAuthentications;
      mLastHost = host;
      mLastRequest = request;
      if (mRefuse) {
        ZEL_THROW(ExCode::AuthenticationRefused, "Could not authenticate the agent. Server returned 401");
      }
      AgentAuthentication result;
      result.mAuthToken = CleanString(mNextAuthToken);
      result.mNimbaraToken = CleanString(mNextStoreToken);
      result.mAccountId = mNextAccountId;
      return result;
    };
    seams.sendStarted = [this](const std::string&, const CleanString& token) {
      // Throwing before the entry is made keeps mNotices a list of accepted notices. The token is
      // recorded with each one, so a test can tell whether the old or the renewed token was used.
      if (mRefuseNotices) {
        ZEL_THROW(ExCode::UnexpectedApiStatus, "API: refused by the test");
      }
      mNotices.push_back("started " + PlainText(token));
    };
    seams.sendShutdown = [this](const std::string&, const CleanString& token) {
      if (mRefuseNotices) {
        ZEL_THROW(ExCode::UnexpectedApiStatus, "API: refused by the test");
      }
      mNotices.push_back("shutdown " + PlainText(token));
    };
    return seams;
  }

  // Hands over the waits recorded since the last call and leaves the list empty, so that each
  // table row is compared with its own waits.
  std::vector<milliseconds> TakeWaits() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<milliseconds> waits;
    waits.swap(mWaits);
    return waits;
  }

  TempFolder mFolder;
  TestHolder mHolder;
  HttpClient mClient;
  // The policy gets a pointer to this flag and raises it when the credentials are refused. The
  // tests keep their policies local, so the flag outlives them.
  std::atomic<bool> mShutdown{false};
  std::mutex mMutex;
  std::vector<milliseconds> mWaits;
  int mAuthentications = 0;
  bool mRefuse = false;
  bool mRefuseNotices = false;
  std::string mNextAuthToken = "auth-2";
  std::string mNextStoreToken = "store-2";
  std::string mNextAccountId;
  std::string mLastHost;
  std::optional<AgentAuthenticationRequest> mLastRequest;
  std::vector<std::string> mNotices;
};

// Puts a request with a given number of repetitions behind it through each retry handler and
// compares the decision and the recorded waits. Waits after server errors grow fourfold (1, 4, 16
// s). Those after network errors fit a doubling (1 s at first, 4 s at the third, 8 s at the
// fourth), except that the last attempt to the object store waits 30 s.
TEST_F(BackendServicesPolicyTest, RetryDecisions) {
  LoadEnvironment({{"Nimbara", kStoreHost}});
  BackendServicesPolicy policy(&mShutdown, Seams());
  using Handler = std::function<bool(HttpRequest&)>;
  // Binds a status code to a member handler so that the rows can hold one kind of function. The
  // returned lambda outlives this call, so it copies handler and code; it refers to policy, which
  // therefore has to outlive the rows.
  const auto status = [&policy](bool (BackendServicesPolicy::*handler)(http::StatusCode::Type, HttpRequest&),
                                int code) -> Handler {
    return [&policy, handler, code](HttpRequest& request) {
      return (policy.*handler)(static_cast<http::StatusCode::Type>(code), request);
    };
  };
  const Handler serverError = status(&BackendServicesPolicy::HandleInternalServerError, 500);
  // Uses the same handler as 500, but a sign-in is treated differently: 503 is waited out for 300
  // s even after 40 repetitions, while 500 gives up after three like an ordinary request.
  const Handler unavailable = status(&BackendServicesPolicy::HandleInternalServerError, 503);
  const Handler timeout = status(&BackendServicesPolicy::HandleRequestTimeoutOrGone, 408);
  const Handler gone = status(&BackendServicesPolicy::HandleRequestTimeoutOrGone, 410);
  const Handler tooLarge = status(&BackendServicesPolicy::HandleRequestEntityTooLarge, 413);
  const Handler conflict = status(&BackendServicesPolicy::HandleConflict, 409);
  const Handler forbidden = status(&BackendServicesPolicy::HandleUnauthorizedOrForbidden, 403);
  const Handler network = [&policy](HttpRequest& request) {
    return policy.HandleNetworkError(http::NetworkError::CouldNotConnect, request);
  };
  const std::string v1Auth = "/v1.0/agent/auth";
  const std::string v2Auth = "/v2/project-9/agents/tokens";
  const std::string ordinary = "/v1.0/backup/report";

  struct Row {
    std::string name;
    Handler handler;
    std::string host;
    std::string path;
    std::uint32_t retries;
    bool longRetry;
    bool repeat;
    // The waits expected, in order. An empty list means the handler never slept, whereas a single
    // zero means it did call sleep, as the first 403 to a sign-in does.
    std::vector<milliseconds> waits;
  };
  // The rows sit around each give-up limit: three repetitions for server errors, four for 408,
  // 410, 413 and network errors, five for long retries and for 403 to a sign-in. 408, 410 and 413
  // wait even when they then give up; the other handlers give up at once. Counts beyond a limit
  // have rows too, because the handlers share one counter and a request can arrive with more
  // repetitions than a handler would have made itself.
  const std::vector<Row> rows = {
      {"5xx, first failure", serverError, kApiHost, ordinary, 0, false, true, {seconds(1)}},
      {"5xx, second", serverError, kApiHost, ordinary, 1, false, true, {seconds(4)}},
      {"5xx, third", serverError, kApiHost, ordinary, 2, false, true, {seconds(16)}},
      {"5xx, fourth gives up", serverError, kApiHost, ordinary, 3, false, false, {}},
      {"503 to the /v1.0 authentication, never gives up",
       unavailable,
       kApiHost,
       v1Auth,
       40,
       false,
       true,
       {seconds(300)}},
      {"503 to the /v2 authentication", unavailable, kApiHost, v2Auth, 0, false, true, {seconds(300)}},
      {"500 to the authentication is an ordinary 5xx", serverError, kApiHost, v1Auth, 3, false, false, {}},
      {"long retry, first", serverError, kApiHost, ordinary, 0, true, true, {seconds(1 + 1000 % 7)}},
      {"long retry, fifth", serverError, kApiHost, ordinary, 4, true, true, {seconds(125 + 1000 % 91)}},
      {"long retry, sixth gives up", serverError, kApiHost, ordinary, 5, true, false, {}},
      {"408, fourth repetition", timeout, kApiHost, ordinary, 3, false, true, {seconds(30)}},
      {"408 gives up at four, after the wait", timeout, kApiHost, ordinary, 4, false, false, {seconds(30)}},
      {"410 past four (other handlers repeated it) gives up", gone, kApiHost, ordinary, 7, false, false, {seconds(30)}},
      {"413, first", tooLarge, kApiHost, ordinary, 0, false, true, {seconds(60)}},
      {"413 gives up at four", tooLarge, kApiHost, ordinary, 4, false, false, {seconds(60)}},
      {"413 past four gives up", tooLarge, kApiHost, ordinary, 9, false, false, {seconds(60)}},
      {"409 never repeats", conflict, kApiHost, ordinary, 0, false, false, {}},
      {"network, first", network, kApiHost, ordinary, 0, false, true, {seconds(1)}},
      {"network, third", network, kApiHost, ordinary, 2, false, true, {seconds(4)}},
      {"network, last attempt elsewhere", network, kApiHost, ordinary, 3, false, true, {seconds(8)}},
      {"network, last attempt to the object store",
       network,
       std::string(kStoreHost) + ":443",
       "/v1/a/c",
       3,
       false,
       true,
       {seconds(30)}},
      {"network gives up after five attempts", network, kApiHost, ordinary, 4, false, false, {}},
      {"403 to the authentication, first", forbidden, kApiHost, v1Auth, 0, false, true, {seconds(0)}},
      {"403 to the /v2 authentication, fifth", forbidden, kApiHost, v2Auth, 4, false, true, {seconds(240)}},
      {"403 to the authentication gives up", forbidden, kApiHost, v1Auth, 5, false, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows with a sign-in path need the authentication mark. AuthenticationRequest sets the host
    // to kApiHost itself, which is also the host those rows name.
    HttpRequest request = row.path == v1Auth || row.path == v2Auth ? AuthenticationRequest(row.path, row.retries)
                                                                   : Request(row.host, row.path, row.retries);
    request.SetLongRetry(row.longRetry);
    EXPECT_EQ(row.handler(request), row.repeat);
    EXPECT_EQ(TakeWaits(), row.waits);
  }
  // None of these decisions may sign in or raise the flag. A 403 to the sign-in in particular is
  // answered by waiting, not by another sign-in.
  EXPECT_EQ(mAuthentications, 0);
  EXPECT_FALSE(mShutdown.load());
}

// Four calls cover four outcomes. The 502 without earlier repetitions and the 503 to the sign-in
// are repeated and logged as warnings; the 500 after three repetitions and the long retry after
// five are given up and logged as errors.
TEST_F(BackendServicesPolicyTest, TheServerErrorLinesSayWhatWasDecided) {
  BackendServicesPolicy policy(&mShutdown, Seams());
  LogCapture capture;
  HttpRequest first = Request(kApiHost, "/v1.0/x", 0);
  policy.HandleInternalServerError(static_cast<http::StatusCode::Type>(502), first);
  HttpRequest last = Request(kApiHost, "/v1.0/x", 3);
  policy.HandleInternalServerError(static_cast<http::StatusCode::Type>(500), last);
  HttpRequest longLast = Request(kApiHost, "/v1.0/x", 5);
  longLast.SetLongRetry(true);
  policy.HandleInternalServerError(static_cast<http::StatusCode::Type>(500), longLast);
  HttpRequest auth = AuthenticationRequest("/v1.0/agent/auth");
  policy.HandleInternalServerError(http::StatusCode::ServiceUnavailable, auth);
  EXPECT_EQ(capture.Messages("WARN"),
            (std::vector<std::string>{"HTTP: Server returned status 502. Retrying in 1 seconds...",
                                      "Authentication service temporarily down, retrying"}));
  EXPECT_EQ(capture.Messages("ERROR"),
            (std::vector<std::string>{
                "HTTP: Server returned error status 500. Retrying did not work around the problem.",
                "HTTP: Server returned error status 500. Long retry did not work around the problem."}));
}

TEST_F(BackendServicesPolicyTest, LongRetryWaitsLieInTheirWindows) {
  BackendServicesPolicy::Seams seams = Seams();
  int random = 0;
  // Captured by reference because the policy is built once, while the loop below changes the draw
  // before each call.
  seams.random = [&random] { return random; };
  BackendServicesPolicy policy(&mShutdown, seams);
  for (std::uint32_t seed = 0; seed < 5; ++seed) {
    // The window of seed n runs from (n + 1) cubed up to, but not including, (n + 2) cubed
    // seconds: 1 to 7 for seed 0 and 125 to 215 for seed 4.
    const std::uint32_t low = (seed + 1) * (seed + 1) * (seed + 1);
    const std::uint32_t high = (seed + 2) * (seed + 2) * (seed + 2);
    // A draw of 0 gives the lower edge of each window. With the formula of the retry table, 12345
    // gives 1 + 12345 % 7 = 5 s for seed 0 and 125 + 12345 % 91 = 185 s for seed 4.
    for (const int drawn : {0, 1, 32767, 12345}) {
      random = drawn;
      const std::uint16_t delay = policy.GetLongRetryDelay(seed);
      EXPECT_GE(delay, low) << seed << " " << drawn;
      EXPECT_LT(delay, high) << seed << " " << drawn;
    }
  }
}

// A 401 to the agent's own sign-in means that the credentials themselves are wrong, in either
// dialect. Signing in again could not help and would start from inside the sign-in, so the handler
// raises the flag, records a single wait of 500 ms and refuses the repetition.
TEST_F(BackendServicesPolicyTest, BadCredentialsOnEitherTokenPathShutTheAgentDown) {
  for (const std::string path : {"/v1.0/agent/auth", "/v2/project-9/agents/tokens"}) {
    SCOPED_TRACE(path);
    // The previous path left the flag raised, which would let this round pass without the handler
    // doing anything.
    mShutdown = false;
    BackendServicesPolicy policy(&mShutdown, Seams());
    LogCapture capture;
    HttpRequest request = AuthenticationRequest(path);
    EXPECT_FALSE(policy.HandleUnauthorizedOrForbidden(http::StatusCode::Unauthorized, request));
    EXPECT_TRUE(mShutdown.load());
    EXPECT_EQ(mAuthentications, 0);
    EXPECT_EQ(TakeWaits(), std::vector<milliseconds>{milliseconds(500)});
    EXPECT_EQ(capture.Messages("ERROR"), (std::vector<std::string>{"HTTP: Server returned error status 401",
                                                                   "===> Incorrect agent credentials. Shutting "
                                                                   "down... <==="}));
  }
}

// The answer to a 401 on an ordinary request depends on the token it carried. One that differs
// from the held token is swapped for the held one without a sign-in. The held token itself leads
// to one sign-in, and the request is repeated only when that brings new tokens. A request that
// carried none is given none.
TEST_F(BackendServicesPolicyTest, UnauthorizedRequestsWithAStaleOrTheCurrentToken) {
  LoadEnvironment({{"Nimbara", kStoreHost}});
  struct Row {
    std::string name;
    std::string host;
    std::optional<std::string> token;  // the request's "X-Auth-Token"
    std::uint32_t retries;
    std::string nextAuth;  // what an authentication returns
    bool refuse;
    bool repeat;
    int authentications;
    std::optional<std::string> tokenAfter;  // the request's token afterwards; nothing: still none
  };
  // In the row with five repetitions the sign-in still takes place, but the request is not
  // repeated and keeps auth-1. The limit therefore stops the repetition, not the renewal.
  const std::vector<Row> rows = {
      {"stale token: the current one, no authentication", kApiHost, "auth-0", 0, "auth-2", false, true, 0, "auth-1"},
      {"no token at all: none is added, not repeated", kApiHost, std::nullopt, 0, "auth-2", false, false, 0,
       std::nullopt},
      {"no token to a storage host (a log upload aimed at it): none is added, not repeated", kStoreHost, std::nullopt,
       0, "auth-2", false, false, 0, std::nullopt},
      {"stale object-store token: the store's current one", kStoreHost, "store-0", 0, "auth-2", false, true, 0,
       "store-1"},
      {"current token, new tokens: repeated with them", kApiHost, "auth-1", 0, "auth-2", false, true, 1, "auth-2"},
      {"current token, new tokens, fifth repetition: given up", kApiHost, "auth-1", 5, "auth-2", false, false, 1,
       "auth-1"},
      {"current token, same tokens: given up", kApiHost, "auth-1", 0, "auth-1", false, false, 1, "auth-1"},
      {"current token, failed authentication: given up", kApiHost, "auth-1", 0, "auth-2", true, false, 1, "auth-1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A sign-in in an earlier row stored new tokens in the holder. Without this reset, auth-1
    // would count as stale in the rows that need it to be the current token.
    mHolder.Get().SetAuthToken(CleanString("auth-1"));
    mHolder.Get().SetNimbaraToken(CleanString("store-1"));
    mAuthentications = 0;
    mNextAuthToken = row.nextAuth;
    // The row with unchanged tokens needs both of them to come back as they were, so the store
    // token follows the choice made for the other one.
    mNextStoreToken = row.nextAuth == "auth-1" ? "store-1" : "store-2";
    mRefuse = row.refuse;
    BackendServicesPolicy policy(&mShutdown, Seams());
    HttpRequest request = Request(row.host, "/v1.0/backup/report", row.retries);
    if (row.token) {
      request.SetHeader("X-Auth-Token", CleanString(*row.token));
    }
    EXPECT_EQ(policy.HandleUnauthorizedOrForbidden(http::StatusCode::Unauthorized, request), row.repeat);
    EXPECT_EQ(mAuthentications, row.authentications);
    const auto token = request.GetHeaders().find("X-Auth-Token");
    if (row.tokenAfter) {
      ASSERT_NE(token, request.GetHeaders().end());
      EXPECT_EQ(PlainText(token->second), *row.tokenAfter);
    } else {
      EXPECT_EQ(token, request.GetHeaders().end());
    }
    EXPECT_TRUE(TakeWaits().empty());
  }
  // A failed renewal on behalf of an ordinary request leaves the agent running. What raises the
  // flag is a 401 to the sign-in request itself.
  EXPECT_FALSE(mShutdown.load());
}

// Sends both refusals through the handler for many hosts. The tokens carried are stale, foreign or
// absent, never the current ones, so no row should need a sign-in. The account service and the
// event endpoint get the auth token; the storage, fail-over and data-services hosts get the store
// token; a request to an unknown host stays as it was.
TEST_F(BackendServicesPolicyTest, TokensGoOnlyToTheAccountServiceAndTheConfiguredStorageHosts) {
  LoadEnvironment({{"Nimbara", kStoreHost}});
  struct Row {
    std::string name;
    std::string host;
    std::string path;
    std::optional<std::string> token;       // the request's "X-Auth-Token"
    std::optional<std::string> tokenAfter;  // afterwards; nothing: still none
    bool repeat;
    // Defaults to true so that only the rows about plain http need to name it.
    bool https = true;
  };
  // The rows show that a host is compared as a whole and without regard to letter case. A longer
  // name containing the store's name does not match, nor does the account service's name with port
  // 8080.
  const std::vector<Row> rows = {
      {"a log-upload host, no token", "logs.elsewhere.test", "/upload/agent.zip", std::nullopt, std::nullopt, false},
      {"a log-upload host, a token of its own", "logs.elsewhere.test", "/upload", "theirs", "theirs", false},
      {"a foreign host's 401 to an authentication path", "logs.elsewhere.test", "/v1.0/agent/auth", std::nullopt,
       std::nullopt, false},
      {"the account service's 401 to a path that only holds the authentication path", kApiHost,
       "/upload/v1.0/agent/auth", "auth-0", "auth-1", true},
      // Only the agent's own sign-in (marked so by the account-service client) counts as one: an upload a remote
      // event aimed at the account service's authentication path is an ordinary request without a token.
      {"the account service's 401 to a log upload at its authentication path", kApiHost, "/v1.0/agent/auth",
       std::nullopt, std::nullopt, false},
      {"the account service's 401 to a log upload at its /v2 authentication path", kApiHost,
       "/v2/project-9/agents/tokens", std::nullopt, std::nullopt, false},
      {"a host that merely contains the store's name", "storage.example.test.elsewhere.test", "/v1/a", std::nullopt,
       std::nullopt, false},
      {"the account service on another port", std::string(kApiHost) + ":8080", "/v1.0/x", std::nullopt, std::nullopt,
       false},
      {"the account service, any letter case", "API.Example.Test", "/v1.0/x", "auth-0", "auth-1", true},
      {"the event endpoint", kEndpointHost, "/channel", "auth-0", "auth-1", true},
      {"a fail-over storage host", kFailoverHost, "/v1/a", "store-0", "store-1", true},
      {"a storage host, no token (a log upload aimed at it): none added", kStoreHost, "/v1/account-1/volume-1/key",
       std::nullopt, std::nullopt, false},
      {"a storage host over plain http (as configured): the token it carried is renewed", kStoreHost, "/v1/a",
       "store-0", "store-1", true, false},
      {"the account service over plain http, no token", kApiHost, "/v1.0/x", std::nullopt, std::nullopt, false, false},
      {"a volume's data-services host", kDataServicesHost, "/v1.0/signature/a", "store-0", "store-1", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto status : {http::StatusCode::Unauthorized, http::StatusCode::Forbidden}) {
      // Each status gets a fresh request. The first call may already have put the current token
      // into the old one, and a second refusal of that token would lead to a sign-in.
      BackendServicesPolicy policy(&mShutdown, Seams());
      HttpRequest request = Request(row.host, row.path, 0, row.https);
      if (row.token) {
        request.SetHeader("X-Auth-Token", CleanString(*row.token));
      }
      EXPECT_EQ(policy.HandleUnauthorizedOrForbidden(status, request), row.repeat);
      const auto token = request.GetHeaders().find("X-Auth-Token");
      if (row.tokenAfter) {
        ASSERT_NE(token, request.GetHeaders().end());
        EXPECT_EQ(PlainText(token->second), *row.tokenAfter);
      } else {
        EXPECT_EQ(token, request.GetHeaders().end());
      }
    }
  }
  // A refusal from a foreign host must not make the agent sign in, raise the flag or hold up the
  // caller with a wait.
  EXPECT_EQ(mAuthentications, 0);
  EXPECT_FALSE(mShutdown.load());
  EXPECT_TRUE(TakeWaits().empty());
}

// The sign-in hands back the tokens already held, so repeating the request would only be refused
// again. Because the request went to the object store, a warning about write access joins the
// error; that depends on the environment loaded here naming the store's host.
TEST_F(BackendServicesPolicyTest, SameTokensAfterReAuthenticationAreReportedWithTheObjectStoreHint) {
  LoadEnvironment({{"Nimbara", kStoreHost}});
  mNextAuthToken = "auth-1";
  mNextStoreToken = "store-1";
  BackendServicesPolicy policy(&mShutdown, Seams());
  LogCapture capture;
  // A signed address carries its signature in the query: the line shows the address without it.
  HttpRequest request = Request(kStoreHost, "/v1/account/container?temp_url_sig=f00d&temp_url_expires=9");
  request.SetHeader("X-Auth-Token", CleanString("store-1"));
  EXPECT_FALSE(policy.HandleUnauthorizedOrForbidden(http::StatusCode::Forbidden, request));
  // The sign-in may log errors of its own, so just the last line is compared.
  EXPECT_EQ(capture.Messages("ERROR").back(),
            "Received an auth failure but re-auth returned same tokens. Request will not be retried: "
            "https://storage.example.test/v1/account/container");
  EXPECT_EQ(
      capture.Messages("WARN"),
      std::vector<std::string>{"Check to make sure that the user ID for this agent has write access to Nimbara."});

  // The tenth repetition of a refused request is a fault of its own.
  HttpRequest looping = Request(kApiHost, "/v1.0/x", 10);
  // A count of ten is beyond the limits in the tables above, so it is reported as a failed
  // assertion instead of an ordinary refusal to repeat.
  ExpectError([&] { policy.HandleUnauthorizedOrForbidden(http::StatusCode::Unauthorized, looping); },
              ExCode::AssertFailed);
}

// The setting is a fragment looked for in the request's host: "storage.example" is found in
// storage.example.test but not in api.example.test. An environment without the setting makes no
// request an object-store request.
TEST_F(BackendServicesPolicyTest, AnObjectStoreRequestNeedsTheConfiguredHostFragment) {
  BackendServicesPolicy policy(&mShutdown, Seams());
  const HttpRequest store = Request(kStoreHost, "/v1/a");
  const HttpRequest api = Request(kApiHost, "/v1.0/a");
  // Before the first configuration load nothing is an object-store request, and asking does not fail.
  EXPECT_FALSE(policy.IsNimbaraRequest(store));
  // The same policy is asked again after each load, which shows that the setting is read from the
  // configuration at the time of the call and not kept from construction.
  LoadEnvironment({{"Other", "x"}});
  EXPECT_FALSE(policy.IsNimbaraRequest(store));
  LoadEnvironment({{"Nimbara", ""}});
  EXPECT_FALSE(policy.IsNimbaraRequest(store));
  LoadEnvironment({{"Nimbara", "storage.example"}});
  EXPECT_TRUE(policy.IsNimbaraRequest(store));
  EXPECT_FALSE(policy.IsNimbaraRequest(api));
}

// Signs in twice. The first request is built from the bootstrap settings, and its answer puts both
// tokens and the account id into the holder; the second shows that the stored account id is sent
// along.
TEST_F(BackendServicesPolicyTest, TheAuthenticationRequestAndWhatItStores) {
  mNextAccountId = "account-7";
  BackendServicesPolicy policy(&mShutdown, Seams());
  ASSERT_TRUE(policy.AuthenticateAgent());
  ASSERT_TRUE(mLastRequest.has_value());
  EXPECT_EQ(mLastHost, kApiHost);
  EXPECT_EQ(mLastRequest->mUsername, "operator");
  // The agent key given at registration travels as the password of the sign-in.
  EXPECT_EQ(PlainText(mLastRequest->mPassword.Get()), "agent-key");
  EXPECT_EQ(mLastRequest->mAgentId, 12);
  EXPECT_EQ(mLastRequest->mAgentVersion.rfind("3.14.", 0), 0u);
  EXPECT_EQ(mLastRequest->mOs[CleanString("architecture")], CleanJson(CleanString("64-bit")));
  EXPECT_TRUE(mLastRequest->mAccountId.empty());
  EXPECT_EQ(PlainText(mHolder.Get().GetAuthToken()), "auth-2");
  EXPECT_EQ(PlainText(mHolder.Get().GetNimbaraToken()), "store-2");
  EXPECT_EQ(PlainText(mHolder.Get().GetAccountId()), "account-7");
  // The new account id is saved, and sent with the next authentication.
  EXPECT_NE(ReadFileText(BootstrapFile()).find("AccountId"), std::string::npos);
  ASSERT_TRUE(policy.AuthenticateAgent());
  EXPECT_EQ(mLastRequest->mAccountId, "account-7");
}

// Logs leave the machine with a log request: not even two characters of a token go into them, at any level.
TEST_F(BackendServicesPolicyTest, NoPartOfATokenIsLogged) {
  // Mixed letters and digits make it unlikely that a pair of these characters turns up in an
  // ordinary log line by chance.
  mNextAuthToken = "Zq9Xw7Vk";
  mNextStoreToken = "Jv3Qy8Wp";
  LogCapture capture;
  BackendServicesPolicy policy(&mShutdown, Seams());
  ASSERT_TRUE(policy.AuthenticateAgent());
  EXPECT_EQ(PlainText(mHolder.Get().GetAuthToken()), mNextAuthToken);
  // The search below would pass trivially on an empty capture, so this first makes sure that debug
  // lines were recorded.
  EXPECT_NE(capture.Messages("DEBUG"), std::vector<std::string>{});
  for (const LogRecord& record : capture.Records()) {
    for (const std::string& token : {mNextAuthToken, mNextStoreToken}) {
      // An eight-character token gives seven pairs, starting at 0 to 6. Adding 2 on the left, not
      // subtracting it from the size, keeps the unsigned arithmetic from wrapping for a token
      // shorter than two characters.
      for (std::size_t at = 0; at + 2 <= token.size(); ++at) {
        EXPECT_EQ(record.message.find(token.substr(at, 2)), std::string::npos) << record.message;
      }
    }
  }
}

// Goes through a whole set-up and tear-down in each dialect. Both rounds use the same client, so a
// handler left behind by the first would still be there in the second.
TEST_F(BackendServicesPolicyTest, SetUpInstallsTheHandlersAndTearDownRemovesThem) {
  for (const int apiVersion : {1, 2}) {
    SCOPED_TRACE(apiVersion);
    WriteRegisteredBootstrap(BootstrapFile(), {{"ApiHostName", kApiHost}, {"ApiVersion", apiVersion}});
    TestHolder holder;
    // A holder of its own loads the rewritten file, since the fixture's holder was loaded from the
    // earlier one.
    holder.Get().Bootstrap(Path(BootstrapFile().string()));
    BackendServicesPolicy::Seams seams = Seams();
    seams.configuration = &holder.Get();
    mNotices.clear();
    BackendServicesPolicy policy(&mShutdown, seams);
    ASSERT_TRUE(policy.SetUp());
    // 502 and 599 stand for the server-error range, which is covered beyond plain 500.
    for (const int status : {500, 502, 599, 401, 403, 408, 410, 413}) {
      EXPECT_TRUE(mClient.HasStatusRetryHandler(status)) << status;
    }
    // The conflict handler is installed for the /v2 dialect alone.
    EXPECT_EQ(mClient.HasStatusRetryHandler(409), apiVersion == 2);
    EXPECT_FALSE(mClient.HasStatusRetryHandler(404));
    // The notice carries auth-2, so it was sent after the sign-in had replaced auth-1.
    EXPECT_EQ(mNotices, std::vector<std::string>{"started auth-2"});

    policy.TearDown();
    EXPECT_EQ(mNotices, (std::vector<std::string>{"started auth-2", "shutdown auth-2"}));
    for (const int status : {500, 401, 403, 408, 409, 410, 413}) {
      EXPECT_FALSE(mClient.HasStatusRetryHandler(status)) << status;
    }
  }
}

// Lets the set-up fail at three points: before the sign-in for want of a key, at the sign-in, and
// at the start-up notice after it.
TEST_F(BackendServicesPolicyTest, AFailedSetUpLeavesNoHandlerBehind) {
  struct Row {
    const char* name;
    std::string agentKey;
    bool refuse;
    bool refuseNotices;
    const char* error;
  };
  const Row rows[] = {
      {"missing agent key", "", false, false, "Could not authenticate. Missing agent key."},
      {"refused authentication", "agent-key", true, false, "Failed to authenticate: "},
      {"refused start-up notice", "agent-key", false, true,
       "Failed to notify account services that the agent started. "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteRegisteredBootstrap(BootstrapFile(), {{"ApiHostName", kApiHost}}, row.agentKey);
    TestHolder holder;
    holder.Get().Bootstrap(Path(BootstrapFile().string()));
    mRefuse = row.refuse;
    mRefuseNotices = row.refuseNotices;
    BackendServicesPolicy::Seams seams = Seams();
    seams.configuration = &holder.Get();
    LogCapture capture;
    {
      BackendServicesPolicy policy(&mShutdown, seams);
      EXPECT_FALSE(policy.SetUp());
      // The handlers are in place although the set-up failed, as they are installed before the
      // steps that can fail here. That is why the destructor has to remove them.
      EXPECT_TRUE(mClient.HasStatusRetryHandler(401));
      const std::vector<std::string> errors = capture.Messages("ERROR");
      // One line gives the cause and a second the overall failure, in that order.
      ASSERT_EQ(errors.size(), 2u);
      EXPECT_EQ(errors[0].rfind(row.error, 0), 0u) << errors[0];
      EXPECT_EQ(errors[1], "Failed to set up backend services");
    }
    // Deleted without a tear-down, as the agent does with a policy that failed: its handlers go with it.
    for (const int status : {500, 401, 403, 408, 410, 413}) {
      EXPECT_FALSE(mClient.HasStatusRetryHandler(status)) << status;
    }
    // The refusal here is thrown by the replaced sign-in. No 401 passes through the handler, so
    // nothing raises the flag.
    EXPECT_FALSE(mShutdown.load());
  }
}

TEST_F(BackendServicesPolicyTest, ATearDownEndsAWaitUnderWay) {
  BackendServicesPolicy::Seams seams = Seams();
  // With no replacement the policy uses its own wait, the one a tear-down has to be able to end.
  seams.sleep = nullptr;  // the policy's own wait
  auto policy = std::make_unique<BackendServicesPolicy>(&mShutdown, seams);
  ASSERT_TRUE(policy->SetUp());
  std::atomic<bool> decided{false};
  // Starts as true so that the false expected at the end can only come from the handler.
  bool repeat = true;
  boost::thread waiter([&] {
    HttpRequest request = AuthenticationRequest("/v1.0/agent/auth");
    repeat = policy->HandleInternalServerError(http::StatusCode::ServiceUnavailable, request);  // waits 300 s
    decided = true;
  });
  // Nothing orders the two threads, so the tear-down may come before the wait begins or in the
  // middle of it. The same answer is expected either way.
  policy->TearDown();
  // Joining orders the waiter's write to repeat, a plain bool, before the read below.
  waiter.join();
  EXPECT_TRUE(decided.load());
  // A 503 to the sign-in is otherwise always repeated, so false tells that the tear-down ended the
  // wait and the 300 s did not simply run out.
  EXPECT_FALSE(repeat);
}

// ---- Against the fake account service, over the process-wide HTTP client ----

class BackendServicesExchangeTest : public ::testing::Test {
 protected:
  // The account services keep process-wide state, so it is reset before the test as well as after
  // it. The agent record serves both dialects: the agent id V2 and the project id appear in the
  // paths of the /v2 requests.
  BackendServicesExchangeTest() : mFolder("backend") {
    AccountServices::ResetProcessState();
    // Replaces the shared client's waits with a mere interruption point, so repetitions follow at
    // once. The sleeper captures nothing and may stay installed after the fixture is gone.
    HttpClient::GetInstance().SetSleeper([](std::uint16_t) { boost::this_thread::interruption_point(); });
    FakeAccountService::Agent agent;
    agent.username = "operator";
    agent.agentKey = "agent-key";
    agent.agentId = 12;
    agent.agentIdV2 = "agent-7";
    agent.projectId = "project-9";
    agent.accountId = "account-3";
    mFake.AddAgent(agent);
  }
  // Drops the seams set by Register, which hold this fixture. The destructor body runs before the
  // members are destroyed, so the holder still exists at that moment.
  ~BackendServicesExchangeTest() override { AccountServices::ResetProcessState(); }

  // A holder registered for the fake in the dialect, with the agent key given; the account-service calls read its
  // settings.
  void Register(int apiVersion, const std::string& agentKey) {
    const stdfs::path file = mFolder.Get() / "config" / "bootstrap.json";
    // Https is off because this fake is made without the TLS option that the end-to-end test of
    // the agent turns on.
    WriteRegisteredBootstrap(file,
                             {{"ApiHostName", mFake.Host()},
                              {"ApiVersion", apiVersion},
                              {"Https", false},
                              {"AgentIdV2", "agent-7"},
                              {"ProjectId", "project-9"}},
                             agentKey);
    mHolder.Get().Bootstrap(Path(file.string()));
    AccountServices::Seams seams;
    // The settings are read from the holder at each call, so another Register with a different
    // dialect takes effect without stale copies.
    seams.bootstrap = [this] {
      const BootstrapConfig& settings = mHolder.Get().GetBootstrapConfig();
      AccountServices::BootstrapSettings result;
      result.apiVersion = settings.mApiVersion;
      result.agentIdV2 = settings.mAgentIdV2;
      result.projectId = settings.mProjectId;
      result.https = settings.mHttps;
      return result;
    };
    AccountServices::SetSeams(seams);
  }

  // Replaces just the configuration and the wait. The sign-in, the notices and the client stay the
  // policy's own, so the requests really travel to the fake.
  BackendServicesPolicy::Seams Seams() {
    BackendServicesPolicy::Seams seams;
    seams.configuration = &mHolder.Get();
    seams.sleep = [](milliseconds) { boost::this_thread::interruption_point(); };
    return seams;
  }

  TempFolder mFolder;
  FakeAccountService mFake;
  TestHolder mHolder;
  std::atomic<bool> mShutdown{false};
};

// Follows one token renewal over HTTP in each dialect, from the refused request through the
// sign-in to the repetition, which the caller never sees.
TEST_F(BackendServicesExchangeTest, AnExpiredTokenIsRenewedAndTheRequestRepeatedWithTheNewOne) {
  for (const int apiVersion : {1, 2}) {
    SCOPED_TRACE(apiVersion);
    Register(apiVersion, "agent-key");
    mFake.ClearRequests();
    BackendServicesPolicy policy(&mShutdown, Seams());
    ASSERT_TRUE(policy.SetUp());
    const std::string first = PlainText(mHolder.Get().GetAuthToken());
    // The start-up notice has its own path in each dialect. It serves as the ordinary request here
    // because its token can be read back from the fake.
    const std::string notices = apiVersion == 1 ? R"(/v1\.0/agent/startup)" : "/v2/project-9/agents/agent-7/events";
    ASSERT_EQ(mFake.Requests("POST", notices).size(), 1u);
    EXPECT_EQ(mFake.Requests("POST", notices)[0].Header("X-Auth-Token"), first);

    // The service forgets every token: the next request is refused, the agent authenticates again and the request
    // goes through with the new token.
    mFake.RevokeTokens();
    // The old token is passed in on purpose. The 401 it earns reaches the policy's handler inside
    // the HTTP client, which signs in, replaces the header and has the same request sent again.
    AccountServices::SendAgentStarted(mHolder.Get().GetBootstrapConfig().mHostName, mHolder.Get().GetAuthToken());
    const std::string second = PlainText(mHolder.Get().GetAuthToken());
    EXPECT_NE(second, first);
    const std::vector<FakeRequest> sent = mFake.Requests("POST", notices);
    // One notice from the set-up, one refused with the old token and one repeated with the new
    // token.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].Header("X-Auth-Token"), first);
    EXPECT_EQ(sent[2].Header("X-Auth-Token"), second);
    EXPECT_FALSE(mShutdown.load());

    policy.TearDown();
    EXPECT_FALSE(HttpClient::GetInstance().HasStatusRetryHandler(401));
  }
}

// Sends two requests to a server that is not the agent's account service and refuses both. The
// second uses the sign-in path but lacks the authentication mark, so its refusal must not count as
// one of the agent's credentials.
TEST_F(BackendServicesExchangeTest, AnotherHostsRefusalGetsNoTokenNoRepeatAndNoShutdown) {
  Register(1, "agent-key");
  BackendServicesPolicy policy(&mShutdown, Seams());
  ASSERT_TRUE(policy.SetUp());
  // A host a remote event might name, on loopback: it knows no agent, so it refuses every request and sign-in.
  FakeAccountService foreign;
  // Forgets the sign-in and notice of the set-up, so the emptiness check below covers just what
  // the foreign refusals cause.
  mFake.ClearRequests();
  for (const std::string path : {"/v1.0/agent/startup", "/v1.0/agent/auth"}) {
    SCOPED_TRACE(path);
    HttpRequest request(foreign.Host(), path, false, false, true);
    const HttpResponse response = HttpClient::GetInstance().PostText(
        request, std::string(R"({"Username":"operator","AgentPassword":"x","AgentVersion":"1"})"));
    EXPECT_EQ(response.GetStatusCode(), 401);
  }
  const std::vector<FakeRequest> received = foreign.Requests();
  // Two requests received for two sent: neither was repeated.
  ASSERT_EQ(received.size(), 2u);
  for (const FakeRequest& sent : received) {
    EXPECT_FALSE(sent.HasHeader("X-Auth-Token"));
  }
  // The agent did not authenticate again, and goes on.
  EXPECT_TRUE(mFake.Requests().empty());
  EXPECT_FALSE(mShutdown.load());
  policy.TearDown();
}

// Unlike the replaced refusal above, this one comes from the fake as a real 401 during the
// set-up's own sign-in, with the handler already installed. That is the situation in which the
// handler could call itself.
TEST_F(BackendServicesExchangeTest, RefusedCredentialsShutTheAgentDownAfterOneAttempt) {
  for (const int apiVersion : {1, 2}) {
    SCOPED_TRACE(apiVersion);
    Register(apiVersion, "a-wrong-key");
    mFake.ClearRequests();
    // The first dialect's round left the flag raised.
    mShutdown = false;
    LogCapture capture;
    {
      BackendServicesPolicy policy(&mShutdown, Seams());
      EXPECT_FALSE(policy.SetUp());
    }
    EXPECT_TRUE(mShutdown.load());
    // One authentication request: the refusal is never answered by authenticating again from inside it.
    EXPECT_EQ(mFake.Requests().size(), 1u);
    const std::vector<std::string> errors = capture.Messages("ERROR");
    // Searched for rather than expected at the end, because the failed set-up logs further errors
    // after it.
    EXPECT_NE(std::find(errors.begin(), errors.end(), "===> Incorrect agent credentials. Shutting down... <==="),
              errors.end());
    EXPECT_FALSE(HttpClient::GetInstance().HasStatusRetryHandler(401));
  }
}

}  // namespace
}  // namespace zel::test
