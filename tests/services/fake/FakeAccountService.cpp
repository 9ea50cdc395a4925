/*
 * Runs an HTTP or TLS server inside the test process that plays the account service for the agent.
 * Requests of the five registered methods enter one lambda in the constructor, which records them,
 * tells the observer and asks Answer(); that tries the scripted answers first, then the routes,
 * newest first. The routes work on a small model of agents, tokens and configuration documents:
 * registering stores an agent, authenticating trades its key for a token, and the guarded routes
 * demand that token. Serving threads and the test thread share this state under mMutex, which is
 * not recursive, so code holding it must not call a member that locks it.
 */
#include "fake/FakeAccountService.h"

#include "support/FakeServerStart.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace zel::test {

using nlohmann::json;

namespace {

// The command goes through the shell with its output thrown away, so the exception can name only
// the command; run that by hand to see why it failed.
void Run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("fake account service: failed: " + command);
  }
}

// cpp-httplib puts these entries among the request headers itself. They are filtered out so that a
// recorded request shows what the client sent.
bool IsPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// The body as a JSON value; discarded (is_discarded()) when it is not JSON.
json ParseBody(const FakeRequest& request) {
  // The false turns parse exceptions off. A broken body then fails the handlers' shape checks and
  // gets their 400, where an exception would become a 500 in Answer().
  return json::parse(request.body, nullptr, false);
}

// The order matters: contains() has to prove the key before the const operator[] reads it, as that
// operator must not be used with a missing key. A true result also proves that object is an
// object, which callers rely on for their next lookups.
bool IsString(const json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_string();
}

// A JSON patch of one "replace" operation on path whose value is a string; the value, or nothing.
std::optional<std::string> ReplacedValue(const json& patch, const std::string& path) {
  // With path "/state", [{"op":"replace","path":"/state","value":"started"}] gives "started"; a
  // second operation in the list, another path or a value that is a number gives nothing.
  if (!patch.is_array() || patch.size() != 1 || !IsString(patch[0], "op") || !IsString(patch[0], "path") ||
      !IsString(patch[0], "value") || patch[0]["op"] != "replace" || patch[0]["path"] != path) {
    return std::nullopt;
  }
  return patch[0]["value"].get<std::string>();
}

// dump() throws on text that is not UTF-8, as a percent-decoded path segment may be; within a
// handler Answer() turns that into a 500.
FakeAnswer JsonAnswer(int status, const json& body) {
  return FakeAnswer::Body(status, body.dump());
}

// Owns the folder on disk: its destructor deletes the folder with all keys and certificates, so a
// copy of this object would remove the files while the other still names them. The error_code
// overload keeps the destructor from throwing.
struct PkiFolder {
  FakeCertificates certificates;
  ~PkiFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(certificates.folder, ignored);
  }
};

}  // namespace

// ---- FakeRequest ----

std::string FakeRequest::Header(const std::string& name) const {
  // The first match wins when a header is repeated, and the name must agree in case. An absent
  // header gives the same empty string as one sent without a value; HasHeader() tells the two
  // apart.
  for (const auto& [key, value] : headers) {
    if (key == name) {
      return value;
    }
  }
  return std::string();
}

bool FakeRequest::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (header.first == name) {
      return true;
    }
  }
  return false;
}

// ---- FakeCertificates ----

FakeCertificates FakeCertificates::Make(const std::string& folder) {
  // Builds the files in the order they depend on each other: CA key, self-signed CA certificate,
  // server key, signing request, and last the server certificate, which needs all of them. A
  // failing step throws out of Run() and leaves the rest undone.
  std::filesystem::create_directories(folder);
  FakeCertificates made;
  made.folder = folder;
  made.caCertificate = folder + "/ca.pem";
  made.serverCertificate = folder + "/server.pem";
  made.serverKey = folder + "/server.key";
  // The quotes keep a folder name with spaces one word for the shell; the name must not contain a
  // single quote itself.
  const std::string dir = "'" + folder + "'";
  Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + dir + "/ca.key");
  Run("openssl req -x509 -new -key " + dir + "/ca.key -sha256 -days 30 -subj '/CN=stowagent fake account CA' -out " +
      dir + "/ca.pem");
  Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + dir + "/server.key");
  Run("openssl req -new -key " + dir + "/server.key -subj '/CN=localhost' -out " + dir + "/server.csr");
  // The shell's printf turns each \n into a line break, giving a file of three extensions. They go
  // in at signing because "openssl x509 -req" does not take them over from the request by default.
  // Both the name and the address are listed, so a client that checks the host accepts either.
  Run("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' "
      "> " +
      dir + "/server.ext");
  Run("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
      "/ca.key -CAcreateserial -days 30 -sha256 -extfile " + dir + "/server.ext -out " + dir + "/server.pem");
  return made;
}

// Makes one set of certificates for the whole process, at the first call, and shares it between
// servers, as running openssl for each would be slow. The initialization of the static is
// thread-safe and is tried again at the next call if it throws. The reference and the files last
// until the statics are destroyed at exit.
const FakeCertificates& FakeCertificates::ForProcess() {
  static const PkiFolder holder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fake-account-pki.XXXXXX").string();
    // mkdtemp overwrites the six X in place, so afterwards pattern holds the name of the folder
    // really created.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    // Returned as a temporary, the object is built directly in holder. Going through a named
    // variable could make a copy, and the destructor of the other object would delete the folder.
    return PkiFolder{Make(pattern)};
  }();
  return holder.certificates;
}

// ---- Server ----

struct FakeAccountService::RouteEntry {
  // Entries are held by shared_ptr, so Answer() can keep one and run its handler after releasing
  // the lock, even while AddRoute() changes the list.
  std::string method;
  std::regex pattern;
  Handler handler;
};

// Defined here, where httplib is included; the header only declares it. Its http pointer holds
// either a plain server or an SSLServer, which derives from it.
class FakeAccountService::Server : public test::ServedHttp<httplib::Server> {};

FakeAccountService::FakeAccountService() : FakeAccountService(Options()) {}

// Fills the model and the routes first, then creates the server, and binds last, so that the first
// request finds everything in place.
FakeAccountService::FakeAccountService(Options options) : mTls(options.tls) {
  mConfigurations[1] = SampleConfigurationV1();
  mConfigurations[2] = SampleConfigurationV2();
  AddSimulatedRoutes();

  mServer = std::make_unique<Server>();
  if (mTls) {
    // Certificates given in the options win; without them the shared set of the process is used,
    // and made now if this is its first use.
    const FakeCertificates certificates = options.certificates ? *options.certificates : FakeCertificates::ForProcess();
    mCaCertificate = certificates.caCertificate;
    mServer->http =
        std::make_unique<httplib::SSLServer>(certificates.serverCertificate.c_str(), certificates.serverKey.c_str());
  } else {
    mServer->http = std::make_unique<httplib::Server>();
  }
  // SSLServer does not throw on a certificate or key it cannot load, it only reports itself
  // invalid, so this has to be asked before binding.
  if (!mServer->http->is_valid()) {
    throw std::runtime_error("fake account service: the server cannot start (certificates?)");
  }

  // Runs on the server's pool threads, possibly several at once, so it touches the members only
  // under the lock.
  const auto serve = [this](const httplib::Request& in, httplib::Response& out) {
    FakeRequest request;
    request.method = in.method;
    // Splits the raw target and leaves the path percent-encoded, so that an encoded slash does not
    // look like a separator to the route patterns. "/v2/a%2Fb/agents?x=1" gives path
    // "/v2/a%2Fb/agents" and query "x=1"; handlers decode the segments they need.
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
    std::uint64_t transaction = 0;
    {
      // Recording and numbering under one lock makes the transaction numbers follow the order of
      // the record. The observer is copied here and called after the lock is released, so it may
      // call members such as Requests() that take the lock.
      std::lock_guard<std::mutex> lock(mMutex);
      mRequests.push_back(request);
      observer = mObserver;
      transaction = ++mTransactions;
    }
    if (observer) {
      observer(request);
    }

    const FakeAnswer answer = Answer(request);
    out.status = answer.status;
    // An answer that brings its own X-Transaction-Id keeps it. set_header() adds and does not
    // replace, so setting the generated one as well would send the header twice.
    bool ownTransaction = false;
    for (const auto& [name, value] : answer.headers) {
      out.set_header(name, value);
      ownTransaction = ownTransaction || name == "X-Transaction-Id";
    }
    if (!ownTransaction) {
      out.set_header("X-Transaction-Id", "tx-" + std::to_string(transaction));
    }
    out.set_content(answer.body, answer.contentType);
  };
  // httplib dispatches by method, so each one is registered, all with the same function; choosing
  // by path is left to Answer().
  mServer->http->Get(".*", serve);
  mServer->http->Post(".*", serve);
  mServer->http->Put(".*", serve);
  mServer->http->Patch(".*", serve);
  mServer->http->Delete(".*", serve);

  // Requests can arrive on other threads from here on, so shared state set up after this call
  // would need the lock.
  mPort =
      test::BindAndServe(*mServer->http, options.bindAddress, options.port, "fake account service", mServer->thread);
}

// Drops the server while the other members still exist, whatever their order in the class:
// requests being served use mMutex, the routes and the records.
FakeAccountService::~FakeAccountService() {
  mServer.reset();
}

// TLS clients check the host against the certificate, and "localhost" is the common name of the
// one made by Make().
std::string FakeAccountService::Host() const {
  return (mTls ? "localhost:" : "127.0.0.1:") + std::to_string(mPort);
}

std::string FakeAccountService::CaCertificate() const {
  return mCaCertificate;
}

// ---- Answers and records ----

void FakeAccountService::Script(const std::string& method, const std::string& pathPattern, FakeAnswer answer) {
  // A scripted answer serves one request. Several for the same path are used in the order they
  // were added, and the pattern is compiled only when a request is compared with it.
  std::lock_guard<std::mutex> lock(mMutex);
  mScript.push_back(Scripted{method, pathPattern, std::move(answer)});
}

// New routes go to the front and Answer() takes the first match, so a route added by a test
// overrides the built-in one for the same path. The pattern has to match the whole path, not a
// part of it. It is compiled before the lock is taken, so a bad pattern throws to the caller and
// changes nothing.
void FakeAccountService::AddRoute(const std::string& method, const std::string& pathPattern, Handler handler) {
  auto entry = std::make_shared<RouteEntry>(RouteEntry{method, std::regex(pathPattern), std::move(handler)});
  std::lock_guard<std::mutex> lock(mMutex);
  mRoutes.insert(mRoutes.begin(), std::move(entry));
}

// Looks up the answer under the lock but runs the handler without it, since handlers call
// Authorized(), AddAgent() or IssueToken(), which lock the same mutex and would deadlock.
FakeAnswer FakeAccountService::Answer(const FakeRequest& request) {
  std::shared_ptr<RouteEntry> route;
  Captures captures;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mScript.begin(); it != mScript.end(); ++it) {
      if (it->method == request.method && std::regex_match(request.path, std::regex(it->pattern))) {
        // Moved out before erase() destroys the entry; returning at once also avoids using the
        // iterator that erase() invalidates.
        FakeAnswer answer = std::move(it->answer);
        mScript.erase(it);
        return answer;
      }
    }
    for (const auto& entry : mRoutes) {
      std::smatch match;
      if (entry->method == request.method && std::regex_match(request.path, match, entry->pattern)) {
        route = entry;
        // match[0] is the whole path, so copying starts at 1 and captures[0] is the first group:
        // "/v2/p1/agents/agent-7/configuration" gives "p1" and "agent-7".
        for (std::size_t i = 1; i < match.size(); ++i) {
          captures.push_back(match[i].str());
        }
        break;
      }
    }
  }
  // A known path asked with another method ends here too, since a route matches on both.
  if (!route) {
    return FakeAnswer::Status(404);
  }
  try {
    return route->handler(request, captures);
  } catch (const std::exception& e) {
    // A handler that throws, for example on a JSON value of an unexpected type, gives a 500 with
    // the message in its body, so the test can see the cause.
    return FakeAnswer::Body(500, json{{"error", e.what()}}.dump());
  }
}

std::vector<FakeRequest> FakeAccountService::Requests() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRequests;
}

std::vector<FakeRequest> FakeAccountService::Requests(const std::string& method, const std::string& pathPattern) const {
  const std::regex pattern(pathPattern);
  std::vector<FakeRequest> matching;
  // Requests() returns a copy, so the matching runs without the lock and may move entries out
  // without harming the record.
  for (FakeRequest& request : Requests()) {
    if (request.method == method && std::regex_match(request.path, pattern)) {
      matching.push_back(std::move(request));
    }
  }
  return matching;
}

// Empties the record only; the transaction numbers go on counting.
void FakeAccountService::ClearRequests() {
  std::lock_guard<std::mutex> lock(mMutex);
  mRequests.clear();
}

// A request already being served may have copied the previous observer and can still call it after
// this returns, so what that one captured has to live longer.
void FakeAccountService::SetRequestObserver(std::function<void(const FakeRequest&)> observer) {
  std::lock_guard<std::mutex> lock(mMutex);
  mObserver = std::move(observer);
}

// ---- The simulated service's model ----

FakeAccountService::Agent FakeAccountService::AddAgent(Agent agent) {
  // Fills in just the fields the caller left empty. If the counter steps to 7, they become
  // "agent-key-7", 3007 and "agent-7". The counter also numbers tokens and job identifiers, so the
  // numbers of successive agents need not be consecutive.
  std::lock_guard<std::mutex> lock(mMutex);
  const std::uint64_t n = ++mCounter;
  if (agent.agentKey.empty()) {
    agent.agentKey = "agent-key-" + std::to_string(n);
  }
  if (agent.agentId == 0) {
    agent.agentId = static_cast<std::int64_t>(3000 + n);
  }
  if (agent.agentIdV2.empty()) {
    agent.agentIdV2 = "agent-" + std::to_string(n);
  }
  if (agent.accountId.empty()) {
    agent.accountId = mAccountId;
  }
  // The user name is the key, so registering the same name again replaces the agent, and its
  // earlier generated key no longer authenticates.
  mAgents[agent.username] = agent;
  return agent;
}

// Hands out a copy, which the caller can use without the lock and which later changes to the agent
// do not reach.
std::optional<FakeAccountService::Agent> FakeAccountService::FindAgent(const std::string& username) const {
  std::lock_guard<std::mutex> lock(mMutex);
  const auto found = mAgents.find(username);
  if (found == mAgents.end()) {
    return std::nullopt;
  }
  return found->second;
}

// A token is not tied to an agent and does not expire; it stays valid until RevokeTokens().
std::string FakeAccountService::IssueToken() {
  std::lock_guard<std::mutex> lock(mMutex);
  std::string token = "token-" + std::to_string(++mCounter);
  mTokens.insert(token);
  return token;
}

// The agents stay registered, so a client that gets a 401 after this can authenticate again with
// the same key.
void FakeAccountService::RevokeTokens() {
  std::lock_guard<std::mutex> lock(mMutex);
  mTokens.clear();
}

// Dialect 1 is served under "/v1.0" and 2 under "/v2". The text is stored without being parsed, so
// a test can also serve a broken document.
void FakeAccountService::SetConfiguration(int dialect, std::string document) {
  std::lock_guard<std::mutex> lock(mMutex);
  mConfigurations[dialect] = std::move(document);
}

// The account identifier is copied into agents added from now on, while the host name is read at
// each "/v1.0" registration.
void FakeAccountService::SetRegistrationAnswer(std::string accountId, std::string apiHostName) {
  std::lock_guard<std::mutex> lock(mMutex);
  mAccountId = std::move(accountId);
  mApiHostName = std::move(apiHostName);
}

void FakeAccountService::SetStorageToken(std::string token) {
  std::lock_guard<std::mutex> lock(mMutex);
  mStorageToken = std::move(token);
}

// Without the header this looks up an empty string, which IssueToken() never hands out, so the
// answer is false.
bool FakeAccountService::Authorized(const FakeRequest& request) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mTokens.count(request.Header("X-Auth-Token")) != 0;
}

std::string FakeAccountService::DecodeSegment(const std::string& segment) {
  // The false leaves "+" alone, as it stands for a space only in form data: "a%2Fb+c" becomes
  // "a/b+c".
  return httplib::detail::decode_url(segment, false);
}

// ---- The simulated service's routes ----

void FakeAccountService::AddSimulatedRoutes() {
  // Wraps a route that needs an issued token.
  const auto authorized = [this](Handler handler) -> Handler {
    // The handler is captured by value because the wrapper lives on in the route list. The token
    // is checked at each request, before the body is looked at, so a revoked one gets a 401 even
    // with a malformed body.
    return [this, handler](const FakeRequest& request, const Captures& captures) {
      if (!Authorized(request)) {
        return FakeAnswer::Body(401, R"({"error":"unauthorized"})");
      }
      return handler(request, captures);
    };
  };
  // Each segment is one capture group and may be empty. In agentPath captures[0] is the project
  // and captures[1] the agent's "/v2" identifier.
  const std::string segment = "([^/]*)";
  const std::string agentPath = "/v2/" + segment + "/agents/" + segment;

  // Registration. The operator's credentials (password or identity token) are not checked: any complete request
  // registers a new agent.
  AddRoute("POST", R"(/v1\.0/agent/register)", [this](const FakeRequest& request, const Captures&) {
    const json body = ParseBody(request);
    // The first test also proves that the body is an object, which the lookups after it depend on.
    if (!IsString(body, "Username") || body["Username"].get<std::string>().empty() || !body.contains("RSAPublicKey") ||
        !IsString(body["RSAPublicKey"], "ExponentHex") || !IsString(body["RSAPublicKey"], "ModulusHex")) {
      return FakeAnswer::Body(400, R"({"error":"incomplete registration"})");
    }
    Agent agent;
    agent.username = body["Username"];
    agent = AddAgent(agent);
    json answer = {{"AgentKey", agent.agentKey}, {"MachineAgentId", agent.agentId}};
    // Locked only now, because AddAgent() takes the same lock; it guards mApiHostName. Values that
    // are not set are left out of the answer, not sent empty.
    std::lock_guard<std::mutex> lock(mMutex);
    if (!agent.accountId.empty()) {
      answer["AccountId"] = agent.accountId;
    }
    if (!mApiHostName.empty()) {
      answer["ApiHostName"] = mApiHostName;
    }
    return JsonAnswer(200, answer);
  });
  AddRoute("POST", "/v2/" + segment + "/agents", [this](const FakeRequest& request, const Captures& captures) {
    const json body = ParseBody(request);
    if (!IsString(body, "name") || body["name"].get<std::string>().empty() || !body.contains("host") ||
        !IsString(body["host"], "fingerprint") || !body.contains("rsa_public_key") ||
        !body["rsa_public_key"].is_object()) {
      return FakeAnswer::Body(400, R"({"error":"incomplete registration"})");
    }
    Agent agent;
    agent.username = body["name"];
    agent.projectId = DecodeSegment(captures[0]);
    agent.fingerprint = body["host"]["fingerprint"];
    agent = AddAgent(agent);
    // The same agent fields as in "/v1.0" under other names: the generated key is called
    // "password" here, and the identifier is the textual one.
    return JsonAnswer(201, {{"id", agent.agentIdV2}, {"password", agent.agentKey}, {"project_id", agent.projectId}});
  });
  // The fingerprint update carries an identity-service token, which this fake cannot check: any token will do.
  AddRoute("PATCH", agentPath, [this](const FakeRequest& request, const Captures& captures) {
    if (request.Header("X-Auth-Token").empty()) {
      return FakeAnswer::Status(401);
    }
    const std::optional<std::string> fingerprint = ReplacedValue(ParseBody(request), "/host/fingerprint");
    if (!fingerprint) {
      return FakeAnswer::Body(400, R"({"error":"bad patch"})");
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // Agents are keyed by user name but the path carries the "/v2" identifier, so they are
    // searched one by one. The loop binds by reference, so the assignment changes the stored
    // agent.
    for (auto& [name, agent] : mAgents) {
      if (agent.agentIdV2 == DecodeSegment(captures[1])) {
        agent.fingerprint = *fingerprint;
        return FakeAnswer::Status(204);
      }
    }
    return FakeAnswer::Status(404);
  });

  // Authentication: the agent key of a known agent buys a token.
  AddRoute("POST", R"(/v1\.0/agent/auth)", [this](const FakeRequest& request, const Captures&) {
    const json body = ParseBody(request);
    if (!IsString(body, "Username") || !IsString(body, "AgentPassword")) {
      return FakeAnswer::Status(400);
    }
    const std::optional<Agent> agent = FindAgent(body["Username"]);
    // An unknown user and a wrong key get the same answer. FindAgent() has released the lock by
    // now, so IssueToken() can take it.
    if (!agent || agent->agentKey != body["AgentPassword"]) {
      return FakeAnswer::Body(401, R"({"error":"bad credentials"})");
    }
    const std::string token = IssueToken();
    std::string storageToken;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // Without a configured storage token each authentication gets one derived from its own
      // token: "token-5" gives "store-token-5".
      storageToken = mStorageToken.empty() ? "store-" + token : mStorageToken;
    }
    json answer = {{"AuthToken", token}, {"NimbaraToken", storageToken}};
    if (!agent->accountId.empty()) {
      answer["AccountId"] = agent->accountId;
    }
    return JsonAnswer(200, answer);
  });
  AddRoute("POST", "/v2/" + segment + "/agents/tokens", [this](const FakeRequest& request, const Captures& captures) {
    const json body = ParseBody(request);
    if (!IsString(body, "id") || !IsString(body, "password")) {
      return FakeAnswer::Status(400);
    }
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      for (const auto& [name, agent] : mAgents) {
        // Identifier, password and decoded project must all belong to the same agent. The block
        // ends before IssueToken() is called, which locks again.
        known = known || (agent.agentIdV2 == body["id"] && agent.agentKey == body["password"] &&
                          agent.projectId == DecodeSegment(captures[0]));
      }
    }
    if (!known) {
      return FakeAnswer::Body(401, R"({"error":"bad credentials"})");
    }
    return JsonAnswer(201, {{"token", {{"id", IssueToken()}, {"expires_at", "2099-01-01T00:00:00Z"}}}});
  });

  // Identifiers of scheduled backups and cleanups: "/v1.0" answers the bare number as text.
  const auto nextId = [this] {
    // Shares the counter of agents and tokens, so identifiers are unique but may skip numbers: a
    // counter at 5 steps to 6 and gives "1006".
    std::lock_guard<std::mutex> lock(mMutex);
    return std::to_string(1000 + ++mCounter);
  };
  AddRoute("PUT", R"(/v1\.0/backup/startscheduled)", authorized([nextId](const FakeRequest& request, const Captures&) {
             const json body = ParseBody(request);
             // The identifier must be a JSON number here: 42 is accepted and "42" gets a 400,
             // while the "/v2" route below wants its configuration_id as a string.
             if (!body.is_object() || !body.contains("BackupConfigurationId") ||
                 !body["BackupConfigurationId"].is_number_integer()) {
               return FakeAnswer::Status(400);
             }
             return FakeAnswer{200, nextId(), "text/plain", {}};
           }));
  AddRoute("PUT", R"(/v1\.0/cleanup/startscheduled)", authorized([nextId](const FakeRequest& request, const Captures&) {
             const json body = ParseBody(request);
             if (!body.is_object() || !body.contains("MachineAgentId") || !body["MachineAgentId"].is_number_integer()) {
               return FakeAnswer::Status(400);
             }
             return FakeAnswer{200, nextId(), "text/plain", {}};
           }));
  AddRoute(
      "POST", "/v2/" + segment + "/backups", authorized([nextId](const FakeRequest& request, const Captures&) {
        const json body = ParseBody(request);
        // The request names the wanted action as its state, and the answer reports the new job as
        // "queued". Cleanups do the same with "start_requested".
        if (!IsString(body, "configuration_id") || !IsString(body, "state") || body["state"] != "start_scheduled") {
          return FakeAnswer::Status(400);
        }
        return JsonAnswer(201, {{"id", nextId()}, {"configuration_id", body["configuration_id"]}, {"state", "queued"}});
      }));
  AddRoute("POST", "/v2/" + segment + "/cleanups", authorized([nextId](const FakeRequest& request, const Captures&) {
             const json body = ParseBody(request);
             if (!IsString(body, "agent_id") || !IsString(body, "state") || body["state"] != "start_requested") {
               return FakeAnswer::Status(400);
             }
             return JsonAnswer(201, {{"id", nextId()}, {"agent_id", body["agent_id"]}, {"state", "queued"}});
           }));

  // Configuration documents.
  const auto configuration = [this](int dialect) -> Handler {
    return [this, dialect](const FakeRequest&, const Captures&) {
      // The document is looked up at each request, so SetConfiguration() takes effect with the
      // next one. Taking the lock is possible because Authorized() has released it before the
      // handler runs.
      std::lock_guard<std::mutex> lock(mMutex);
      return FakeAnswer::Body(200, mConfigurations[dialect]);
    };
  };
  AddRoute("GET", R"(/v1\.0/agent/configuration)", authorized(configuration(1)));
  AddRoute("GET", agentPath + "/configuration", authorized(configuration(2)));

  // Agent and volume notices.
  AddRoute("POST", R"(/v1\.0/agent/(startup|shutdown))",
           authorized([](const FakeRequest&, const Captures&) { return FakeAnswer::Status(204); }));
  // The "/v2" notice names its event in the body, so an unknown one gets a 400; in "/v1.0" the
  // name is part of the path, where an unknown one matches no route and gets a 404.
  AddRoute("POST", agentPath + "/events", authorized([](const FakeRequest& request, const Captures&) {
             const json body = ParseBody(request);
             const bool known = IsString(body, "event") && (body["event"] == "startup" || body["event"] == "shutdown");
             return FakeAnswer::Status(known ? 204 : 400);
           }));
  AddRoute("POST", R"(/v1\.0/agent/encryption/(volumepasswordchanged|volumeencryptionenabled))",
           authorized([](const FakeRequest& request, const Captures&) {
             const json body = ParseBody(request);
             const bool complete =
                 IsString(body, "RequestId") && body.contains("Succeeded") && body["Succeeded"].is_boolean();
             return FakeAnswer::Status(complete ? 204 : 400);
           }));
  AddRoute("POST", agentPath + "/vault-encryption-requests/" + segment,
           authorized([](const FakeRequest& request, const Captures&) {
             const json body = ParseBody(request);
             // The request's identifier is in the path, so the body has to carry only the action
             // and a boolean outcome.
             const bool complete = IsString(body, "action") &&
                                   (body["action"] == "changed" || body["action"] == "enabled") &&
                                   body.contains("succeeded") && body["succeeded"].is_boolean();
             return FakeAnswer::Status(complete ? 204 : 400);
           }));

  // Log-upload notices.
  AddRoute("POST", R"(/v1\.0/agent/logupload/(started|finished))",
           authorized([](const FakeRequest& request, const Captures& captures) {
             const json body = ParseBody(request);
             bool complete = IsString(body, "RequestId");
             // A "started" notice has no outcome yet and needs only its RequestId; "finished" must
             // also say whether the upload succeeded.
             if (captures[0] == "finished") {
               complete = complete && body.contains("Succeeded") && body["Succeeded"].is_boolean();
             }
             return FakeAnswer::Status(complete ? 204 : 400);
           }));
  AddRoute("PATCH", agentPath + "/logfiles/" + segment, authorized([](const FakeRequest& request, const Captures&) {
             const std::optional<std::string> state = ReplacedValue(ParseBody(request), "/state");
             const bool known = state && (*state == "started" || *state == "completed");
             return FakeAnswer::Status(known ? 204 : 400);
           }));
  // These land in front of the routes above, but no pattern overlaps with them, so the order makes
  // no difference.
  AddReportRoutes();
}

// ---- Sample documents ----

std::string FakeAccountService::SampleConfigurationV1() {
  // Has to stay valid JSON, as the overload below parses it and would throw. Sizes and times are
  // text here, such as "500", where the "/v2" sample has numbers.
  return R"({
  "SystemPreferences": {
    "Environment": {"MinimumDiskSpaceMb": "500"},
    "Logging": {"Level": "INFO"},
    "BackupControls": {"DisableVss": true},
    "Jup": {
      "Channel": "agent-events",
      "HostName": "events.example.test",
      "Polling": {"Interval": {"Idle": "30000", "Active": "2000", "RealTime": "0"},
                  "Timeout": {"Idle": "0", "Active": "120000", "RealTime": "60000"}},
      "Heartbeat": {"Interval": {"Idle": "300000", "Active": "60000", "RealTime": "60000"},
                    "Timeout": {"Idle": "0", "Active": "120000", "RealTime": "60000"}}
    }
  },
  "Volumes": [
    {"Uri": "zel://storage.example.test/v1/AUTH_account-1/vault-1", "FailoverUri": "",
     "BackupVaultId": "6c1f4d3e-5b2a-4f0e-9a7d-2b8c3e4f5a60", "EncryptionEnabled": true, "Password": "",
     "NetworkDrives": "", "DataServicesDomain": "data.example.test"}
  ],
  "BackupConfigurations": [
    {"BackupConfigurationId": "42", "Id": "42", "Name": "Documents", "IsEnabled": true,
     "VolumeUri": "zel://storage.example.test/v1/AUTH_account-1/vault-1",
     "Inclusions": [{"Pattern": "/home/alice/Documents", "Type": "Folder"}],
     "Exclusions": [{"Pattern": "/home/alice/Documents/tmp", "Type": "Folder"}],
     "Schedules": [{"Frequency": "Manual", "iCalRule": "", "iCalStart": "", "iCalTimezone": ""}],
     "DaysToKeepOldFileVersions": "30", "KeepOldFileVersionsIndefinitely": false, "times": ""}
  ]
}
)";
}

// The sample with its event endpoint replaced, so that a test can point the agent at a local one.
std::string FakeAccountService::SampleConfigurationV1(const std::string& eventEndpointHost) {
  json document = json::parse(SampleConfigurationV1());
  const json pace = {{"Interval", {{"Idle", 30000}, {"Active", 2000}, {"RealTime", 0}}},
                     {"Timeout", {{"Idle", 0}, {"Active", 120000}, {"RealTime", 60000}}}};
  // Replaces the whole object, not single members: the times become numbers instead of text, and
  // the heartbeat gets the polling pace, so its idle interval is 30000 and not the 300000 of the
  // sample.
  document["SystemPreferences"]["Jup"] =
      json{{"HostName", eventEndpointHost}, {"Channel", "agent-events"}, {"Polling", pace}, {"Heartbeat", pace}};
  return document.dump();
}

std::string FakeAccountService::SampleConfigurationV2() {
  return R"({
  "system_preferences": {
    "environment": {"minimum_disk_space_mb": 500},
    "logging": {"level": "INFO"},
    "backup_controls": {"disable_vss": true},
    "events": {
      "jup": {
        "channel": "agent-events",
        "host": "https://events.example.test",
        "polling": {"interval_ms": {"idle": 30000, "active": 2000, "real_time": 0},
                    "timeout_ms": {"idle": 0, "active": 120000, "real_time": 60000}},
        "heartbeat": {"interval_ms": {"idle": 300000, "active": 60000, "real_time": 60000},
                      "timeout_ms": {"idle": 0, "active": 120000, "real_time": 60000}}
      }
    }
  },
  "vaults": [
    {"id": "6c1f4d3e-5b2a-4f0e-9a7d-2b8c3e4f5a60", "name": "Backups of alice-laptop", "use_internal": false,
     "encrypted": true,
     "links": [{"rel": "publicURL", "href": "https://storage.example.test/v1/AUTH_account-1/vault-1"},
               {"rel": "internalURL", "href": "https://snet-storage.example.test/v1/AUTH_account-1/vault-1"},
               {"rel": "data_services", "href": "https://data.example.test"}]}
  ],
  "configurations": [
    {"id": "42", "name": "Documents", "enabled": true, "vault_id": "6c1f4d3e-5b2a-4f0e-9a7d-2b8c3e4f5a60",
     "inclusions": [{"path": "/home/alice/Documents", "type": "folder"}, {"path": "/home/alice/notes.txt", "type": "file"}],
     "exclusions": [{"path": "/home/alice/Documents/tmp", "type": "folder"}],
     "schedule": {"recurrence": ["", "RRULE:FREQ=DAILY;BYHOUR=2;BYMINUTE=30"], "start": "2024-01-01T02:30:00",
                  "time_zone": "Europe/Berlin"},
     "times": [{"day": "monday", "start": "09:00"}],
     "retention": {"days": 30}},
    {"id": "43", "name": "Photos", "enabled": false, "vault_id": "6c1f4d3e-5b2a-4f0e-9a7d-2b8c3e4f5a60",
     "inclusions": [{"path": "/home/alice/Pictures", "type": "folder"}],
     "exclusions": [],
     "schedule": null,
     "times": [],
     "retention": {"days": 90}}
  ]
}
)";
}

}  // namespace zel::test
