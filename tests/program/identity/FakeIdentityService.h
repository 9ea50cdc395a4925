#pragma once

// A fake identity service for the registration tests and end-to-end runs: an HTTPS server on 127.0.0.1 (port 0 by
// default) presenting the fake account service's test certificate (FakeCertificates), that answers the four
// exchanges of the agent's sign-in and records every request.
//
//   POST /v2.0/tokens  "passwordCredentials"            a known user and password: the token answer, or, for a user
//                                                       with a passcode, 401 with "WWW-Authenticate: OS-MF
//                                                       sessionId='<id>', factor='PASSCODE'"
//   POST /v2.0/tokens  "ZEL-AUTH:passcodeCredentials"   "X-SessionId" of a pending challenge and its passcode
//   POST /v2.0/tokens  "ZEL-KSKEY:apiKeyCredentials"    a known user and API key
//   GET  /v2.0/users?name=<user>                        "X-Auth-Token" a temporary token of that user:
//                                                       {"user": {"id", "username", "ZEL-AUTH:domainId"}}
//   POST /v2.0/tokens  "token" + "tenantId"             a temporary token and its user's domain id
// Wrong credentials are 401, unknown users 404, anything malformed 400. The token answer is
// {"access": {"token": {"id": "identity-token-<n>", "expires"}, "serviceCatalog": [...], "user": {...}}} with the
// catalog set by SetCatalog (by default one "orlent" entry with no endpoints, and an unrelated entry before it).
//
// Scripted answers (Script) come first, one per request, for faults. Threads: the server answers on its own
// threads; every member may be called from any thread. The destructor stops the server.

#include "fake/FakeAccountService.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zel::test {

class FakeIdentityService {
 public:
  struct Options {
    std::string bindAddress = "127.0.0.1";
    std::uint16_t port = 0;
    std::optional<FakeCertificates> certificates;  // empty: FakeCertificates::ForProcess()
  };

  struct User {
    std::string name;
    std::string password;
    std::string apiKey;    // empty: no API key sign-in
    std::string passcode;  // not empty: the password sign-in is challenged for it
    std::string domainId;  // the tenant id of the token exchange
  };

  struct Endpoint {
    std::string region;
    std::string tenantId;
    std::string publicUrl;
    std::optional<std::string> versionId;
  };

  FakeIdentityService();
  explicit FakeIdentityService(Options options);
  ~FakeIdentityService();
  FakeIdentityService(const FakeIdentityService&) = delete;
  FakeIdentityService& operator=(const FakeIdentityService&) = delete;

  // "localhost:<port>" (the name the certificate carries).
  std::string Host() const;
  std::uint16_t Port() const { return mPort; }
  std::string CaCertificate() const { return mCaCertificate; }

  void AddUser(User user);
  // The "orlent" entry's endpoints.
  void SetCatalog(std::vector<Endpoint> endpoints);
  // The whole "serviceCatalog" value as JSON text, as it stands (malformed catalogs).
  void SetCatalogJson(std::string serviceCatalog);
  // A temporary token of the user, accepted by the user lookup and the token exchange.
  std::string IssueTemporaryToken(const std::string& userName);
  // The next request gets this answer instead (first queued, first used).
  void Script(FakeAnswer answer);

  std::vector<FakeRequest> Requests() const;
  // The identity tokens handed out so far.
  std::set<std::string> IssuedTokens() const;
  // Called with every request as it is recorded (for the standalone program's log).
  void SetRequestObserver(std::function<void(const FakeRequest&)> observer);

 private:
  class Server;
  FakeAnswer Answer(const FakeRequest& request);
  FakeAnswer Tokens(const FakeRequest& request);
  FakeAnswer Users(const FakeRequest& request);
  // Under mMutex.
  FakeAnswer TokenAnswer(const User& user);

  std::string mCaCertificate;
  std::uint16_t mPort = 0;

  mutable std::mutex mMutex;
  // Guarded by mMutex.
  std::vector<User> mUsers;
  std::string mCatalog;  // JSON text
  std::vector<FakeAnswer> mScript;
  std::vector<FakeRequest> mRequests;
  std::function<void(const FakeRequest&)> mObserver;
  std::vector<std::pair<std::string, std::string>> mTemporaryTokens;  // token, user
  std::vector<std::pair<std::string, std::string>> mSessions;         // session id, user
  std::set<std::string> mIssued;
  std::uint64_t mCounter = 0;

  std::unique_ptr<Server> mServer;  // last: stopped first
};

}  // namespace zel::test
