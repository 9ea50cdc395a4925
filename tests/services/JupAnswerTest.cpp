// The event-endpoint client's reading of answers that break, that are longer than it takes at once, or whose events
// carry a sender's "id": what it hands on, the ids it moves to and what it logs.

#include "services/JupClientTestSupport.h"

#include "http/HttpClient.h"
#include "services/JupClient.h"
#include "services/endpoint/FakeEventEndpoint.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zel {
namespace {

using test::jup::CountStartingWith;
using test::EndpointRequest;
using test::jup::JupPlainTest;
using test::jup::kChannel;
using test::LogCapture;
using test::jup::ReadText;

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

// An event's id is its envelope's own. The endpoint writes its "id" before a sender's text; a sender's text spliced
// raw into "data" may close it and write an "id" of its own after it: the element is whole JSON with two ids, and it
// is taken by its first (the value handed on says so too). An element whose first member is not "id" (an endpoint
// that writes "data" first) has its id after the sender's text: with one "id" that is the endpoint's; with two, or
// with one before a member the walk cannot pass, which is the endpoint's cannot be told, and the element is dropped
// with one WARN line, lending the id neither. So no sender's id reaches the table or the state file, and the
// commands after it still arrive.
TEST_F(JupPlainTest, AnEventsIdIsItsFirstIdMember) {
  const std::string largest = std::to_string(std::numeric_limits<std::uint64_t>::max());
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> id;
  };
  const std::vector<Row> rows = {
      {"a sender's id after the endpoint's", R"({"id":5,"data":{"Data":{}},"id":)" + largest + "}", 5},
      {"another member first, one id", R"({"data":{},"id":6})", 6},
      {"another member first, two ids", R"({"data":{},"id":6,"x":[],"id":9})", std::nullopt},
      {"\"data\" first, a sender's id before the endpoint's",
       R"({"data":{"Event":"BrowseFolder"},"id":)" + largest + R"(,"x":0,"id":7})", std::nullopt},
      {"\"data\" first, a sender's id before a member the walk cannot pass",
       R"({"data":{"Event":"BrowseFolder"},"id":)" + largest + R"(,"x" 0,"id":7})", std::nullopt},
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

  // An endpoint that writes "data" first: the sender's text gives the element a second id before the endpoint's.
  mEndpoint.AddRawEvent(kChannel, 8,
                        R"({"data":{"Event":"StartBackup","Data":{}},"id":)" + largest + R"(,"x":0,"id":8})");
  mEndpoint.AddRawEvent(kChannel, 9, R"({"data":{"Event":"BrowseFolder"},"id":9})");
  LogCapture dataFirst;
  const std::vector<nlohmann::json> third = Poll();
  EXPECT_EQ(Id(), 9u);
  EXPECT_EQ(third, std::vector<nlohmann::json>{nlohmann::json::parse(R"({"data":{"Event":"BrowseFolder"},"id":9})")});
  EXPECT_EQ(dataFirst.Messages("WARN"),
            std::vector<std::string>{"JUP: Dropping an event that cannot be read {channel=agents/4242, id=none, "
                                     "reason=two \"id\" members after another member: which one is the endpoint's "
                                     "cannot be told}"});
  EXPECT_EQ(ReadText(StateFile()), R"({"agents/4242&events=parents":9})");

  // An endpoint that writes "id" first: a sender's text spliced into "data" closes its element and writes a whole
  // element of its own after it. The endpoint answers in ascending id order: the spliced element, with an id not
  // below that of the endpoint's element after it, is not the endpoint's.
  mEndpoint.AddRawEvent(kChannel, 10,
                        R"({"id":10,"data":{"Event":"BrowseFolder"}},{"id":)" + largest +
                            R"(,"data":{"Event":"StartBackup","Data":{}}})");
  mEndpoint.AddRawEvent(kChannel, 11, R"({"id":11,"data":{"Event":"BrowseFolder","RequestId":"r-11"}})");
  LogCapture splicedWhole;
  const std::vector<nlohmann::json> fourth = Poll();
  EXPECT_EQ(Id(), 11u);
  EXPECT_EQ(fourth, (std::vector<nlohmann::json>{
                        nlohmann::json::parse(R"({"id":10,"data":{"Event":"BrowseFolder"}})"),
                        nlohmann::json::parse(R"({"id":11,"data":{"Event":"BrowseFolder","RequestId":"r-11"}})")}));
  EXPECT_EQ(splicedWhole.Messages("WARN"),
            std::vector<std::string>{"JUP: Dropping an event whose id is not below the ids after it {channel=agents/4242, "
                                     "id=" + largest + ", below=11}"});
  EXPECT_EQ(ReadText(StateFile()), R"({"agents/4242&events=parents":11})");

  // A spliced element with a low id makes the endpoint's elements before it out of order. The id moves to the last
  // one's all the same: those at or below it are handed on (dropped, they would never be fetched again); only one
  // above it is held back, for its id would move the last-known id past real events.
  mEndpoint.AddRawEvent(kChannel, 20, R"({"id":20,"data":{"Event":"StartRestore","Data":{}}})");
  mEndpoint.AddRawEvent(kChannel, 21,
                        R"({"id":21,"data":{"Event":"BrowseFolder","RequestId":"r-21"}},{"id":12,"data":{"Event":)"
                        R"("StartBackup","Data":{}}})");
  mEndpoint.AddRawEvent(kChannel, 22, R"({"id":22,"data":{"Event":"BrowseFolder","RequestId":"r-22"}})");
  LogCapture splicedLow;
  std::vector<std::uint64_t> fifth;
  for (const nlohmann::json& event : Poll()) {
    fifth.push_back(event["id"].get<std::uint64_t>());
  }
  EXPECT_EQ(fifth, (std::vector<std::uint64_t>{20, 21, 12, 22}));
  EXPECT_EQ(splicedLow.Messages("WARN"), std::vector<std::string>{});
  EXPECT_EQ(Id(), 22u);
  EXPECT_TRUE(Poll().empty());
  EXPECT_EQ(ReadText(StateFile()), R"({"agents/4242&events=parents":22})");
}

// An element that begins with a byte order mark is no JSON value (the answer read whole is refused there): the reader
// refuses it as the walk, which found no id in it, takes it. The reader skipped the mark and gave the element id 2,
// an id the walk that moves the last-known id never saw.
TEST(JupAnswerTest, AnElementThatBeginsWithAByteOrderMarkIsRefused) {
  const std::string body = "{\"events\":[{\"id\":1},\xEF\xBB\xBF{\"id\":2},{\"id\":3}]}";
  std::vector<JupClient::AnswerEvent> events;
  const JupClient::AnswerOutline outline =
      JupClient::ParseAnswer(body, [&events](JupClient::AnswerEvent& event) { events.push_back(event); });
  EXPECT_EQ(outline.largestId, 3u);
  ASSERT_EQ(events.size(), 3u);
  for (const JupClient::AnswerEvent& event : events) {
    EXPECT_EQ(event.id, JupClient::EventIdFromText(event.text)) << event.text;
  }
  EXPECT_EQ(events[1].refusal, "it begins with a byte order mark");
  EXPECT_EQ(events[1].id, std::nullopt);
  EXPECT_TRUE(events[0].refusal.empty());
  EXPECT_TRUE(events[2].refusal.empty());
}

// The endpoint answers in ascending id order: an element whose id is not below the id of every element after it in
// the same answer (read, refused, or the one its text breaks in) is not the endpoint's, or one after it is not; the id
// moves only to the largest id of the elements in order, the last one's (the poll drops only those above it).
TEST(JupAnswerTest, AnEventWhoseIdIsNotBelowTheIdsAfterItIsNotTheEndpoints) {
  const std::string largest = std::to_string(std::numeric_limits<std::uint64_t>::max());
  struct Row {
    std::string events;
    std::vector<std::uint64_t> inOrder;     // the ids of the elements in order
    std::vector<std::uint64_t> outOfOrder;  // and of those out of order
    std::optional<std::uint64_t> largestId;
    std::size_t breaks;  // kept to judge them
  };
  const std::uint64_t spliced = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Row> rows = {
      {R"({"id":1},{"id":2},{"id":3})", {1, 2, 3}, {}, 3, 0},
      {R"({"id":1},{"id":)" + largest + R"(},{"id":2})", {1, 2}, {spliced}, 2, 1},
      {R"({"id":1},{"id":)" + largest + R"(},{"id":2},{"id":3},{"id":4},{"id":5})", {1, 2, 3, 4, 5}, {spliced}, 5, 1},
      {R"({"id":5},{"id":9},{"id":7})", {5, 7}, {9}, 7, 1},
      {R"({"id":3},{"id":2},{"id":1})", {1}, {3, 2}, 1, 1},
      {R"({"id":10},{"id":4},{"id":11},{"id":5},{"id":12})", {4, 5, 12}, {10, 11}, 12, 2},
      {R"({"id":5},{"id":5})", {5}, {5}, 5, 1},
      {R"({"id":4},{"x":1},{"id":3},{"x":2})", {3}, {4}, 3, 1},
      {R"({"id":8},{"id":6,"data":NaN})", {6}, {8}, 6, 1},
      {R"({"id":9},{"id":3},{"id":2,"a":[})", {}, {9, 3}, 2, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.events);
    const std::string body = R"({"events":[)" + row.events + "]}";
    const JupClient::AnswerOutline outline = JupClient::OutlineAnswer(body);
    EXPECT_EQ(outline.largestId, row.largestId);
    std::vector<std::uint64_t> inOrder;
    std::vector<std::uint64_t> outOfOrder;
    JupClient::ReadAnswerEvents(body, outline, JupClient::EventLimits(), [&](JupClient::AnswerEvent& event) {
      if (event.id) {
        (event.outOfOrder ? outOfOrder : inOrder).push_back(*event.id);
      }
    });
    EXPECT_EQ(inOrder, row.inOrder);
    EXPECT_EQ(outOfOrder, row.outOfOrder);
    EXPECT_EQ(outline.orderBreaks.size(), row.breaks);
  }

  // An answer that breaks its order more often than the client keeps track of (a sender's high id before each event)
  // costs no more than kMaxOrderBreaks: past it more events are taken as out of order, never fewer, and the last one
  // is in order.
  const std::size_t pairs = JupClient::kMaxOrderBreaks + 1000;
  std::string events;
  std::vector<std::uint64_t> ids;
  for (std::uint64_t n = 1; n <= pairs; ++n) {
    for (const std::uint64_t id : {4 * pairs - n, n}) {
      events += (events.empty() ? R"({"id":)" : R"(,{"id":)") + std::to_string(id) + "}";
      ids.push_back(id);
    }
  }
  const std::string body = R"({"events":[)" + events + "]}";
  const JupClient::AnswerOutline outline = JupClient::OutlineAnswer(body);
  EXPECT_EQ(outline.largestId, pairs);
  EXPECT_LE(outline.orderBreaks.size(), JupClient::kMaxOrderBreaks);
  std::vector<std::uint64_t> lowestAfter(ids.size(), std::numeric_limits<std::uint64_t>::max());
  for (std::size_t i = ids.size() - 1; i > 0; --i) {
    lowestAfter[i - 1] = std::min(lowestAfter[i], ids[i]);
  }
  std::size_t index = 0;
  std::size_t fewer = 0;
  std::size_t more = 0;
  JupClient::ReadAnswerEvents(body, outline, JupClient::EventLimits(), [&](JupClient::AnswerEvent& event) {
    const bool exact = index + 1 < ids.size() && ids[index] >= lowestAfter[index];
    fewer += exact && !event.outOfOrder ? 1 : 0;
    more += !exact && event.outOfOrder ? 1 : 0;
    EXPECT_TRUE(index + 1 < ids.size() || !event.outOfOrder);
    ++index;
  });
  EXPECT_EQ(fewer, 0u);
  EXPECT_GT(more, 0u);  // the bound was reached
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

// The raw getter takes no answer in parts: the polls' limit does not cut what it returns (a cut text returned as the
// whole answer would look like an answer that breaks). It returned the first 2000 bytes of the 5 kB answer.
TEST_F(JupPlainTest, TheRawGetterReturnsTheWholeAnswer) {
  LoadDocument();
  Configure();
  JupClient::EventLimits limits;
  limits.answerBytes = 2000;
  mJup.SetEventLimits(limits);
  for (int n = 1; n <= 10; ++n) {
    mEndpoint.AddEvent(kChannel, R"({"data": {"Event": "BrowseFolder", "Pattern": ")" + std::string(500, 'p') + "\"}}");
  }
  const std::string answer = mJup.GetEventsRaw(kChannel, 0, true);
  ASSERT_GT(answer.size(), 5000u);
  EXPECT_EQ(nlohmann::json::parse(answer, nullptr, false)["events"].size(), 10u);
}

// A take that leaves with an exception (the polling task interrupted while it waits for the handlers of the commands
// it handed on: the agent stopping) takes the id back to the largest id read up to the event it had, and no further:
// the events after it come at the next poll. An event without an id of its own shares the id after it, which the
// caller never had: the id goes back before it, and it comes again with the rest (before, the id stayed past the
// whole answer, and the events after it were lost). A failed save of the id taken back is told with what it costs,
// and the poll after it, in the same run, still asks from the id taken back.
TEST_F(JupPlainTest, TheEventsNotHandedOnComeAgainAfterATakeThatLeaves) {
  struct Row {
    const char* name;
    const char* second;  // the event take leaves on
    bool saveFails;
    std::vector<std::string> handed;  // over both polls
    std::uint64_t idAfterLeaving;
    std::vector<std::string> warnings;  // of the poll take leaves
  };
  const std::string failedSave = "Could not persist last known event IDs to: ";
  const std::string keptInMemory =
      "JUP: The last-known id taken back could not be saved; after a restart the events after it are not fetched "
      "again {channel=agents/4242, last-known-id=";
  // Row k's events have the ids 10k+1 to 10k+4 (idAfterLeaving counts from 10k), the second written by the row.
  const std::vector<Row> rows = {
      {"its own id", R"({"id":%,"data":{"RequestId":"r-2"}})", false, {"r-1", "r-2", "r-3", "r-4"}, 2, {}},
      {"no id of its own", R"({"data":{"RequestId":"r-2"}})", false, {"r-1", "r-2", "r-2", "r-3", "r-4"}, 1, {}},
      {"the save fails", R"({"id":%,"data":{"RequestId":"r-2"}})", true, {"r-1", "r-2", "r-3", "r-4"}, 2,
       {failedSave, keptInMemory + "22, saved=24}"}},
  };
  LoadDocument();
  Configure();
  for (std::uint64_t base = 0; base < 10 * rows.size(); base += 10) {
    const Row& row = rows[base / 10];
    SCOPED_TRACE(row.name);
    const auto event = [base](std::uint64_t id, const std::string& request) {
      return R"({"id":)" + std::to_string(base + id) + R"(,"data":{"RequestId":")" + request + R"("}})";
    };
    std::string second = row.second;
    if (const std::size_t at = second.find('%'); at != std::string::npos) {
      second.replace(at, 1, std::to_string(base + 2));
    }
    mEndpoint.AddRawEvent(kChannel, base + 1, event(1, "r-1"));
    mEndpoint.AddRawEvent(kChannel, base + 2, second);
    mEndpoint.AddRawEvent(kChannel, base + 3, event(3, "r-3"));
    mEndpoint.AddRawEvent(kChannel, base + 4, event(4, "r-4"));
    std::vector<std::string> handed;
    const auto take = [&](nlohmann::json& event) {
      handed.push_back(event["data"]["RequestId"]);
      if (handed.size() == 2) {
        if (row.saveFails) {
          // A folder where the file should be: the save of the id taken back fails.
          std::filesystem::remove(StateFile());
          std::filesystem::create_directories(StateFile());
        }
        throw boost::thread_interrupted();
      }
    };
    {
      const LogCapture capture(log4cxx::Level::getInfo());
      EXPECT_THROW(mJup.GetEvents(kChannel, true, take), boost::thread_interrupted);
      const std::vector<std::string> warnings = capture.Messages("WARN");
      ASSERT_EQ(warnings.size(), row.warnings.size()) << (warnings.empty() ? "" : warnings[0]);
      for (std::size_t i = 0; i < warnings.size(); ++i) {
        EXPECT_EQ(warnings[i].rfind(row.warnings[i], 0), 0u) << warnings[i];
      }
    }
    EXPECT_EQ(Id(), base + row.idAfterLeaving);
    if (row.saveFails) {
      std::filesystem::remove_all(StateFile());
    } else {
      EXPECT_EQ(ReadText(StateFile()),
                R"({"agents/4242&events=parents":)" + std::to_string(base + row.idAfterLeaving) + "}");
    }
    mJup.GetEvents(kChannel, true, take);
    EXPECT_EQ(handed, row.handed);
    EXPECT_EQ(Id(), base + 4);
  }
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

}  // namespace
}  // namespace zel
