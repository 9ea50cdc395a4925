// Identifiers of scheduled backups and cleanups in both dialects.

#include "ServicesTestSupport.h"
#include "http/HttpCodes.h"
#include "http/HttpRequest.h"

#include <stdexcept>

namespace zel::test {
namespace {

using ScheduledIdsTest = AccountServicesTest;

// An empty configuration id ends the call early in both dialects: the result is an empty string,
// with no request and no pause. The fake and the pause list keep accumulating over the loop, so
// the two checks after it cover both versions.
TEST_F(ScheduledIdsTest, BackupWithoutConfigurationSendsNothing) {
  for (const std::int32_t version : {1, 2}) {
    UseDialect(version);
    LogCapture capture;
    EXPECT_EQ(AccountServices::SendScheduledBackupStarted(mFake.Host(), mToken, ""), "");
    EXPECT_TRUE(capture.Records().size() <= 2u);  // the trace lines only
  }
  EXPECT_TRUE(mFake.Requests().empty());
  EXPECT_TRUE(Pauses().empty());
}

TEST_F(ScheduledIdsTest, V1Backup) {
  UseDialect(1);
  // Above 15 on purpose: 22 modulo 15 is 7, whereas the fixture's default of 7 would give the same
  // pause with or without the modulo.
  mRandom = 22;
  LogCapture capture;
  const std::string id = AccountServices::SendScheduledBackupStarted(mFake.Host(), mToken, "42");
  const FakeRequest sent = OnlyRequest();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.path, "/v1.0/backup/startscheduled");
  // This dialect sends the configuration id as a JSON number, so the text "42" is converted first;
  // the second dialect sends it as a string.
  EXPECT_EQ(sent.body, R"({"BackupConfigurationId":42})");
  EXPECT_EQ(sent.Header("X-Auth-Token"), PlainText(mToken));
  EXPECT_FALSE(sent.HasHeader("X-Project-Id"));
  EXPECT_EQ(Pauses(), std::vector<std::uint16_t>{7});  // 22 modulo 15
  EXPECT_EQ(MessagesStartingWith(capture, "INFO", "Starting backup in "),
            std::vector<std::string>{"Starting backup in 7 seconds."});
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(
      MessagesStartingWith(capture, "INFO", "Successfully received"),
      std::vector<std::string>{"Successfully received new scheduled backup id " + id + " with backup config id 42"});

  // The answer's body is the identifier as it stands, quotes included.
  for (const std::string body : {"1234", "\"1234\"", ""}) {
    // Runs only after the checks above, because each further call adds a request and a pause, and
    // OnlyRequest() expects exactly one. An empty body is accepted too and comes back as an empty
    // id without an exception.
    mFake.Script("PUT", R"(/v1\.0/backup/startscheduled)", FakeAnswer{200, body, "text/plain", {}});
    EXPECT_EQ(AccountServices::SendScheduledBackupStarted(mFake.Host(), mToken, "42"), body);
  }
}

TEST_F(ScheduledIdsTest, V1BackupWithConfigurationThatIsNoNumber) {
  UseDialect(1);
  // The whole text has to be a number: trailing letters and a leading space are refused, although
  // std::stoull alone would accept both. The last value has 20 digits and exceeds the unsigned
  // 64-bit maximum of 18446744073709551615. std::logic_error is the common base of
  // std::invalid_argument and std::out_of_range, so either one passes.
  for (const std::string configuration : {"abc", "42abc", " 42", "99999999999999999999"}) {
    SCOPED_TRACE(configuration);
    EXPECT_THROW(AccountServices::SendScheduledBackupStarted(mFake.Host(), mToken, configuration), std::logic_error);
  }
  // With neither a request nor a pause recorded, the conversion must fail before the random wait
  // begins, not just before sending.
  EXPECT_TRUE(mFake.Requests().empty());
  EXPECT_TRUE(Pauses().empty());
}

TEST_F(ScheduledIdsTest, V2Backup) {
  UseDialect(2);
  const std::string id = AccountServices::SendScheduledBackupStarted(mFake.Host(), mToken, "42");
  const FakeRequest sent = OnlyRequest();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v2/project-9/backups");
  EXPECT_EQ(sent.body, R"({"configuration_id":"42","state":"start_scheduled"})");
  EXPECT_EQ(sent.Header("X-Project-Id"), "project-9");
  EXPECT_EQ(sent.Header("X-Agent-Id"), "agent-7");
  EXPECT_FALSE(id.empty());
  // The random wait belongs to the first dialect's backup only; here the call goes out at once.
  EXPECT_TRUE(Pauses().empty());
}

TEST_F(ScheduledIdsTest, Cleanups) {
  UseDialect(1);
  const std::string v1 = AccountServices::SendScheduledCleanupStarted(mFake.Host(), mToken, 3051);
  FakeRequest sent = OnlyRequest();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.path, "/v1.0/cleanup/startscheduled");
  EXPECT_EQ(sent.body, R"({"MachineAgentId":3051})");
  EXPECT_FALSE(v1.empty());

  // "/v2" before any authentication: an empty agent-id text is sent, the numeric argument is not.
  mFake.ClearRequests();
  // Set directly instead of through UseDialect(), which would pass on the settings' "agent-7". The
  // project id still comes from the settings, so the path below keeps "project-9" while the agent
  // id is empty.
  ApiDialect::Set(2, "");
  mSettings.apiVersion = 2;
  const std::string v2 = AccountServices::SendScheduledCleanupStarted(mFake.Host(), mToken, 3051);
  sent = OnlyRequest();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v2/project-9/cleanups");
  EXPECT_EQ(sent.body, R"({"agent_id":"","state":"start_requested"})");
  EXPECT_FALSE(v2.empty());
}

// Each row scripts one answer and checks both ends of the resulting exception: the outer frame is
// Rethrown, while the originating code and description keep the actual cause.
TEST_F(ScheduledIdsTest, RefusedAndMalformedAnswers) {
  struct Row {
    const char* name;
    std::int32_t version;
    bool backup;
    FakeAnswer answer;
    std::string message;  // of the originating frame
    // True for the rows whose body parses as JSON but fails on reading "id"; those log one
    // "Exception: " line at ERROR. Refusals, text that is no JSON and excessive depth log none.
    bool errorLine;
  };
  // In the last row the id itself is valid, so only the depth can fail: the outer object plus 100
  // nested arrays make 101 levels, against 64 allowed.
  const Row rows[] = {
      {"v1 backup refused", 1, true, FakeAnswer::Status(404),
       "API: Unable to start scheduled backup and get a Backup ID. Server returned 404", false},
      {"v2 cleanup refused", 2, false, FakeAnswer::Status(404),
       "API: Unable to start scheduled cleanup and get a Cleanup ID. Server returned 404", false},
      {"v2 backup not JSON", 2, true, FakeAnswer::Body(201, "id"), "", false},
      {"v2 backup id a number", 2, true, FakeAnswer::Body(201, R"({"id":17})"),
       "[json.exception.type_error.302] type must be string, but is number", true},
      {"v2 cleanup without id", 2, false, FakeAnswer::Body(201, R"({"state":"queued"})"),
       "[json.exception.out_of_range.403] key 'id' not found", true},
      {"v2 cleanup an array", 2, false, FakeAnswer::Body(201, R"(["id"])"),
       "[json.exception.type_error.304] cannot use at() with array", true},
      {"v2 backup nested too deep", 2, true,
       FakeAnswer::Body(201, R"({"id":"b-1","x":)" + std::string(100, '[') + std::string(100, ']') + "}"),
       "JSON nested too deep in the account service's answer with a new id {depth=101, allowed=64}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UseDialect(row.version);
    LogCapture capture;
    // The first dialect's paths are patterns with the dot escaped, so that it matches only a
    // literal dot.
    const std::string path =
        row.version == 2 ? (row.backup ? "/v2/project-9/backups" : "/v2/project-9/cleanups")
                         : (row.backup ? R"(/v1\.0/backup/startscheduled)" : R"(/v1\.0/cleanup/startscheduled)");
    mFake.Script(row.version == 2 ? "POST" : "PUT", path, row.answer);
    const Exception e = ThrownError([&] {
      if (row.backup) {
        AccountServices::SendScheduledBackupStarted(mFake.Host(), mToken, "42");
      } else {
        AccountServices::SendScheduledCleanupStarted(mFake.Host(), mToken, 3051);
      }
    });
    EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
    // The cause follows from the status: the 404 rows were refused, while the 201 rows were
    // accepted but carry an unusable body.
    EXPECT_EQ(e.GetOriginatingErrorCode(), row.answer.status >= 400 ? ExCode::RequestRefused : ExCode::MalformedData);
    EXPECT_EQ(e.GetOriginatingDescription(), row.message);
    EXPECT_EQ(MessagesStartingWith(capture, "ERROR", "Exception: ").size(), row.errorLine ? 1u : 0u);
  }
}

TEST_F(ScheduledIdsTest, OnlyTheV1BackupRequestIsMarkedForLongRetry) {
  std::vector<std::pair<std::string, bool>> seen;
  // The handler sits in the process-wide client and holds a reference to the local vector, so it
  // must be removed before this test returns. The EXPECT macros do not leave the function on
  // failure, which lets control reach the removal.
  HttpClient::GetInstance().SetRetryHandler(http::StatusCodeClass::ServerError,
                                            [&seen](http::StatusCode::Type, HttpRequest& request) {
                                              seen.emplace_back(request.GetPath(), request.IsLongRetry());
                                              return false;
                                            });
  for (const std::int32_t version : {1, 2}) {
    UseDialect(version);
    // One pattern serves both dialects: "/v1.0/backup/startscheduled" uses the optional tail,
    // "/v2/project-9/backups" the optional "s".
    mFake.Script(version == 2 ? "POST" : "PUT", ".*/backups?(/startscheduled)?", FakeAnswer::Status(503));
    mFake.Script(version == 2 ? "POST" : "PUT", ".*/cleanups?(/startscheduled)?", FakeAnswer::Status(503));
    EXPECT_THROW(AccountServices::SendScheduledBackupStarted(mFake.Host(), mToken, "42"), Exception);
    EXPECT_THROW(AccountServices::SendScheduledCleanupStarted(mFake.Host(), mToken, 3051), Exception);
  }
  HttpClient::GetInstance().RemoveRetryHandler(http::StatusCodeClass::ServerError);
  // The order is that of the loop, backup before cleanup within each version. One entry per call
  // also means that a repeated request would fail the comparison.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"/v1.0/backup/startscheduled", true},
                                                             {"/v1.0/cleanup/startscheduled", false},
                                                             {"/v2/project-9/backups", false},
                                                             {"/v2/project-9/cleanups", false}}));
}

}  // namespace
}  // namespace zel::test
