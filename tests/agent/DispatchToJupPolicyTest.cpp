#include "EndpointTestSupport.h"
#include "HeapPeak.h"
#include "agent/ConfigurationPolicy.h"
#include "agent/DispatchToJupPolicy.h"
#include "agent/HeartbeatPolicy.h"
#include "agent/JupClientSchedule.h"
#include "agent/JupPolicy.h"
#include "commands/BrowseFolderCommand.h"
#include "foundation/OutsideInputBounds.h"
#include "fs/WindowsFs.h"
#include "jobs/BackupManager.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zel {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != line.npos; }));
}

class DispatchToJupPolicyTest : public test::EndpointFixture {
 protected:
  void SetUp() override {
    EndpointFixture::SetUp();
    ConfigureClient();
  }
  std::unique_ptr<DispatchToJupPolicy> Make() {
    return std::make_unique<DispatchToJupPolicy>(mIdle, mDispatcher.Get(), mJup, mHolder.Get(), mClock.Function(),
                                                 &mDispatcher.Pool());
  }
  // Answers "BrowseFolder" on this test's dispatcher with the agent's own command, whose answer goes out through
  // the policy's forwarding.
  void AnswerBrowseFolder() {
    CommandServices services;
    services.configuration = &mHolder.Get();
    services.publish = [this](const DispatcherEvent& event, bool serialize) {
      mDispatcher.Get().Publish(event, serialize);
    };
    const auto command =
        boost::make_shared<BrowseFolderCommand>(boost::make_shared<WindowsFs>(Path(std::string("/"))), services);
    mDispatcher.Get().Subscribe(
        "BrowseFolder", [command](boost::shared_ptr<DispatcherEvent> event) { command->OnBrowseFolder(event); });
  }
  // A BrowseFolder envelope with its own id and request id "r-<id>", for the list of volumes (no folder: the
  // temporary ones are protected).
  static std::string BrowseFolder(std::uint64_t id) {
    return R"({"id": )" + std::to_string(id) + R"(, "data": {"Event": "BrowseFolder", "RequestId": "r-)" +
           std::to_string(id) + R"(", "Data": {"Pattern": ""}}})";
  }
  // Waits for the answer to request "r-<id>" to be posted to the endpoint.
  bool Answered(std::uint64_t id, std::chrono::milliseconds timeout = test::kTimeout) {
    const std::string requestId = R"("RequestId":"r-)" + std::to_string(id) + "\"";
    return test::WaitUntil(
        [&] {
          for (const std::string& posted : mEndpoint.Posted(test::kAgentChannel)) {
            if (posted.find(R"("Event":"FolderBrowsed")") != posted.npos && posted.find(requestId) != posted.npos &&
                posted.find(R"("Succeeded":true)") != posted.npos) {
              return true;
            }
          }
          return false;
        },
        timeout);
  }
  std::uint64_t LastKnownId() { return mJup.GetLastKnownIds()[std::string(test::kAgentChannel) + "&events=parents"]; }

  // Lets the polling's Active time-out pass, so that it falls back to Idle.
  void FallToIdle(DispatchToJupPolicy& policy) {
    mClock.Advance(std::chrono::minutes(3));
    policy.GetSchedule()->GetNextRunTime(mClock.Now());
    ASSERT_EQ(policy.GetSchedule()->GetMode(), JupClientMode::Idle);
  }
};

// The envelope table through a real poll: each bad envelope is skipped alone, events on other than command
// channels are dropped, and the batch raises the polling to Active.
TEST_F(DispatchToJupPolicyTest, APollPublishesEveryGoodCommandOfItsBatch) {
  Load(Document());
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());
  EXPECT_TRUE(mIdle.HasTaskContaining("Poll JUP (idle)"));
  FallToIdle(*policy);
  test::EventCollector collector(mDispatcher.Get(), {"StartBackup", "StopBackup", "StartRestore", "ActivateAccount",
                                                     "BackupCompleted", "ConfigurationLoaded", "RequestLogs"});

  // Nothing new: the mode stays, and the idle client keeps no connection.
  policy->AsyncPollJup();
  EXPECT_EQ(policy->GetSchedule()->GetMode(), JupClientMode::Idle);
  EXPECT_FALSE(mJup.IsPersistentConnection());

  mEndpoint.Answer(200, R"({"events": [
      {"id": 1, "data": {"Event": "StartBackup", "RequestId": "r-1", "Data": {"BackupId": "b-1"}}},
      {"id": 2, "data": "StopBackup"},
      [3],
      {"id": 4, "data": {"Event": "BackupCompleted", "Data": {}}},
      {"id": 5, "data": {"Event": "ConfigurationLoaded"}},
      {"id": 6, "data": {"Event": "StopBackup", "Data": "now"}},
      {"id": 7, "data": {"Event": "ActivateAccount", "Data": {}}},
      {"id": 8, "data": {"Event": 8}},
      {"id": 9, "data": {"Event": "StartRestore", "RequestId": "r-9", "Data": null}},
      {"id": 10, "data": {"Event": "RequestLogs", "Data": {"RequestId": "r-10", "UploadPath": "h/p"}}}]})");
  test::LogCapture capture;
  policy->AsyncPollJup();
  const std::vector<DispatcherEvent> events = collector.WaitFor(4);
  std::set<std::string> names;
  for (const DispatcherEvent& event : events) {
    names.insert(event.GetName());
    EXPECT_EQ(event.GetSource(), DispatcherEvent::kSourceEndpoint);
    EXPECT_TRUE(event.GetSucceeded());
    if (event.GetName() == "StartBackup") {
      EXPECT_EQ(event.GetRequestId(), "r-1");
      EXPECT_EQ(event.GetPayload(), json({{"BackupId", "b-1"}}));
    }
    if (event.GetName() == "StartRestore") {
      EXPECT_EQ(event.GetRequestId(), "r-9");
      EXPECT_EQ(event.GetPayload(), json::object());
    }
  }
  // "ActivateAccount" is published before its missing "Mode" is found.
  EXPECT_EQ(names, (std::set<std::string>{"StartBackup", "ActivateAccount", "StartRestore", "RequestLogs"}));
  // Every notification was queued before the poll returned: once none is left, nothing else comes.
  ASSERT_TRUE(test::WaitUntil([&] { return !mDispatcher.Pool().HasTaskContaining("Notify subscribers"); }));
  EXPECT_EQ(collector.Events().size(), 4u);

  // One line each, naming the event's id and why; nothing at ERROR.
  const std::string refused = "JUP: Dropping an event that carries no command {channel=agents/77, id=";
  const std::string other = "JUP: Dropping an event on a channel that takes no commands {channel=agents/77, id=";
  EXPECT_EQ(capture.Messages("WARN"),
            (std::vector<std::string>{
                refused + R"(2, reason=JUP envelope does not have a data object: "data" is string, not an object})",
                refused + "none, reason=Event does not have an JUP envelope object: the envelope is array, not an "
                          "object}",
                other + R"(4, event_name="BackupCompleted", request_id=})",
                other + R"(5, event_name="ConfigurationLoaded", request_id=})",
                refused + R"(6, reason=Could not parse event. "Data" is string, not an object})",
                R"(JUP: Changing no mode for an ActivateAccount without a text "Mode" {channel=agents/77, id=7})",
                refused + R"(8, reason=JUP event has no event name: "Event" is number, not a string})",
            }));
  EXPECT_TRUE(capture.Messages("ERROR").empty());
  EXPECT_EQ(policy->GetSchedule()->GetMode(), JupClientMode::Active);
  EXPECT_EQ(mJup.GetLastKnownIds()[std::string(test::kAgentChannel) + "&events=parents"], 10u);

  policy->AsyncPollJup();  // above Idle the client keeps its connection between polls
  EXPECT_TRUE(mJup.IsPersistentConnection());
}

// A command nested 100,000 arrays deep is dropped once, with one short WARN line, and the command after it in the
// batch is published: the agent goes on answering, and the next poll asks past both.
TEST_F(DispatchToJupPolicyTest, ACommandNestedTooDeepIsDroppedOnceAndTheNextOneIsPublished) {
  Load(Document());
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());
  test::EventCollector collector(mDispatcher.Get(), {"StartBackup", "BrowseFolder"});
  mEndpoint.Answer(200, R"({"events": [{"id": 1, "data": {"Event": "StartBackup", "RequestId": "r-1",
      "Data": {"BackupConfigurationId": 1, "BackupId": )" +
                            std::string(100000, '[') + std::string(100000, ']') +
                            R"(}}}, {"id": 2, "data": {"Event": "BrowseFolder", "RequestId": "r-2"}}]})");
  test::LogCapture capture;  // every level: the envelopes' TRACE lines too
  policy->AsyncPollJup();
  const std::vector<DispatcherEvent> events = collector.WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].GetName(), "BrowseFolder");
  EXPECT_EQ(events[0].GetRequestId(), "r-2");
  ASSERT_TRUE(test::WaitUntil([&] { return !mDispatcher.Pool().HasTaskContaining("Notify subscribers"); }));
  EXPECT_EQ(collector.Events().size(), 1u);
  EXPECT_EQ(capture.Messages("WARN"),
            std::vector<std::string>{
                "JUP: Dropping an event nested too deep {channel=agents/77, id=1, depth=100005, allowed=64}"});
  for (const test::LogRecord& record : capture.Records()) {
    EXPECT_LT(record.message.size(), 4096u) << record.level;
  }
  policy->AsyncPollJup();
  EXPECT_EQ(mEndpoint.Requests().back().target, "/agents/77?events=parent&last-known-id=2");
}

// A command the reader refuses (a StartBackup with 1e400, one whose request id is a lone surrogate, one with a byte
// that is not UTF-8) is dropped once, with one WARN line naming it, and the BrowseFolder after it is answered: the
// agent is never deaf to the commands behind one it cannot read.
TEST_F(DispatchToJupPolicyTest, ACommandTheReaderRefusesIsDroppedOnceAndTheBrowseFolderAfterItIsAnswered) {
  Load(Document());
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());  // Active: answers are posted
  AnswerBrowseFolder();
  test::EventCollector started(mDispatcher.Get(), {"StartBackup"});
  const struct {
    const char* name;
    const char* data;
  } rows[] = {
      {"a number out of range",
       R"({"Event": "StartBackup", "RequestId": "s", "Data": {"BackupConfigurationId": 1, "BackupId": 1e400}})"},
      {"a lone surrogate",
       R"({"Event": "StartBackup", "RequestId": "\ud800", "Data": {"BackupConfigurationId": 1, "BackupId": "b"}})"},
      {"a byte that is not UTF-8",
       "{\"Event\": \"StartBackup\", \"RequestId\": \"s\", \"Data\": {\"BackupConfigurationId\": 1, \"BackupId\": "
       "\"b\xc3\"}}"},
  };
  std::uint64_t id = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t refused = ++id;
    const std::uint64_t browse = ++id;
    mEndpoint.Answer(200, R"({"events": [{"id": )" + std::to_string(refused) + R"(, "data": )" + row.data + "}, " +
                              BrowseFolder(browse) + "]}");
    test::LogCapture capture;
    policy->AsyncPollJup();
    ASSERT_EQ(LastKnownId(), browse);
    EXPECT_TRUE(Answered(browse));
    EXPECT_EQ(
        CountContaining(capture.Messages("WARN"), "JUP: Dropping an event that cannot be read {channel=agents/77, id=" +
                                                      std::to_string(refused) + ", reason="),
        1u);
  }
  policy->AsyncPollJup();
  EXPECT_EQ(mEndpoint.Requests().back().target, "/agents/77?events=parent&last-known-id=" + std::to_string(id));
  ASSERT_TRUE(test::WaitUntil([&] { return !mDispatcher.Pool().HasTaskContaining("Notify subscribers"); }));
  EXPECT_TRUE(started.Events().empty());
}

// A wide command (a StartBackup whose "BackupId" is an array of 4 million zeros: 8 MB of text) costs the agent a
// small multiple of its text, not many copies of itself: it is moved, never copied, from the poll's answer to the
// manager that refuses it, and the ERROR line that shows the malformed request is cut as it is written, never built
// whole. The BrowseFolder after it is answered. Every level is logged, so that no line built only at TRACE escapes.
TEST_F(DispatchToJupPolicyTest, AWideCommandCostsASmallMultipleOfItsTextAndTheNextOneIsAnswered) {
  if (!test::HeapPeak::Available()) {
    GTEST_SKIP() << "the heap's peak is read from a sanitizer's allocator (the ASan and TSan builds)";
  }
  Load(Document());
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());
  AnswerBrowseFolder();
  BackupManagerSeams seams;
  seams.services.taskmaster = &mIdle;
  seams.services.dispatcher = &mDispatcher.Get();
  seams.services.configuration = &mHolder.Get();
  BackupManager manager(Cache(), Path((mFolder.Get() / "vss").string()), false, seams);

  // Within what the client reads of one event (JupClient::kMaxEventReadBytes): 128 MB once read.
  constexpr std::size_t kZeros = 4'000'000;
  const std::string head = R"({"id": 1, "data": {"Event": "StartBackup", "RequestId": "r-1", "Data": )"
                           R"({"BackupConfigurationId": 1, "BackupId": [)";
  std::string zeros(2 * kZeros, '0');
  for (std::size_t i = 1; i < zeros.size(); i += 2) {
    zeros[i] = ',';
  }
  zeros.back() = ']';
  const std::string answer = R"({"events": [)" + head + zeros + "}}}, " + BrowseFolder(2) + "]}";
  const std::size_t size = answer.size();
  mEndpoint.Answer(200, answer);

  test::LogCapture capture;
  std::size_t peak = 0;
  {
    test::HeapPeak heap;
    policy->AsyncPollJup();
    ASSERT_EQ(LastKnownId(), 2u);
    EXPECT_TRUE(Answered(2));
    // The manager's refusal: the request as it came (cut), then the error.
    EXPECT_TRUE(test::WaitUntil([&] { return !capture.Messages("ERROR").empty(); }));
    ASSERT_TRUE(test::WaitUntil([&] { return !mDispatcher.Pool().HasTaskContaining("Notify subscribers"); }));
    peak = heap.Bytes();
  }
  // The event as read costs 16 bytes a value, 8 times its text, and the last growth of its array 12 times more
  // while the old and the new storage both live; every copy of the event would add 8 times its text again.
  EXPECT_LT(peak, 24 * size) << "peak " << (peak >> 20) << " MiB for " << (size >> 20) << " MiB of text";
  const std::vector<std::string> errors = capture.Messages("ERROR");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].rfind(R"({"BackupConfigurationId":1,"BackupId":[0,0,0,)", 0), 0u) << errors[0].substr(0, 200);
  EXPECT_LT(errors[0].size(), kMaxLogLineBytes);
  EXPECT_NE(errors[0].find(" more bytes left out]"), std::string::npos);
}

// A volume source with a wide member the volume view does not read (an array of a million zeros: 2 MB of text) costs
// the commands that read the volume source a small multiple of their text too, as the wide StartBackup above: the
// member is never written out again nor read into a property tree, whose nodes cost a hundred bytes each.
TEST_F(DispatchToJupPolicyTest, AWideVolumeSourceCostsASmallMultipleOfItsText) {
  if (!test::HeapPeak::Available()) {
    GTEST_SKIP() << "the heap's peak is read from a sanitizer's allocator (the ASan and TSan builds)";
  }
  Load(Document());
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());
  AnswerBrowseFolder();
  BackupManagerSeams seams;
  seams.services.taskmaster = &mIdle;
  seams.services.dispatcher = &mDispatcher.Get();
  seams.services.configuration = &mHolder.Get();
  BackupManager manager(Cache(), Path((mFolder.Get() / "vss").string()), false, seams);

  constexpr std::size_t kZeros = 1'000'000;
  std::string zeros(2 * kZeros, '0');
  for (std::size_t i = 1; i < zeros.size(); i += 2) {
    zeros[i] = ',';
  }
  zeros.back() = ']';
  // A wide member the volume view never reads, and one it reads ("NetworkDrives").
  const auto source = [&](const char* member) {
    return R"("VolumeSource": {"Password": null, "EncryptionEnabled": false, ")" + std::string(member) + R"(": [)" +
           zeros + "}";
  };
  const struct {
    const char* name;
    std::string data;
    const char* queued;  // the task the manager queues; none: it refuses the request with an ERROR line
  } rows[] = {
      {"StartCleanup", R"({"CleanupId": "c", )" + source("Wide") + "}", nullptr},
      {"StartRestore",
       R"({"RestoreId": "r", "RestoreBackupConfigurationId": 1, "RestoreFromSnapshotId": 1, )"
       R"("OverwriteFiles": false, "Destination": "/r", "Inclusions": [], "Exclusions": [], )" +
           source("Wide") + "}",
       "Restore restore_id=r "},
      {"StartCleanup", R"({"CleanupId": "c", )" + source("NetworkDrives") + "}", nullptr},
  };
  std::uint64_t id = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t wide = ++id;
    const std::uint64_t browse = ++id;
    const std::string answer = R"({"events": [{"id": )" + std::to_string(wide) + R"(, "data": {"Event": ")" + row.name +
                               R"(", "RequestId": "r-)" + std::to_string(wide) + R"(", "Data": )" + row.data + "}}, " +
                               BrowseFolder(browse) + "]}";
    const std::size_t size = answer.size();
    mEndpoint.Answer(200, answer);
    test::LogCapture capture;
    std::size_t peak = 0;
    {
      test::HeapPeak heap;
      policy->AsyncPollJup();
      ASSERT_EQ(LastKnownId(), browse);
      EXPECT_TRUE(Answered(browse));
      // The manager is done: it refused the request (the volume source names no volume), or queued the job.
      EXPECT_TRUE(test::WaitUntil(
          [&] { return row.queued ? mIdle.HasTaskContaining(row.queued) : !capture.Messages("ERROR").empty(); }));
      ASSERT_TRUE(test::WaitUntil([&] { return !mDispatcher.Pool().HasTaskContaining("Notify subscribers"); }));
      peak = heap.Bytes();
    }
    EXPECT_LT(peak, 24 * size) << "peak " << (peak >> 20) << " MiB for " << (size >> 20) << " MiB of text";
  }
}

// An event whose text breaks a bracket or a string ("BackupId": [1, 2}}), which an endpoint that joins its senders'
// texts raw puts into its answer as it came, costs only what follows the break: the BrowseFolder before it is
// answered, the next poll starts past it and the BrowseFolder after it is answered; nothing is handled twice. Its id
// is read from its text before the break; where the break comes first (an endpoint that writes "data" before "id"),
// later ids are asked from until the answer no longer starts with it, so that a gap between ids costs a few polls.
TEST_F(DispatchToJupPolicyTest, ABrokenEventCostsOnlyWhatFollowsItsBreak) {
  Load(Document());
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());  // Active: answers are posted
  AnswerBrowseFolder();
  test::EventCollector started(mDispatcher.Get(), {"StartBackup"});
  const std::string broken =
      R"({"Event": "StartBackup", "RequestId": "s", "Data": {"BackupConfigurationId": 1, "BackupId": [1, 2}})";
  const struct {
    const char* name;
    std::uint64_t gap;  // between the ids of the first BrowseFolder and of the broken event
    std::function<std::string(std::uint64_t id)> text;
    int polls;  // at most
  } rows[] = {
      {"the id before the break", 1,
       [&](std::uint64_t id) { return R"({"id": )" + std::to_string(id) + R"(, "data": )" + broken + "}"; }, 2},
      {"the id after the break", 1,
       [&](std::uint64_t id) { return R"({"data": )" + broken + R"(, "id": )" + std::to_string(id) + "}"; }, 3},
      {"a string that does not end", 1,
       [](std::uint64_t id) {
         return R"({"data": {"Event": "StartBackup", "RequestId": "s\"}, "id": )" + std::to_string(id) + "}";
       },
       3},
      {"the id after the break, 1,000 ids after the last one", 1000,
       [&](std::uint64_t id) { return R"({"data": )" + broken + R"(, "id": )" + std::to_string(id) + "}"; }, 24},
  };
  std::uint64_t base = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t before = base + 1;
    const std::uint64_t brokenId = before + row.gap;
    const std::uint64_t after = brokenId + 1;
    const std::uint64_t last = brokenId + 500;  // a later one, so that a gap after the break loses nothing either
    mEndpoint.AddRawEvent(test::kAgentChannel, before, BrowseFolder(before));
    mEndpoint.AddRawEvent(test::kAgentChannel, brokenId, row.text(brokenId));
    mEndpoint.AddRawEvent(test::kAgentChannel, after, BrowseFolder(after));
    mEndpoint.AddRawEvent(test::kAgentChannel, last, BrowseFolder(last));
    test::LogCapture capture;
    int polls = 0;
    while (LastKnownId() < last && polls < 100) {
      policy->AsyncPollJup();
      ++polls;
    }
    EXPECT_EQ(LastKnownId(), last) << "after " << polls << " polls";
    EXPECT_LE(polls, row.polls);
    for (const std::uint64_t id : {before, after, last}) {
      EXPECT_TRUE(Answered(id)) << id;
    }
    policy->AsyncPollJup();
    EXPECT_EQ(mEndpoint.Requests().back().target, "/agents/77?events=parent&last-known-id=" + std::to_string(last));
    base = last;
  }
  ASSERT_TRUE(test::WaitUntil([&] { return !mDispatcher.Pool().HasTaskContaining("Notify subscribers"); }));
  // Each BrowseFolder once.
  const std::vector<std::string> posted = mEndpoint.Posted(test::kAgentChannel);
  EXPECT_EQ(CountContaining(posted, R"("Event":"FolderBrowsed")"), 3 * std::size(rows));
  EXPECT_TRUE(started.Events().empty());
}

// A break after the events of an answer leaves nothing more to fetch: the polling stays at its pace (Idle here) and
// the next poll is not due at once, however often the answer comes back so.
TEST_F(DispatchToJupPolicyTest, TextAfterTheAnswerLeavesThePollingAtItsPace) {
  Load(Document());
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());
  FallToIdle(*policy);
  const boost::shared_ptr<JupClientSchedule> schedule = policy->GetSchedule();
  for (const char* answer : {R"({"events": []} x)", R"({"events": [], "x": [1}})", R"({"events": []} x)"}) {
    SCOPED_TRACE(answer);
    schedule->Reschedule();  // as the pool does after each run
    mEndpoint.Answer(200, answer);
    policy->AsyncPollJup();
    EXPECT_EQ(schedule->GetMode(), JupClientMode::Idle);
    EXPECT_GT(schedule->GetNextRunTime(mClock.Now()), mClock.Now());
  }
}

// An answer of a million envelopes that read as JSON but are no events ({"id": N}, 14 MB) writes a bounded log at the
// agent's level: a line each for the first ones, then one line with the count. The BrowseFolder after them is
// answered.
TEST_F(DispatchToJupPolicyTest, AMillionRefusedEnvelopesWriteABoundedLog) {
  Load(Document());
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());
  AnswerBrowseFolder();
  constexpr std::uint64_t kRefused = 1'000'000;
  std::string answer = R"({"events": [)";
  for (std::uint64_t id = 1; id <= kRefused; ++id) {
    answer += R"({"id": )" + std::to_string(id) + "}, ";
  }
  answer += BrowseFolder(kRefused + 1) + "]}";
  mEndpoint.Answer(200, answer);
  std::size_t bytes = 0;
  std::size_t lines = 0;
  {
    test::LogCapture capture(log4cxx::Level::getDebug());
    policy->AsyncPollJup();
    ASSERT_EQ(LastKnownId(), kRefused + 1);
    EXPECT_TRUE(Answered(kRefused + 1));
    ASSERT_TRUE(test::WaitUntil([&] { return !mDispatcher.Pool().HasTaskContaining("Notify subscribers"); }));
    for (const test::LogRecord& record : capture.Records()) {
      bytes += record.message.size() + record.level.size() + 2;
      ++lines;
    }
  }
  EXPECT_LT(bytes, 1'000'000u) << lines << " lines";
}

// The events of an answer are read and handed on one at a time: fifty wide events (each an array of 100,000 zeros,
// 1.6 MB once read) that the agent drops cost the poll its text and one event at a time, not all fifty at once.
TEST_F(DispatchToJupPolicyTest, TheEventsOfAnAnswerAreReadOneAtATime) {
  if (!test::HeapPeak::Available()) {
    GTEST_SKIP() << "the heap's peak is read from a sanitizer's allocator (the ASan and TSan builds)";
  }
  Load(Document());
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());
  AnswerBrowseFolder();
  constexpr std::size_t kZeros = 100'000;
  constexpr std::uint64_t kWide = 50;
  std::string zeros(2 * kZeros, '0');
  for (std::size_t i = 1; i < zeros.size(); i += 2) {
    zeros[i] = ',';
  }
  zeros.back() = ']';
  std::string answer = R"({"events": [)";
  for (std::uint64_t id = 1; id <= kWide; ++id) {
    // A state, which no command takes: dropped as soon as it is read.
    answer += R"({"id": )" + std::to_string(id) + R"(, "data": {"Event": "BackupCompleted", "Data": {"Wide": [)" +
              zeros + "}}}, ";
  }
  answer += BrowseFolder(kWide + 1) + "]}";
  const std::size_t size = answer.size();
  mEndpoint.Answer(200, answer);
  std::size_t peak = 0;
  {
    test::HeapPeak heap;
    policy->AsyncPollJup();
    ASSERT_EQ(LastKnownId(), kWide + 1);
    EXPECT_TRUE(Answered(kWide + 1));
    ASSERT_TRUE(test::WaitUntil([&] { return !mDispatcher.Pool().HasTaskContaining("Notify subscribers"); }));
    peak = heap.Bytes();
  }
  // All fifty read at once cost eight times the text; the answer's text is held while it is read, and its buffer
  // once more while it arrives.
  EXPECT_LT(peak, 4 * size) << "peak " << (peak >> 20) << " MiB for " << (size >> 20) << " MiB of text";
}

// Accepted commands are held within the policy's budget (a test's own here): while their handlers hold more than it,
// the poller reads no further event. Twenty restores of 5,000 inclusions (about 2 MB each once read) in one answer,
// whose handler waits until the test lets it go: the poller stops after the first ones, holding no more than the
// budget and one restore. Stopped there (its task interrupted, as when the agent stops), it leaves the last-known id
// at the last restore handed on; the next poll brings the others, each once, and the BrowseFolder after them.
TEST_F(DispatchToJupPolicyTest, AcceptedCommandsAreHeldWithinABudget) {
  Load(Document());
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());
  AnswerBrowseFolder();
  constexpr std::size_t kBudget = 4u << 20;
  policy->SetCommandMemoryBudget(kBudget);
  struct Handler {
    boost::mutex mutex;
    boost::condition_variable changed;
    bool open = false;
    std::vector<std::string> handled;  // request ids
  };
  const auto handler = std::make_shared<Handler>();
  mDispatcher.Get().Subscribe("StartRestore", [handler](boost::shared_ptr<DispatcherEvent> event) {
    boost::unique_lock<boost::mutex> lock(handler->mutex);
    while (!handler->open) {
      handler->changed.wait(lock);
    }
    handler->handled.push_back(event->GetRequestId());
  });
  const auto open = [handler] {
    boost::lock_guard<boost::mutex> lock(handler->mutex);
    handler->open = true;
    handler->changed.notify_all();
  };
  std::string inclusions;
  for (int i = 0; i < 5000; ++i) {
    inclusions += std::string(i == 0 ? "" : ",") + R"({"Pattern":"p)" + std::to_string(i % 10) + R"(","Type":"File"})";
  }
  constexpr int kRestores = 20;
  for (int n = 1; n <= kRestores; ++n) {
    mEndpoint.AddEvent(test::kAgentChannel, R"({"data":{"Event":"StartRestore","RequestId":"r-)" + std::to_string(n) +
                                                R"(","Data":{"Inclusions":[)" + inclusions + "]}}}");
  }
  mEndpoint.AddEvent(test::kAgentChannel, BrowseFolder(kRestores + 1));
  const auto notifications = [this] {
    std::istringstream listing(mDispatcher.Pool().ListTasks());
    std::size_t count = 0;
    for (std::string line; std::getline(listing, line);) {
      count += line.find("Notify subscribers: StartRestore") != std::string::npos ? 1 : 0;
    }
    return count;
  };

  std::optional<test::HeapPeak> heap;
  if (test::HeapPeak::Available()) {
    heap.emplace();
  }
  std::atomic<bool> polled{false};
  boost::thread poller([&] {
    policy->AsyncPollJup();
    polled = true;
  });
  EXPECT_TRUE(test::WaitUntil([&] { return policy->IsWaitingForHandlers() || polled; }));
  EXPECT_TRUE(policy->IsWaitingForHandlers());
  EXPECT_LE(policy->GetHeldCommandBytes(), 2 * kBudget);
  EXPECT_LE(notifications(), 4u);
  if (heap) {
    // All twenty at once: 31 MiB; within the budget, the answer's text, the budget and a restore or two.
    EXPECT_LT(heap->Bytes(), 16u << 20) << "peak " << (heap->Bytes() >> 20) << " MiB";
    heap.reset();
  }
  const std::uint64_t handedOn = notifications();
  poller.interrupt();
  poller.join();
  EXPECT_EQ(LastKnownId(), handedOn);

  open();
  policy->AsyncPollJup();
  EXPECT_TRUE(Answered(kRestores + 1));
  ASSERT_TRUE(test::WaitUntil([&] { return notifications() == 0; }));
  std::vector<std::string> expected;
  for (int n = 1; n <= kRestores; ++n) {
    expected.push_back("r-" + std::to_string(n));
  }
  boost::lock_guard<boost::mutex> lock(handler->mutex);
  std::vector<std::string> handled = handler->handled;
  std::sort(handled.begin(), handled.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(handled, expected);
  // The events go with the tasks, a moment after the pool's list lets them go.
  EXPECT_TRUE(test::WaitUntil([&] { return policy->GetHeldCommandBytes() == 0; })) << policy->GetHeldCommandBytes();
}

// The poller waits only for memory that can be freed: once the handlers that hold the most have returned, it reads on
// even when what a handler still holds (a small command whose handler waits on the network, less than a sixteenth of
// the budget) and the next event would not fit together, and after an envelope it refuses it does not wait at all
// (that holds nothing). A command larger than the budget (a restore of about 2 MB once read; the budget a test's own
// 1 MiB) is read, handled, and the BrowseFolder after it answered while the other handler still waits.
TEST_F(DispatchToJupPolicyTest, ThePollerWaitsOnlyForMemoryThatCanBeFreed) {
  std::string inclusions;
  for (int i = 0; i < 5000; ++i) {
    inclusions += std::string(i == 0 ? "" : ",") + R"({"Pattern":"p)" + std::to_string(i % 10) + R"(","Type":"File"})";
  }
  const auto restore = [&inclusions](const std::string& channel, const std::string& requestId, std::size_t count) {
    const std::size_t bytes = count * std::string(R"({"Pattern":"p0","Type":"File"},)").size();
    return R"({"data":{"Event":")" + channel + R"(","RequestId":")" + requestId + R"(","Data":{"Inclusions":[)" +
           inclusions.substr(0, std::min(bytes - 1, inclusions.size())) + "]}}}";
  };
  struct Row {
    const char* name;
    std::string blocked;  // the command whose handler waits until the test lets it go; empty: none
    std::string large;    // the event after it
  };
  const std::vector<Row> rows = {
      {"a small handler waits, then a command larger than the budget",
       R"({"data":{"Event":"BrowseBackup","RequestId":"blocked","Data":{"SnapshotId":1}}})",
       restore("StartRestore", "large", 5000)},
      {"nothing else held, a command larger than the budget", "", restore("StartRestore", "large", 5000)},
      {"a handler holds more than a sixteenth, then an envelope refused larger than the budget",
       restore("StartRestore", "blocked", 500), restore("BackupCompleted", "large", 5000)},
  };
  Load(Document());
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());
  AnswerBrowseFolder();
  policy->SetCommandMemoryBudget(1u << 20);
  struct Gate {
    boost::mutex mutex;
    boost::condition_variable changed;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  const auto wait = [&gate](boost::shared_ptr<DispatcherEvent> event) {
    if (event->GetRequestId() != "blocked") {
      return;
    }
    const std::shared_ptr<Gate> held = gate;
    boost::unique_lock<boost::mutex> lock(held->mutex);
    while (!held->open) {
      held->changed.wait(lock);
    }
  };
  mDispatcher.Get().Subscribe("BrowseBackup", wait);
  mDispatcher.Get().Subscribe("StartRestore", wait);
  std::uint64_t request = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gate = std::make_shared<Gate>();
    if (!row.blocked.empty()) {
      mEndpoint.AddEvent(test::kAgentChannel, row.blocked);
    }
    mEndpoint.AddEvent(test::kAgentChannel, row.large);
    const std::uint64_t browse = mEndpoint.AddEvent(
        test::kAgentChannel, R"({"data":{"Event":"BrowseFolder","RequestId":"r-)" + std::to_string(++request) +
                                 R"(","Data":{"Pattern":""}}})");
    std::atomic<bool> polled{false};
    boost::thread poller([&] {
      policy->AsyncPollJup();
      polled = true;
    });
    EXPECT_TRUE(Answered(request, std::chrono::seconds(30)));
    EXPECT_FALSE(policy->IsWaitingForHandlers());
    {
      boost::lock_guard<boost::mutex> lock(gate->mutex);
      gate->open = true;
      gate->changed.notify_all();
    }
    // A poller that waits for what nothing frees would wait for ever: it is stopped, not waited for.
    EXPECT_TRUE(test::WaitUntil([&] { return polled.load(); }, std::chrono::seconds(30)));
    poller.interrupt();
    poller.join();
    EXPECT_EQ(LastKnownId(), browse);
    EXPECT_TRUE(test::WaitUntil([&] { return policy->GetHeldCommandBytes() == 0; }));
  }
}

// A command counts against the budget for as long as its event lives, not only while its handlers run: a handler
// that keeps the event after it returns (one that queues a task of its own with it, as the backup browser does) holds
// the poller back as one that runs long does, and a handler that throws lets it go. Ten BrowseBackups of about 400 KB
// once read each, the budget a test's own 1 MiB: with the handler keeping them, the poller stops after a few; let go,
// the others follow, and the BrowseFolder after them is answered.
TEST_F(DispatchToJupPolicyTest, ACommandIsHeldForAsLongAsItsEventLives) {
  std::string inclusions;
  for (int i = 0; i < 1000; ++i) {
    inclusions += std::string(i == 0 ? "" : ",") + R"({"Pattern":"p)" + std::to_string(i % 10) + R"(","Type":"File"})";
  }
  Load(Document());
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());
  AnswerBrowseFolder();
  constexpr std::size_t kBudget = 1u << 20;
  policy->SetCommandMemoryBudget(kBudget);
  struct Handler {
    std::mutex mutex;
    bool keep = false;
    std::vector<boost::shared_ptr<DispatcherEvent>> kept;
    std::size_t handled = 0;
  };
  const auto handler = std::make_shared<Handler>();
  mDispatcher.Get().Subscribe("BrowseBackup", [handler](boost::shared_ptr<DispatcherEvent> event) {
    std::lock_guard<std::mutex> lock(handler->mutex);
    ++handler->handled;
    if (!handler->keep) {
      throw std::runtime_error("the handler fails");
    }
    handler->kept.push_back(std::move(event));
  });
  std::uint64_t request = 200;
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "a handler that keeps the event" : "a handler that throws");
    {
      std::lock_guard<std::mutex> lock(handler->mutex);
      handler->keep = keep;
      handler->handled = 0;
    }
    constexpr std::size_t kCommands = 10;
    for (std::size_t n = 0; n < kCommands; ++n) {
      mEndpoint.AddEvent(test::kAgentChannel, R"({"data":{"Event":"BrowseBackup","RequestId":"k-)" + std::to_string(n) +
                                                  R"(","Data":{"Pad":[)" + inclusions + "]}}}");
    }
    mEndpoint.AddEvent(test::kAgentChannel, R"({"data":{"Event":"BrowseFolder","RequestId":"r-)" +
                                                std::to_string(++request) + R"(","Data":{"Pattern":""}}})");
    std::atomic<bool> polled{false};
    boost::thread poller([&] {
      policy->AsyncPollJup();
      polled = true;
    });
    if (keep) {
      EXPECT_TRUE(test::WaitUntil([&] { return policy->IsWaitingForHandlers() || polled; }));
      EXPECT_TRUE(policy->IsWaitingForHandlers());
      EXPECT_GT(policy->GetHeldCommandBytes(), kBudget / 16);
      EXPECT_LE(policy->GetHeldCommandBytes(), 2 * kBudget);
      std::lock_guard<std::mutex> lock(handler->mutex);
      EXPECT_LT(handler->kept.size(), kCommands / 2);
    }
    // Let go of what the handler kept until the poll is over.
    EXPECT_TRUE(test::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(handler->mutex);
      handler->kept.clear();
      return polled.load();
    }));
    poller.interrupt();
    poller.join();
    EXPECT_TRUE(Answered(request));
    std::lock_guard<std::mutex> lock(handler->mutex);
    EXPECT_EQ(handler->handled, kCommands);
    handler->kept.clear();
  }
  EXPECT_TRUE(test::WaitUntil([&] { return policy->GetHeldCommandBytes() == 0; }));
}

TEST_F(DispatchToJupPolicyTest, ActivateAccountSetsThePollingMode) {
  Load(Document(test::EndpointFixture::DefaultPace(), R"({"Interval": {"Idle": 30000, "Active": 2000, "RealTime": 100},
      "Timeout": {"Idle": 0, "Active": 120000, "RealTime": 5000}})"));
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());
  const boost::shared_ptr<JupClientSchedule> schedule = policy->GetSchedule();
  const struct {
    const char* mode;
    int expected;
    std::int64_t interval;
  } rows[] = {
      {"RealTime", JupClientMode::RealTime, 100},
      {"Active", JupClientMode::RealTime, 100},
      {"realtime", JupClientMode::RealTime, 100},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    mClock.Advance(std::chrono::seconds(4));
    schedule->Reschedule();
    policy->HandleIncomingJupEvent(
        json{{"id", 1}, {"data", {{"Event", "ActivateAccount"}, {"Data", {{"Mode", row.mode}}}}}});
    EXPECT_EQ(schedule->GetMode(), row.expected);
    EXPECT_EQ(schedule->GetIntervalMilliseconds(), row.interval);
    EXPECT_EQ(schedule->GetNextRunTime(mClock.Now()), mClock.Now());  // a poll is due at once
    EXPECT_EQ(schedule->GetTimeoutTime(), mClock.Now() + std::chrono::seconds(5));
  }
  EXPECT_TRUE(policy->IsActive());
}

// The password commands carry volume passwords encrypted to the agent's key, which the bootstrap file holds; the
// log may be uploaded: no line, TRACE included, shows them.
TEST_F(DispatchToJupPolicyTest, ThePasswordsOfIncomingCommandsNeverReachTheLog) {
  Load(Document());
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());
  const std::vector<std::string> secrets = {"a1b2c3d4e5f60718293a4b5c6d7e8f90", "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
                                            "5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b", "Zm9yIHRoZSBicm93c2UgcGFzc3dvcmQ="};
  const std::vector<json> envelopes = {
      {{"id", 1},
       {"data",
        {{"Event", "ChangeVolumePassword"},
         {"RequestId", "r-1"},
         {"Data",
          {{"OldEncryptedPasswordHex", secrets[0]},
           {"NewEncryptedPasswordHex", secrets[1]},
           {"VolumeUri", "zel://storage.example.test/v1/a/c"}}}}}},
      {{"id", 2},
       {"data",
        {{"Event", "VerifyVolumePassword"},
         {"RequestId", "r-2"},
         {"Data", {{"EncryptedPasswordHex", secrets[2]}, {"VolumeUri", "zel://storage.example.test/v1/a/c"}}}}}},
      {{"id", 3},
       {"data",
        {{"Event", "BrowseBackup"},
         {"RequestId", "r-3"},
         {"Data", {{"SnapshotId", 1}, {"VolumeSource", {{"Uri", "zel://s/v1/a/c"}, {"Password", secrets[3]}}}}}}}},
  };
  test::LogCapture capture;
  for (const json& envelope : envelopes) {
    policy->HandleIncomingJupEvent(envelope);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return !mDispatcher.Pool().HasTaskContaining("Notify subscribers"); }));
  std::size_t redacted = 0;
  for (const test::LogRecord& record : capture.Records()) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.level << " " << record.message;
    }
    redacted += record.level == "TRACE" && record.message.find("<redacted>") != std::string::npos ? 1 : 0;
  }
  // The envelopes were logged, their secrets shown as redacted.
  EXPECT_GE(redacted, envelopes.size());
}

// The forwarding rules: only in Active or RealTime, only local events, only the forwarded channels; the event as
// posted.
TEST_F(DispatchToJupPolicyTest, ForwardingRules) {
  Load(Document());
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());
  // Subscribed after the policy, the collector sees each notification after the policy's handler has run.
  test::EventCollector collector(mDispatcher.Get(), {"BackupCompleted", "FolderBrowsed", "BackupProgress",
                                                     "BackupSucceeded", "VolumePasswordChanged"});
  struct Row {
    const char* name;
    bool idle;
    DispatcherEvent event;
    const char* posted;  // empty: nothing
    const char* error;   // empty: none
  };
  const std::vector<Row> rows = {
      {"local state", false, DispatcherEvent("BackupCompleted", DispatcherEvent::kSourceLocal, true),
       R"({"Data":{},"Event":"BackupCompleted","MachineAgentId":77,"Succeeded":true})", ""},
      {"an answer", false,
       DispatcherEvent("FolderBrowsed", "req-4", json{{"Path", "/srv"}}, DispatcherEvent::kSourceLocal, false),
       R"({"Data":{"Path":"/srv"},"Event":"FolderBrowsed","MachineAgentId":77,"RequestId":"req-4","Succeeded":false})",
       ""},
      {"never echoed", false, DispatcherEvent("BackupProgress", DispatcherEvent::kSourceEndpoint, true), "",
       "Refusing to push event received from JUP back onto JUP: BackupProgress"},
      {"not a forwarded channel", false, DispatcherEvent("BackupSucceeded", DispatcherEvent::kSourceLocal, true), "",
       ""},
      {"not forwarded either", false, DispatcherEvent("VolumePasswordChanged", DispatcherEvent::kSourceLocal, true), "",
       ""},
      {"dropped in idle", true, DispatcherEvent("BackupCompleted", DispatcherEvent::kSourceLocal, true), "", ""},
      {"echo in idle, silently", true, DispatcherEvent("BackupProgress", DispatcherEvent::kSourceEndpoint, true), "",
       ""},
  };
  std::vector<std::string> posted;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    if (row.idle && policy->IsActive()) {
      FallToIdle(*policy);
    }
    test::LogCapture capture;
    mDispatcher.Get().Publish(row.event, false);
    ASSERT_EQ(collector.WaitFor(i + 1).size(), i + 1);
    if (*row.posted != '\0') {
      posted.push_back(row.posted);
    }
    EXPECT_EQ(mEndpoint.Posted(test::kAgentChannel), posted);
    EXPECT_EQ(capture.Messages("ERROR"),
              *row.error == '\0' ? std::vector<std::string>{} : std::vector<std::string>{row.error});
  }

  // After the tear-down nothing is forwarded, whatever the mode.
  policy->Configure();
  ASSERT_TRUE(policy->IsActive());
  policy->TearDown();
  mDispatcher.Get().Publish(DispatcherEvent("BackupCompleted", DispatcherEvent::kSourceLocal, true), false);
  ASSERT_EQ(collector.WaitFor(rows.size() + 1).size(), rows.size() + 1);
  EXPECT_EQ(mEndpoint.Posted(test::kAgentChannel), posted);
}

TEST_F(DispatchToJupPolicyTest, TheAgentIdOfTheV2Dialect) {
  test::TestHolder v2;
  test::Registration registration;
  registration.apiVersion = 2;
  test::Register(v2.Get(), mFolder.Get() / "cache", registration);
  test::LoadDocument(v2.Get(), Document());
  DispatchToJupPolicy policy(mIdle, mDispatcher.Get(), mJup, v2.Get(), mClock.Function());
  ASSERT_TRUE(policy.SetUp());
  policy.ForwardEventToJup(boost::make_shared<DispatcherEvent>("BackupQueued", DispatcherEvent::kSourceLocal, true));
  EXPECT_EQ(mEndpoint.Posted(test::kAgentChannel),
            std::vector<std::string>{
                R"({"Data":{},"Event":"BackupQueued","MachineAgentId":"agent-v2-77","Succeeded":true})"});
}

TEST_F(DispatchToJupPolicyTest, ConfigurationFaultsAndAFailedPoll) {
  Load(R"({"SystemPreferences": {"Jup": {"HostName": "h"}}})");
  EXPECT_FALSE(Make()->SetUp());  // no channel

  Load(Document());
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());
  FallToIdle(*policy);
  Load(Document("", R"({"Interval": {"Idle": 45000, "Active": "quick"}})", "agents/78"));
  const Exception e = test::ThrownError([&] { policy->Configure(); });
  EXPECT_EQ(e.GetErrorCode(), ExCode::MalformedData);
  EXPECT_EQ(e.GetDescription().rfind("Could not parse JUP polling config. ", 0), 0u) << e.GetDescription();
  EXPECT_EQ(policy->GetChannel(), "agents/78");
  EXPECT_EQ(policy->GetSchedule()->GetStatus().GetInterval(JupClientMode::Idle), milliseconds(45000));
  EXPECT_EQ(policy->GetSchedule()->GetMode(), JupClientMode::Idle);  // not raised

  // The poll asks for the channel it was configured with: a document installed without one (by a holder that
  // checks nothing) neither stops it nor changes what it polls.
  Load(Document());
  policy->Configure();
  Load(R"({"SystemPreferences": {}})");
  mEndpoint.AddEvent(test::kAgentChannel, R"({"data": {"Event": "BrowseFolder", "RequestId": "r-5"}})");
  test::EventCollector browse(mDispatcher.Get(), {"BrowseFolder"});
  EXPECT_NO_THROW(policy->AsyncPollJup());
  EXPECT_EQ(browse.WaitFor(1).size(), 1u);

  // A refused poll publishes nothing and leaves the mode.
  Load(Document());
  policy->Configure();
  FallToIdle(*policy);
  mEndpoint.Answer(500, R"({"error": "down"})");
  test::LogCapture capture;
  policy->AsyncPollJup();
  EXPECT_EQ(policy->GetSchedule()->GetMode(), JupClientMode::Idle);
  ASSERT_FALSE(capture.Messages("WARN").empty());
  EXPECT_NE(capture.Messages("WARN").back().find("JUP: Could not get events. The server returned 500"),
            std::string::npos);
}

// A poll that keeps failing the same way is told at most once a minute, with the count of the failures not told:
// at the pace of a busy endpoint a WARN line for each poll would fill the log. Another failure, or the same one
// after a poll that worked, is told at once.
TEST_F(DispatchToJupPolicyTest, AFailingPollIsToldOncePerFailureAndMinute) {
  Load(Document());
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());
  // The WARN lines of one poll; status 0: the endpoint answers as it does without a fault.
  const auto poll = [&](int status) {
    if (status != 0) {
      mEndpoint.Answer(status, R"({"error": "down"})");
    }
    test::LogCapture capture;
    policy->AsyncPollJup();
    return capture.Messages("WARN");
  };
  std::vector<std::size_t> counts;
  for (int i = 0; i < 5; ++i) {
    counts.push_back(poll(500).size());
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 0, 0, 0, 0}));
  mClock.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(poll(500).empty());
  mClock.Advance(std::chrono::seconds(1));
  const std::vector<std::string> again = poll(500);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].rfind("JUP: Could not get events, 5 more times since it was last logged:", 0), 0u) << again[0];
  EXPECT_NE(again[0].find("The server returned 500"), std::string::npos) << again[0];
  EXPECT_EQ(poll(503).size(), 1u);
  EXPECT_TRUE(poll(0).empty());
  EXPECT_EQ(poll(503).size(), 1u);
}

// A reload whose document lacks what the event-endpoint policies read is refused, with an ERROR naming what is
// missing: the document in force stays, nothing is told of a new one, and the polling goes on, so that a command
// sent after the reload still arrives.
TEST_F(DispatchToJupPolicyTest, AReloadThatLacksWhatThePollingReadsIsRefusedAndCommandsStillArrive) {
  const std::string pace = R"({"Interval": {"Idle": 20, "Active": 20, "RealTime": 20},
                               "Timeout": {"Idle": 0, "Active": 120000, "RealTime": 60000}})";
  const json good = json::parse(Document(pace, pace));
  std::mutex servedLock;
  json served = good;
  Configuration::Seams seams;
  seams.downloader = [&](const std::string&, const CleanString&) {
    std::lock_guard<std::mutex> guard(servedLock);
    return served.dump();
  };
  seams.dispatcher = [this] { return &mDispatcher.Get(); };
  seams.keySource = test::FixedKeySource();
  Configuration holder(seams);
  std::filesystem::create_directories(mFolder.Get() / "reload");
  test::Register(holder, mFolder.Get() / "reload", mRegistration);
  holder.SetAuthToken(CleanString("auth-1"));

  Taskmaster& pool = mDispatcher.Pool();
  ConfigurationPolicy configuration(ConfigurationPolicy::Seams{&holder, &pool, &mDispatcher.Get(), {}, {}});
  JupPolicy client(mJup, mDispatcher.Get(), holder, Cache());
  DispatchToJupPolicy bridge(pool, mDispatcher.Get(), mJup, holder);
  test::EventCollector loaded(mDispatcher.Get(), {"ConfigurationLoaded"});
  ASSERT_TRUE(configuration.SetUp());
  ASSERT_TRUE(client.SetUp());
  ASSERT_TRUE(bridge.SetUp());
  test::EventCollector commands(mDispatcher.Get(), {"BrowseFolder"});

  struct Row {
    const char* name;
    std::function<void(json&)> spoil;
    const char* named;  // in the ERROR line
  };
  const std::vector<Row> rows = {
      {"no channel", [](json& d) { d["SystemPreferences"]["Jup"].erase("Channel"); }, "SystemPreferences.Jup.Channel"},
      {"an empty channel", [](json& d) { d["SystemPreferences"]["Jup"]["Channel"] = ""; },
       "SystemPreferences.Jup.Channel"},
      {"no event-endpoint block", [](json& d) { d["SystemPreferences"].erase("Jup"); }, "SystemPreferences.Jup"},
      {"no host", [](json& d) { d["SystemPreferences"]["Jup"].erase("HostName"); }, "SystemPreferences.Jup.HostName"},
      {"a polling value that is not a number",
       [](json& d) { d["SystemPreferences"]["Jup"]["Polling"]["Interval"]["Active"] = "quick"; },
       "SystemPreferences.Jup.Polling"},
      {"no heartbeat table", [](json& d) { d["SystemPreferences"]["Jup"].erase("Heartbeat"); },
       "SystemPreferences.Jup.Heartbeat"},
      {"a host with a scheme",
       [](json& d) {
         d["SystemPreferences"]["Jup"]["HostName"] =
             "https://" + d["SystemPreferences"]["Jup"]["HostName"].get<std::string>();
       },
       "SystemPreferences.Jup.HostName"},
      {"a host with a path after its first character",
       [](json& d) {
         const std::string host = d["SystemPreferences"]["Jup"]["HostName"].get<std::string>();
         d["SystemPreferences"]["Jup"]["HostName"] = host.substr(0, 1) + "/" + host.substr(1);
       },
       "SystemPreferences.Jup.HostName"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    {
      std::lock_guard<std::mutex> guard(servedLock);
      served = good;
      row.spoil(served);
    }
    test::LogCapture capture;
    // The reload on "ConfigurationChanged", run here as a worker would run it; its failure is the handler's.
    static_cast<void>(test::CatchError([&] {
      mDispatcher.Get().AsyncNotifySubscribers(
          "ConfigurationChanged",
          boost::make_shared<DispatcherEvent>("ConfigurationChanged", DispatcherEvent::kSourceEndpoint, true));
    }));
    const std::vector<std::string> errors = capture.Messages("ERROR");
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [&](const std::string& line) {
                              return line.rfind("Configuration refused", 0) == 0 &&
                                     line.find(row.named) != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(errors);
    EXPECT_EQ(holder.GetSection("SystemPreferences.Jup").get<std::string>("Channel", ""), test::kAgentChannel);

    mEndpoint.AddEvent(test::kAgentChannel,
                       R"({"data": {"Event": "BrowseFolder", "RequestId": "r-)" + std::to_string(i) + "\"}}");
    ASSERT_EQ(commands.WaitFor(i + 1).size(), i + 1);
    EXPECT_EQ(commands.Events().back().GetRequestId(), "r-" + std::to_string(i));
  }
  EXPECT_EQ(loaded.Events().size(), 1u);  // the first document only: the refused ones were never announced

  bridge.TearDown();
  client.TearDown();
  configuration.TearDown();
}

// The three event-endpoint policies on a running pool, as the agent runs them: a command comes in, a state goes
// out, heartbeats go out; after the tear-down nothing reaches the policies.
TEST_F(DispatchToJupPolicyTest, StartPublishAndStopOnARunningPool) {
  Load(Document(R"({"Interval": {"Idle": 3600000, "Active": 20, "RealTime": 20},
                    "Timeout": {"Idle": 0, "Active": 120000, "RealTime": 60000}})",
                R"({"Interval": {"Idle": 30000, "Active": 20, "RealTime": 0},
                    "Timeout": {"Idle": 0, "Active": 120000, "RealTime": 60000}})"));
  mEndpoint.AddEvent(test::kAgentChannel, R"({"data": {"Event": "StartBackup", "RequestId": "r-1"}})");
  mEndpoint.AddEvent("agents", R"({"data": {"Event": "ActivateAccount", "Data": {"Mode": "RealTime"}}})");
  Taskmaster& pool = mDispatcher.Pool();
  test::EventCollector commands(mDispatcher.Get(), {"StartBackup", "ActivateAccount"});

  auto client = std::make_unique<JupPolicy>(mJup, mDispatcher.Get(), mHolder.Get(), Cache());
  auto heartbeat = std::make_unique<HeartbeatPolicy>(pool, mDispatcher.Get(), mJup, mHolder.Get());
  auto bridge = std::make_unique<DispatchToJupPolicy>(pool, mDispatcher.Get(), mJup, mHolder.Get());
  ASSERT_TRUE(client->SetUp());
  ASSERT_TRUE(heartbeat->SetUp());
  ASSERT_TRUE(bridge->SetUp());
  ASSERT_EQ(commands.WaitFor(2).size(), 2u);
  ASSERT_TRUE(test::WaitUntil([&] { return bridge->GetSchedule()->GetMode() == JupClientMode::RealTime; }));

  test::EventCollector states(mDispatcher.Get(), {"BackupQueued"});
  mDispatcher.Get().Publish(DispatcherEvent("BackupQueued", "r-1", json::object(), DispatcherEvent::kSourceLocal, true),
                            true);
  ASSERT_EQ(states.WaitFor(1).size(), 1u);
  ASSERT_TRUE(test::WaitUntil([&] {
    const std::vector<std::string> posted = mEndpoint.Posted(test::kAgentChannel);
    return CountContaining(posted, "\"Event\":\"BackupQueued\"") == 1 && CountContaining(posted, "Heartbeat") >= 2;
  }));

  bridge->TearDown();
  heartbeat->TearDown();
  client->TearDown();
  bridge.reset();
  heartbeat.reset();
  client.reset();
  EXPECT_FALSE(pool.HasTaskContaining("Poll JUP"));
  EXPECT_FALSE(pool.HasTaskContaining("Post heartbeat"));
  const std::size_t postedBefore = mEndpoint.Posted(test::kAgentChannel).size();
  mDispatcher.Get().Publish(DispatcherEvent("BackupQueued", DispatcherEvent::kSourceLocal, true), true);
  mDispatcher.Get().Publish("ActivateAccount", json{{"Mode", "Active"}}, false);
  ASSERT_EQ(states.WaitFor(2).size(), 2u);
  ASSERT_EQ(commands.WaitFor(3).size(), 3u);
  EXPECT_EQ(mEndpoint.Posted(test::kAgentChannel).size(), postedBefore);
}

}  // namespace
}  // namespace zel
