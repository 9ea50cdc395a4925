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

using test::EndpointRequest;
using test::ExpectError;
using test::FakeEventEndpoint;
using test::LogCapture;

constexpr char kToken[] = "tok-7c1d-secret";
constexpr char kAccountId[] = "acct-5f0e-secret";
constexpr std::uint64_t kAgentId = 4242;
constexpr char kChannel[] = "agents/4242";

void WriteText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

std::size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& start) {
  std::size_t count = 0;
  for (const std::string& line : lines) {
    count += line.rfind(start, 0) == 0 ? 1 : 0;
  }
  return count;
}

std::string ReadText(const std::filesystem::path& file) {
  std::string text;
  EXPECT_TRUE(ReadWholeFile(Path(file.string()), text)) << file;
  return text;
}

// An agent registered with a holder of the test's own, a client of the test's own (trusting the test CA) and a
// fake endpoint, plain or TLS.
class JupFixture : public ::testing::Test {
 protected:
  explicit JupFixture(bool tls = false)
      : mTls(tls),
        mFolder("jup-client"),
        mEndpoint(tls),
        mHttp(Path(mEndpoint.CaCertFile())),
        mJup(mHttp, mHolder.Get()) {
    mHttp.SetSleeper([](std::uint16_t) {});
  }

  void SetUp() override {
    const std::filesystem::path bootstrap = mFolder.Get() / "bootstrap.json";
    WriteText(bootstrap, std::string(R"({"ApiHostName": "api.example.test", "Username": "operator", )") +
                             R"("IsRegistered": false, "Password": "pw", "Https": )" + (mTls ? "true" : "false") + "}");
    Holder().Bootstrap(Path(bootstrap.string()));
    Holder().SetAgentRegistration(SecureString(CleanString("agent-key")), kAgentId, "", kAccountId);
    Holder().SetAuthToken(kToken);
  }

  Configuration& Holder() { return mHolder.Get(); }
  // Loads a configuration document: from then on requests carry the token and host headers.
  void LoadDocument() { ASSERT_TRUE(Holder().LoadConfiguration(R"({"SystemPreferences": {}})")); }
  std::filesystem::path Cache() const { return mFolder.Get() / "cache"; }
  std::filesystem::path StateFile() const { return Cache() / "jup-client-state.json"; }
  void Configure() { mJup.Configure(Path(Cache().string()), mEndpoint.Host()); }
  std::vector<nlohmann::json> Poll(bool parents = true) { return mJup.GetEvents(kChannel, parents); }
  std::uint64_t Id(bool parents = true) {
    return mJup.GetLastKnownIds()[std::string(kChannel) + (parents ? "&events=parents" : "&events=exact")];
  }

  const bool mTls;
  test::TempFolder mFolder;
  test::TestHolder mHolder;
  FakeEventEndpoint mEndpoint;
  HttpClient mHttp;
  JupClient mJup;
};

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

class JupPlainTest : public JupFixture {};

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
  EXPECT_EQ(Poll().size(), 3u);
  EXPECT_EQ(Id(), 9u);  // the largest id: out of order, event 9 would otherwise be fetched again
  EXPECT_EQ(ReadText(StateFile()), R"({"agents/4242&events=parents":9})");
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

// A break in the answer's text (a bracket that closes what it does not match, a string or an array that does not
// end, text after the answer) costs only what follows it: the events before it are handed on, the event it lies in
// is dropped with one WARN line, its id read from its first member where that is one, and the id moves past what was
// read, so that the next poll (at once) asks for the rest. A break that runs into the end of the text after whole
// events (an answer cut short in transit) moves the id only past those: the next poll asks for the event it cut
// again. A break after the events leaves nothing more to ask for: the next poll comes at the caller's pace.
TEST_F(JupPlainTest, ABrokenAnswerCostsOnlyWhatFollowsItsBreak) {
  LoadDocument();
  Configure();
  const std::string broken = "JUP: Dropping an event whose text breaks the answer {channel=agents/4242, id=";
  const std::string again = "JUP: The answer breaks off within an event; asking for it again {channel=agents/4242, id=";
  const std::string after = "JUP: The rest of the answer breaks after its events {channel=agents/4242, reason=";
  struct Row {
    const char* name;
    std::string answer;
    std::vector<std::uint64_t> handedOn;  // the ids of the events the caller gets
    std::uint64_t id;                     // the last-known id afterwards
    bool more;                            // the next poll at once
    std::string warning;
  };
  const std::vector<Row> rows = {
      {"a bracket that does not match, the id before it",
       R"({"events": [{"id": 1}, {"id": 2, "data": {"BackupId": [1, 2}}}, {"id": 3}]})",
       {1},
       2,
       true,
       broken + "2, reason=a bracket of an event closes what it does not match}"},
      {"a string that does not end",
       R"({"events": [{"id": 3}, {"id": 4, "data": "x]}, {"id": 5}]})",
       {3},
       3,
       true,
       again + "4, reason=a string of an event does not end}"},
      {"an object that does not end",
       R"({"events": [{"id": 5}, {"id": 6, "data": {"x": [1]})",
       {5},
       5,
       true,
       again + "6, reason=an array or object of an event does not end}"},
      {"the id after the break",
       R"({"events": [{"id": 7}, {"data": [1}, "id": 8}, {"id": 9}]})",
       {7},
       7,
       true,
       broken + "none, reason=a bracket of an event closes what it does not match}"},
      {"text after the answer",
       R"({"events": [{"id": 10}]} {"events": [{"id": 11}]})",
       {10},
       10,
       false,
       after + "text follows the answer's object}"},
      {"an array that does not end",
       R"({"events": [{"id": 11}, {"id": 12})",
       {11, 12},
       12,
       false,
       after + "an array of the answer does not end}"},
      {"a member after the events that breaks",
       R"({"events": [{"id": 13}], "x": [1}, "events": []})",
       {13},
       13,
       false,
       after + "an array of the answer does not end}"},
      {"text after an answer without events",
       R"({"events": []} x)",
       {},
       13,
       false,
       after + "text follows the answer's object}"},
      // Nothing whole before it: its id is taken, or the same answer would come back for ever.
      {"an answer cut short in its first event",
       R"({"events": [{"id": 14, "data": {"Event": "StartRestore", "Data": {"Inclusions": [{"Pattern": "/ho)",
       {},
       14,
       true,
       broken + "14, reason=a string of an event does not end}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mEndpoint.Answer(200, row.answer);
    LogCapture capture;
    std::vector<std::uint64_t> ids;
    JupClient::PollOutcome outcome;
    ASSERT_NO_THROW(outcome = mJup.GetEvents(kChannel, true, [&ids](nlohmann::json& event) {
      ids.push_back(event["id"].get<std::uint64_t>());
    }));
    EXPECT_EQ(ids, row.handedOn);
    EXPECT_EQ(outcome.handedOn, row.handedOn.size());
    EXPECT_EQ(outcome.more, row.more);
    EXPECT_EQ(Id(), row.id);
    EXPECT_EQ(capture.Messages("WARN"), std::vector<std::string>{row.warning});
  }
  EXPECT_EQ(ReadText(StateFile()), R"({"agents/4242&events=parents":14})");
}

// An answer cut short in transit, within its second event: the first is handed on, and the next poll fetches the
// second whole.
TEST_F(JupPlainTest, AnAnswerCutShortLosesNoEvent) {
  LoadDocument();
  Configure();
  mEndpoint.AddEvent(kChannel, R"({"id": 5, "data": {"Event": "BrowseFolder"}})");
  mEndpoint.AddEvent(kChannel, R"({"id": 6, "data": {"Event": "StartRestore", "Data": {"Inclusions": []}}})");
  mEndpoint.Answer(200, R"({"events": [{"id": 5, "data": {"Event": "BrowseFolder"}}, {"id": 6, "data": )"
                        R"({"Event": "StartRestore", "Data": {"Inclusions": [{"Pattern": "/ho)");
  std::vector<std::string> handed;
  const auto take = [&handed](nlohmann::json& event) { handed.push_back(event["data"]["Event"]); };
  EXPECT_TRUE(mJup.GetEvents(kChannel, true, take).more);
  EXPECT_EQ(Id(), 5u);
  mJup.GetEvents(kChannel, true, take);
  EXPECT_EQ(handed, (std::vector<std::string>{"BrowseFolder", "StartRestore"}));
  EXPECT_EQ(Id(), 6u);
}

// The id of an event whose text breaks the answer is taken only from its first member, which the endpoint writes
// before any sender's text; an id a sender writes after breaking out of its "data" counts for nothing, and the
// last-known id never goes back (the events before it would be handed on again).
TEST_F(JupPlainTest, ASendersTextCannotTakeTheIdBack) {
  LoadDocument();
  Configure();
  const auto good = [](std::uint64_t id) {
    return R"({"data": {"n": )" + std::to_string(id) + R"(}, "id": )" + std::to_string(id) + "}";
  };
  for (std::uint64_t id = 1; id <= 11; ++id) {
    mEndpoint.AddRawEvent(kChannel, id, good(id));
  }
  ASSERT_EQ(Poll().size(), 11u);
  // An endpoint that writes "data" first, then one that writes "id" first.
  mEndpoint.AddRawEvent(kChannel, 12, R"({"data": {}, "id": 0, "a": [}, "id": 12})");
  mEndpoint.AddRawEvent(kChannel, 13, good(13));
  mEndpoint.AddRawEvent(kChannel, 14, R"({"id": 14, "data": {}, "id": 0, "a": [}})");
  mEndpoint.AddRawEvent(kChannel, 15, good(15));
  std::vector<std::uint64_t> handed;
  int polls = 0;
  for (; Id() < 15 && polls < 20; ++polls) {
    mJup.GetEvents(kChannel, true,
                   [&handed](nlohmann::json& event) { handed.push_back(event["data"]["n"].get<std::uint64_t>()); });
    EXPECT_GE(Id(), 11u) << "poll " << polls;
  }
  EXPECT_EQ(handed, (std::vector<std::uint64_t>{13, 15}));
  EXPECT_LE(polls, 6);
}

// An event's id is its envelope's own: the first "id" member of the element, which the endpoint writes before a
// sender's text. A sender's text spliced raw into "data" may close it and write an "id" of its own after it: the
// element is whole JSON with two ids, and it is taken by its first (the value handed on says so too), so that the
// sender's id never reaches the table or the state file, and the commands after it still arrive.
TEST_F(JupPlainTest, AnEventsIdIsItsFirstIdMember) {
  const std::string largest = std::to_string(std::numeric_limits<std::uint64_t>::max());
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> id;
  };
  const std::vector<Row> rows = {
      {"a sender's id after the endpoint's", R"({"id":5,"data":{"Data":{}},"id":)" + largest + "}", 5},
      {"another member first", R"({"data":{},"id":6,"x":[],"id":9})", 6},
      {"the first written with an escape", R"({"\u0069d":3,"id":4})", 3},
      {"the first not an unsigned integer", R"({"id":"x","data":{},"id":7})", std::nullopt},
      {"the element does not end after its first", R"({"id":8,"data":{"x":[1,2)", 8},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(JupClient::EventIdFromText(row.text), row.id) << row.name;
  }

  LoadDocument();
  Configure();
  const std::string spliced = R"({"id":5,"data":{"Event":"StartBackup","Data":{}},"id":)" + largest + "}";
  mEndpoint.AddRawEvent(kChannel, 5, spliced);
  mEndpoint.AddRawEvent(kChannel, 6, R"({"id":6,"data":{"Event":"StartBackup","Data":NaN},"id":)" + largest + "}");
  LogCapture capture;
  const std::vector<nlohmann::json> first = Poll();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["id"], 5u);
  EXPECT_EQ(first[0]["data"]["Event"], "StartBackup");
  const std::vector<std::string> warnings = capture.Messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("JUP: Dropping an event that cannot be read {channel=agents/4242, id=6, reason=", 0), 0u)
      << warnings[0];
  EXPECT_EQ(Id(), 6u);
  EXPECT_EQ(ReadText(StateFile()), R"({"agents/4242&events=parents":6})");

  mEndpoint.AddRawEvent(kChannel, 7, R"({"id":7,"data":{"Event":"BrowseFolder"}})");
  const std::vector<nlohmann::json> second = Poll();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["data"]["Event"], "BrowseFolder");
  EXPECT_EQ(mEndpoint.Requests().back().target, "/agents/4242?events=parent&last-known-id=6");
  EXPECT_EQ(ReadText(StateFile()), R"({"agents/4242&events=parents":7})");
}

// An event whose text breaks the answer before its id (an endpoint that writes "id" after "data" and joins its
// senders' texts raw) leaves no id to move past it: the polls after it ask from ids beyond the last known one, further
// while the answer stays the same, then halfway back, until the first id whose answer no longer starts with it. No
// event is skipped, none is handed on twice, and a gap of a thousand ids costs a few dozen polls. A second event
// that breaks the same way, byte for byte, after a good one does not let the search skip the good one.
TEST_F(JupPlainTest, TheIdOfAnEventThatBreaksTheAnswerBeforeItIsFoundByAskingPastIt) {
  LoadDocument();
  Configure();
  const auto good = [](std::uint64_t id) {
    return R"({"data": {"n": )" + std::to_string(id) + R"(}, "id": )" + std::to_string(id) + "}";
  };
  // The same text twice: the endpoint's own "id" after the break cannot tell them apart.
  const std::string broken = R"({"data": {"Event": "StartBackup", "Data": {"BackupId": [1, 2}}}, "id": 0})";
  mEndpoint.AddRawEvent(kChannel, 3, good(3));
  mEndpoint.AddRawEvent(kChannel, 1000, broken);
  mEndpoint.AddRawEvent(kChannel, 1001, good(1001));
  mEndpoint.AddRawEvent(kChannel, 1600, broken);
  mEndpoint.AddRawEvent(kChannel, 1700, good(1700));
  std::vector<std::uint64_t> handed;
  int polls = 0;
  LogCapture capture(log4cxx::Level::getInfo());
  for (; Id() != 1700 && polls < 200; ++polls) {
    const JupClient::PollOutcome outcome = mJup.GetEvents(kChannel, true, [&handed](nlohmann::json& event) {
      handed.push_back(event["data"]["n"].get<std::uint64_t>());
    });
    EXPECT_TRUE(outcome.more || Id() == 1700);
  }
  EXPECT_EQ(handed, (std::vector<std::uint64_t>{3, 1001, 1700}));
  EXPECT_LE(polls, 48);
  // The ids asked from: never past a good event before it was handed on.
  std::uint64_t largest = 0;
  for (const EndpointRequest& request : mEndpoint.Requests()) {
    const std::uint64_t asked = std::stoull(request.query.at("last-known-id"));
    largest = std::max(largest, asked);
    EXPECT_TRUE(asked < 1001 || asked >= 1600 || handed.size() >= 2) << asked;
  }
  EXPECT_LT(largest, 2 * 1700);
  // Each broken event told at WARN where it cut an answer short and where it headed the next one, then found.
  const std::vector<std::string> warnings = capture.Messages("WARN");
  EXPECT_EQ(CountStartingWith(warnings,
                              "JUP: Dropping an event whose text breaks the answer {channel=agents/4242, "
                              "id=none, reason=a bracket of an event closes what it does not match}"),
            4u)
      << ::testing::PrintToString(warnings);
  const std::vector<std::string> infos = capture.Messages("INFO");
  const std::string found = "JUP: Moving past an event whose text breaks the answer {channel=agents/4242, id=";
  EXPECT_EQ(CountStartingWith(infos, found), 2u);
  EXPECT_EQ(CountStartingWith(infos, found + "1000}"), 1u);
  EXPECT_EQ(CountStartingWith(infos, found + "1600}"), 1u);
  EXPECT_TRUE(mJup.GetEvents(kChannel, true).empty());
  EXPECT_EQ(mEndpoint.Requests().back().target, "/agents/4242?events=parent&last-known-id=1700");
}

// The search compares the answers' events only as far as their brackets close them, as the start of the answer it
// began from: a member after "events" that changes with every answer (the endpoint's time), and events that arrive
// while it runs, leave the answers alike, and a gap of a thousand ids still costs a few dozen polls.
TEST_F(JupPlainTest, TheSearchForABrokenEventsIdIgnoresWhatChangesAfterIt) {
  LoadDocument();
  Configure();
  mEndpoint.AddChangingMember();
  const auto good = [](std::uint64_t id) {
    return R"({"data": {"n": )" + std::to_string(id) + R"(}, "id": )" + std::to_string(id) + "}";
  };
  mEndpoint.AddRawEvent(kChannel, 5, good(5));
  mEndpoint.AddRawEvent(kChannel, 1000, R"({"data": {"Event": "StartBackup", "BackupId": [1, 2}}, "id": 1000})");
  mEndpoint.AddRawEvent(kChannel, 1001, good(1001));
  std::vector<std::uint64_t> handed;
  std::vector<std::uint64_t> arrived;
  int polls = 0;
  LogCapture capture(log4cxx::Level::getInfo());
  for (; std::find(handed.begin(), handed.end(), 1001) == handed.end() && polls < 200; ++polls) {
    mJup.GetEvents(kChannel, true,
                   [&handed](nlohmann::json& event) { handed.push_back(event["data"]["n"].get<std::uint64_t>()); });
    if (polls % 4 == 3) {
      arrived.push_back(2000 + polls);
      mEndpoint.AddRawEvent(kChannel, arrived.back(), good(arrived.back()));
    }
  }
  std::vector<std::uint64_t> expected{5, 1001};
  expected.insert(expected.end(), arrived.begin(), arrived.end());
  EXPECT_EQ(handed, expected) << "after " << polls << " polls, last-known id " << Id();
  EXPECT_LE(polls, 26);
  EXPECT_EQ(capture.Messages("WARN").size(), 2u);
  const std::string found = "JUP: Moving past an event whose text breaks the answer {channel=agents/4242, id=";
  EXPECT_EQ(CountStartingWith(capture.Messages("INFO"), found), 1u);
  EXPECT_EQ(CountStartingWith(capture.Messages("INFO"), found + "1000}"), 1u);
}

// An endpoint that gives the same broken answer whatever id it is asked from (one that does not answer by id) ends
// the search at the largest id with one WARN line: the last-known id stays where it was, the polls go on from it at
// the caller's pace, and once the answer changes the events arrive.
TEST_F(JupPlainTest, TheSearchEndsWhenTheSameAnswerComesFromEveryId) {
  LoadDocument();
  Configure();
  mEndpoint.Answer(200, R"({"events": [{"id": 5}]})");
  ASSERT_EQ(Poll().size(), 1u);
  const std::string broken = R"({"events": [{"data": [1}, "id": 6}]})";
  LogCapture capture(log4cxx::Level::getInfo());
  int polls = 0;
  JupClient::PollOutcome outcome{0, true};
  for (; outcome.more && polls < 100; ++polls) {
    mEndpoint.Answer(200, broken);
    outcome = mJup.GetEvents(kChannel, true, [](nlohmann::json&) { ADD_FAILURE() << "an event handed on"; });
  }
  EXPECT_LE(polls, 66);
  EXPECT_EQ(mEndpoint.Requests().back().target, "/agents/4242?events=parent&last-known-id=18446744073709551615");
  EXPECT_EQ(CountStartingWith(capture.Messages("WARN"),
                              "JUP: The same answer comes from every id asked; polling on from the last known id "
                              "{channel=agents/4242, last-known-id=5}"),
            1u);
  EXPECT_EQ(Id(), 5u);
  mEndpoint.Answer(200, broken);
  outcome = mJup.GetEvents(kChannel, true, [](nlohmann::json&) {});
  EXPECT_FALSE(outcome.more);
  EXPECT_EQ(mEndpoint.Requests().back().target, "/agents/4242?events=parent&last-known-id=5");
  mEndpoint.Answer(200, R"({"events": [{"id": 7}]})");
  EXPECT_EQ(Poll().size(), 1u);
  EXPECT_EQ(Id(), 7u);
}

// An event longer than the client reads, or one that would take more memory once read than it allows, is dropped
// alone, unread, with one WARN line naming its id; the events around it arrive. (The limits are a test's own here;
// the real ones are tens of megabytes.)
TEST_F(JupPlainTest, AnEventBeyondTheLimitsIsDroppedAloneAndTheNextOneArrives) {
  LoadDocument();
  Configure();
  mJup.SetEventLimits(JupClient::EventLimits{4096, 32 * 1024});
  const auto zeros = [](std::size_t count) {
    std::string text(2 * count - 1, ',');
    for (std::size_t i = 0; i < text.size(); i += 2) {
      text[i] = '0';
    }
    return "[" + text + "]";
  };
  const auto objects = [](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      text += i == 0 ? "{}" : ",{}";
    }
    return "[" + text + "]";
  };
  struct Row {
    const char* name;
    std::string value;  // the "BackupId" of the event dropped
    std::string warning;
  };
  const std::string cannotRead = "JUP: Dropping an event that cannot be read {channel=agents/4242, id=";
  const std::string cost = ", reason=it would take more than 32768 bytes once read}";
  const std::vector<Row> rows = {
      {"longer than allowed", zeros(3000),
       "JUP: Dropping an event larger than allowed {channel=agents/4242, id=1, bytes=6034, allowed=4096}"},
      {"many small values: 2,000 numbers in 4 KB", zeros(2000), cannotRead + "3" + cost},
      {"many small objects: 1,000 in 3 KB", objects(1000), cannotRead + "5" + cost},
  };
  std::uint64_t id = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t dropped = ++id;
    const std::uint64_t next = ++id;
    mEndpoint.Answer(200, R"({"events": [{"id": )" + std::to_string(dropped) + R"(, "data": {"BackupId": )" +
                              row.value + R"(}}, {"id": )" + std::to_string(next) + R"(, "data": {"BackupId": )" +
                              zeros(100) + "}}]}");
    LogCapture capture;
    std::vector<nlohmann::json> events;
    ASSERT_NO_THROW(events = Poll());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["id"], next);
    EXPECT_EQ(capture.Messages("WARN"), std::vector<std::string>{row.warning});
    EXPECT_EQ(Id(), next);
  }
}

// An answer longer than the client takes at once (200 MiB; a test's own limit here) is taken as an answer cut short:
// the events whole before the limit are handed on, the id moves past them and the next poll, at once, asks for the
// rest, so that however many commands wait, every poll moves on and each event arrives once. One event that does not
// fit in an answer alone is dropped, with one WARN line, and the event after it arrives.
TEST_F(JupPlainTest, AnAnswerLongerThanTheClientTakesArrivesInParts) {
  LoadDocument();
  Configure();
  JupClient::EventLimits limits;
  limits.answerBytes = 2000;
  mJup.SetEventLimits(limits);
  const auto restore = [](int n, std::size_t pad) {
    return R"({"data": {"Event": "StartRestore", "RequestId": "r-)" + std::to_string(n) +
           R"(", "Data": {"Inclusions": [{"Pattern": ")" + std::string(pad, 'p') + R"(", "Type": "File"}]}}})";
  };
  for (int n = 1; n <= 10; ++n) {
    mEndpoint.AddEvent(kChannel, restore(n, 500));
  }
  mEndpoint.AddEvent(kChannel, R"({"data": {"Event": "BrowseFolder", "RequestId": "r-11"}})");
  std::vector<std::string> handed;
  const auto take = [&handed](nlohmann::json& event) { handed.push_back(event["data"]["RequestId"]); };
  LogCapture capture;
  int polls = 0;
  for (; Id() < 11 && polls < 20; ++polls) {
    JupClient::PollOutcome outcome;
    EXPECT_NO_THROW(outcome = mJup.GetEvents(kChannel, true, take)) << "poll " << polls;
    EXPECT_EQ(outcome.more, Id() < 11) << "poll " << polls;
  }
  std::vector<std::string> expected;
  for (int n = 1; n <= 11; ++n) {
    expected.push_back("r-" + std::to_string(n));
  }
  EXPECT_EQ(handed, expected);
  EXPECT_LE(polls, 6);
  // Each poll asked from further on: no answer was downloaded twice.
  std::vector<std::string> asked;
  for (const EndpointRequest& request : mEndpoint.Requests()) {
    asked.push_back(request.query.at("last-known-id"));
  }
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), asked.size()) << ::testing::PrintToString(asked);
  EXPECT_TRUE(capture.Messages("WARN").empty()) << ::testing::PrintToString(capture.Messages("WARN"));

  // One event longer than an answer may be.
  mEndpoint.AddEvent(kChannel, restore(12, 3000));
  mEndpoint.AddEvent(kChannel, R"({"data": {"Event": "BrowseFolder", "RequestId": "r-13"}})");
  handed.clear();
  EXPECT_TRUE(mJup.GetEvents(kChannel, true, take).more);
  EXPECT_EQ(Id(), 12u);
  mJup.GetEvents(kChannel, true, take);
  EXPECT_EQ(handed, std::vector<std::string>{"r-13"});
  EXPECT_EQ(capture.Messages("WARN"),
            std::vector<std::string>{
                "JUP: Dropping an event longer than an answer may be {channel=agents/4242, id=12, allowed=2000}"});
  EXPECT_EQ(ReadText(StateFile()), R"({"agents/4242&events=parents":13})");
}

// A take that leaves with an exception (the polling task interrupted while it waits for the handlers of the commands
// it handed on: the agent stopping) leaves the id past the events handed on and dropped so far, and no further: the
// events after them come at the next poll, and none comes twice.
TEST_F(JupPlainTest, TheEventsNotHandedOnComeAgainAfterATakeThatLeaves) {
  LoadDocument();
  Configure();
  mEndpoint.AddRawEvent(kChannel, 1, R"({"id":1,"data":{"RequestId":"r-1"}})");
  mEndpoint.AddRawEvent(kChannel, 2, R"({"id":2,"data":NaN})");
  mEndpoint.AddRawEvent(kChannel, 3, R"({"id":3,"data":{"RequestId":"r-3"}})");
  mEndpoint.AddRawEvent(kChannel, 4, R"({"id":4,"data":{"RequestId":"r-4"}})");
  std::vector<std::string> handed;
  const auto take = [&handed](nlohmann::json& event) {
    handed.push_back(event["data"]["RequestId"]);
    if (handed.size() == 2) {
      throw boost::thread_interrupted();
    }
  };
  EXPECT_THROW(mJup.GetEvents(kChannel, true, take), boost::thread_interrupted);
  EXPECT_EQ(Id(), 3u);
  EXPECT_EQ(ReadText(StateFile()), R"({"agents/4242&events=parents":3})");
  mJup.GetEvents(kChannel, true, take);
  EXPECT_EQ(handed, (std::vector<std::string>{"r-1", "r-3", "r-4"}));
  EXPECT_EQ(Id(), 4u);
}

// The first part of an answer, cut at the client's limit, is taken as far as its events are whole: an element that
// reaches the cut counts only when it closes an object there (a number may have lost digits); the id of the event the
// cut lies in is read from its first member only when that ends before the cut; a break before the cut is the
// answer's own.
TEST(JupAnswerTest, TheFirstPartOfALongAnswerIsTakenAsFarAsItsEventsAreWhole) {
  struct Row {
    const char* text;
    std::size_t elements;
    std::optional<std::uint64_t> largestId;
    bool brokenElement;
    bool cutShort;
    bool atLimit;
  };
  const std::vector<Row> rows = {
      {R"({"events":[{"id":1},{"id":2})", 2, 2, false, false, true},
      {R"({"events":[{"id":1},{"id":2},)", 2, 2, true, true, true},
      {R"({"events":[{"id":1},{"id":2},{"id":3)", 2, 2, true, true, true},
      {R"({"events":[{"id":1},{"id":2},{"id":3,"data":{"x":"ab)", 2, 2, true, true, true},
      {R"({"events":[{"id":1},12)", 1, 1, true, true, true},
      {R"({"events":[{"id":17,"data":{"x":"ab)", 0, 17, true, false, true},
      {R"({"events":[{"data":{},"id":17)", 0, std::nullopt, true, false, true},
      {R"({"events":[{"id":1}])", 1, 1, false, false, true},
      {R"({"events":[{"id":1}],"served":12)", 1, 1, false, false, true},
      {R"({"events":[{"id":1}]})", 1, 1, false, false, false},
      {R"({"events":[{"id":1},{"id":2,"a":[}, {"id":3}]})", 1, 2, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const JupClient::AnswerOutline outline = JupClient::OutlineAnswer(row.text, true);
    EXPECT_EQ(outline.elements, row.elements);
    EXPECT_EQ(outline.largestId, row.largestId);
    EXPECT_EQ(outline.brokenElement, row.brokenElement);
    EXPECT_EQ(outline.cutShort, row.cutShort);
    EXPECT_EQ(outline.atLimit, row.atLimit);
  }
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

// The last-known id is the largest id the answer lets the client read, whatever is wrong with the rest: an event whose
// own id is unreadable is dropped and the ids around it move on past it, so that no batch is asked for again and
// again. An event that no id covers (no usable id of its own, none after it) is dropped too, for nothing would stop it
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
      // Out of order, the id that goes back would fetch event 21 again, and run it again, at the next poll.
      {"ids out of order: the largest counts",
       R"([{"id": 21}, {"id": 20, "data": NaN}])",
       {R"({"id": 21})"},
       21,
       {cannotRead + "20, reason="}},
      // An endpoint that answers by id sends none at or below the id asked with: such an event was fetched before,
      // and handed on again it would run again at every poll.
      {"an id below the one asked with",
       R"([{"id": 2}])",
       {},
       21,
       {"JUP: Dropping an event at or below the id asked with, fetched before {channel=agents/4242, id=2, "
        "last-known-id=21}"}},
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
  EXPECT_EQ(ReadText(StateFile()), R"({"agents/4242&events=parents":21})");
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
