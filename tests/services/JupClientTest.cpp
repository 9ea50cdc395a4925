#include "config/Configuration.h"
#include "config/HolderTestSupport.h"
#include "crypto/SecureString.h"
#include "foundation/OutsideInputBounds.h"
#include "foundation/Path.h"
#include "foundation/WholeFile.h"
#include "http/HttpClient.h"
#include "http/KeepAlivePool.h"
#include "http/LoopbackServer.h"
#include "os/Environment.h"
#include "services/JupClient.h"
#include "services/endpoint/FakeEventEndpoint.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "services/JupClientTestSupport.h"

#include <gtest/gtest.h>
#include <boost/thread/exceptions.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zel {
namespace {

using test::jup::CountStartingWith;
using test::EndpointRequest;
using test::ExpectError;
using test::FakeEventEndpoint;
using test::jup::JupFixture;
using test::jup::JupPlainTest;
using test::jup::kAccountId;
using test::jup::kChannel;
using test::jup::kToken;
using test::LogCapture;
using test::jup::ReadText;
using test::jup::WriteText;

// The exchanges that depend on the transport run over plain HTTP and over TLS.
class JupClientTest : public ::testing::WithParamInterface<bool>, public JupFixture {
 protected:
  JupClientTest() : JupFixture(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Transport, JupClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "PlainHttp"; });

TEST_P(JupClientTest, PollSequenceAndStateFile) {
  LoadDocument();
  Configure();
  EXPECT_TRUE(Poll().empty());  // 204: nothing new
  EXPECT_FALSE(std::filesystem::exists(StateFile()));
  mEndpoint.AddEvent(kChannel, R"({"Event": "StartBackup", "BackupId": "b-1"})");
  mEndpoint.AddEvent("agents", R"({"Event": "ActivateAccount"})");  // a parent's event
  const std::vector<nlohmann::json> events = Poll();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["BackupId"], "b-1");
  EXPECT_EQ(events[1]["Event"], "ActivateAccount");
  EXPECT_EQ(Id(), 2u);
  EXPECT_TRUE(Poll().empty());
  EXPECT_EQ(Poll(false).size(), 1u);  // the exact channel has its own id, from 0, and no parents' events

  EXPECT_EQ(ReadText(StateFile()), R"({"agents/4242&events=exact":1,"agents/4242&events=parents":2})");
  struct stat info {};
  ASSERT_EQ(::stat(StateFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  const std::vector<EndpointRequest> requests = mEndpoint.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/agents/4242?events=parent&last-known-id=0");
  EXPECT_EQ(requests[1].target, "/agents/4242?events=parent&last-known-id=0");
  EXPECT_EQ(requests[2].target, "/agents/4242?events=parent&last-known-id=2");
  EXPECT_EQ(requests[3].target, "/agents/4242?last-known-id=0");
  std::string os;
  std::string version;
  std::string kernel;
  Environment::GetOsNameAndVersion(Environment::GetOs(), os, version, kernel);
  const EndpointRequest& get = requests[0];
  EXPECT_EQ(get.method, "GET");
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Accept", "application/json"},
           {"X-JUP-Version", "2011-05-01"},
           {"X-JUP-Mode", "live"},
           {"X-Project-Id", kAccountId},
           {"X-Agent-Id", "4242"},
           {"X-Auth-Token", kToken},
           {"X-OperatingSystem", os},
           {"X-OperatingSystemVersion", version},
           {"X-MachineName", Environment::GetComputerName()},
           {"X-Architecture", Environment::GetSystemArchitecture()},  // no " (DEBUG)" for the endpoint
       }) {
    EXPECT_EQ(get.Header(name), value) << name;
  }
}

TEST_P(JupClientTest, PostedEventsCarryTheirTypeAndAreSentAsWritten) {
  LoadDocument();
  Configure();
  mJup.PostEvent(nlohmann::json{{"Event", "BackupProgress"}, {"Path", "/srv/données"}, {"BytesTotal", 5}}, kChannel);
  nlohmann::ordered_json heartbeat;
  heartbeat["Zone"] = 1;
  heartbeat["Event"] = "";  // empty: no type header
  mJup.PostEvent(heartbeat, kChannel);

  ASSERT_EQ(mEndpoint.Posted(kChannel),
            (std::vector<std::string>{R"({"BytesTotal":5,"Event":"BackupProgress","Path":"/srv/données"})",
                                      R"({"Zone":1,"Event":""})"}));
  const std::vector<EndpointRequest> requests = mEndpoint.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json; charset=utf-8");  // see the test below
  EXPECT_EQ(requests[0].Header("X-Event-Type"), "BackupProgress");
  EXPECT_EQ(requests[0].Header("X-Auth-Token"), kToken);
  EXPECT_FALSE(requests[0].HasHeader("Accept") && requests[0].Header("Accept") == "application/json");
  EXPECT_FALSE(requests[1].HasHeader("X-Event-Type"));
}


// The endpoint's parser drops trailing blanks; the raw loopback server shows the header as sent.
TEST_F(JupPlainTest, PostContentTypeKeepsItsTrailingBlank) {
  test::LoopbackServer raw;
  mJup.Configure(Path(Cache().string()), raw.Host());
  mJup.PostEventRaw(R"({"Event":"Heartbeat"})", kChannel);
  const std::vector<test::RecordedRequest> requests = raw.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json; charset=utf-8 ");
  EXPECT_EQ(requests[0].body, R"({"Event":"Heartbeat"})");
}

// "events": [] rewrites nothing that the file already holds; a new id is written at once.
TEST_F(JupPlainTest, StateFileIsWrittenOnlyWhenAnIdChanges) {
  LoadDocument();
  Configure();
  mEndpoint.Answer(200, R"({"events": []})");
  EXPECT_TRUE(Poll().empty());
  EXPECT_EQ(ReadText(StateFile()), R"({"agents/4242&events=parents":0})");
  std::filesystem::remove(StateFile());
  mEndpoint.Answer(200, R"({"events": []})");
  EXPECT_TRUE(Poll().empty());
  EXPECT_FALSE(std::filesystem::exists(StateFile()));  // unchanged: not written again
  mEndpoint.Answer(200, R"({"events": [{"id": 5}, {"id": 9}, {"id": 7}]})");
  EXPECT_EQ(Poll().size(), 2u);  // out of order, 9 is not the endpoint's
  EXPECT_EQ(Id(), 7u);
  EXPECT_EQ(ReadText(StateFile()), R"({"agents/4242&events=parents":7})");
}

TEST_F(JupPlainTest, MalformedOrRefusedAnswersLeaveTheIdAndTheFile) {
  LoadDocument();
  Configure();
  mEndpoint.Answer(200, R"({"events": [{"id": 3}]})");
  Poll();
  const std::string saved = ReadText(StateFile());
  struct Row {
    const char* name;
    int status;
    std::string body;
    ExCode::Type code;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"not JSON", 200, "{events", ExCode::RemoteObjectMissing, "Malformed JUP event response"},
      {"not an object", 200, "[1, 2]", ExCode::RemoteObjectMissing, "Malformed JUP event response"},
      {"events not an array", 200, R"({"events": {"id": 4}})", ExCode::RemoteObjectMissing,
       "Malformed JUP event response"},
      {"no events", 200, R"({"event": []})", ExCode::RemoteObjectMissing, "Malformed JUP event response"},
      {"a break before the events", 200, R"({"x": [1}, "events": [{"id": 4}]})", ExCode::RemoteObjectMissing,
       "Malformed JUP event response"},
      {"a string that does not end before the events", 200, R"({"x": "y, "events": [{"id": 4}]})",
       ExCode::RemoteObjectMissing, "Malformed JUP event response"},
      {"server error", 500, "boom", ExCode::RemoteObjectMissing,
       "JUP: Could not get events. The server returned 500: boom"},
      {"server error with a long text", 500, std::string(3 * kMaxLoggedOutsideBytes, 'x'), ExCode::RemoteObjectMissing,
       "JUP: Could not get events. The server returned 500: " + std::string(kMaxLoggedOutsideBytes, 'x') + " [... " +
           std::to_string(2 * kMaxLoggedOutsideBytes) + " more bytes left out]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mEndpoint.Answer(row.status, row.body);
    const Exception error = test::ThrownError([&] { Poll(); });
    if (row.status != 200) {
      // Raised below GetEvents: a context frame for each operation it passed through.
      EXPECT_EQ(error.GetErrorCode(), ExCode::Rethrown);
      EXPECT_EQ(error.GetOriginatingErrorCode(), row.code);
    } else {
      EXPECT_EQ(error.GetErrorCode(), row.code);
    }
    if (!row.message.empty()) {
      EXPECT_EQ(error.GetOriginatingDescription(), row.message);
    }
    EXPECT_EQ(Id(), 3u);
    EXPECT_EQ(ReadText(StateFile()), saved);
  }
  EXPECT_EQ(mEndpoint.Requests().back().target, "/agents/4242?events=parent&last-known-id=3");
}

// The real limits take a real command whole: a restore of 150,000 paths of 250 characters each (Windows paths with
// their backslashes escaped), about 44 MB of text.
TEST_F(JupPlainTest, ARestoreOf150000PathsIsReadWhole) {
  LoadDocument();
  Configure();
  constexpr std::size_t kPaths = 150'000;
  std::string answer = R"({"events": [{"id": 1, "data": {"Event": "StartRestore", "RequestId": "r-1", "Data": )"
                       R"({"RestoreId": "r", "Inclusions": [)";
  const std::string folder = "C:\\\\Users\\\\operator\\\\Documents\\\\" + std::string(200, 'd') + "\\\\";
  for (std::size_t i = 0; i < kPaths; ++i) {
    const std::string name = std::to_string(1'000'000 + i) + ".txt";
    answer += (i == 0 ? "" : ", ") + std::string(R"({"Pattern": ")") + folder + name + R"(", "Type": "File"})";
  }
  answer += "]}}}]}";
  ASSERT_GT(answer.size(), 40'000'000u);
  mEndpoint.Answer(200, std::move(answer));
  LogCapture capture;
  const std::vector<nlohmann::json> events = Poll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["Data"]["Inclusions"].size(), kPaths);
  EXPECT_TRUE(capture.Messages("WARN").empty());
}

// An event nested deeper than the bound (a StartBackup whose "BackupId" is 20,000 or 100,000 arrays deep) is
// dropped alone, once, with one short WARN line naming it: its id counts, so it is never fetched again, and the
// events around it arrive as sent.
TEST_F(JupPlainTest, AnEventNestedTooDeepIsDroppedOnceAndTheRestOfItsBatchArrives) {
  LoadDocument();
  Configure();
  // The answer, its "events", the event, its "data" and its "Data" hold the "BackupId": 5 levels above it.
  const auto startBackup = [](int id, std::size_t arrays) {
    return R"({"id": )" + std::to_string(id) +
           R"(, "data": {"Event": "StartBackup", "Data": {"BackupConfigurationId": 1, "BackupId": )" +
           std::string(arrays, '[') + std::string(arrays, ']') + "}}}";
  };
  mEndpoint.Answer(200, R"({"events": [)" + startBackup(1, 20000) + R"(, {"id": 2, "data": {"Event": "BrowseFolder"}},
      )" + startBackup(3, 100000) +
                            ", " + startBackup(4, kMaxJsonDepth - 5) + ", " + startBackup(5, kMaxJsonDepth - 4) + "]}");
  LogCapture capture;
  const std::vector<nlohmann::json> events = Poll();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], nlohmann::json::parse(R"({"id": 2, "data": {"Event": "BrowseFolder"}})"));
  EXPECT_EQ(events[1], nlohmann::json::parse(startBackup(4, kMaxJsonDepth - 5)));
  EXPECT_EQ(capture.Messages("WARN"),
            (std::vector<std::string>{
                "JUP: Dropping an event nested too deep {channel=agents/4242, id=1, depth=20005, allowed=64}",
                "JUP: Dropping an event nested too deep {channel=agents/4242, id=3, depth=100005, allowed=64}",
                "JUP: Dropping an event nested too deep {channel=agents/4242, id=5, depth=65, allowed=64}"}));
  EXPECT_EQ(Id(), 5u);
  EXPECT_TRUE(Poll().empty());
  EXPECT_EQ(mEndpoint.Requests().back().target, "/agents/4242?events=parent&last-known-id=5");
}

// One event that the reader refuses (a number out of range, a lone surrogate, bytes that are not UTF-8, NaN or
// Infinity, a malformed member) costs only itself: it is dropped once, with one WARN line that names its id and why
// without quoting it, its id counts, and the BrowseFolder after it arrives. Common encoders write such values from a
// sender's data; refusing the whole answer left the agent deaf for as long as the endpoint kept the event.
TEST_F(JupPlainTest, AnEventTheReaderRefusesIsDroppedOnceAndTheRestOfItsBatchArrives) {
  LoadDocument();
  Configure();
  struct Row {
    const char* name;
    std::string data;  // the refused StartBackup's "data"
    const char* why;   // in the WARN line
  };
  const std::string start = R"({"Event": "StartBackup", "RequestId": "r-0", "Data": {"BackupConfigurationId": 1, )";
  const std::vector<Row> rows = {
      {"a number out of range", start + R"("BackupId": 1e400}})", "number overflow"},
      {"a 401-digit integer", start + R"("BackupId": 1)" + std::string(400, '0') + "}}", "number overflow"},
      {"a lone surrogate", R"({"Event": "StartBackup", "RequestId": "\ud800", "Data": {"BackupId": "b-1"}})",
       "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"a lone surrogate in a password", start + R"("VolumeSource": {"Password": "c2VjcmV0\udc00"}}})",
       "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {"a byte that is not UTF-8", start + "\"BackupId\": \"b-\xff\"}}", "ill-formed UTF-8 byte"},
      {"NaN", start + R"("BackupId": NaN}})", "invalid literal"},
      {"Infinity", start + R"("BackupId": Infinity}})", "invalid literal"},
      {"-Infinity", start + R"("BackupId": -Infinity}})", "invalid number"},
      {"a member without its colon", start + R"("BackupId" "b-1"}})", "syntax error while parsing object separator"},
      {"a control character in a string", start + "\"BackupId\": \"b-\x01\"}}", "control character U+0001"},
  };
  std::uint64_t id = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t refused = ++id;
    const std::uint64_t next = ++id;
    const std::string browse = R"({"id": )" + std::to_string(next) +
                               R"(, "data": {"Event": "BrowseFolder", "RequestId": "r-)" + std::to_string(next) +
                               "\"}}";
    mEndpoint.Answer(
        200, R"({"events": [{"id": )" + std::to_string(refused) + R"(, "data": )" + row.data + "}, " + browse + "]}");
    LogCapture capture;
    std::vector<nlohmann::json> events;
    ASSERT_NO_THROW(events = Poll());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], nlohmann::json::parse(browse));
    const std::vector<std::string> warnings = capture.Messages("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("JUP: Dropping an event that cannot be read {channel=agents/4242, id=" +
                                    std::to_string(refused) + ", reason=",
                                0),
              0u)
        << warnings[0];
    EXPECT_NE(warnings[0].find(row.why), std::string::npos) << warnings[0];
    for (const char* quoted : {"1e400", "c2VjcmV0", "b-", "NaN", "Infinity", "00000"}) {
      EXPECT_EQ(warnings[0].find(quoted), std::string::npos) << warnings[0];
    }
    EXPECT_EQ(Id(), next);
  }
  EXPECT_TRUE(Poll().empty());
  EXPECT_EQ(mEndpoint.Requests().back().target, "/agents/4242?events=parent&last-known-id=" + std::to_string(id));
  EXPECT_EQ(ReadText(StateFile()), R"({"agents/4242&events=parents":)" + std::to_string(id) + "}");
}

// The last-known id is the largest id the answer lets the client read (of the events in order), whatever is wrong with
// the rest: an event whose own id is unreadable is dropped and the ids around it move on past it, so that no batch is
// asked for again and again. An event that no id covers (no usable id of its own, none after it) is dropped too, for nothing would stop it
// from coming back and running again at every poll; one that a later id covers goes on to the caller as before.
TEST_F(JupPlainTest, TheLastKnownIdMovesOnToTheLargestIdItCanRead) {
  LoadDocument();
  Configure();
  struct Row {
    const char* name;
    std::string events;
    std::vector<std::string> handedOn;  // the events the caller gets
    std::uint64_t id;                   // the last-known id afterwards
    std::vector<std::string> warnings;  // the start of each WARN line
  };
  const std::string cannotRead = "JUP: Dropping an event that cannot be read {channel=agents/4242, id=";
  const std::string noId = "JUP: Dropping an event that no id covers {channel=agents/4242, reason=";
  const std::vector<Row> rows = {
      {"an unreadable id between two",
       R"([{"id": 11}, {"id": 1e400, "data": {}}, {"id": 13}])",
       {R"({"id": 11})", R"({"id": 13})"},
       13,
       {cannotRead + "none, reason="}},
      {"the last event unreadable, its id too",
       "[{\"id\": 14}, {\"id\": \"\xff\"}]",
       {R"({"id": 14})"},
       14,
       {cannotRead + "none, reason="}},
      {"an id read from an event refused for another member",
       R"([{"id": 15, "data": tru}])",
       {},
       15,
       {cannotRead + "15, reason="}},
      {"an empty element after the last", R"([{"id": 16}, ])", {R"({"id": 16})"}, 16, {cannotRead + "none, reason="}},
      {"the last event not an object", R"([{"id": 17}, 5])", {R"({"id": 17})"}, 17, {noId + "the event is number"}},
      {"the last event without an id",
       R"([{"id": 18}, {"Event": "x"}])",
       {R"({"id": 18})"},
       18,
       {noId + "the event has no \"id\""}},
      {"an id that is a text", R"([{"id": "19"}])", {}, 18, {noId + "\"id\" is string"}},
      {"a negative id", R"([{"id": -19}])", {}, 18, {noId + "\"id\" is negative"}},
      {"a fractional id", R"([{"id": 19.5}])", {}, 18, {noId + "\"id\" is number"}},
      {"an event without an id before one with an id",
       R"([{"Event": "x"}, {"id": 19}])",
       {R"({"Event": "x"})", R"({"id": 19})"},
       19,
       {}},
      // The endpoint answers in ascending id order: an event with an id not below one after it is not its own (a
      // sender's text spliced into an event's), and its id counts for nothing.
      {"ids out of order: the last counts",
       R"([{"id": 21}, {"id": 20, "data": NaN}])",
       {},
       20,
       {"JUP: Dropping an event whose id is not below the ids after it {channel=agents/4242, id=21, below=20}",
        cannotRead + "20, reason="}},
      // An endpoint that answers by id sends none at or below the id asked with: such an event was fetched before,
      // and handed on again it would run again at every poll.
      {"an id below the one asked with",
       R"([{"id": 2}])",
       {},
       20,
       {"JUP: Dropping an event at or below the id asked with, fetched before {channel=agents/4242, id=2, "
        "last-known-id=20}"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mEndpoint.Answer(200, R"({"events": )" + row.events + "}");
    LogCapture capture;
    std::vector<nlohmann::json> events;
    ASSERT_NO_THROW(events = Poll());
    std::vector<nlohmann::json> expected;
    for (const std::string& event : row.handedOn) {
      expected.push_back(nlohmann::json::parse(event));
    }
    EXPECT_EQ(events, expected);
    EXPECT_EQ(Id(), row.id);
    const std::vector<std::string> warnings = capture.Messages("WARN");
    ASSERT_EQ(warnings.size(), row.warnings.size()) << ::testing::PrintToString(warnings);
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_EQ(warnings[i].rfind(row.warnings[i], 0), 0u) << warnings[i];
    }
  }
  EXPECT_EQ(ReadText(StateFile()), R"({"agents/4242&events=parents":20})");
}

// An answer of many events that cannot be read (an endpoint may send a hundred million in one answer) is told in a
// bounded number of lines: the first ones each, then one line with the count of the others. Its ids count all the
// same, and the event after them arrives.
TEST_F(JupPlainTest, ManyDroppedEventsAreToldInABoundedNumberOfLines) {
  LoadDocument();
  Configure();
  std::string answer = R"({"events": [)";
  for (int id = 1; id <= 1000; ++id) {
    answer += R"({"id": )" + std::to_string(id) + R"(, "data": NaN}, )";
  }
  answer += R"(1e400, {"id": 1001, "data": {"Event": "BrowseFolder"}}, {"Event": "x"}, 7]})";
  mEndpoint.Answer(200, answer);
  LogCapture capture;
  const std::vector<nlohmann::json> events = Poll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["id"], 1001);
  EXPECT_EQ(Id(), 1001u);
  const std::vector<std::string> warnings = capture.Messages("WARN");
  ASSERT_EQ(warnings.size(), JupClient::kDroppedEventsToldOneByOne + 1);
  EXPECT_EQ(warnings[0].rfind("JUP: Dropping an event that cannot be read {channel=agents/4242, id=1, reason=", 0), 0u)
      << warnings[0];
  EXPECT_EQ(warnings.back(), "JUP: Dropped " + std::to_string(1003 - JupClient::kDroppedEventsToldOneByOne) +
                                 " more events of the answer, not told one by one {channel=agents/4242}");
}

// An answer whose dropped events move no id comes back at every poll, as it was: its WARN lines are written once a
// minute (on the client's clock), with the count of the polls not told, and at DEBUG between. A poll that drops
// other events, or asks from another id, is told at once.
TEST_F(JupPlainTest, TheSameDropsAtEveryPollAreToldOnceAMinute) {
  LoadDocument();
  std::chrono::steady_clock::time_point now{};
  JupClient client(mHttp, Holder(), [&now] { return now; });
  client.Configure(Path(Cache().string()), mEndpoint.Host());
  const std::string cannotRead = "JUP: Dropping an event that cannot be read {channel=agents/4242, id=none, reason=";
  const std::string noId = "JUP: Dropping an event that no id covers {channel=agents/4242, reason=";
  const struct {
    const char* name;
    const char* events;
    std::string warning;  // the start of the drop's WARN line
  } rows[] = {
      {"an event that cannot be read, nor its id", R"([{"data": NaN}])", cannotRead},
      {"an event that no id covers", R"([{"Event": "x"}])", noId},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string answer = std::string(R"({"events": )") + row.events + "}";
    LogCapture capture;
    for (int poll = 0; poll < 5; ++poll) {
      mEndpoint.Answer(200, answer);
      ASSERT_TRUE(client.GetEvents(kChannel, true).empty());
      now += std::chrono::seconds(10);
    }
    EXPECT_EQ(CountStartingWith(capture.Messages("WARN"), row.warning), 1u);
    EXPECT_EQ(CountStartingWith(capture.Messages("DEBUG"), row.warning), 4u);
    now += std::chrono::seconds(20);  // a minute since the first poll
    mEndpoint.Answer(200, answer);
    ASSERT_TRUE(client.GetEvents(kChannel, true).empty());
    const std::vector<std::string> warnings = capture.Messages("WARN");
    EXPECT_EQ(CountStartingWith(warnings, row.warning), 2u);
    EXPECT_EQ(CountStartingWith(warnings,
                                "JUP: The same events were dropped by 4 more polls since they were last "
                                "told {channel=agents/4242, last-known-id=0}"),
              1u)
        << ::testing::PrintToString(warnings);
  }
  // Other drops from the same id are told at once, and so are the same ones once the id moved.
  mEndpoint.Answer(200, R"({"events": [{"data": NaN}, {"id": 3}, {"Event": "x"}]})");
  LogCapture capture;
  ASSERT_EQ(client.GetEvents(kChannel, true).size(), 1u);
  mEndpoint.Answer(200, R"({"events": [{"Event": "x"}]})");
  ASSERT_TRUE(client.GetEvents(kChannel, true).empty());
  const std::vector<std::string> warnings = capture.Messages("WARN");
  EXPECT_EQ(CountStartingWith(warnings, cannotRead), 1u);
  EXPECT_EQ(CountStartingWith(warnings, noId), 2u) << ::testing::PrintToString(warnings);
}

// The answer is taken where the JSON reader took it whole: after a byte order mark, and up to a NUL byte after its
// object (the reader ends its input there, as at the end of a C string).
TEST_F(JupPlainTest, TheAnswerIsTakenWhereTheReaderTookItWhole) {
  LoadDocument();
  Configure();
  const std::string nul(1, '\0');
  for (const std::string& answer : std::vector<std::string>{"\xEF\xBB\xBF"
                                                            R"({"events": [{"id": 4}]})",
                                                            R"({"events": [{"id": 5}]} )" + nul + "{x" + nul}) {
    SCOPED_TRACE(answer);
    mEndpoint.Answer(200, answer);
    std::vector<nlohmann::json> events;
    ASSERT_NO_THROW(events = Poll());
    EXPECT_EQ(events.size(), 1u);
  }
  EXPECT_EQ(Id(), 5u);
}

TEST_F(JupPlainTest, RefusedPostIsAnError) {
  LoadDocument();
  Configure();
  mEndpoint.Answer(503, "busy");
  const Exception error = test::ThrownError([&] { mJup.PostEvent(nlohmann::json{{"Event", "Heartbeat"}}, kChannel); });
  EXPECT_EQ(error.GetOriginatingErrorCode(), ExCode::RemoteObjectMissing);
  EXPECT_EQ(error.GetOriginatingDescription(), "JUP: Could not post an event. The server returned 503: busy");
  ASSERT_EQ(error.GetStackTrace().size(), 3u);  // PostEventRaw, then PostEvent
  EXPECT_EQ(error.GetStackTrace()[2]->mFunction, "zel::JupClient::PostEvent");
  // The endpoint itself refuses what is not an object.
  ExpectError([&] { mJup.PostEventRaw(R"(["x"])", kChannel); }, ExCode::Rethrown);
}

TEST_F(JupPlainTest, LoadingTheStateFile) {
  std::filesystem::create_directories(Cache());
  {
    LogCapture log;
    Configure();  // no file yet
    EXPECT_EQ(log.Messages("INFO"), std::vector<std::string>{"State file not found: " + StateFile().string()});
  }
  struct Row {
    const char* name;
    std::string text;
    JupClient::IdTable expected;
    const char* warning;  // the start of the WARN line, or nothing
  };
  const std::vector<Row> rows = {
      {"whole",
       R"({"a&events=exact":4,"b&events=parents":18446744073709551615})",
       {{"a&events=exact", 4}, {"b&events=parents", 18446744073709551615u}},
       nullptr},
      {"bad value ends the loading", R"({"a":1,"b":"x","c":3})", {{"a", 1}}, "std::exception"},
      {"negative value", R"({"a":1,"b":-2})", {{"a", 1}}, "std::exception"},
      {"not JSON", R"({"a":1)", {}, "Could not parse last known event IDs from: "},
      {"not an object", R"([1,2])", {}, "std::exception"},
      {"nested too deep",
       R"({"a":1,"b":)" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}",
       {},
       "Could not parse last known event IDs from: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JupClient client(mHttp, Holder());
    WriteText(StateFile(), row.text);
    LogCapture log;
    client.Configure(Path(Cache().string()), mEndpoint.Host());
    EXPECT_EQ(client.GetLastKnownIds(), row.expected);
    const std::vector<std::string> warnings = log.Messages("WARN");
    if (row.warning == nullptr) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].rfind(row.warning, 0), 0u) << warnings[0];
    }
  }
}

// A save that failed leaves an older file (or none); loading it again must not hand out handled commands twice.
TEST_F(JupPlainTest, ReloadAfterAFailedSaveKeepsTheLargerId) {
  LoadDocument();
  std::filesystem::create_directories(StateFile());  // a folder where the file should be: every save fails
  Configure();
  mEndpoint.AddEvent(kChannel, R"({"id": 40})");
  {
    LogCapture log;
    EXPECT_EQ(Poll().size(), 1u);
    EXPECT_EQ(log.Messages("WARN"),
              std::vector<std::string>{"Could not persist last known event IDs to: " + StateFile().string()});
  }
  std::filesystem::remove(StateFile());
  WriteText(StateFile(), R"({"agents/4242&events=parents":12,"other&events=exact":3})");
  Configure();
  EXPECT_EQ(mJup.GetLastKnownIds(),
            (JupClient::IdTable{{"agents/4242&events=parents", 40}, {"other&events=exact", 3}}));
  EXPECT_TRUE(Poll().empty());
  EXPECT_EQ(mEndpoint.Requests().back().target, "/agents/4242?events=parent&last-known-id=40");
  // The file did not hold the table: the next poll that receives an answer writes it.
  mEndpoint.Answer(200, R"({"events": []})");
  Poll();
  EXPECT_EQ(ReadText(StateFile()), R"({"agents/4242&events=parents":40,"other&events=exact":3})");
}

TEST_F(JupPlainTest, WithoutAConfigurationDocumentRequestsGoWithoutToken) {
  Configure();
  LogCapture log;
  Poll();
  mJup.PostEvent(nlohmann::json{{"Event", "Heartbeat"}}, kChannel);
  const std::string warning =
      "JUP: Auth token unavailable. Attempting to proceed without authentication. This will only work if the JUP "
      "server is in test mode.";
  EXPECT_EQ(log.Messages("WARN"), (std::vector<std::string>{warning, warning}));
  for (const EndpointRequest& request : mEndpoint.Requests()) {
    for (const char* name :
         {"X-Auth-Token", "X-OperatingSystem", "X-OperatingSystemVersion", "X-MachineName", "X-Architecture"}) {
      EXPECT_FALSE(request.HasHeader(name)) << name;
    }
    EXPECT_EQ(request.Header("X-Project-Id"), kAccountId);
  }
}

TEST_F(JupPlainTest, NoRequestWithoutBootstrapOrHost) {
  test::TestHolder unbootstrapped;
  JupClient client(mHttp, unbootstrapped.Get());
  client.Configure(Path(Cache().string()), mEndpoint.Host());
  ExpectError([&] { client.GetEvents(kChannel, true); }, ExCode::Rethrown);
  EXPECT_EQ(test::ThrownError([&] { client.GetEvents(kChannel, true); }).GetOriginatingErrorCode(),
            ExCode::AssertFailed);
  EXPECT_EQ(test::ThrownError([&] { client.PostEvent(nlohmann::json::object(), kChannel); }).GetOriginatingErrorCode(),
            ExCode::AssertFailed);
  JupClient unconfigured(mHttp, Holder());
  EXPECT_EQ(test::ThrownError([&] { unconfigured.GetEvents(kChannel, true); }).GetOriginatingErrorCode(),
            ExCode::HttpRequestFailed);
  EXPECT_TRUE(mEndpoint.Requests().empty());
  EXPECT_TRUE(client.GetLastKnownIds().count("agents/4242&events=parents"));  // inserted at 0, nothing more
}

TEST_F(JupPlainTest, ChannelSegmentsAreEncoded) {
  LoadDocument();
  Configure();
  mJup.GetEvents("agents/a b/../x?y#z", false);
  mJup.PostEvent(nlohmann::json{{"Event", "x"}}, "agents/..");
  const std::vector<EndpointRequest> requests = mEndpoint.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/agents/a%20b/%2E%2E/x%3Fy%23z?last-known-id=0");
  EXPECT_EQ(requests[0].path, "/agents/a b/../x?y#z");
  EXPECT_EQ(requests[1].target, "/agents/%2E%2E");
}

TEST_F(JupPlainTest, TurningTheKeptConnectionOffDropsIt) {
  LoadDocument();
  Configure();
  mJup.SetPersistentConnection(true);
  Poll();
  Poll();
  EXPECT_EQ(mHttp.GetKeepAlivePool().GetIdleCount(mEndpoint.Host()), 1u);
  mJup.SetPersistentConnection(false);
  EXPECT_EQ(mHttp.GetKeepAlivePool().GetIdleCount(mEndpoint.Host()), 0u);
  mJup.SetPersistentConnection(false);  // already off: touches nothing
  Poll();
  EXPECT_EQ(mHttp.GetKeepAlivePool().GetIdleCount(mEndpoint.Host()), 0u);
}

// Configure runs from configuration-load handlers while the polling task and the forwarders use the client.
TEST_F(JupPlainTest, ConfigureWhilePollingAndPosting) {
  LoadDocument();
  Configure();
  mEndpoint.AddEvent(kChannel, R"({"Event": "StartBackup"})");
  std::atomic<bool> failed{false};
  std::thread poster([&] {
    for (int i = 0; i < 30; ++i) {
      try {
        mJup.PostEvent(nlohmann::json{{"Event", "Heartbeat"}}, kChannel);
      } catch (const std::exception&) {
        failed = true;
      }
    }
  });
  std::thread configurer([&] {
    for (int i = 0; i < 30; ++i) {
      mJup.Configure(Path(Cache().string()), mEndpoint.Host());
      mJup.SetPersistentConnection(i % 2 == 0);
    }
  });
  for (int i = 0; i < 30; ++i) {
    EXPECT_NO_THROW(Poll());
  }
  poster.join();
  configurer.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(Id(), 1u);
  EXPECT_EQ(ReadText(StateFile()), R"({"agents/4242&events=parents":1})");
}

// Tokens and the account id travel only in headers the client never logs, also when exchanges fail.
TEST_F(JupPlainTest, NoSecretInAnyLogLine) {
  LoadDocument();
  LogCapture log;
  Configure();
  mEndpoint.AddEvent(kChannel, R"({"Event": "StartBackup"})");
  Poll();
  mJup.PostEvent(nlohmann::json{{"Event", "Heartbeat"}}, kChannel);
  mEndpoint.Answer(401, "denied");
  EXPECT_THROW(Poll(), Exception);
  mEndpoint.Answer(500, "down");
  EXPECT_THROW(mJup.PostEvent(nlohmann::json{{"Event", "Heartbeat"}}, kChannel), Exception);
  const std::vector<test::LogRecord> records = log.Records();
  EXPECT_GT(records.size(), 10u);
  for (const test::LogRecord& record : records) {
    EXPECT_EQ(record.message.find(kToken), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find(kAccountId), std::string::npos) << record.message;
  }
}

}  // namespace
}  // namespace zel
