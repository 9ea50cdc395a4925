/*
 * Answers sign-in requests over HTTPS from users, tokens and a catalog held in memory. Each
 * request is turned into a FakeRequest, recorded and shown to the observer; then Answer takes a
 * queued scripted answer or passes it to Tokens or Users. A successful exchange in Tokens ends in
 * TokenAnswer, which makes a new identity token and adds the catalog. Server threads and callers
 * share this state under mMutex, which is not recursive: Tokens and Users lock it themselves, so
 * Answer releases it first, while TokenAnswer expects it held.
 */
#include "identity/FakeIdentityService.h"

#include "support/FakeServerStart.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <thread>

namespace zel::test {

using nlohmann::json;

namespace {

// httplib itself adds these four names to a request's headers; leaving them out keeps the record
// to what the client sent.
bool IsPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

FakeAnswer Error(int status, const std::string& message) {
  return FakeAnswer::Body(status, json{{"error", {{"code", status}, {"message", message}}}}.dump());
}

// A missing key or a value of the wrong type reads as empty, so odd credentials end as a refused
// sign-in. The contains test must come first: operator[] on a const json may not be given a
// missing key.
std::string Text(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) {
    return std::string();
  }
  return object[key].get<std::string>();
}

}  // namespace

// Defined here so that the header needs no httplib; the unique_ptr to it then requires the
// destructor in this file, where the type is complete.
class FakeIdentityService::Server : public test::ServedHttp<httplib::SSLServer> {};

FakeIdentityService::FakeIdentityService() : FakeIdentityService(Options()) {}

FakeIdentityService::FakeIdentityService(Options options) {
  SetCatalog({});
  const FakeCertificates certificates = options.certificates ? *options.certificates : FakeCertificates::ForProcess();
  mCaCertificate = certificates.caCertificate;
  mServer = std::make_unique<Server>();
  mServer->http =
      std::make_unique<httplib::SSLServer>(certificates.serverCertificate.c_str(), certificates.serverKey.c_str());
  if (!mServer->http->is_valid()) {
    throw std::runtime_error("fake identity service: the server cannot start (certificates?)");
  }
  const auto serve = [this](const httplib::Request& in, httplib::Response& out) {
    FakeRequest request;
    request.method = in.method;
    const std::string::size_type question = in.target.find('?');
    request.path = in.target.substr(0, question);
    request.query = question == std::string::npos ? std::string() : in.target.substr(question + 1);
    for (const auto& [name, value] : in.headers) {
      if (!IsPseudoHeader(name)) {
        request.headers.emplace_back(name, value);
      }
    }
    request.body = in.body;
    std::function<void(const FakeRequest&)> observer;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mRequests.push_back(request);
      // Copied under the lock and called after it, so that an observer may call this object's
      // members, which lock mMutex too.
      observer = mObserver;
    }
    if (observer) {
      observer(request);
    }
    FakeAnswer answer;
    try {
      answer = Answer(request);
    } catch (const std::exception& e) {
      answer = Error(500, e.what());
    }
    out.status = answer.status;
    for (const auto& [name, value] : answer.headers) {
      out.set_header(name, value);
    }
    out.set_content(answer.body, answer.contentType);
  };
  // Matches every path, so that an unknown one is recorded as well and gets its 404 from Answer.
  mServer->http->Get(".*", serve);
  mServer->http->Post(".*", serve);
  mServer->http->Put(".*", serve);
  mServer->http->Delete(".*", serve);

  // Comes last: requests can arrive from here on, and the handlers and the default catalog are in
  // place by now.
  mPort =
      test::BindAndServe(*mServer->http, options.bindAddress, options.port, "fake identity service", mServer->thread);
}

FakeIdentityService::~FakeIdentityService() {
  mServer.reset();
}

std::string FakeIdentityService::Host() const {
  return "localhost:" + std::to_string(mPort);
}

void FakeIdentityService::AddUser(User user) {
  std::lock_guard<std::mutex> lock(mMutex);
  mUsers.push_back(std::move(user));
}

// Builds the JSON without the lock, because SetCatalogJson takes it at the end. An endpoint
// without a versionId gets no such key, rather than a null.
void FakeIdentityService::SetCatalog(std::vector<Endpoint> endpoints) {
  json list = json::array();
  for (const Endpoint& endpoint : endpoints) {
    json entry = {{"region", endpoint.region}, {"tenantId", endpoint.tenantId}, {"publicURL", endpoint.publicUrl}};
    if (endpoint.versionId) {
      entry["versionId"] = *endpoint.versionId;
    }
    list.push_back(entry);
  }
  const json catalog = json::array({
      {{"name", "cloudFiles"}, {"type", "object-store"}, {"endpoints", json::array()}},
      {{"name", "orlent"}, {"type", "backup"}, {"endpoints", list}},
  });
  SetCatalogJson(catalog.dump());
}

void FakeIdentityService::SetCatalogJson(std::string serviceCatalog) {
  std::lock_guard<std::mutex> lock(mMutex);
  mCatalog = std::move(serviceCatalog);
}

std::string FakeIdentityService::IssueTemporaryToken(const std::string& userName) {
  std::lock_guard<std::mutex> lock(mMutex);
  // One counter numbers temporary tokens, sessions and identity tokens alike: the first of each,
  // made in that order, would be temporary-token-1, session-2 and identity-token-3.
  std::string token = "temporary-token-" + std::to_string(++mCounter);
  mTemporaryTokens.emplace_back(token, userName);
  return token;
}

void FakeIdentityService::Script(FakeAnswer answer) {
  std::lock_guard<std::mutex> lock(mMutex);
  mScript.push_back(std::move(answer));
}

std::vector<FakeRequest> FakeIdentityService::Requests() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRequests;
}

std::set<std::string> FakeIdentityService::IssuedTokens() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mIssued;
}

void FakeIdentityService::SetRequestObserver(std::function<void(const FakeRequest&)> observer) {
  std::lock_guard<std::mutex> lock(mMutex);
  mObserver = std::move(observer);
}

FakeAnswer FakeIdentityService::Answer(const FakeRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // A scripted answer goes to the next request whatever its path, and the exchange it replaces
    // changes nothing here: no session is opened and no token issued.
    if (!mScript.empty()) {
      FakeAnswer answer = std::move(mScript.front());
      mScript.erase(mScript.begin());
      return answer;
    }
  }
  if (request.method == "POST" && request.path == "/v2.0/tokens") {
    return Tokens(request);
  }
  if (request.method == "GET" && request.path == "/v2.0/users") {
    return Users(request);
  }
  return Error(404, "no such resource");
}

FakeAnswer FakeIdentityService::TokenAnswer(const User& user) {
  const std::string token = "identity-token-" + std::to_string(++mCounter);
  mIssued.insert(token);
  // With exceptions off, text that is not JSON gives a discarded value. It is then pasted into the
  // answer unchanged, which a json object could not carry, and that answer has neither expires nor
  // user.
  json catalog = json::parse(mCatalog, nullptr, false);
  if (catalog.is_discarded()) {
    return FakeAnswer::Body(
        200, R"({"access": {"serviceCatalog": )" + mCatalog + R"(, "token": {"id": ")" + token + R"("}}})");
  }
  const json answer = {{"access",
                        {{"token", {{"id", token}, {"expires", "2099-01-01T00:00:00.000Z"}}},
                         {"serviceCatalog", catalog},
                         {"user", {{"id", "user-" + user.name}, {"name", user.name}}}}}};
  return FakeAnswer::Body(200, answer.dump());
}

FakeAnswer FakeIdentityService::Tokens(const FakeRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("auth") || !body["auth"].is_object()) {
    return Error(400, "malformed request");
  }
  const json& auth = body["auth"];
  std::lock_guard<std::mutex> lock(mMutex);
  // Gives the first user of that name, so a later duplicate is not found. The pointer leads into
  // mUsers and holds only while the lock does, since AddUser may move the elements.
  const auto findUser = [this](const std::string& name) -> const User* {
    for (const User& user : mUsers) {
      if (user.name == name) {
        return &user;
      }
    }
    return nullptr;
  };

  if (auth.contains("passwordCredentials")) {
    const User* user = findUser(Text(auth["passwordCredentials"], "username"));
    // An empty stored password turns this sign-in off; without that test, a request lacking the
    // password would read as empty and match.
    if (user == nullptr || user->password.empty() || Text(auth["passwordCredentials"], "password") != user->password) {
      return Error(401, "Username or password is invalid");
    }
    if (!user->passcode.empty()) {
      const std::string session = "session-" + std::to_string(++mCounter);
      mSessions.emplace_back(session, user->name);
      FakeAnswer challenge = Error(401, "Additional authentication credentials required");
      challenge.headers.emplace_back("WWW-Authenticate", "OS-MF sessionId='" + session + "', factor='PASSCODE'");
      return challenge;
    }
    return TokenAnswer(*user);
  }
  if (auth.contains("ZEL-AUTH:passcodeCredentials")) {
    const std::string session = request.Header("X-SessionId");
    for (auto it = mSessions.begin(); it != mSessions.end(); ++it) {
      if (it->first != session) {
        continue;
      }
      // Looked up before the erase, which destroys the name in it->second. The session goes
      // whether or not the passcode is right, so another try starts with the password again.
      const User* user = findUser(it->second);
      mSessions.erase(it);
      if (user == nullptr || Text(auth["ZEL-AUTH:passcodeCredentials"], "passcode") != user->passcode) {
        return Error(401, "Passcode is invalid");
      }
      return TokenAnswer(*user);
    }
    return Error(401, "No such session");
  }
  if (auth.contains("ZEL-KSKEY:apiKeyCredentials")) {
    const User* user = findUser(Text(auth["ZEL-KSKEY:apiKeyCredentials"], "username"));
    if (user == nullptr || user->apiKey.empty() ||
        Text(auth["ZEL-KSKEY:apiKeyCredentials"], "apiKey") != user->apiKey) {
      return Error(401, "Username or api key is invalid");
    }
    return TokenAnswer(*user);
  }
  if (auth.contains("token")) {
    const std::string token = Text(auth["token"], "id");
    const std::string tenant = Text(auth, "tenantId");
    // A match does not use the token up, so it can be exchanged again.
    for (const auto& [issued, name] : mTemporaryTokens) {
      const User* user = findUser(name);
      if (issued == token && user != nullptr && user->domainId == tenant) {
        return TokenAnswer(*user);
      }
    }
    return Error(401, "Token or tenant is invalid");
  }
  return Error(400, "unknown credentials");
}

FakeAnswer FakeIdentityService::Users(const FakeRequest& request) {
  std::string name;
  // For a=1&name=bob, 12 characters long, the pairs are 0 to 3 and 4 to 12; start then becomes 13
  // and ends the loop. Where no & follows, min cuts npos to the size. The last name given wins.
  for (std::string::size_type start = 0; start <= request.query.size();) {
    const std::string::size_type end = std::min(request.query.find('&', start), request.query.size());
    const std::string pair = request.query.substr(start, end - start);
    if (pair.rfind("name=", 0) == 0) {
      name = httplib::detail::decode_url(pair.substr(5), true);
    }
    start = end + 1;
  }
  const std::string token = request.Header("X-Auth-Token");
  std::lock_guard<std::mutex> lock(mMutex);
  bool known = false;
  for (const auto& [issued, user] : mTemporaryTokens) {
    known = known || (issued == token && user == name);
  }
  // Checked before the user itself, so 404 is left for a token issued to a name that was not
  // added.
  if (!known) {
    return Error(401, "The token does not belong to this user");
  }
  for (const User& user : mUsers) {
    if (user.name == name) {
      return FakeAnswer::Body(
          200,
          json{{"user", {{"id", "user-" + user.name}, {"username", user.name}, {"ZEL-AUTH:domainId", user.domainId}}}}
              .dump());
    }
  }
  return Error(404, "No such user");
}

}  // namespace zel::test
