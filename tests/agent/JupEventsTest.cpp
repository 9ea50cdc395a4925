/*
 * Checks the translation between the endpoint's JSON and the agent's events, and the reading of
 * the settings for the connection. Inbound, an envelope becomes a DispatcherEvent or is refused
 * with a code and message; outbound, an event and the agent's id become one JSON object. Two
 * channel tables keep commands apart from forwarded events. The remaining tests cover mode names,
 * the pace read into a schedule, and the check of a document's host and channel. Larger cases are
 * tables of rows, traced by name.
 */
#include "PolicyTestSupport.h"
#include "agent/JupClientSchedule.h"
#include "agent/JupEvents.h"
#include "config/Configuration.h"
#include "config/HolderTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zel {
namespace {

using nlohmann::json;

// The envelope table: what each envelope publishes, or the code and message it is refused with.
TEST(JupEventsTest, Envelopes) {
  struct Row {
    const char* name;
    const char* envelope;
    ExCode::Type code;  // None: accepted
    const char* message;
    // The refused rows leave these at their defaults, as the loop moves on before comparing them.
    const char* event = "";
    const char* requestId = "";
    const char* payload = "";
  };
  // The outer "data" is the envelope's content and the inner "Data" the payload; only the case of
  // the first letter differs. A null or missing "Data" becomes an empty object and a missing
  // "RequestId" an empty text, but either one with a wrong type is refused. Faults in the
  // structure give MalformedData, while an unusable event name or request id gives
  // RemoteObjectMissing.
  const std::vector<Row> rows = {
      {"full", R"({"id": 4, "data": {"Event": "StartBackup", "RequestId": "r-1", "Data": {"BackupId": "b"}}})",
       ExCode::None, "", "StartBackup", "r-1", R"({"BackupId": "b"})"},
      {"no request id", R"({"data": {"Event": "StopBackup", "Data": {}}})", ExCode::None, "", "StopBackup", "", "{}"},
      {"null data", R"({"data": {"Event": "StopBackup", "Data": null}})", ExCode::None, "", "StopBackup", "", "{}"},
      {"missing data", R"({"data": {"Event": "StopBackup", "Other": 1}})", ExCode::None, "", "StopBackup", "", "{}"},
      {"array", R"([{"data": {"Event": "StartBackup"}}])", ExCode::MalformedData,
       "Event does not have an JUP envelope object"},
      {"string", R"("StartBackup")", ExCode::MalformedData, "Event does not have an JUP envelope object"},
      {"data is a string", R"({"data": "StartBackup"})", ExCode::MalformedData,
       "JUP envelope does not have a data object"},
      {"no data", R"({"Event": "StartBackup"})", ExCode::MalformedData, "JUP envelope does not have a data object"},
      {"Data is a string", R"({"data": {"Event": "StartBackup", "Data": "x"}})", ExCode::MalformedData,
       "Could not parse event. \"Data\" is string, not an object"},
      {"no event name", R"({"data": {"Data": {}}})", ExCode::RemoteObjectMissing, "JUP event has no event name"},
      {"event name is a number", R"({"data": {"Event": 7}})", ExCode::RemoteObjectMissing,
       "JUP event has no event name"},
      {"request id is a number", R"({"data": {"Event": "StartBackup", "RequestId": 9}})", ExCode::RemoteObjectMissing,
       "JUP event has a request id that is not a string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const json envelope = json::parse(row.envelope);
    if (row.code != ExCode::None) {
      test::ExpectError([&] { jup::ParseEnvelope(envelope); }, row.code, row.message);
      continue;
    }
    const DispatcherEvent event = jup::ParseEnvelope(envelope);
    EXPECT_EQ(event.GetName(), row.event);
    EXPECT_EQ(event.GetRequestId(), row.requestId);
    // Both sides are compared as parsed JSON, so spacing and the order of keys do not matter.
    EXPECT_EQ(event.GetPayload(), json::parse(row.payload));
    // The envelopes carry neither a source nor an outcome: an inbound event is marked as the
    // endpoint's and as succeeded by the parser.
    EXPECT_EQ(event.GetSource(), DispatcherEvent::kSourceEndpoint);
    EXPECT_TRUE(event.GetSucceeded());
  }
}

TEST(JupEventsTest, ChannelTables) {
  // The count and both ends pin the list, so adding or removing a channel has to be matched here.
  EXPECT_EQ(jup::ForwardedChannels().size(), 29u);
  EXPECT_EQ(jup::ForwardedChannels().front(), "BackupProgress");
  EXPECT_EQ(jup::ForwardedChannels().back(), "VaultDbDownloadFailed");
  // No channel is both: an inbound event can never be one the agent posts or reports itself.
  for (const std::string& channel : jup::ForwardedChannels()) {
    EXPECT_FALSE(jup::IsCommandChannel(channel)) << channel;
  }
  for (const char* channel : {"StartBackup", "ActivateAccount", "RequestLogs", "ChangeVolumePassword"}) {
    EXPECT_TRUE(jup::IsCommandChannel(channel)) << channel;
  }
  // Names the agent reports itself are no commands, and neither is a name that is simply unknown,
  // such as "Nope".
  for (const char* channel : {"BackupCompleted", "ConfigurationLoaded", "DiskSpaceStatus", "Heartbeat",
                              "VolumePasswordChanged", "RestoreQueued", "CleanupStopped", "Test", "Nope"}) {
    EXPECT_FALSE(jup::IsCommandChannel(channel)) << channel;
  }
}

TEST(JupEventsTest, OutboundEventAndAgentId) {
  const DispatcherEvent withId("FolderBrowsed", "req-3", json{{"Entries", json::array()}},
                               DispatcherEvent::kSourceLocal, false);
  // nlohmann::json keeps object keys sorted, so the whole text can be compared. The agent id goes
  // in with the type it was given, here a number and below a string.
  EXPECT_EQ(
      jup::MakeOutboundEvent(withId, 42).dump(),
      R"({"Data":{"Entries":[]},"Event":"FolderBrowsed","MachineAgentId":42,"RequestId":"req-3","Succeeded":false})");
  // Without a request id the "RequestId" key is left out altogether, while an absent payload still
  // appears as an empty object.
  const DispatcherEvent bare("BackupCompleted", DispatcherEvent::kSourceLocal, true);
  EXPECT_EQ(jup::MakeOutboundEvent(bare, "a-v2").dump(),
            R"({"Data":{},"Event":"BackupCompleted","MachineAgentId":"a-v2","Succeeded":true})");

  test::TempFolder folder("jup-events");
  for (const int version : {1, 2}) {
    SCOPED_TRACE(version);
    test::TestHolder holder;
    test::Registration registration;
    registration.apiVersion = version;
    test::Register(holder.Get(), folder.Get(), registration);
    // The comparison includes the JSON type: the number 77 would not equal the string "77". Both
    // branches are wrapped in json to give the conditional one type.
    EXPECT_EQ(jup::MachineAgentId(holder.Get()), version == 2 ? json("agent-v2-77") : json(77));
  }
}

TEST(JupEventsTest, ModesAndPace) {
  EXPECT_EQ(jup::ModeFromText("RealTime"), JupClientMode::RealTime);
  EXPECT_EQ(jup::ModeFromText("Active"), JupClientMode::Active);
  // Only the two exact spellings raise the mode. Other text, wrong case and empty text included,
  // gives Idle, so an unknown mode means the slowest pace and not an error.
  for (const char* text : {"realtime", "ACTIVE", "Idle", ""}) {
    EXPECT_EQ(jup::ModeFromText(text), JupClientMode::Idle) << text;
  }

  // read_json stores values as text, so a word like "fast" passes here and fails only when
  // ReadPace converts it to a number.
  auto section = [](const std::string& text) {
    boost::property_tree::ptree tree;
    std::istringstream in(text);
    boost::property_tree::read_json(in, tree);
    return tree;
  };
  JupClientSchedule schedule(JupClientStatus(), "polling");
  jup::ReadPace(section(R"({"Interval": {"Idle": 1, "Active": 3, "RealTime": 5},
                            "Timeout": {"Idle": 2, "Active": 4, "RealTime": 6}})"),
                schedule);
  // The six numbers are all different, so a swapped entry would show. For Active, mode 1, the
  // interval is 2 * 1 + 1 = 3 and the time-out 2 * 1 + 2 = 4, which appear as counts of 3000 and
  // 4000.
  for (int mode = 0; mode < 3; ++mode) {
    EXPECT_EQ(schedule.GetStatus().GetInterval(JupClientMode::Type(mode)).count(), (2 * mode + 1) * 1000);
    EXPECT_EQ(schedule.GetStatus().GetTimeout(JupClientMode::Type(mode)).count(), (2 * mode + 2) * 1000);
  }
  // A bad value stops the reading; what came before it stays.
  EXPECT_THROW(
      jup::ReadPace(section(R"({"Interval": {"Idle": 10, "Active": "fast"}, "Timeout": {"Idle": 20}})"), schedule),
      std::exception);
  // Idle's time-out is in place although the bad Active interval stands before it in the text: the
  // reading goes mode by mode, interval then time-out. Active keeps the 3 read earlier.
  EXPECT_EQ(schedule.GetStatus().GetInterval(JupClientMode::Idle).count(), 10000);
  EXPECT_EQ(schedule.GetStatus().GetTimeout(JupClientMode::Idle).count(), 20000);
  EXPECT_EQ(schedule.GetStatus().GetInterval(JupClientMode::Active).count(), 3000);
}

// The host and channel a document may hold: a host every request can be built for, and a channel whose path asks
// for that channel alone. A document holding anything else would leave the agent deaf to the endpoint, each poll
// failing, until a document without the fault came.
TEST(JupEventsTest, TheCheckRefusesAHostOrChannelNoRequestCanUse) {
  // A complete pace, used for both polling and heartbeat, so that a refusal can only come from the
  // host or the channel.
  const std::string pace = R"({"Interval": {"Idle": 1, "Active": 1, "RealTime": 1},
                               "Timeout": {"Idle": 0, "Active": 1, "RealTime": 1}})";
  auto document = [&pace](const std::string& host, const std::string& channel) {
    const json jup = {
        {"HostName", host}, {"Channel", channel}, {"Polling", json::parse(pace)}, {"Heartbeat", json::parse(pace)}};
    boost::property_tree::ptree tree;
    // Going through dump() escapes whatever the row holds, such as the tab, so the text handed to
    // read_json is valid JSON.
    std::istringstream in(json{{"SystemPreferences", {{"Jup", jup}}}}.dump());
    boost::property_tree::read_json(in, tree);
    return tree;
  };
  struct Row {
    const char* name;
    std::string host;
    std::string channel;
    std::string refusal;  // the start of the message; empty: accepted
  };
  const std::string badHost = "SystemPreferences.Jup.HostName is not a host name or host:port";
  const std::string badChannel = "SystemPreferences.Jup.Channel holds";
  // In an address "?" begins the query and "#" the fragment, so a request for "agents/77?x=1"
  // would ask for the path "agents/77" instead. A slash separates segments and is fine in a
  // channel, but not in a host, where only a port may follow the name.
  const std::vector<Row> rows = {
      {"a name and a channel of two segments", "jup.example", "agents/77", ""},
      {"an address and port", "127.0.0.1:8443", "agents", ""},
      {"a scheme", "https://jup.example", "agents/77", badHost},
      {"a trailing slash", "jup.example/", "agents/77", badHost},
      {"a space inside", "jup example", "agents/77", badHost},
      {"a space after", "jup.example ", "agents/77", badHost},
      {"a query in the channel", "jup.example", "agents/77?x=1", badChannel},
      {"a fragment in the channel", "jup.example", "agents/77#x", badChannel},
      {"a space in the channel", "jup.example", "agents/7 7", badChannel},
      {"a tab after the channel", "jup.example", "agents/77\t", badChannel},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const boost::property_tree::ptree tree = document(row.host, row.channel);
    if (row.refusal.empty()) {
      EXPECT_NO_THROW(jup::CheckDocument(tree));
      continue;
    }
    const Exception e = test::ThrownError([&] { jup::CheckDocument(tree); });
    EXPECT_EQ(e.GetErrorCode(), ExCode::MalformedData);
    // Only the start of the description is compared; what follows the expected text is left open.
    EXPECT_EQ(e.GetDescription().rfind(row.refusal, 0), 0u) << e.GetDescription();
  }
}

}  // namespace
}  // namespace zel
