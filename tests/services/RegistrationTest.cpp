// Registration in both dialects and the fingerprint update, against the fake account service.

#include "ServicesTestSupport.h"
#include "os/AgentFingerprint.h"
#include "services/AgentRegistration.h"

namespace zel::test {
namespace {

// Adds one request builder to the shared account service fixture, so a registration test starts
// from a fully filled request and changes just the members it is about.
class RegistrationTest : public AccountServicesTest {
 protected:
  // One request serves both dialects. Version 1 sends mDatacenter as InternalNetId and mServerId
  // as ServerId, while version 2 nests them as host.region and host.machine.id. The agent version,
  // project, operating system and mAddresses show up in the version 2 request alone, and the
  // password and mIpAddresses in the version 1 body alone.
  static AgentRegistrationRequest Request(std::int32_t apiVersion) {
    AgentRegistrationRequest request;
    request.mUsername = "alice";
    request.mPassword = CleanString("operator-secret");
    request.mRsaPublicKey.modulusHex = CleanString("00c0ffee");
    // Version 1 sends this text unchanged. Version 2 sends the JSON number 10001: the leading zero
    // goes and the digits are read as decimal, not as hex, which would give 65537.
    request.mRsaPublicKey.exponentHex = CleanString("010001");
    request.mDatacenter = "dc-1";
    request.mProvider = "cloud";
    request.mServerId = "server-5";
    request.mFlavor = "small";
    request.mAgentVersion = "3.14.000001";
    request.mProjectId = CleanString("project-9");
    request.mOs = ParseCleanJson(CleanString(R"({"architecture":"64-bit","name":"Debian","version":"12"})"));
    request.mAddresses = ParseCleanJson(CleanString(R"([{"addr":"10.0.0.5","version":4}])"));
    // True becomes the text "True" in version 1 and vault.use_internal in version 2. False leaves
    // the member out in both dialects instead of writing a false value.
    request.mInternalNetEnabled = true;
    request.mHttps = false;
    request.mApiVersion = apiVersion;
    request.mIpAddresses.mIpv4Addresses = {"10.0.0.5", "192.168.1.2"};
    request.mIpAddresses.mIpv6Addresses = {"fe80::1"};
    return request;
  }
};

// Pins the whole version 1 exchange: the request as sent, the result built from the answer, the
// dialect left behind and the log lines.
TEST_F(RegistrationTest, V1BodyAndResult) {
  LogCapture capture;
  mFake.SetRegistrationAnswer("account-77", "api2.example.test");
  const AgentRegistration result = AccountServices::RegisterAgent(mFake.Host(), Request(1));

  const FakeRequest sent = OnlyRequest();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1.0/agent/register");
  // The full text is compared, so an extra or renamed member fails too. Keys stand in byte order,
  // which puts upper case before lower case: "flavor" comes after "Username".
  EXPECT_EQ(sent.body,
            R"({"InternalNetEnabled":"True","InternalNetId":"dc-1","IpAddresses":{"Ipv4":["10.0.0.5","192.168.1.2"],)"
            R"("Ipv6":["fe80::1"]},"Password":"operator-secret","Provider":"cloud",)"
            R"("RSAPublicKey":{"ExponentHex":"010001","ModulusHex":"00c0ffee"},"ServerId":"server-5",)"
            R"("Username":"alice","flavor":"small"})");
  // Version 1 carries its credentials in the body, so the request has neither a token nor a
  // project header.
  EXPECT_FALSE(sent.HasHeader("X-Auth-Token"));
  EXPECT_FALSE(sent.HasHeader("X-Project-Id"));

  // The expected key and identifier are read from the fake's own record of the agent rather than
  // written out, which also shows that the registration reached it under the name "alice".
  const FakeAccountService::Agent agent = *mFake.FindAgent("alice");
  EXPECT_EQ(PlainText(result.mAgentKey.Get()), agent.agentKey);
  EXPECT_EQ(result.mAgentId, agent.agentId);
  EXPECT_EQ(result.mAccountId, "account-77");
  EXPECT_EQ(result.mApiHostName, "api2.example.test");
  // The two identifiers exclude each other: version 1 fills the numeric mAgentId and leaves this
  // one empty, while version 2 fills this one and leaves mAgentId at 0.
  EXPECT_TRUE(result.mAgentIdV2.empty());
  EXPECT_FALSE(result.mHttps);
  // RegisterAgent sets the shared dialect from the request's version, so later calls follow it
  // without being told the version again.
  EXPECT_EQ(ApiDialect::Get().apiVersion, 1);

  // The operator's password and the agent key never reach the log; the body lines show them redacted.
  ExpectNotLogged(capture, "operator-secret");
  ExpectNotLogged(capture, agent.agentKey);
  EXPECT_EQ(MessagesStartingWith(capture, "INFO", "REQUEST BODY: ").size(), 1u);
  // Redaction replaces the value and keeps the member name, so a reader of the log still sees that
  // a password was sent. A missing line fails here as well, because at(0) throws on an empty list.
  EXPECT_NE(MessagesStartingWith(capture, "INFO", "request_body:{").at(0).find(R"("Password":"<redacted>")"),
            std::string::npos);
  EXPECT_NE(MessagesStartingWith(capture, "INFO", "reponse body: ").at(0).find(R"("AgentKey":"<redacted>")"),
            std::string::npos);
  EXPECT_EQ(MessagesStartingWith(capture, "INFO", "host name: "),
            std::vector<std::string>{"host name: api2.example.test"});
  // The whole list is compared: plain HTTP accounts for the one warning. The failing registrations
  // in RefusedAndMalformedAnswers also use plain HTTP and do not log it, so it belongs to a
  // registration that got through.
  EXPECT_EQ(capture.Messages("WARN"), std::vector<std::string>{"HTTPS Disabled."});
  EXPECT_EQ(capture.Messages("INFO").back(), "Successfully registered the agent.");
}

// Version 0 produces the version 1 body. An empty password and a disabled internal network drop
// their members, whereas empty address lists stay as empty arrays.
TEST_F(RegistrationTest, V1OptionalMembers) {
  LogCapture capture;
  // An answer with empty account and host texts is still a success. The result keeps both empty
  // and the host name line is not logged.
  mFake.SetRegistrationAnswer("", "");
  AgentRegistrationRequest request = Request(0);
  request.mPassword.clear();
  request.mInternalNetEnabled = false;
  request.mIpAddresses = IpAddresses();
  const AgentRegistration result = AccountServices::RegisterAgent(mFake.Host(), request);
  EXPECT_EQ(OnlyRequest().body,
            R"({"InternalNetId":"dc-1","IpAddresses":{"Ipv4":[],"Ipv6":[]},"Provider":"cloud",)"
            R"("RSAPublicKey":{"ExponentHex":"010001","ModulusHex":"00c0ffee"},"ServerId":"server-5",)"
            R"("Username":"alice","flavor":"small"})");
  EXPECT_TRUE(result.mAccountId.empty());
  EXPECT_TRUE(result.mApiHostName.empty());
  EXPECT_TRUE(MessagesStartingWith(capture, "INFO", "host name: ").empty());
  // The log states the setting even though the body leaves the member out when it is false.
  EXPECT_EQ(MessagesStartingWith(capture, "INFO", "Internal Net Enabled: "),
            std::vector<std::string>{"Internal Net Enabled: False"});
}

// Version 2 puts the project into the path and the token into a header, and nests the machine's
// data under "host".
TEST_F(RegistrationTest, V2BodyAndResult) {
  LogCapture capture;
  AgentRegistrationRequest request = Request(2);
  request.mAuthToken = CleanString("identity-token");
  const AgentRegistration result = AccountServices::RegisterAgent(mFake.Host(), request);

  const FakeRequest sent = OnlyRequest();
  EXPECT_EQ(sent.path, "/v2/project-9/agents");
  // The body must hold what GetFingerprint returns for the user name, so the expected value is
  // computed the same way. The comparison needs two calls with one name to agree.
  const std::string fingerprint = AgentFingerprint::GetFingerprint("alice");
  EXPECT_EQ(sent.body, R"({"host":{"addresses":[{"addr":"10.0.0.5","version":4}],"fingerprint":")" + fingerprint +
                           R"(","flavor":"small","machine":{"id":"server-5"},)"
                           R"("os":{"architecture":"64-bit","name":"Debian","version":"12"},"region":"dc-1"},)"
                           R"("name":"alice","rsa_public_key":{"exponent":10001,"modulus":"00c0ffee"},)"
                           R"("vault":{"use_internal":true},"version":"3.14.000001"})");
  // The project travels in the path only. The fingerprint update differs here: it sends the
  // X-Project-Id header as well.
  EXPECT_EQ(sent.Header("X-Auth-Token"), "identity-token");
  EXPECT_FALSE(sent.HasHeader("X-Project-Id"));

  const FakeAccountService::Agent agent = *mFake.FindAgent("alice");
  EXPECT_EQ(PlainText(result.mAgentKey.Get()), agent.agentKey);
  EXPECT_EQ(result.mAgentIdV2, agent.agentIdV2);
  EXPECT_EQ(result.mProjectId, "project-9");
  EXPECT_EQ(result.mAgentId, 0);
  ExpectNotLogged(capture, agent.agentKey);
  ExpectNotLogged(capture, "identity-token");
  EXPECT_EQ(MessagesStartingWith(capture, "INFO", "Agent ID: "),
            std::vector<std::string>{"Agent ID: " + agent.agentIdV2});

  // Without the internal network: no "vault" member; a project identifier with a "/" stays one segment.
  mFake.ClearRequests();
  request.mInternalNetEnabled = false;
  request.mProjectId = CleanString("p/9");
  // The slash is sent as %2F, so "p/9" cannot turn into two path segments. The scripted answer
  // holds nothing but the password, which is enough for a version 2 registration to succeed.
  mFake.Script("POST", "/v2/p%2F9/agents", FakeAnswer::Body(201, R"({"password":"k"})"));
  const AgentRegistration bare = AccountServices::RegisterAgent(mFake.Host(), request);
  EXPECT_EQ(OnlyRequest().body.find("vault"), std::string::npos);
  // A missing "id" leaves the identifier empty, while an "id" that is not text is refused, as a
  // row of the next test shows. The project is empty too, so the result takes it from the answer
  // and not from the request.
  EXPECT_TRUE(bare.mAgentIdV2.empty());
  EXPECT_TRUE(bare.mProjectId.empty());
}

// Runs failing answers through both dialects and checks the first error, whether a context frame
// was added around it, and the log.
TEST_F(RegistrationTest, RefusedAndMalformedAnswers) {
  struct Row {
    const char* name;
    std::int32_t apiVersion;
    FakeAnswer answer;
    ExCode::Type originatingCode;
    std::string originatingMessage;  // empty: the library's own
    // True when the error passed through a guarded section that adds a frame: GetErrorCode then
    // gives Rethrown and the first code is left to GetOriginatingErrorCode. When false, both calls
    // give the same code.
    bool contextFrame;
  };
  // Error statuses and unparsable texts get a context frame. Answers that parse but lack a member,
  // or hold one of the wrong type, are refused without one. In the last row 100 arrays sit inside
  // the answer object, which makes 1 + 100 = 101 levels against the 64 allowed.
  const Row rows[] = {
      {"v1 refused", 1, FakeAnswer::Status(500), ExCode::RequestRefused,
       "API: Could not register the agent. Server returned 500", true},
      {"v2 refused", 2, FakeAnswer::Status(409), ExCode::RequestRefused,
       "API: Could not register the agent. Server returned 409", true},
      {"v1 not JSON", 1, FakeAnswer::Body(200, "<html>"), ExCode::MalformedData, "Could not parse response", true},
      {"v2 not JSON", 2, FakeAnswer::Body(201, ""), ExCode::MalformedData, "Could not parse response", true},
      {"v1 without AgentKey", 1, FakeAnswer::Body(200, R"({"MachineAgentId":5})"), ExCode::RequestRefused, "", false},
      {"v1 MachineAgentId as text", 1, FakeAnswer::Body(200, R"({"AgentKey":"k","MachineAgentId":"5"})"),
       ExCode::RequestRefused, "", false},
      {"v1 without MachineAgentId", 1, FakeAnswer::Body(200, R"({"AgentKey":"k"})"), ExCode::RequestRefused, "", false},
      {"v2 without password", 2, FakeAnswer::Body(201, R"({"id":"a"})"), ExCode::RequestRefused, "", false},
      {"v2 id not text", 2, FakeAnswer::Body(201, R"({"password":"k","id":5})"), ExCode::RequestRefused, "", false},
      {"v2 an array", 2, FakeAnswer::Body(201, R"(["password"])"), ExCode::RequestRefused, "", false},
      {"v1 nested too deep", 1,
       FakeAnswer::Body(
           200, R"({"AgentKey":"k","MachineAgentId":5,"x":)" + std::string(100, '[') + std::string(100, ']') + "}"),
       ExCode::MalformedData,
       "JSON nested too deep in the account service's registration answer {depth=101, allowed=64}", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture capture;
    // Script takes a pattern for the path, hence the escaped dot in the version 1 path.
    const std::string path = row.apiVersion == 2 ? "/v2/project-9/agents" : "/v1\\.0/agent/register";
    mFake.Script("POST", path, row.answer);
    const Exception e = ThrownError([&] { AccountServices::RegisterAgent(mFake.Host(), Request(row.apiVersion)); });
    EXPECT_EQ(e.GetOriginatingErrorCode(), row.originatingCode);
    if (!row.originatingMessage.empty()) {
      EXPECT_EQ(e.GetOriginatingDescription(), row.originatingMessage);
    }
    EXPECT_EQ(e.GetErrorCode(), row.contextFrame ? ExCode::Rethrown : row.originatingCode);
    EXPECT_EQ(ApiDialect::Get().apiVersion, row.apiVersion);  // set although the registration failed
    // Registration logs no failure line of its own; a refusal leaves the transaction line at WARN.
    EXPECT_EQ(capture.Messages("WARN").size(), MessagesStartingWith(capture, "WARN", "API Transaction:").size());
    // A text that cannot be used as JSON is logged once at INFO, and that includes the answer that
    // is nested too deep.
    if (row.originatingCode == ExCode::MalformedData) {
      EXPECT_EQ(MessagesStartingWith(capture, "INFO", "unparsable: ").size(), 1u);
    }
    ExpectNotLogged(capture, "operator-secret");
  }
}

// With mHttps set, a successful registration logs no warning at all, so the "HTTPS Disabled." line
// is tied to plain HTTP.
TEST_F(RegistrationTest, RegistrationOverTls) {
  LogCapture capture;
  AgentRegistrationRequest request = Request(1);
  request.mHttps = true;
  const AgentRegistration result = AccountServices::RegisterAgent(TlsFake().Host(), request);
  EXPECT_TRUE(result.mHttps);
  EXPECT_EQ(TlsFake().Requests().size(), 1u);
  EXPECT_TRUE(capture.Messages("WARN").empty());
}

TEST_F(RegistrationTest, FingerprintUpdate) {
  FakeAccountService& fake = TlsFake();
  FakeAccountService::Agent agent;
  agent.username = "alice";
  agent.agentIdV2 = "agent 7";
  agent.projectId = "project-9";
  // The agent has to exist in the fake first: the update addresses it by project and identifier,
  // and an unknown identifier is answered with 404 further down.
  fake.AddAgent(agent);

  FingerprintUpdateRequest request;
  request.mUsername = "alice";
  request.mAuthToken = CleanString("identity-token");
  request.mAgentId = "agent 7";
  request.mProjectId = CleanString("project-9");
  request.mApiVersion = 2;
  request.mFingerprint = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_TRUE(AccountServices::MachineIdUpdate(fake.Host(), request));  // HTTPS whatever the bootstrap says

  const FakeRequest sent = fake.Requests().at(0);
  EXPECT_EQ(sent.method, "PATCH");
  // The space in "agent 7" is percent-encoded in the path.
  EXPECT_EQ(sent.path, "/v2/project-9/agents/agent%207");
  // The body is a JSON patch list with a single replace operation, although the Content-Type is
  // plain JSON with a charset. Reports use the json-patch type instead.
  EXPECT_EQ(sent.body,
            R"([{"op":"replace","path":"/host/fingerprint","value":"0123456789abcdef0123456789abcdef01234567"}])");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(sent.Header("X-Project-Id"), "project-9");
  EXPECT_EQ(sent.Header("X-Auth-Token"), "identity-token");
  EXPECT_EQ(fake.FindAgent("alice")->fingerprint, request.mFingerprint);

  // An unknown identifier is not caught locally. The request goes out, and the 404 comes back as
  // InvalidApiRequest inside a context frame.
  request.mAgentId = "unknown";
  const Exception refused = ThrownError([&] { AccountServices::MachineIdUpdate(fake.Host(), request); });
  EXPECT_EQ(refused.GetOriginatingErrorCode(), ExCode::InvalidApiRequest);
  EXPECT_EQ(refused.GetOriginatingDescription(), "API: Could not update fingerprint. Server returned 404");
  EXPECT_EQ(refused.GetErrorCode(), ExCode::Rethrown);

  // Any other version sends nothing and fails before the guarded section (no context frame).
  for (const std::int32_t version : {0, 1, 3}) {
    request.mApiVersion = version;
    ExpectError([&] { AccountServices::MachineIdUpdate(fake.Host(), request); }, ExCode::InvalidApiRequest,
                "Invalid API version specified: " + std::to_string(version));
    // The dialect is switched before the version is rejected, so it holds the unsupported number
    // after the failure.
    EXPECT_EQ(ApiDialect::Get().apiVersion, version);
  }
  // The accepted update and the one answered with 404 make two. The three rejected versions add
  // none.
  EXPECT_EQ(fake.Requests().size(), 2u);
}

TEST(IpAddressesJsonTest, BothListsInOrder) {
  IpAddresses addresses;
  EXPECT_EQ(PlainText(DumpCleanJson(IpAddressesToJson(addresses))), R"({"Ipv4":[],"Ipv6":[]})");
  addresses.mIpv4Addresses = {"10.0.0.2", "10.0.0.1"};
  addresses.mIpv6Addresses = {"2001:db8::5"};
  EXPECT_EQ(PlainText(DumpCleanJson(IpAddressesToJson(addresses))),
            R"({"Ipv4":["10.0.0.2","10.0.0.1"],"Ipv6":["2001:db8::5"]})");
}

}  // namespace
}  // namespace zel::test
