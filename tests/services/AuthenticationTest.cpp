// Authentication in both dialects against the fake account service: addressing per bootstrap version, the exact
// bodies, the results, and the chain of codes each kind of refused or malformed answer produces.

#include "ServicesTestSupport.h"
#include "os/AgentFingerprint.h"

namespace zel::test {
namespace {

// Drives AccountServices::AuthenticateAgent against a fake service that knows one agent. A test
// picks the dialect through mSettings.apiVersion, then looks at three things: the request the fake
// received, the result or exception, and the captured log. Request() and the registered agent
// agree on username and key, so authentication succeeds unless a test scripts another answer.
class AuthenticationTest : public AccountServicesTest {
 protected:
  // The account here is "account-3" while Request() carries "account-held". The difference lets a
  // test tell whether a result's account came from the answer or from the request; giving both the
  // same value would make those checks pass either way.
  AuthenticationTest() {
    FakeAccountService::Agent agent;
    agent.username = "alice";
    agent.agentKey = "agent-key-secret";
    agent.agentIdV2 = "agent-7";
    agent.projectId = "project-9";
    agent.accountId = "account-3";
    mFake.AddAgent(agent);
  }

  // Fills the fields of both dialects at once, so each exact-body check also shows which fields
  // its dialect leaves out. The numeric mAgentId, for instance, appears in neither expected body.
  static AgentAuthenticationRequest Request() {
    AgentAuthenticationRequest request;
    request.mUsername = "alice";
    request.mAccountId = "account-held";
    // Must equal the agentKey registered in the constructor. The log checks search for this same
    // text.
    request.mPassword.Set(CleanString("agent-key-secret"));
    request.mAgentVersion = "3.14.000001";
    request.mInternalNetId = "dc-1";
    request.mProvider = "cloud";
    request.mServerId = "server-5";
    request.mAddresses = ParseCleanJson(CleanString(R"([{"addr":"10.0.0.5","version":4}])"));
    request.mOs = ParseCleanJson(CleanString(R"({"architecture":"64-bit","name":"Debian","version":"12"})"));
    request.mIpAddresses.mIpv4Addresses = {"10.0.0.5"};
    request.mAgentId = 3051;
    return request;
  }

  // The version has to be in mSettings before the call, since the dialect is chosen during
  // authentication. Exceptions pass through to the caller, and the setting stays in place for
  // later calls in the same test.
  AgentAuthentication Authenticate(std::int32_t bootstrapVersion) {
    mSettings.apiVersion = bootstrapVersion;
    return AccountServices::AuthenticateAgent(mFake.Host(), Request());
  }
};

TEST_F(AuthenticationTest, V2) {
  LogCapture capture;
  const AgentAuthentication result = Authenticate(2);
  EXPECT_EQ(ApiDialect::Get().apiVersion, 2);
  EXPECT_EQ(ApiDialect::Get().agentId, "agent-7");

  const FakeRequest sent = OnlyRequest();
  EXPECT_EQ(sent.path, "/v2/project-9/agents/tokens");
  // This call is the one that obtains the token, so there is none to send yet.
  EXPECT_FALSE(sent.HasHeader("X-Auth-Token"));
  EXPECT_EQ(sent.Header("X-Agent-Id"), "agent-7");
  EXPECT_EQ(sent.Header("X-Project-Id"), "project-9");
  // The body is compared as one string, so member order and spacing count as well as values. The
  // fingerprint is computed at run time and spliced between two raw literals: the first ends with
  // its opening quote, the second begins with its closing one.
  EXPECT_EQ(sent.body, R"({"host":{"addresses":[{"addr":"10.0.0.5","version":4}],"fingerprint":")" +
                           AgentFingerprint::GetFingerprint("alice") +
                           R"(","os":{"architecture":"64-bit","name":"Debian","version":"12"}},"id":"agent-7",)"
                           R"("name":"alice","password":"agent-key-secret","project_id":"project-9",)"
                           R"("version":"3.14.000001"})");

  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(PlainText(result.mAuthToken).rfind("token-", 0), 0u);
  // This dialect has a single token, which fills both result fields.
  EXPECT_EQ(PlainText(result.mNimbaraToken), PlainText(result.mAuthToken));
  EXPECT_EQ(result.mAccountId, "account-held");  // the request's, whatever the answer holds
  ExpectNotLogged(capture, "agent-key-secret");
  ExpectNotLogged(capture, PlainText(result.mAuthToken));
  EXPECT_EQ(MessagesStartingWith(capture, "INFO", "Auth request body:").size(), 1u);
  EXPECT_EQ(capture.Messages("INFO").back(), "Successfully authenticated the agent.");
}

TEST_F(AuthenticationTest, V1ForEveryOtherVersion) {
  for (const std::int32_t version : {0, 1, 3}) {
    SCOPED_TRACE(version);
    LogCapture capture;
    // The fake lives for the whole test, so requests of the previous version must be dropped
    // before this one's is examined.
    mFake.ClearRequests();
    const AgentAuthentication result = Authenticate(version);
    // The dialect keeps the number it was given: 3 is stored as 3 even though the request takes
    // the version 1 form.
    EXPECT_EQ(ApiDialect::Get().apiVersion, version);

    const FakeRequest sent = OnlyRequest();
    EXPECT_EQ(sent.path, "/v1.0/agent/auth");
    EXPECT_FALSE(sent.HasHeader("X-Auth-Token"));
    EXPECT_FALSE(sent.HasHeader("X-Agent-Id"));
    EXPECT_FALSE(sent.HasHeader("X-Project-Id"));
    // Addresses come from mIpAddresses here, not from the JSON in mAddresses, and the empty IPv6
    // list is still sent as an array. The operating system is not sent.
    EXPECT_EQ(sent.body, R"({"AccountId":"account-held","AgentPassword":"agent-key-secret",)"
                         R"("AgentVersion":"3.14.000001","InternalNetId":"dc-1",)"
                         R"("IpAddresses":{"Ipv4":["10.0.0.5"],"Ipv6":[]},"Provider":"cloud","ServerId":"server-5",)"
                         R"("Username":"alice"})");
    EXPECT_EQ(PlainText(result.mNimbaraToken), "store-" + PlainText(result.mAuthToken));
    EXPECT_EQ(result.mAccountId, "account-3");
    ExpectNotLogged(capture, "agent-key-secret");
    // The account id identifies the customer: the logged body has it redacted.
    ExpectNotLogged(capture, "account-held");
    ExpectNotLogged(capture, PlainText(result.mAuthToken));
  }

  // No account identifier: no "AccountId" member.
  mFake.ClearRequests();
  // Sent directly because Authenticate() builds its own request. The setting is still 3 from the
  // last turn of the loop, so this goes out in the version 1 form.
  AgentAuthenticationRequest request = Request();
  request.mAccountId.clear();
  AccountServices::AuthenticateAgent(mFake.Host(), request);
  EXPECT_EQ(OnlyRequest().body.find("AccountId"), std::string::npos);
}

TEST_F(AuthenticationTest, V1AnswersWithoutOptionalMembers) {
  struct Row {
    const char* name;
    const char* body;
    const char* nimbara;
    const char* account;
    // Whether the trace line about a null store token is expected. A missing member and an
    // explicit null both produce it.
    bool nullLine;
  };
  const Row rows[] = {
      {"token only", R"({"AuthToken":"t1"})", "", "", true},
      {"null store token", R"({"AuthToken":"t1","NimbaraToken":null})", "", "", true},
      {"account", R"({"AuthToken":"t1","NimbaraToken":"s1","AccountId":"a1"})", "s1", "a1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture capture;
    mFake.Script("POST", R"(/v1\.0/agent/auth)", FakeAnswer::Body(200, row.body));
    const AgentAuthentication result = Authenticate(1);
    EXPECT_EQ(PlainText(result.mAuthToken), "t1");
    EXPECT_EQ(PlainText(result.mNimbaraToken), row.nimbara);
    EXPECT_EQ(result.mAccountId, row.account);  // the request's is not carried over in this dialect
    const std::vector<std::string> traces = capture.Messages("TRACE");
    // Compared in both directions: the line must be there for the first two rows and absent when a
    // store token arrives.
    EXPECT_EQ(std::find(traces.begin(), traces.end(), "nimbara token is null") != traces.end(), row.nullLine);
  }
}

TEST_F(AuthenticationTest, RefusedAndMalformedAnswers) {
  // Ends right after the JSON library's error id, so the wording that follows it is not checked.
  const std::string typeError = "Could not authenticate with username: alice - [json.exception.type_error.303] ";
  struct Row {
    const char* name;
    std::int32_t version;
    FakeAnswer answer;
    std::vector<ExCode::Type> codes;  // every frame, oldest first
    std::string originatingMessage;   // compared as a prefix
    // True just for valid JSON that is not an object (an array, a string). Those rows also expect
    // the library's message without the username in front.
    bool errorLine;                   // ERROR "Exception: ..."
  };
  // An empty token gives three frames: the failed assertion, the frame naming the user, then the
  // rethrow. Other failures have two. In the deep row the outer object and "token" make 2 levels
  // and the arrays 100, hence depth 102 against 64 allowed.
  const Row rows[] = {
      {"v1 refused",
       1,
       FakeAnswer::Status(500),
       {ExCode::AuthenticationRefused, ExCode::Rethrown},
       "Could not authenticate the agent. Server returned 500",
       false},
      {"v2 bad credentials",
       2,
       FakeAnswer::Status(401),
       {ExCode::AuthenticationRefused, ExCode::Rethrown},
       "Could not authenticate the agent. Server returned 401",
       false},
      {"v1 not JSON", 1, FakeAnswer::Body(200, "token"), {ExCode::MalformedData, ExCode::Rethrown}, "", false},
      {"v2 not JSON", 2, FakeAnswer::Body(201, "{"), {ExCode::MalformedData, ExCode::Rethrown}, "", false},
      {"v1 an array",
       1,
       FakeAnswer::Body(200, R"(["AuthToken"])"),
       {ExCode::MalformedData, ExCode::Rethrown},
       "[json.exception.type_error.303]",
       true},
      {"v1 a string",
       1,
       FakeAnswer::Body(200, R"("t1")"),
       {ExCode::MalformedData, ExCode::Rethrown},
       "[json.exception.type_error.303]",
       true},
      {"v1 token a number",
       1,
       FakeAnswer::Body(200, R"({"AuthToken":5})"),
       {ExCode::MalformedData, ExCode::Rethrown},
       typeError,
       false},
      {"v1 store token a number",
       1,
       FakeAnswer::Body(200, R"({"AuthToken":"t","NimbaraToken":5})"),
       {ExCode::MalformedData, ExCode::Rethrown},
       typeError,
       false},
      {"v1 no token",
       1,
       FakeAnswer::Body(200, R"({"NimbaraToken":"s"})"),
       {ExCode::MalformedData, ExCode::Rethrown},
       "Could not authenticate with username: alice - [json.exception.out_of_range.403]",
       false},
      {"v1 empty token",
       1,
       FakeAnswer::Body(200, R"({"AuthToken":""})"),
       {ExCode::AssertFailed, ExCode::MalformedData, ExCode::Rethrown},
       "!result.mAuthToken.empty()",
       false},
      {"v2 token not an object",
       2,
       FakeAnswer::Body(201, R"({"token":"t"})"),
       {ExCode::MalformedData, ExCode::Rethrown},
       "Could not authenticate with username: alice - ",
       false},
      {"v2 empty token",
       2,
       FakeAnswer::Body(201, R"({"token":{"id":""}})"),
       {ExCode::AssertFailed, ExCode::MalformedData, ExCode::Rethrown},
       "!result.mAuthToken.empty()",
       false},
      {"v2 nested too deep",
       2,
       FakeAnswer::Body(201, R"({"token":{"id":"t1","x":)" + std::string(100, '[') + std::string(100, ']') + "}}"),
       {ExCode::MalformedData, ExCode::Rethrown},
       "JSON nested too deep in the account service's authentication answer {depth=102, allowed=64}",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture capture;
    mSettings.agentIdV2 = std::string("agent-") + row.name;  // shows that the failed call still set it
    mFake.Script("POST", row.version == 2 ? "/v2/project-9/agents/tokens" : R"(/v1\.0/agent/auth)", row.answer);
    const Exception e = ThrownError([&] { Authenticate(row.version); });
    // Fatal on a mismatch, because the loop below indexes the frames by the expected count.
    ASSERT_EQ(e.GetStackTrace().size(), row.codes.size());
    for (std::size_t i = 0; i < row.codes.size(); ++i) {
      EXPECT_EQ(e.GetStackTrace()[i]->mCode, row.codes[i]) << "frame " << i;
    }
    EXPECT_EQ(e.GetOriginatingDescription().rfind(row.originatingMessage, 0), 0u) << e.GetOriginatingDescription();
    // With three frames the username sits in the middle one, as the oldest holds the assertion's
    // own text.
    if (row.codes.size() == 3) {
      EXPECT_EQ(e.GetStackTrace()[1]->mMessage, "Could not authenticate with username: alice");
    }
    EXPECT_EQ(e.GetStackTrace().back()->mFunction, "zel::AccountServices::AuthenticateAgent");
    EXPECT_EQ(MessagesStartingWith(capture, "ERROR", "Exception: ").size(), row.errorLine ? 1u : 0u);
    EXPECT_EQ(MessagesStartingWith(capture, "WARN", "\n").size(), 1u);  // the standard failure path
    EXPECT_EQ(ApiDialect::Get().apiVersion, row.version);
    // The dialect is set before the answer is judged, so a refused call leaves it changed too.
    EXPECT_EQ(ApiDialect::Get().agentId, mSettings.agentIdV2);
    ExpectNotLogged(capture, "agent-key-secret");
  }
}

TEST_F(AuthenticationTest, FailuresBeforeTheGuardedSectionCarryNoContextFrame) {
  // Calls the service directly, since Authenticate() always uses the fake's host. The name is
  // rejected for its form, so the error is the HTTP one and no request reaches the fake.
  ExpectError([&] { AccountServices::AuthenticateAgent("bad host!", Request()); }, ExCode::HttpRequestFailed,
              "Invalid host name");
  EXPECT_TRUE(mFake.Requests().empty());
}

}  // namespace
}  // namespace zel::test
