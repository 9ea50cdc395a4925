// The agent, volume and log-upload notices in both dialects: their exact requests, and the two ways they fail
// (thrown for the agent and volume notices, logged for the log-upload notices).

#include "ServicesTestSupport.h"

#include <boost/thread/thread.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zel::test {
namespace {

// Fixture for the notice tests. The notices are passed no agent or project id, yet the version 2
// paths expected below hold "agent-7" and "project-9", so those ids come from state set up before
// the call, not from arguments.
class NoticesTest : public AccountServicesTest {
 protected:
  NoticesTest() { SeedHeaders(); }
};

// "127.0.0.1:<port>" where nothing listens.
std::string ClosedHost() {
  // The socket is bound but never put into listening, and closed again before the address is
  // returned, so a connection to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // Zeroing the address leaves sin_port at 0, which asks the kernel to pick a free port during
  // bind.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // getsockname reads this as the size of the buffer, so it must be set beforehand; the call then
  // overwrites the address with the port the kernel picked.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is held in network byte order: 8080 is stored as the bytes 1F 90, which a
  // little-endian machine would print as 36895 without ntohs.
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// One notice with the request expected of it in each dialect. There is no method for the "/v1.0"
// form because that one is a POST in every case.
struct NoticeCase {
  const char* name;
  // Takes just what all notices share; request ids, volume addresses and outcomes are fixed inside
  // each case's lambda.
  std::function<void(const std::string& host, const CleanString& token)> send;
  // "/v1.0" and "/v2" forms: method, path, body, and whether "X-Project-Id" goes out.
  const char* v1Path;
  const char* v1Body;
  const char* v2Method;
  const char* v2Path;
  // The outcome shows up here for the vault encryption requests only: a finished log upload
  // expects the same "completed" patch whether it succeeded or not.
  const char* v2Body;
  // False for the encryption-enabled notice alone. It matters for version 2 only, as the header is
  // expected to be absent in the other versions.
  bool v2ProjectHeader;
};

TEST_F(NoticesTest, RequestsInBothDialects) {
  const NoticeCase cases[] = {
      {"start", [](const std::string& h, const CleanString& t) { AccountServices::SendAgentStarted(h, t); },
       "/v1.0/agent/startup", "", "POST", "/v2/project-9/agents/agent-7/events", R"({"event":"startup"})", true},
      {"shutdown", [](const std::string& h, const CleanString& t) { AccountServices::SendAgentShutdown(h, t); },
       "/v1.0/agent/shutdown", "", "POST", "/v2/project-9/agents/agent-7/events", R"({"event":"shutdown"})", true},
      {"password changed",
       [](const std::string& h, const CleanString& t) {
         // The request id "r-1" moves from the body in "/v1.0" to the end of the path in "/v2",
         // and the volume address is sent in the "/v1.0" body only.
         AccountServices::SendVolumePasswordChanged(h, t, "r-1", "zel://storage.example/v1/a/c", true);
       },
       "/v1.0/agent/encryption/volumepasswordchanged",
       R"({"RequestId":"r-1","Succeeded":true,"VolumeUri":"zel://storage.example/v1/a/c"})", "POST",
       "/v2/project-9/agents/agent-7/vault-encryption-requests/r-1", R"({"action":"changed","succeeded":true})", true},
      {"password change failed, crash recovery without request",
       [](const std::string& h, const CleanString& t) {
         // An empty volume address drops the VolumeUri key altogether, while an empty request id
         // stays in the "/v1.0" body as "" and leaves the "/v2" path ending in a slash.
         AccountServices::SendVolumePasswordChanged(h, t, "", "", false);
       },
       "/v1.0/agent/encryption/volumepasswordchanged", R"({"RequestId":"","Succeeded":false})", "POST",
       "/v2/project-9/agents/agent-7/vault-encryption-requests/", R"({"action":"changed","succeeded":false})", true},
      {"encryption enabled",
       [](const std::string& h, const CleanString& t) {
         // The slash in the id shows the escaping: it becomes "r%2F2" as a path segment in "/v2",
         // but stays as it is inside the JSON body of "/v1.0".
         AccountServices::SendVolumeEncryptionEnabled(h, t, "r/2", false);
       },
       "/v1.0/agent/encryption/volumeencryptionenabled", R"({"RequestId":"r/2","Succeeded":false})", "POST",
       "/v2/project-9/agents/agent-7/vault-encryption-requests/r%2F2", R"({"action":"enabled","succeeded":false})",
       false},
      {"log upload started",
       [](const std::string& h, const CleanString& t) { AccountServices::SendLogUploadStarted(h, t, "log-3"); },
       "/v1.0/agent/logupload/started", R"({"RequestId":"log-3"})", "PATCH",
       "/v2/project-9/agents/agent-7/logfiles/log-3", R"([{"op":"replace","path":"/state","value":"started"}])", true},
      {"log upload finished",
       [](const std::string& h, const CleanString& t) { AccountServices::SendLogUploadFinished(h, t, "log-3", true); },
       "/v1.0/agent/logupload/finished", R"({"RequestId":"log-3","Succeeded":true})", "PATCH",
       "/v2/project-9/agents/agent-7/logfiles/log-3", R"([{"op":"replace","path":"/state","value":"completed"}])",
       true},
      {"log upload failed",
       [](const std::string& h, const CleanString& t) { AccountServices::SendLogUploadFinished(h, t, "", false); },
       "/v1.0/agent/logupload/finished", R"({"RequestId":"","Succeeded":false})", "PATCH",
       "/v2/project-9/agents/agent-7/logfiles/", R"([{"op":"replace","path":"/state","value":"completed"}])", true},
  };
  for (const NoticeCase& notice : cases) {
    // Only version 2 selects the "/v2" form; 0, 1 and 3 all fall back to "/v1.0".
    for (const std::int32_t version : {0, 1, 2, 3}) {
      SCOPED_TRACE(std::string(notice.name) + ", API version " + std::to_string(version));
      UseDialect(version);
      // The fake endpoint serves all the rounds of both loops, so earlier requests are cleared to
      // leave OnlyRequest with the one sent in this round.
      mFake.ClearRequests();
      LogCapture capture;
      notice.send(mFake.Host(), mToken);
      const FakeRequest sent = OnlyRequest();
      const bool v2 = version == 2;
      EXPECT_EQ(sent.method, v2 ? notice.v2Method : "POST");
      EXPECT_EQ(sent.path, v2 ? notice.v2Path : notice.v1Path);
      EXPECT_EQ(sent.body, v2 ? notice.v2Body : notice.v1Body);
      EXPECT_EQ(sent.Header("X-Auth-Token"), PlainText(mToken));
      EXPECT_EQ(sent.HasHeader("X-Agent-Id"), v2);
      EXPECT_EQ(sent.HasHeader("X-Project-Id"), v2 && notice.v2ProjectHeader);
      // The type follows the method, not the version alone: "log upload started" is a JSON patch
      // in version 2 but plain JSON when posted in version 1, and the version 2 POST notices stay
      // plain JSON too.
      EXPECT_EQ(sent.Header("Content-Type"), v2 && std::string(notice.v2Method) == "PATCH"
                                                 ? "application/json-patch+json"
                                                 : "application/json; charset=utf-8");
      EXPECT_TRUE(capture.Messages("WARN").empty());
      EXPECT_TRUE(capture.Messages("ERROR").empty());
    }
  }
}

TEST_F(NoticesTest, AnyTwoHundredIsSuccessAndItsBodyIsIgnored) {
  UseDialect(1);
  // The path is a regular expression, hence the escaped dot. Neither scripted body may matter:
  // this one does not parse, and the next looks like an error but comes with status 200.
  mFake.Script("POST", R"(/v1\.0/agent/startup)", FakeAnswer::Body(201, "not JSON"));
  mFake.Script("POST", R"(/v1\.0/agent/startup)", FakeAnswer::Body(200, R"({"error":"ignored"})"));
  EXPECT_NO_THROW(AccountServices::SendAgentStarted(mFake.Host(), mToken));
  EXPECT_NO_THROW(AccountServices::SendAgentStarted(mFake.Host(), mToken));
}

TEST_F(NoticesTest, RefusedAgentAndVolumeNoticesThrow) {
  struct Row {
    const char* name;
    std::function<void()> send;
    const char* message;
    // Null for the volume notices, which write no line of their own before the exception's text.
    const char* debugLine;
    const char* function;
  };
  // The lambdas in the rows capture these two by reference, so they must outlive the rows.
  const std::string host = mFake.Host();
  const CleanString token = mToken;
  const Row rows[] = {
      {"start", [&] { AccountServices::SendAgentStarted(host, token); },
       "API: Could not notify agent started. Server returned HTTP 404", "agent start notification failure: 404",
       "zel::AccountServices::SendAgentStarted"},
      {"shutdown", [&] { AccountServices::SendAgentShutdown(host, token); },
       "API: Could not notify agent shutdown. Server returned HTTP 404", "agent shutdown notification failure: 404",
       "zel::AccountServices::SendAgentShutdown"},
      {"password", [&] { AccountServices::SendVolumePasswordChanged(host, token, "r", "", true); },
       "API: Could not notify Account Services that a volume password changed. Server returned HTTP 404", nullptr,
       "zel::AccountServices::SendVolumePasswordChanged"},
      {"encryption", [&] { AccountServices::SendVolumeEncryptionEnabled(host, token, "r", true); },
       "API: Could not notify Account Services that volume encryption was enabled. Server returned HTTP 404", nullptr,
       "zel::AccountServices::SendVolumeEncryptionEnabled"},
  };
  // All four notices are POSTs in version 2, so one script for POST and any path catches each of
  // them.
  UseDialect(2);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture capture;
    mFake.Script("POST", ".*", FakeAnswer::Status(404));
    const Exception e = ThrownError(row.send);
    // The originating code and text belong to the status error thrown first; the outer code is
    // Rethrown because the notice adds its own context, seen as the last frame of the stack trace.
    EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::UnexpectedApiStatus);
    EXPECT_EQ(e.GetOriginatingDescription(), row.message);
    EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
    EXPECT_EQ(e.GetStackTrace().back()->mFunction, row.function);

    // In this order: the transaction line, the notice's own line (agent notices only), the exception's text.
    std::vector<std::string> lines;
    for (const LogRecord& record : capture.Records()) {
      // Every WARN record is kept, so an extra one fails the comparison, while DEBUG records count
      // only if they mention a failure. Sixteen characters are enough to tell the lines apart:
      // "API Transaction:" is exactly that long.
      if (record.level == "WARN" || (record.level == "DEBUG" && record.message.find("failure") != std::string::npos)) {
        lines.push_back(record.level + " " + record.message.substr(0, 16));
      }
    }
    std::vector<std::string> expected = {"WARN API Transaction:"};
    if (row.debugLine != nullptr) {
      expected.push_back(std::string("DEBUG ") + std::string(row.debugLine).substr(0, 16));
    }
    // The logged text starts with a newline, so 15 characters of the description make up the 16
    // kept above.
    expected.push_back("WARN \n" + e.GetFullDescription().substr(0, 15));
    EXPECT_EQ(lines, expected);
  }
}

TEST_F(NoticesTest, TransportFailuresKeepTheClientsCode) {
  UseDialect(1);
  // No answer arrives from the closed port, so there is no status to report and the originating
  // code is the client's own HttpRequestFailed.
  const Exception e = ThrownError([&] { AccountServices::SendAgentShutdown(ClosedHost(), mToken); });
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::HttpRequestFailed);
  EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
  EXPECT_EQ(e.GetStackTrace().back()->mFunction, "zel::AccountServices::SendAgentShutdown");
  // An invalid host fails before the guarded section: no context frame.
  ExpectError([&] { AccountServices::SendAgentStarted("", mToken); }, ExCode::HttpRequestFailed, "Invalid host name");
}

TEST_F(NoticesTest, LogUploadNoticesLogTheirFailuresAndReturn) {
  for (const std::int32_t version : {1, 2}) {
    SCOPED_TRACE(version);
    UseDialect(version);
    {
      LogCapture capture;
      // The log-upload notices change method with the dialect, so the script has to follow or the
      // failure would not be served.
      mFake.Script(version == 2 ? "PATCH" : "POST", ".*", FakeAnswer::Status(500));
      EXPECT_NO_THROW(AccountServices::SendLogUploadStarted(mFake.Host(), mToken, "log-3"));
      EXPECT_EQ(MessagesStartingWith(capture, "ERROR", "log upload"),
                std::vector<std::string>{"log upload start notification failure: 500"});
      // The leading newline picks out the exception's text from the other WARN lines, such as the
      // transaction line.
      const std::vector<std::string> warnings = MessagesStartingWith(capture, "WARN", "\n");
      // Asserted, not just expected, because the next check indexes the first element.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find("API: Could not notify log upload started. Server returned HTTP 500"),
                std::string::npos);
    }
    {
      LogCapture capture;
      mFake.Script(version == 2 ? "PATCH" : "POST", ".*", FakeAnswer::Status(404));
      EXPECT_NO_THROW(AccountServices::SendLogUploadFinished(mFake.Host(), mToken, "log-3", true));
      EXPECT_EQ(MessagesStartingWith(capture, "ERROR", "log upload"),
                std::vector<std::string>{"log upload completion notification failure: 404"});
      EXPECT_NE(MessagesStartingWith(capture, "WARN", "\n")
                    .at(0)
                    .find("API: Could not notify log upload finished. Server returned HTTP 404"),
                std::string::npos);
    }
  }

  // A failure of the client itself: the WARN line, no failure line of the notice's own.
  LogCapture capture;
  // Version 2 is still in use here, left from the last round of the loop.
  EXPECT_NO_THROW(AccountServices::SendLogUploadStarted(ClosedHost(), mToken, "log-3"));
  EXPECT_TRUE(MessagesStartingWith(capture, "ERROR", "log upload").empty());
  EXPECT_EQ(MessagesStartingWith(capture, "WARN", "\n").size(), 1u);
}

// boost::thread_interrupted does not derive from std::exception, and these notices otherwise log
// their failures and return; swallowing it there would keep a thread from being stopped.
TEST_F(NoticesTest, AnInterruptionPassesThroughTheLogUploadNotices) {
  UseDialect(1);
  const std::string host = ClosedHost();
  bool interrupted = false;
  // The refused connection makes the client wait before its next attempt; that wait is where the pending
  // interruption is seen.
  boost::thread worker([&] {
    // Caught inside the thread because Boost ends a thread quietly when this exception leaves its
    // function, and the test would then see nothing.
    try {
      AccountServices::SendLogUploadFinished(host, mToken, "log-3", true);
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  // No timing is involved: an interruption requested before the worker reaches its wait stays
  // pending until then.
  worker.interrupt();
  // Joining first makes the worker's write to the plain bool visible here, and keeps the captured
  // locals alive while it runs.
  worker.join();
  EXPECT_TRUE(interrupted);
}

}  // namespace
}  // namespace zel::test
