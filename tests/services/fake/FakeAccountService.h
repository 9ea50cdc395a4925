#pragma once

// A fake account service for tests and end-to-end runs: an HTTP server on 127.0.0.1 (port 0 by default), plain or
// TLS with a test certificate authority, that records every request (method, raw path, raw query, headers, body)
// and answers it in either dialect ("/v1.0" and "/v2").
//
// Answers come from, in this order:
//   1. the script: one-shot answers queued with Script() for a method and a path pattern, first queued first used;
//   2. the routes: handlers for a method and a path pattern, the latest added route first. The constructor adds
//      the routes of a simulated account service (docs/account-service.md says what it answers): registration,
//      authentication with tokens it issues, scheduled identifiers, configuration documents, notices. A route
//      added later for the same request takes precedence, so a test or a later part of the fake can extend it.
//   3. 404 with an empty body.
// Path patterns are ECMAScript regular expressions matched against the whole raw (still percent-encoded) path;
// their groups reach the route's handler.
//
// Every answer carries "X-Transaction-Id: tx-<n>", n counting from 1, unless the answer sets its own.
//
// Threads: the server answers on threads of its own; every member may be called from any thread. The destructor
// stops the server and waits for its threads.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zel::test {

struct FakeRequest {
  std::string method;
  std::string path;                                          // raw, as sent (percent-encoding kept)
  std::string query;                                         // raw, without the "?"; empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // The value of the header with exactly this name; empty when there is none.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static FakeAnswer Status(int status) { return FakeAnswer{status, std::string(), "application/json", {}}; }
  static FakeAnswer Body(int status, std::string body) {
    return FakeAnswer{status, std::move(body), "application/json", {}};
  }
};

// The test certificate authority and a server certificate it signed for "localhost" and 127.0.0.1 (EC P-256, made
// with the openssl command line).
struct FakeCertificates {
  std::string folder;
  std::string caCertificate;  // PEM: what clients trust
  std::string serverCertificate;
  std::string serverKey;

  // Makes the files in folder (created when missing). Throws std::runtime_error when openssl fails.
  static FakeCertificates Make(const std::string& folder);
  // One set per process, in a temporary folder removed at exit.
  static const FakeCertificates& ForProcess();
};

class FakeAccountService {
 public:
  using Captures = std::vector<std::string>;
  using Handler = std::function<FakeAnswer(const FakeRequest& request, const Captures& captures)>;

  struct Options {
    bool tls = false;
    std::string bindAddress = "127.0.0.1";
    std::uint16_t port = 0;                        // 0: a free port
    std::optional<FakeCertificates> certificates;  // TLS: empty means FakeCertificates::ForProcess()
  };

  // One agent the simulated service knows.
  struct Agent {
    std::string username;
    std::string agentKey;
    std::int64_t agentId = 0;  // "/v1.0" identifier
    std::string agentIdV2;     // "/v2" identifier
    std::string projectId;
    std::string accountId;
    std::string fingerprint;
  };

  FakeAccountService();
  explicit FakeAccountService(Options options);
  ~FakeAccountService();
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  std::uint16_t Port() const { return mPort; }
  bool IsTls() const { return mTls; }
  // "127.0.0.1:<port>", or "localhost:<port>" over TLS (the name the certificate carries).
  std::string Host() const;
  // The PEM file clients must trust (TLS only; empty for a plain server).
  std::string CaCertificate() const;

  // ---- Answers ----
  void Script(const std::string& method, const std::string& pathPattern, FakeAnswer answer);
  void AddRoute(const std::string& method, const std::string& pathPattern, Handler handler);

  // ---- Records ----
  std::vector<FakeRequest> Requests() const;
  // The requests with this method whose raw path matches the pattern.
  std::vector<FakeRequest> Requests(const std::string& method, const std::string& pathPattern) const;
  void ClearRequests();
  // Called with every request as it is recorded (before it is answered); for the standalone runner's log.
  void SetRequestObserver(std::function<void(const FakeRequest&)> observer);

  // ---- The simulated service ----
  // Registers an agent (as a registration would) and returns it with its fields filled where they were empty.
  Agent AddAgent(Agent agent);
  std::optional<Agent> FindAgent(const std::string& username) const;
  // A token the service accepts from now on.
  std::string IssueToken();
  // Tokens stop being accepted (a 401 for every request that carries one).
  void RevokeTokens();
  // The configuration documents served in each dialect (1: "/v1.0", 2: "/v2").
  void SetConfiguration(int dialect, std::string document);
  // The account identifier and the API host name that "/v1.0" registrations return ("" leaves the member out).
  void SetRegistrationAnswer(std::string accountId, std::string apiHostName);
  // The object-store token that "/v1.0" authentications hand out: a real store's (an end-to-end run against Swift),
  // or, when empty (the default), "store-" followed by the auth token.
  void SetStorageToken(std::string token);

  // A realistic configuration document of each dialect, the defaults of SetConfiguration.
  static std::string SampleConfigurationV1();
  // The "/v1.0" sample with its event-endpoint block pointing at this host (an endpoint the agent really polls),
  // every pace value the agent reads given as a number.
  static std::string SampleConfigurationV1(const std::string& eventEndpointHost);
  static std::string SampleConfigurationV2();

  // Percent-decodes a raw path segment.
  static std::string DecodeSegment(const std::string& segment);

 private:
  struct Scripted {
    std::string method;
    std::string pattern;
    FakeAnswer answer;
  };
  struct RouteEntry;
  class Server;

  void AddSimulatedRoutes();
  // Job reports and operation states (FakeAccountService.Reports.cpp); called by AddSimulatedRoutes.
  void AddReportRoutes();
  FakeAnswer Answer(const FakeRequest& request);
  bool Authorized(const FakeRequest& request) const;

  const bool mTls;
  std::string mCaCertificate;
  std::uint16_t mPort = 0;

  mutable std::mutex mMutex;
  // Guarded by mMutex.
  std::vector<Scripted> mScript;
  std::vector<std::shared_ptr<RouteEntry>> mRoutes;
  std::vector<FakeRequest> mRequests;
  std::function<void(const FakeRequest&)> mObserver;
  std::uint64_t mTransactions = 0;
  std::map<std::string, Agent> mAgents;  // by user name
  std::set<std::string> mTokens;
  std::uint64_t mCounter = 0;  // identifiers, keys and tokens
  std::map<int, std::string> mConfigurations;
  std::string mAccountId = "account-1";
  std::string mApiHostName;
  std::string mStorageToken;

  std::unique_ptr<Server> mServer;  // last: stopped first
};

}  // namespace zel::test
