// The identity sign-in: reading the token answer's catalog (a table of catalogs), and the four exchanges against the
// fake identity service over TLS (password with and without a passcode challenge, API key, token).

#include "ProgramTestSupport.h"
#include "foundation/Path.h"
#include "http/HttpClient.h"
#include "http/HttpResponse.h"
#include "identity/FakeIdentityService.h"
#include "os/ConsolePrompt.h"
#include "program/IdentitySignIn.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

namespace zel::test {
namespace {

using nlohmann::json;

// Builds one catalog endpoint. Without a version the member is left out altogether, which is a
// different case from the text "0"; the rows below cover both.
json Endpoint(const std::string& region, const std::string& tenant, const std::string& url,
              const std::optional<std::string>& version = std::nullopt) {
  json endpoint = {{"region", region}, {"tenantId", tenant}, {"publicURL", url}};
  if (version) {
    // The version is text in the answer, not a JSON number, so a row can also hold something that
    // is no number, such as "2b".
    endpoint["versionId"] = *version;
  }
  return endpoint;
}

// Wraps the endpoints in a complete token answer. The service that counts is second, behind one
// with no endpoints, so code that took the first service instead of searching by name would fail.
std::string TokenAnswer(const json& endpoints) {
  // In this JSON library a braced list of pairs that each start with a string becomes an object.
  // The arrays are therefore spelled out with json::array, so that they cannot be taken for
  // objects.
  return json{{"access",
               {{"token", {{"id", "id-token"}}},
                {"serviceCatalog", json::array({{{"name", "other"}, {"endpoints", json::array()}},
                                                {{"name", "orlent"}, {"endpoints", endpoints}}})}}}}
      .dump();
}

// The second argument is the transport result, and 0 is success: the row "transport failure" below
// puts another number there and is refused despite its status 200.
HttpResponse Ok(const std::string& body) {
  return HttpResponse(200, 0, {}, body);
}

// Each row feeds one answer to ApplyIdentityAuthentication and checks all it leaves behind:
// tenant, host, version and token. Nothing is sent over a network here.
TEST(IdentityCatalogTest, ChoosesEndpointHostAndVersion) {
  struct Row {
    const char* name;
    std::string region;
    // 0 leaves the choice to the catalog; any other number is the caller's and goes before it.
    std::int32_t version;  // the caller's
    json endpoints;
    std::string tenant;  // expected
    std::string host;    // expected API host ("default.host" when it stays)
    // Stays 0 in the row without a region, because no endpoint is read there and the caller chose
    // no version.
    std::int32_t apiVersion;
  };
  // The host each row starts with. A row that expects it back says that the catalog's URL must not
  // replace the host.
  const std::string stays = "default.host";
  const std::vector<Row> rows = {
      {"asked region upper-cased", "xyz", 0,
       json::array({Endpoint("ABC", "t-abc", "https://abc.example/v1.0/t-abc", "2"),
                    Endpoint("XYZ", "t-xyz", "https://xyz.example/v1.0/t-xyz", "2")}),
       "t-xyz", "xyz.example", 2},
      {"the only endpoint in the fallback region", "ams", 0,
       json::array({Endpoint("GLB", "t-glb", "https://glb.example/v2/t-glb", "2")}), "t-glb", "glb.example", 2},
      {"a port stays with the host", "AMS", 0,
       json::array({Endpoint("AMS", "t", "https://api.example:8443/v1.0/t", "1")}), "t", "api.example:8443", 1},
      {"plain HTTP keeps the host", "AMS", 0, json::array({Endpoint("AMS", "t", "http://api.example/v1.0/t", "1")}),
       "t", stays, 1},
      {"no /v part keeps the host", "AMS", 0, json::array({Endpoint("AMS", "t", "https://api.example/backup/t", "1")}),
       "t", stays, 1},
      {"versionId 0 means version 1", "AMS", 0, json::array({Endpoint("AMS", "t", "https://a.example/v1/t", "0")}), "t",
       "a.example", 1},
      {"no versionId means version 1", "AMS", 0, json::array({Endpoint("AMS", "t", "https://a.example/v1/t")}), "t",
       "a.example", 1},
      {"the caller's version wins", "AMS", 3, json::array({Endpoint("AMS", "t", "https://a.example/v1/t", "not read")}),
       "t", "a.example", 3},
      {"no region: the catalog's endpoints are not read", "", 0, json::array({json{{"nothing", "here"}}}), "", stays,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new object for each row, because the call fills it in place and a version left from one
    // row would count as the caller's in the next.
    IdentityAuthentication auth;
    auth.mRegion = row.region;
    auth.mApiVersion = row.version;
    std::string host = stays;
    // The host goes in as the default and comes out as the chosen one, through the same variable.
    ApplyIdentityAuthentication(Ok(TokenAnswer(row.endpoints)), host, auth);
    EXPECT_EQ(PlainText(auth.mTenantId), row.tenant);
    EXPECT_EQ(host, row.host);
    EXPECT_EQ(auth.mApiVersion, row.apiVersion);
    // The token is the same in all rows, the one without a region included: taking the token does
    // not depend on choosing an endpoint.
    EXPECT_EQ(PlainText(auth.mAuthToken), "id-token");
  }
}

// Runs two answers through the same authentication object: one with a version, one whose version
// "0" has to be replaced by 1 with a warning.
TEST(IdentityCatalogTest, VersionLogLines) {
  LogCapture capture;
  IdentityAuthentication auth;
  auth.mRegion = "AMS";
  std::string host;
  ApplyIdentityAuthentication(Ok(TokenAnswer(json::array({Endpoint("AMS", "t", "https://a.example:1/v2/t", "2")}))),
                              host, auth);
  // The whole list is compared, so one more INFO line, or another order, fails the test.
  EXPECT_EQ(capture.Messages("INFO"),
            (std::vector<std::string>{"host name: a.example:1", "API version in use: 2 (2)"}));

  // A second capture, so that the warnings looked at below are those of the second call.
  LogCapture missing;
  // The first call left 2 here. Without this reset the 2 would count as the caller's choice, the
  // catalog's "0" would not be used, and there would be no warning.
  auth.mApiVersion = 0;
  ApplyIdentityAuthentication(Ok(TokenAnswer(json::array({Endpoint("AMS", "t", "https://a.example/v2/t", "0")}))), host,
                              auth);
  const std::vector<std::string> warnings = missing.Messages("WARN");
  // Stops the test when there is no warning, because back() on an empty vector is undefined.
  ASSERT_FALSE(warnings.empty());
  // Only the last warning is fixed; others may come before it.
  EXPECT_EQ(warnings.back(), "version info not present -- assuming version 1");
}

// Each row is an answer that must end in an exception with a given code and text. The texts matter
// because they tell a refusal by the service, a catalog without the wanted entry and an answer of
// the wrong shape apart.
TEST(IdentityCatalogTest, RefusedAndMalformedAnswers) {
  const std::string missingRegion =
      "Orlent Service Catalog entries must contain a region. Please fix this user's Service Catalog and then retry "
      "registration.";
  struct Row {
    const char* name;
    HttpResponse response;
    // As the caller asks for it. The message quotes it in this form: 'xyz' stays in lower case
    // although the search uses upper case.
    std::string region;
    ExCode::Type code;
    std::string message;  // the originating one
  };
  // A good answer but for a member nested 100 arrays deep.
  std::string deep = TokenAnswer(json::array({Endpoint("AMS", "t", "https://a/v1/t", "2")}));
  // Position 1 is just behind the opening brace, so the new member becomes the first of the outer
  // object and the text stays valid JSON. The object and the 100 arrays make a depth of 101, over
  // the allowed 64, and nothing else in the answer is wrong.
  deep.insert(1, R"("x": )" + std::string(100, '[') + std::string(100, ']') + ", ");
  // "Xyz" in the catalog does not match: only the asked region is upper-cased. The fallback region
  // counts only as the sole endpoint, so GLB beside ABC does not help "ams". The endpoint with
  // region 7 stands behind a matching one and is refused all the same, so a match must not end the
  // check of the regions. The answer whose catalog is an object also lacks a token, yet the
  // catalog is reported: it is looked at first. "2b" is refused although it starts with a digit.
  const std::vector<Row> rows = {
      {"refused", HttpResponse(401, 0, {}, "{}"), "AMS", ExCode::RequestRefused,
       "Could not authenticate user. Identity returned 401"},
      {"transport failure", HttpResponse(200, 56, {}, "{}"), "AMS", ExCode::RequestRefused,
       "Could not authenticate user. Identity returned 200"},
      {"not JSON", Ok("<html>"), "AMS", ExCode::MalformedData, "Could not parse response from Identity"},
      {"no backup service", Ok(R"({"access": {"token": {"id": "t"}, "serviceCatalog": [{"name": "x"}]}})"), "AMS",
       ExCode::RequestRefused, "Unrecognized service orlent"},
      {"no region for the asked one", Ok(TokenAnswer(json::array({Endpoint("Xyz", "t", "https://a/v1/t")}))), "xyz",
       ExCode::RequestRefused, "Unrecognized region 'xyz'"},
      {"several endpoints, none in the region, no fallback",
       Ok(TokenAnswer(json::array({Endpoint("GLB", "t", "https://a/v1/t"), Endpoint("ABC", "t", "https://a/v1/t")}))),
       "ams", ExCode::RequestRefused, "Unrecognized region 'ams'"},
      {"an endpoint without a textual region",
       Ok(TokenAnswer(json::array({Endpoint("AMS", "t", "https://a/v1/t"), json{{"region", 7}}}))), "AMS",
       ExCode::RequestRefused, missingRegion},
      {"no access", Ok(R"({"token": {}})"), "", ExCode::RequestRefused,
       "Identity returned an unusable token answer: member \"access\" is missing"},
      {"a catalog that is not an array", Ok(R"({"access": {"serviceCatalog": {}}})"), "", ExCode::RequestRefused,
       "Identity returned an unusable token answer: member \"serviceCatalog\" is not an array"},
      {"no token", Ok(R"({"access": {"serviceCatalog": [{"name": "orlent", "endpoints": []}]}})"), "",
       ExCode::RequestRefused, "Identity returned an unusable token answer: member \"token\" is missing"},
      {"a tenant id that is not text",
       Ok(TokenAnswer(json::array({json{{"region", "AMS"}, {"tenantId", 5}, {"publicURL", "https://a/v1/t"}}}))), "AMS",
       ExCode::RequestRefused, "Identity returned an unusable token answer: member \"tenantId\" is not a string"},
      {"a version that is not a number", Ok(TokenAnswer(json::array({Endpoint("AMS", "t", "https://a/v1/t", "2b")}))),
       "AMS", ExCode::RequestRefused,
       "Identity returned an unusable token answer: \"versionId\" is not a decimal number"},
      {"nested too deep", Ok(deep), "AMS", ExCode::MalformedData,
       "JSON nested too deep in the identity service's token answer {depth=101, allowed=64}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Collects what this row alone writes to standard output; it must be in place before the call.
    CapturedOutput output;
    IdentityAuthentication auth;
    auth.mRegion = row.region;
    std::string host = "h";
    // The host and the authentication object are not checked after a failure; the error is the
    // whole result.
    const Exception e = ThrownError([&] { ApplyIdentityAuthentication(row.response, host, auth); });
    EXPECT_EQ(e.GetOriginatingErrorCode(), row.code);
    EXPECT_EQ(e.GetOriginatingDescription(), row.message);
    // The missing region is the one error that is also printed for the user, followed by a line
    // end. The other rows must print nothing.
    EXPECT_EQ(output.Out(), row.message == missingRegion ? missingRegion + "\n" : "");
  }
}

// Lets the real HTTP client talk to a fake identity service over TLS. The client is a single
// shared object, so what the constructor sets on it is not undone with the fixture; a new test
// must set what it depends on.
class IdentitySignInTest : public ::testing::Test {
 protected:
  IdentitySignInTest() {
    // The client has to know the certificate authority of the fake service, or the TLS handshake
    // would fail before any sign-in. The member exists by now, since members are built before the
    // constructor's body runs.
    HttpClient::GetInstance().SetCaCertPath(Path(mIdentity.CaCertificate()));
    // Replaces the client's waiting: the time is ignored, so a test does not sit through pauses,
    // but the point where a thread can be interrupted is kept.
    HttpClient::GetInstance().SetSleeper([](std::uint16_t) { boost::this_thread::interruption_point(); });
    // Name, password, API key, passcode and domain. Alice has no passcode and is let in by her
    // password alone.
    mIdentity.AddUser({"alice", "alice-password", "alice-key", "", "domain-a"});
    // Bob has a passcode, so his correct password leads to a challenge first, and he has no API
    // key.
    mIdentity.AddUser({"bob", "bob-password", "", "123456", "domain-b"});
    // One endpoint with a port and version "2", from which the tests expect the host
    // "api.example:9443" and the API version 2.
    mIdentity.SetCatalog({{"AMS", "tenant-1", "https://api.example:9443/v2/tenant-1", "2"}});
  }

  // The sign-in keeps its connections: they go before the server, which would otherwise wait for them to time out.
  ~IdentitySignInTest() override { HttpClient::GetInstance().ClearKeepAliveConnections(mIdentity.Host()); }

  // The region is in lower case while the catalog says "AMS", so each sign-in also depends on the
  // upper-casing. The version is left alone and comes from the catalog.
  IdentityAuthentication Auth() {
    IdentityAuthentication auth;
    auth.mRegion = "ams";
    return auth;
  }

  // Destroyed after the destructor's body has run, so the server is still there when the
  // connections to it are dropped.
  FakeIdentityService mIdentity;
};

// Four sign-ins, each in its own block, so that the scripted answers and the recorded prompts of
// one end before the next begins.
TEST_F(IdentitySignInTest, PasswordWithAndWithoutPasscode) {
  {
    ScriptedPrompts prompts({"alice-password"});
    IdentityAuthentication auth = Auth();
    std::string host = "default.host";
    PrepareRegistrationWithPassword("alice", host, mIdentity.Host(), auth);
    // One prompt only: without a challenge the passcode must not be asked for.
    EXPECT_EQ(prompts.Prompts(), std::vector<std::string>{"Password: "});
    EXPECT_EQ(prompts.Modes(), std::vector<int>{PromptMode::Hidden});
    // The default host has been replaced by the one from the catalog, port included.
    EXPECT_EQ(host, "api.example:9443");
    EXPECT_EQ(auth.mApiVersion, 2);
    EXPECT_EQ(PlainText(auth.mTenantId), "tenant-1");
    // Compares with the service's own record of issued tokens, so the token must come from this
    // exchange and not merely be non-empty.
    EXPECT_EQ(mIdentity.IssuedTokens().count(PlainText(auth.mAuthToken)), 1u);
    // The last request is the exchange just made.
    const FakeRequest sent = mIdentity.Requests().back();
    EXPECT_EQ(sent.path, "/v2.0/tokens");
    EXPECT_EQ(sent.Header("Content-Type"), "application/json");
    // Both sides are parsed, so neither the order of the members nor white space counts.
    EXPECT_EQ(json::parse(sent.body),
              json::parse(R"({"auth":{"passwordCredentials":{"username":"alice","password":"alice-password"}}})"));
  }
  {
    // Bob is challenged for a passcode; the second exchange carries the session of the challenge.
    ScriptedPrompts prompts({"bob-password", "123456"});
    IdentityAuthentication auth = Auth();
    std::string host;
    PrepareRegistrationWithPassword("bob", host, mIdentity.Host(), auth);
    // The order shows the flow: the password is sent first, and the passcode is asked for only
    // after the challenge.
    EXPECT_EQ(prompts.Prompts(), (std::vector<std::string>{"Password: ", "Passcode: "}));
    EXPECT_EQ(prompts.Modes(), (std::vector<int>{PromptMode::Hidden, PromptMode::Hidden}));
    EXPECT_FALSE(auth.mAuthToken.empty());
    const FakeRequest sent = mIdentity.Requests().back();
    // The last request is the second exchange. Only the start of the session is fixed; the rest is
    // the service's choice.
    EXPECT_EQ(sent.Header("X-SessionId").rfind("session-", 0), 0u);
    // The passcode goes alone. Name and password are not sent again, so the session header is what
    // ties this request to the first one.
    EXPECT_EQ(json::parse(sent.body),
              json::parse(R"({"auth":{"ZEL-AUTH:passcodeCredentials":{"passcode":"123456"}}})"));
  }
  {
    // The right password with a wrong passcode: the first exchange passes and the second is
    // refused, with the same text as for any refused sign-in.
    ScriptedPrompts prompts({"bob-password", "999999"});
    IdentityAuthentication auth = Auth();
    std::string host;
    const Exception e = ThrownError([&] { PrepareRegistrationWithPassword("bob", host, mIdentity.Host(), auth); });
    EXPECT_EQ(e.GetOriginatingDescription(), "Could not authenticate user. Identity returned 401");
  }
  {
    // A wrong password is refused without a challenge: one prompt only.
    ScriptedPrompts prompts({"wrong"});
    IdentityAuthentication auth = Auth();
    std::string host;
    const Exception e = ThrownError([&] { PrepareRegistrationWithPassword("bob", host, mIdentity.Host(), auth); });
    EXPECT_EQ(e.GetErrorCode(), ExCode::RequestRefused);
    // Bob has a passcode, yet it is not asked for: the challenge comes only after the right
    // password.
    EXPECT_EQ(prompts.Prompts().size(), 1u);
  }
}

// Two sign-ins that ask nothing: the API key needs one exchange, the temporary token two. Each is
// followed by its failures, with the text that belongs to the exchange that failed.
TEST_F(IdentitySignInTest, ApiKeyAndTokenSignIn) {
  IdentityAuthentication auth = Auth();
  std::string host;
  PrepareRegistrationWithApiKey("alice", CleanString("alice-key"), host, mIdentity.Host(), auth);
  EXPECT_FALSE(auth.mAuthToken.empty());
  // The key travels with the user name in a single request.
  EXPECT_EQ(json::parse(mIdentity.Requests().back().body),
            json::parse(R"({"auth":{"ZEL-KSKEY:apiKeyCredentials":{"username":"alice","apiKey":"alice-key"}}})"));
  // The failing calls use their own authentication object, so the one filled by the good sign-in
  // is left out of it.
  const Exception wrongKey = ThrownError([&] {
    IdentityAuthentication other = Auth();
    PrepareRegistrationWithApiKey("alice", CleanString("other-key"), host, mIdentity.Host(), other);
  });
  EXPECT_EQ(wrongKey.GetOriginatingDescription(), "Could not authenticate user. Identity returned 401");

  // The token sign-in looks the user up with the temporary token, then trades it with the user's domain.
  const std::string temporary = mIdentity.IssueTemporaryToken("alice");
  IdentityAuthentication byToken = Auth();
  PrepareRegistrationWithAuthToken("alice", CleanString(temporary), host, mIdentity.Host(), byToken);
  // The temporary token itself is not what remains: after the trade the object holds a token that
  // the service has issued.
  EXPECT_EQ(mIdentity.IssuedTokens().count(PlainText(byToken.mAuthToken)), 1u);
  const std::vector<FakeRequest> requests = mIdentity.Requests();
  // Stops the test here if there are fewer than two requests: the unsigned subtraction below would
  // wrap round and index far outside the vector.
  ASSERT_GE(requests.size(), 2u);
  // The last request is the trade and the one before it is the lookup.
  const FakeRequest& lookup = requests[requests.size() - 2];
  EXPECT_EQ(lookup.method, "GET");
  EXPECT_EQ(lookup.path, "/v2.0/users");
  EXPECT_EQ(lookup.query, "name=alice");
  // The lookup is authorised by the temporary token in a header; the trade carries the same token
  // in its body.
  EXPECT_EQ(lookup.Header("X-Auth-Token"), temporary);
  // The token is pasted into the JSON text as it is, which works as long as it holds no quote or
  // backslash. "domain-a" was not given by the caller: it is Alice's domain, learned from the
  // lookup.
  EXPECT_EQ(json::parse(requests.back().body),
            json::parse(R"({"auth":{"token":{"id":")" + temporary + R"("},"tenantId":"domain-a"}})"));

  const Exception unknownToken = ThrownError([&] {
    IdentityAuthentication other = Auth();
    PrepareRegistrationWithAuthToken("alice", CleanString("not-issued"), host, mIdentity.Host(), other);
  });
  // The lookup comes first, so an unknown token fails there, and the text says so instead of
  // naming the authentication.
  EXPECT_EQ(unknownToken.GetOriginatingDescription(), "Could not lookup this user. Identity returned 401");

  // The scripted answer meets the first request of the next sign-in, which is the lookup. It is
  // valid JSON, but the user is a number and not an object.
  mIdentity.Script(FakeAnswer::Body(200, "{\"user\": 1}"));
  const Exception badUser = ThrownError([&] {
    IdentityAuthentication other = Auth();
    PrepareRegistrationWithAuthToken("alice", CleanString(temporary), host, mIdentity.Host(), other);
  });
  // An answer of the wrong shape counts as refused, while text that is not JSON at all gets the
  // parse error below.
  EXPECT_EQ(badUser.GetOriginatingErrorCode(), ExCode::RequestRefused);
  mIdentity.Script(FakeAnswer::Body(200, "not json"));
  const Exception notJson = ThrownError([&] {
    IdentityAuthentication other = Auth();
    PrepareRegistrationWithAuthToken("alice", CleanString(temporary), host, mIdentity.Host(), other);
  });
  EXPECT_EQ(notJson.GetOriginatingDescription(), "Could not parse response from Identity");
}

// Goes through SignIn, which picks the credential itself. The first INFO line shows the choice,
// and the log is then searched for the secret and for the token received.
TEST_F(IdentitySignInTest, CredentialChoiceNeverLogsTheCredential) {
  const std::string temporary = mIdentity.IssueTemporaryToken("alice");
  struct Row {
    const char* name;
    StartupOptions options;
    // Answers to prompts; only the password row needs one, since a token or a key leaves nothing
    // to ask.
    std::vector<std::string> answers;
    std::string line;
    // The text that must not turn up in any captured log record of the row.
    std::string secret;
  };
  StartupOptions byToken;
  byToken.mAuthToken = temporary;
  byToken.mApiKey = "alice-key";  // the token wins
  StartupOptions byKey;
  byKey.mApiKey = "alice-key";
  const std::vector<Row> rows = {
      {"token", byToken, {}, "Auth token: <redacted>", temporary},
      {"API key", byKey, {}, "API key: <redacted>", "alice-key"},
      {"password", StartupOptions(), {"alice-password"}, "Using password", "alice-password"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPrompts prompts(row.answers);
    LogCapture capture;
    IdentityAuthentication auth = Auth();
    std::string host;
    SignIn(row.options, "alice", host, mIdentity.Host(), auth);
    EXPECT_FALSE(auth.mAuthToken.empty());
    // Stops the test on an empty list, because front() below needs an element.
    ASSERT_FALSE(capture.Messages("INFO").empty());
    EXPECT_EQ(capture.Messages("INFO").front(), row.line);
    for (const LogRecord& record : capture.Records()) {
      EXPECT_EQ(record.message.find(row.secret), std::string::npos) << record.message;
      // The token that the service returned is as secret as the credential it was given for.
      EXPECT_EQ(record.message.find(PlainText(auth.mAuthToken)), std::string::npos) << record.message;
    }
  }
}

// The API key need not be on the command line, where every local user sees it: a file's first line, standard
// input (asked hidden) or the environment give it too, and none of them reaches the log.
TEST_F(IdentitySignInTest, ApiKeyFromAFileStandardInputOrTheEnvironment) {
  // The key and the empty file live in a folder of the test's own; the missing file is a name in
  // it that is never written.
  TempFolder folder("program-key");
  const std::filesystem::path keyFile = folder.Get() / "key.txt";
  // Ends its first line the Windows way and has a second line, so the key is right only if the
  // carriage return is dropped and the rest ignored.
  WriteFileText(keyFile, "alice-key\r\nsecond line\n");
  const std::filesystem::path emptyFile = folder.Get() / "empty.txt";
  // The first line exists but is empty, which must be told apart from a file that cannot be read.
  WriteFileText(emptyFile, "\n");
  const std::string missingFile = (folder.Get() / "missing.txt").string();
  struct Row {
    const char* name;
    std::string option;  // --apikey
    std::string file;    // --apikey-file
    // Nothing means that the variable is not set while the row runs.
    std::optional<std::string> environment;
    std::vector<std::string> answers;
    // Only the start of the message, so that the reason given by the system may follow.
    std::string failure;  // empty: the key "alice-key" is sent
  };
  // The two rows with "other-key" in the environment fix the order: the service does not know that
  // key, so the sign-in works only if the option or the file goes before the variable.
  const std::vector<Row> rows = {
      {"file", "", keyFile.string(), std::nullopt, {}, ""},
      {"standard input", "", "-", std::nullopt, {"alice-key"}, ""},
      {"environment", "", "", std::string("alice-key"), {}, ""},
      {"the option before the environment", "alice-key", "", std::string("other-key"), {}, ""},
      {"the file before the environment", "", keyFile.string(), std::string("other-key"), {}, ""},
      {"a file that cannot be read",
       "",
       missingFile,
       std::nullopt,
       {},
       "The API key file " + missingFile + " cannot be read"},
      {"a file without a key",
       "",
       emptyFile.string(),
       std::nullopt,
       {},
       "The API key file " + emptyFile.string() + " holds no key"},
      {"standard input at its end", "", "-", std::nullopt, {}, "No API key: the input ended"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartupOptions options;
    // Interactive only for standard input, where the question "API key: " is expected. The other
    // rows must manage without asking.
    options.mNonInteractive = row.file != "-";
    options.mApiKey = row.option;
    options.mApiKeyFile = row.file;
    // Sets or clears the variable for this row, so that a key in the environment of whoever runs
    // the tests cannot decide the outcome.
    const ScopedEnv environment(kApiKeyVariable, row.environment);
    // The prompt of standard input is answered as at the end of input when no answer is scripted.
    std::optional<ScriptedPrompts> prompts;
    if (!row.answers.empty()) {
      // Built inside the optional, because the scripted prompter is wanted only in rows with
      // answers and has to last until the end of the row.
      prompts.emplace(row.answers);
    } else if (row.file == "-") {
      // Returning false is how a prompter reports the end of the input; the answer is left
      // untouched.
      SetInputPrompter([](int, const std::string&, std::string&) { return false; });
    }
    LogCapture capture;
    IdentityAuthentication auth = Auth();
    std::string host;
    // Taken before the call, so that a failing row can show that the service was not contacted.
    const std::size_t sent = mIdentity.Requests().size();
    if (!row.failure.empty()) {
      const Exception e = ThrownError([&] { SignIn(options, "alice", host, mIdentity.Host(), auth); });
      // The prompter is shared by the whole program, so the one set above must be taken out before
      // the next row. In a failing row no scripted prompter is active, since none of these rows
      // has answers.
      SetInputPrompter({});
      EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::InvalidArgument);
      EXPECT_EQ(e.GetOriginatingDescription().rfind(row.failure, 0), 0u) << e.GetOriginatingDescription();
      EXPECT_EQ(mIdentity.Requests().size(), sent);  // nothing asked without a key
      continue;
    }
    SignIn(options, "alice", host, mIdentity.Host(), auth);
    if (prompts) {
      // Checked only in the row with a scripted answer: one question, and it is hidden like a
      // password.
      EXPECT_EQ(prompts->Prompts(), std::vector<std::string>{"API key: "});
      EXPECT_EQ(prompts->Modes(), std::vector<int>{PromptMode::Hidden});
    }
    // The request is the same wherever the key came from.
    EXPECT_EQ(json::parse(mIdentity.Requests().back().body),
              json::parse(R"({"auth":{"ZEL-KSKEY:apiKeyCredentials":{"username":"alice","apiKey":"alice-key"}}})"));
    ASSERT_FALSE(capture.Messages("INFO").empty());
    EXPECT_EQ(capture.Messages("INFO").front(), "API key: <redacted>");
    for (const LogRecord& record : capture.Records()) {
      EXPECT_EQ(record.message.find("alice-key"), std::string::npos) << record.message;
    }
  }

  // Without a key from anywhere, a non-interactive sign-in says every way of giving one.
  StartupOptions none;
  // Without this the sign-in would ask for a password instead of failing.
  none.mNonInteractive = true;
  const ScopedEnv unset(kApiKeyVariable, std::nullopt);
  IdentityAuthentication auth = Auth();
  std::string host;
  // The exact text is fixed, because it is the user's only guide to the ways of giving a
  // credential.
  EXPECT_EQ(ThrownError([&] { SignIn(none, "alice", host, mIdentity.Host(), auth); }).GetOriginatingDescription(),
            "A non-interactive registration needs an API key or an auth token: --apikey-file, --authtoken-file, the "
            "variable STOW_API_KEY or STOW_AUTH_TOKEN, --apikey or --authtoken");
}

// The auth token, like the API key, need not be on the command line: a file's first line, standard input (asked
// hidden) or STOW_AUTH_TOKEN give it too, and none of them reaches the log. What the command line gives goes before
// what the environment gives, the token before the key within each.
TEST_F(IdentitySignInTest, AuthTokenFromAFileStandardInputOrTheEnvironmentAndWhichCredentialWins) {
  // Issued once and used by several rows, so a trade must not use the temporary token up.
  const std::string temporary = mIdentity.IssueTemporaryToken("alice");
  TempFolder folder("program-token");
  const std::filesystem::path tokenFile = folder.Get() / "token.txt";
  WriteFileText(tokenFile, temporary + "\n");
  const std::string missingFile = (folder.Get() / "missing.txt").string();
  struct Row {
    const char* name;
    // A function instead of finished options, so that a row shows only the members it changes from
    // the common ones.
    std::function<void(StartupOptions&)> arrange;
    std::optional<std::string> tokenVariable;
    std::optional<std::string> keyVariable;
    std::vector<std::string> answers;
    std::string used;     // the INFO line of the credential used; empty: a failure
    std::string failure;  // the start of the failure
  };
  // Two rows show that the source goes before the kind: a key option beats the token's variable,
  // although a token beats a key when both come from the same place. So the order is token option
  // or file, key option or file, token variable, key variable.
  const std::vector<Row> rows = {
      {"token file",
       [&](StartupOptions& o) { o.mAuthTokenFile = tokenFile.string(); },
       std::nullopt,
       std::nullopt,
       {},
       "Auth token: <redacted>",
       ""},
      {"token on standard input",
       [](StartupOptions& o) { o.mAuthTokenFile = "-"; },
       std::nullopt,
       std::nullopt,
       {temporary},
       "Auth token: <redacted>",
       ""},
      {"token in the environment", [](StartupOptions&) {}, temporary, std::nullopt, {}, "Auth token: <redacted>", ""},
      {"the token's variable before the key's",
       [](StartupOptions&) {},
       temporary,
       std::string("alice-key"),
       {},
       "Auth token: <redacted>",
       ""},
      {"a key option before the token's variable",
       [](StartupOptions& o) { o.mApiKey = "alice-key"; },
       temporary,
       std::nullopt,
       {},
       "API key: <redacted>",
       ""},
      {"a token file before the key option",
       [&](StartupOptions& o) {
         o.mAuthTokenFile = tokenFile.string();
         o.mApiKey = "alice-key";
       },
       std::nullopt,
       std::nullopt,
       {},
       "Auth token: <redacted>",
       ""},
      {"a token file that cannot be read",
       [&](StartupOptions& o) { o.mAuthTokenFile = missingFile; },
       std::nullopt,
       std::nullopt,
       {},
       "",
       "The auth token file " + missingFile + " cannot be read"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartupOptions options;
    options.mNonInteractive = true;
    // Comes after the common setting, so a row could override it.
    row.arrange(options);
    // Both variables are set or cleared in each row, so only what the row names can be found in
    // the environment.
    const ScopedEnv token(kAuthTokenVariable, row.tokenVariable);
    const ScopedEnv key(kApiKeyVariable, row.keyVariable);
    ScriptedPrompts prompts(row.answers);
    LogCapture capture;
    IdentityAuthentication auth = Auth();
    std::string host;
    const std::size_t sent = mIdentity.Requests().size();
    if (!row.failure.empty()) {
      const Exception e = ThrownError([&] { SignIn(options, "alice", host, mIdentity.Host(), auth); });
      EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::InvalidArgument);
      // The text up to "cannot be read" is fixed, and a reason may follow it.
      EXPECT_EQ(e.GetOriginatingDescription().rfind(row.failure, 0), 0u) << e.GetOriginatingDescription();
      EXPECT_EQ(mIdentity.Requests().size(), sent);
      continue;
    }
    // A sign-in that throws is reported with its row's name, and the test goes on to the next
    // checks instead of ending with an unexpected exception.
    EXPECT_NO_THROW(SignIn(options, "alice", host, mIdentity.Host(), auth));
    ASSERT_FALSE(capture.Messages("INFO").empty());
    // The first INFO line names the kind of credential used, so it shows which one won.
    EXPECT_EQ(capture.Messages("INFO").front(), row.used);
    // Standard input is read without a question: a non-interactive registration has nobody to ask.
    EXPECT_EQ(prompts.Prompts(), std::vector<std::string>(row.answers.size(), ""));
    for (const LogRecord& record : capture.Records()) {
      EXPECT_EQ(record.message.find(temporary), std::string::npos) << record.message;
    }
  }
}

// The option and the typed answer are treated differently: the option is taken as it stands, the
// answer is trimmed and asked for again while nothing is left of it.
TEST(PromptForUserNameTest, OptionOrTrimmedAnswer) {
  StartupOptions given;
  given.mUserName = " as given ";
  // No prompter is scripted yet, so this must return without asking; the spaces around the name
  // stay.
  EXPECT_EQ(PromptForUserName(given), " as given ");

  ScriptedPrompts prompts({"", "   ", "  carol \t"});
  // The empty answer and the three spaces are both blank after trimming and lead to a new
  // question; the third answer loses its spaces and its tab.
  EXPECT_EQ(PromptForUserName(StartupOptions()), "carol");
  EXPECT_EQ(prompts.Prompts(), (std::vector<std::string>(3, "Username: ")));
  // The name may be seen while it is typed, unlike the password, the passcode and the API key.
  EXPECT_EQ(prompts.Modes(), (std::vector<int>(3, PromptMode::Echoed)));
}

}  // namespace
}  // namespace zel::test
