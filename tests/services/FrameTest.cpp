// The request frame: common headers per dialect, their seeding, the transaction line, path segments, the JSON
// writer, the redacted log form, and the fake's own plain and TLS service.

#include "ServicesTestSupport.h"
#include "foundation/CleanJson.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "services/AccountServicesFrame.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace zel::test {
namespace {

using FrameTest = AccountServicesTest;

// Sends an empty POST through the frame as an operation would and returns what the fake received.
FakeRequest SendThroughFrame(FakeAccountService& fake, const CleanString& token, const std::string& projectId,
                             bool https = false) {
  // Keeps the order of a real operation: build the request, add the common headers, send it, then
  // log the transaction with the response. It goes through the process-wide client, so settings
  // made on that client apply here.
  HttpRequest request = account::MakeRequest(fake.Host(), "/v1.0/agent/startup", https);
  AccountServices::SetCommonHeaders(request, token, projectId);
  const HttpResponse response = HttpClient::GetInstance().PostText(request, std::string());
  AccountServices::LogTransactionInformation(request, response);
  const std::vector<FakeRequest> requests = fake.Requests();
  // If nothing arrived, an empty request is returned, and the caller's header checks fail or find
  // nothing instead of reading past an empty list.
  return requests.empty() ? FakeRequest() : requests.back();
}

// The rows separate three rules. The token header depends on a non-empty token and the project
// header on a non-empty project id, in both dialects; the agent header depends on version 2 alone.
TEST_F(FrameTest, CommonHeadersPerDialect) {
  SeedHeaders();
  struct Row {
    const char* name;
    std::int32_t apiVersion;
    const char* token;
    const char* projectId;
    bool authToken, agentId, projectHeader;
  };
  const Row rows[] = {
      {"v1 with token", 1, "token", "", true, false, false},
      {"v1 without token", 0, "", "", false, false, false},
      {"v1 given a project", 3, "token", "project-9", true, false, true},
      {"v2 with token and project", 2, "token", "project-9", true, true, true},
      {"v2 without token", 2, "", "project-9", false, true, true},
      {"v2 without project", 2, "token", "", true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The agent id is set in every row, v1 included, so a missing X-Agent-Id there is due to the
    // version and not to an empty id.
    ApiDialect::Set(row.apiVersion, "agent-7");
    HttpRequest request("api.example.test", "/x", true, false, true);
    AccountServices::SetCommonHeaders(request, CleanString(row.token), row.projectId);
    const HttpRequest::HeaderMap& headers = request.GetHeaders();
    // Gives absent headers a text of their own, because a header can also be present with an empty
    // value and the two must not look alike.
    const auto value = [&headers](const std::string& name) {
      const auto found = headers.find(name);
      return found == headers.end() ? std::string("<absent>") : PlainText(found->second);
    };
    // The blank at the end is part of the value that the frame sets.
    EXPECT_EQ(value("Content-Type"), "application/json; charset=utf-8 ");
    EXPECT_EQ(value("X-MachineName"), "test-host");
    EXPECT_EQ(value("X-Architecture"), "64-bit (DEBUG)");
    EXPECT_EQ(value("X-OperatingSystem"), "Debian GNU/Linux");
    EXPECT_EQ(value("X-OperatingSystemVersion"), "12");
    EXPECT_EQ(value("X-AgentVersion"), "3.14.000001");
    EXPECT_EQ(value("X-BuildDate"), "Dec 3 2024 18:02:09");
    EXPECT_EQ(value("X-BuildHash"), std::string(40, 'a'));
    EXPECT_EQ(value("X-LocalTimeOffset"), "-5");
    EXPECT_EQ(value("X-Auth-Token"), row.authToken ? "token" : "<absent>");
    EXPECT_EQ(value("X-Agent-Id"), row.agentId ? "agent-7" : "<absent>");
    EXPECT_EQ(value("X-Project-Id"), row.projectHeader ? "project-9" : "<absent>");
    // Nine headers are set whatever the row says, and each flag adds one: 12 for v2 with token and
    // project, 9 for v1 without a token. The count catches a header that no line above asks about.
    EXPECT_EQ(headers.size(), 9u + row.authToken + row.agentId + row.projectHeader);
    // The token has to be marked secret whenever it is present; rows without a token have nothing
    // to mark.
    EXPECT_TRUE(request.IsSecretHeader("X-Auth-Token") || !row.authToken);
    EXPECT_FALSE(request.IsSecretHeader("X-MachineName"));
  }
}

// Checks what the fake received instead of what the request object holds, so it covers the client
// and its sending as well as the frame.
TEST_F(FrameTest, HeadersOnTheWire) {
  SeedHeaders();
  UseDialect(2);
  const FakeRequest received = SendThroughFrame(mFake, mToken, "project-9");
  EXPECT_EQ(received.Header("X-Auth-Token"), PlainText(mToken));
  // The trailing blank goes out too, but a server's header parser drops white space around a value.
  EXPECT_EQ(received.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(received.Header("X-Agent-Id"), "agent-7");
  EXPECT_EQ(received.Header("X-Project-Id"), "project-9");
  EXPECT_EQ(received.Header("X-LocalTimeOffset"), "-5");
}

TEST_F(FrameTest, EmptyAgentIdIsSetButLibcurlSendsNoEmptyHeader) {
  SeedHeaders();
  ApiDialect::Set(2, "");
  HttpRequest request("api.example.test", "/x", true, false, true);
  AccountServices::SetCommonHeaders(request, CleanString(), "");
  // The count comes first because at() throws for a header that is not there. The header exists in
  // the request with an empty value, and it disappears only on the way out.
  ASSERT_EQ(request.GetHeaders().count("X-Agent-Id"), 1u);
  EXPECT_TRUE(request.GetHeaders().at("X-Agent-Id").empty());
  // The HTTP client hands a header with an empty value to libcurl as "Name: ", which sends none.
  EXPECT_FALSE(SendThroughFrame(mFake, CleanString(), "").HasHeader("X-Agent-Id"));
}

TEST_F(FrameTest, CommonHeaderValuesAreSeededOnceByTheFirstNamedMachine) {
  LogCapture capture;
  // The eight strings are passed as references that serve both ways: they offer values to store
  // and come back holding the stored ones. The first is the machine name, and while it is empty
  // nothing is stored and the others keep what they had.
  std::string values[8] = {"", "arch", "os", "1", "v", "d", "h", "0"};
  AccountServices::GetCommonHeaders(values[0], values[1], values[2], values[3], values[4], values[5], values[6],
                                    values[7]);
  EXPECT_EQ(values[1], "arch");  // unchanged: nothing stored
  EXPECT_EQ(capture.Messages("ERROR"), std::vector<std::string>{"Nothing to initialize common headers with"});

  std::string seeded[8] = {"host-a", "64-bit (DEBUG)", "Debian", "12", "3.14.000001", "date", "hash", "1"};
  AccountServices::GetCommonHeaders(seeded[0], seeded[1], seeded[2], seeded[3], seeded[4], seeded[5], seeded[6],
                                    seeded[7]);
  // This call names a machine too, but host-a was there first. All eight values are overwritten
  // with the stored set, so a later caller cannot change the headers, not even in part.
  std::string later[8] = {"host-b", "x", "y", "z", "w", "v", "u", "t"};
  AccountServices::GetCommonHeaders(later[0], later[1], later[2], later[3], later[4], later[5], later[6], later[7]);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(later[i], seeded[i]);
  }
  EXPECT_EQ(capture.Messages("INFO").size(), 2u);  // "Initializing forensics information", twice before seeding

  // Unseeded headers go out empty (so libcurl drops them) and the request is sent all the same.
  AccountServices::ResetProcessState();
  AccountServices::SetSeams({});
  HttpRequest request("api.example.test", "/x", true, false, true);
  AccountServices::SetCommonHeaders(request, CleanString(), "");
  EXPECT_TRUE(request.GetHeaders().at("X-MachineName").empty());
}

TEST_F(FrameTest, SeedCommonHeadersUsesTheHostAndTheBuild) {
  AccountServices::SeedCommonHeaders();
  std::string v[8];
  AccountServices::GetCommonHeaders(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
  EXPECT_FALSE(v[0].empty());
  // The build kind of the tree the test runs in, told as the library tells it: by NDEBUG.
#ifdef NDEBUG
  const std::string kind = " (RELEASE)";
#else
  const std::string kind = " (DEBUG)";
#endif
  // Guards the substr below: with a text shorter than the suffix the unsigned subtraction would
  // wrap around and substr would throw.
  ASSERT_GE(v[1].size(), kind.size());
  EXPECT_EQ(v[1].substr(v[1].size() - kind.size()), kind);
  // The version is "3.14." followed by six characters, 11 in all, as in 3.14.000001.
  EXPECT_EQ(v[4].substr(0, 5), "3.14.");
  EXPECT_EQ(v[4].size(), 11u);
  // The build hash has to be 40 lower-case hexadecimal digits; find_first_not_of returns npos when
  // no other character occurs.
  EXPECT_EQ(v[6].size(), 40u);
  EXPECT_EQ(v[6].find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(FrameTest, TransactionLine) {
  LogCapture capture;
  SendThroughFrame(mFake, mToken, "");
  const std::string url = "http://" + mFake.Host() + "/v1.0/agent/startup";
  EXPECT_EQ(MessagesStartingWith(capture, "DEBUG", "API Transaction:"),
            std::vector<std::string>{"API Transaction: {url=" + url + ", trans_id=tx-1, http_code=204}"});

  HttpRequest request("api.example.test", "/v1.0/x", true, false, true);
  AccountServices::LogTransactionInformation(request, HttpResponse(500, 0, {}, ""));
  // A 2xx on which the transfer failed counts as a failure too.
  AccountServices::LogTransactionInformation(request, HttpResponse(200, 56, {}, ""));
  EXPECT_EQ(MessagesStartingWith(capture, "WARN", "API Transaction:"),
            (std::vector<std::string>{
                "API Transaction: {url=https://api.example.test/v1.0/x, trans_id=<none>, http_code=500}",
                "API Transaction: {url=https://api.example.test/v1.0/x, trans_id=<none>, http_code=200}"}));
}

TEST_F(FrameTest, PathSegmentsAreEncodedOneByOne) {
  // Letters, digits and "-", "_", ".", "~" stay, and other bytes are encoded singly, so a two-byte
  // UTF-8 letter gives two escapes. A segment that is exactly "." or ".." is encoded as well,
  // since it would otherwise be a step in the path; "..a" is not. A percent sign is encoded even
  // in "%41", so that the receiver decodes the text that was given.
  const std::pair<std::string, std::string> rows[] = {
      {"1234", "1234"},       {"6c1f4d3e-5b2a-4f0e-9a7d-2b8c3e4f5a60", "6c1f4d3e-5b2a-4f0e-9a7d-2b8c3e4f5a60"},
      {"a_b.c~d", "a_b.c~d"}, {"", ""},
      {"a/b", "a%2Fb"},       {"x?admin=1#f", "x%3Fadmin%3D1%23f"},
      {"..", "%2E%2E"},       {".", "%2E"},
      {"..a", "..a"},         {"blank here", "blank%20here"},
      {"%41", "%2541"},       {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [segment, encoded] : rows) {
    SCOPED_TRACE(segment);
    EXPECT_EQ(account::EncodePathSegment(segment), encoded);
  }
  // The ids are encoded but the suffix is appended as it is, so its slash still separates. "../x"
  // becomes "..%2Fx": the encoded slash keeps it one segment, and the dots may stay because the
  // segment is more than "..".
  EXPECT_EQ(account::V2AgentPath("p/1", "../x", "/configuration"), "/v2/p%2F1/agents/..%2Fx/configuration");
  // An empty project id leaves an empty segment, so the parts behind it keep their positions.
  EXPECT_EQ(account::V2Path("", "/backups"), "/v2//backups");
}

TEST_F(FrameTest, BodiesAreCompactSortedAndRawUtf8) {
  nlohmann::json body;
  body["name"] = "Zoë";
  body["version"] = "3.14.000001";
  body["host"] = {{"os", {{"name", "Debian"}}}, {"addresses", nlohmann::json::array()}};
  body["Name"] = 1;
  body["name"] = "Zoë again";  // set twice: the last value
  EXPECT_EQ(account::WriteCompact(body),
            "{\"Name\":1,\"host\":{\"addresses\":[],\"os\":{\"name\":\"Debian\"}},\"name\":\"Zo\xc3\xab "
            "again\",\"version\":\"3.14.000001\"}");

  CleanJson secret;
  secret[CleanString("password")] = CleanJson(CleanString("s3cret"));
  secret[CleanString("id")] = CleanJson(CleanString("agent-7"));
  secret[CleanString("host")][CleanString("AgentKey")] = CleanJson(CleanString("key"));
  EXPECT_EQ(PlainText(account::WriteCompactClean(secret)),
            R"({"host":{"AgentKey":"key"},"id":"agent-7","password":"s3cret"})");
  // The names are matched at any depth: password stands at the top and AgentKey inside host. The
  // structure and the other values stay readable, so the log still shows what was sent.
  EXPECT_EQ(account::RedactedText(secret, {"password", "AgentKey"}),
            R"({"host":{"AgentKey":"<redacted>"},"id":"agent-7","password":"<redacted>"})");
}

TEST_F(FrameTest, AuthenticationRequestsAreKnownInBothDialects) {
  // The path must match to its end: a further segment after "tokens" makes it a different request.
  // An empty project id still counts, because v2 paths are built that way when there is no
  // project.
  const std::pair<std::string, bool> rows[] = {
      {"/v1.0/agent/auth", true},           {"/v2/project-9/agents/tokens", true}, {"/v2//agents/tokens", true},
      {"/v1.0/agent/configuration", false}, {"/v2/project-9/agents", false},       {"/v2/p/agents/tokens/x", false},
  };
  for (const auto& [path, expected] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(AccountServices::IsAuthenticationRequest(HttpRequest("api.example.test", path, true, false, true)),
              expected);
  }
}

TEST(ApiDialectTest, ReadersNeverSeeOneWritersVersionWithAnothersIdentifier) {
  // Starts from version 0 with an empty identifier, which a reader may still see before the first
  // writer has run.
  ApiDialect::Reset();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // The two writers keep switching between (2, an identifier) and (1, empty). A version read from
  // one and an identifier from the other would give a pair that neither of them set.
  writers.emplace_back([&stop] {
    while (!stop) {
      ApiDialect::Set(2, "agent-of-the-v2-writer");
    }
  });
  writers.emplace_back([&stop] {
    while (!stop) {
      ApiDialect::Set(1, "");
    }
  });
  for (int i = 0; i < 20000; ++i) {
    // Both fields come from one call. Reading them through two calls could mix two writers even if
    // each call were atomic.
    const ApiDialect::Snapshot seen = ApiDialect::Get();
    const bool consistent = (seen.apiVersion == 0 && seen.agentId.empty()) ||
                            (seen.apiVersion == 1 && seen.agentId.empty()) ||
                            (seen.apiVersion == 2 && seen.agentId == "agent-of-the-v2-writer");
    ASSERT_TRUE(consistent) << seen.apiVersion << " " << seen.agentId;
  }
  // Must come before the joins, since the writers loop until they see it.
  stop = true;
  for (std::thread& writer : writers) {
    writer.join();
  }
  // The dialect is process-wide state, so the last writer's value is cleared for the tests that
  // follow.
  ApiDialect::Reset();
}

TEST(FakeAccountServiceTest, ServesOverTlsWithItsTestAuthority) {
  AccountServices::ResetProcessState();
  FakeAccountService::Options options;
  options.tls = true;
  FakeAccountService fake(options);
  // A client of its own keeps the fake's test authority out of the process-wide client that other
  // tests use.
  HttpClient client;
  client.SetCaCertPath(Path(fake.CaCertificate()));
  HttpRequest request(fake.Host(), "/v1.0/agent/startup", true, false, true);
  request.SetQueryParameter("a", "b c");
  request.SetHeader("X-Auth-Token", CleanString(fake.IssueToken()));
  const HttpResponse response = client.PostText(request, std::string("{}"));
  EXPECT_EQ(response.GetStatusCode(), 204u);
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].method, "POST");
  EXPECT_EQ(fake.Requests()[0].path, "/v1.0/agent/startup");
  // The blank in the value is sent as %20, not as a plus sign.
  EXPECT_EQ(fake.Requests()[0].query, "a=b%20c");

  // A client that trusts only the system store refuses the fake's certificate.
  HttpClient untrusting;
  // An empty sleeper makes the waits that the client asks for return at once, so a refused
  // connection does not slow the test down.
  untrusting.SetSleeper([](std::uint16_t) {});
  HttpRequest again(fake.Host(), "/v1.0/agent/startup", true, false, true);
  EXPECT_THROW(untrusting.PostText(again, std::string("{}")), Exception);
  // The count is still the one from before: the connection is refused during the TLS handshake, so
  // neither the request nor its body reaches the fake.
  EXPECT_EQ(fake.Requests().size(), 1u);
}

}  // namespace
}  // namespace zel::test
