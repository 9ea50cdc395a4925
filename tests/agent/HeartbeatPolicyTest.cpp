/*
 * Tests how a heartbeat policy takes its channel and pace from a loaded configuration document,
 * posts its event to the endpoint and speeds up when the account is activated. A test loads a
 * document, makes a policy over the fixture's pool, dispatcher, client and holder, and calls
 * SetUp, which must succeed before a post goes out. The handlers are then called directly. Results
 * are read from the posts the endpoint recorded, from the policy's schedule or from captured log
 * lines. The fixture's clock is moved by hand, so time-outs pass without waiting.
 */
#include "EndpointTestSupport.h"
#include "agent/HeartbeatPolicy.h"
#include "agent/JupClientSchedule.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace zel {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// All values are milliseconds. The intervals differ from each other and from the hourly start
// value, so an interval read back tells which mode it came from.
constexpr char kPace[] = R"({"Interval": {"Idle": 600000, "Active": 5000, "RealTime": 250},
                             "Timeout": {"Idle": 0, "Active": 30000, "RealTime": 10000}})";

boost::shared_ptr<DispatcherEvent> Activate(const json& payload) {
  return boost::make_shared<DispatcherEvent>("ActivateAccount", payload, DispatcherEvent::kSourceEndpoint, true);
}

class HeartbeatPolicyTest : public test::EndpointFixture {
 protected:
  void SetUp() override {
    EndpointFixture::SetUp();
    ConfigureClient();
  }
  // SetUp is left to the caller, so a test can also act on a policy that has no channel yet.
  std::unique_ptr<HeartbeatPolicy> Make() {
    return std::make_unique<HeartbeatPolicy>(mIdle, mDispatcher.Get(), mJup, mHolder.Get(), mClock.Function());
  }
};

TEST_F(HeartbeatPolicyTest, PostsTheHeartbeatWithTheAgentsIdForEitherDialect) {
  Load(Document(kPace));
  auto policy = Make();
  policy->AsyncPostHeartbeatToJup();  // before the set-up: no channel yet, nothing sent
  EXPECT_TRUE(mEndpoint.Requests().empty());

  ASSERT_TRUE(policy->SetUp());
  EXPECT_TRUE(mIdle.HasTaskContaining("Post heartbeat to JUP (idle)"));
  EXPECT_EQ(policy->GetChannel(), test::kAgentChannel);
  policy->AsyncPostHeartbeatToJup();
  EXPECT_EQ(mEndpoint.Posted(test::kAgentChannel),
            std::vector<std::string>{R"({"Data":{},"Event":"Heartbeat","MachineAgentId":77})"});

  // The same client and endpoint now serve a holder registered with API version 2, whose agent id
  // is a string instead of the number 77. back() takes the latest post, whatever the first policy
  // sent before.
  test::TestHolder v2;
  test::Registration registration;
  registration.apiVersion = 2;
  test::Register(v2.Get(), mFolder.Get() / "cache", registration);
  test::LoadDocument(v2.Get(), Document(kPace));
  HeartbeatPolicy second(mIdle, mDispatcher.Get(), mJup, v2.Get(), mClock.Function());
  ASSERT_TRUE(second.SetUp());
  second.AsyncPostHeartbeatToJup();
  EXPECT_EQ(mEndpoint.Posted(test::kAgentChannel).back(),
            R"({"Data":{},"Event":"Heartbeat","MachineAgentId":"agent-v2-77"})");
}

TEST_F(HeartbeatPolicyTest, HourlyUntilActivatedThenAtTheConfiguredPace) {
  Load(Document(kPace));
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());
  const boost::shared_ptr<JupClientSchedule> schedule = policy->GetSchedule();
  EXPECT_EQ(schedule->GetNextRunTime(mClock.Now()), mClock.Now());  // the first heartbeat is due at once
  // The configured intervals wait for a mode change; the time-outs are in place.
  EXPECT_EQ(schedule->GetIntervalMilliseconds(), 3600000);
  EXPECT_EQ(schedule->GetStatus().GetTimeout(JupClientMode::RealTime), milliseconds(10000));

  struct Step {
    const char* name;
    json payload;
    int mode;
    std::int64_t interval;
  };
  // Only the first row changes the mode. "Active" is below RealTime, and "realtime" in lower case
  // is not a mode name, yet both renew the time-out.
  const std::vector<Step> steps = {
      {"realtime", {{"Mode", "RealTime"}}, JupClientMode::RealTime, 250},
      {"active keeps realtime", {{"Mode", "Active"}}, JupClientMode::RealTime, 250},
      {"other texts renew", {{"Mode", "realtime"}}, JupClientMode::RealTime, 250},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Nine seconds stay inside RealTime's time-out of 10, so no row starts with the mode already
    // lapsed.
    mClock.Advance(std::chrono::seconds(9));
    schedule->Reschedule();  // a heartbeat ran: the next one is an interval away
    policy->OnActivateAccount(Activate(step.payload));
    EXPECT_EQ(schedule->GetMode(), step.mode);
    EXPECT_EQ(schedule->GetIntervalMilliseconds(), step.interval);
    EXPECT_EQ(schedule->GetNextRunTime(mClock.Now()), mClock.Now());  // due at once
    EXPECT_EQ(schedule->GetTimeoutTime(), mClock.Now() + std::chrono::seconds(10));
  }
  // A payload without "Mode" throws out of the handler and leaves the mode as it was.
  EXPECT_THROW(policy->OnActivateAccount(Activate(json::object())), std::exception);
  EXPECT_EQ(schedule->GetMode(), JupClientMode::RealTime);

  // Unrenewed, RealTime falls to Active after its time-out, and Active to Idle after its own.
  mClock.Advance(std::chrono::seconds(11));
  // Called for its side effect: looking up the next run is what lets a lapsed mode fall.
  schedule->GetNextRunTime(mClock.Now());
  EXPECT_EQ(schedule->GetMode(), JupClientMode::Active);
  EXPECT_EQ(schedule->GetIntervalMilliseconds(), 5000);
  mClock.Advance(std::chrono::seconds(31));
  // 31 s exceed Active's 30. The next run is then 600000 ms away, the configured Idle interval,
  // and no longer the hour in force before activation.
  EXPECT_EQ(schedule->GetNextRunTime(mClock.Now()), mClock.Now() + std::chrono::minutes(10));
  EXPECT_EQ(schedule->GetMode(), JupClientMode::Idle);
}

TEST_F(HeartbeatPolicyTest, AFailedPostIsLoggedAndTheNextOneFollowsTheSchedule) {
  Load(Document(kPace));
  auto policy = Make();
  ASSERT_TRUE(policy->SetUp());
  mEndpoint.Answer(503, R"({"error": "busy"})");
  test::LogCapture capture;
  EXPECT_NO_THROW(policy->AsyncPostHeartbeatToJup());
  const std::vector<std::string> warnings = capture.Messages("WARN");
  // The client's own lines, then the policy's: the full text between line ends.
  ASSERT_FALSE(warnings.empty());
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(warnings.back().rfind("\n1: [zel::JupClient::PostEventRaw", 0), 0u) << warnings.back();
  EXPECT_NE(warnings.back().find("The server returned 503"), std::string::npos) << warnings.back();
  policy->AsyncPostHeartbeatToJup();
  EXPECT_EQ(mEndpoint.Posted(test::kAgentChannel).size(), 1u);
}

TEST_F(HeartbeatPolicyTest, ABadConfigurationFailsTheSetUpAndKeepsWhatWasRead) {
  // A pace with nothing but an Idle interval is incomplete. SetUp reports that by returning false,
  // whereas Configure, called directly below, throws.
  Load(Document(R"({"Interval": {"Idle": 1000}})"));
  auto policy = Make();
  EXPECT_FALSE(policy->SetUp());
  // The heartbeat is queued only once its channel is known.
  EXPECT_FALSE(mIdle.HasTaskContaining("Post heartbeat to JUP"));

  Load(Document(kPace));
  policy = Make();
  ASSERT_TRUE(policy->SetUp());
  // The channel and the Idle interval are already taken over when "soon" fails to convert. Nothing
  // is rolled back, so Active keeps the 5000 of the earlier document.
  Load(Document(R"({"Interval": {"Idle": 7000, "Active": "soon"}})", "", "agents/78"));
  test::ExpectError([&] { policy->Configure(); }, ExCode::MalformedData);
  EXPECT_EQ(policy->GetChannel(), "agents/78");
  EXPECT_EQ(policy->GetSchedule()->GetStatus().GetInterval(JupClientMode::Idle), milliseconds(7000));
  EXPECT_EQ(policy->GetSchedule()->GetStatus().GetInterval(JupClientMode::Active), milliseconds(5000));
  // With no channel in the document the previous one, "agents/78", stays in use.
  Load(R"({"SystemPreferences": {"Jup": {"HostName": "h"}}})");
  test::ExpectError([&] { policy->Configure(); }, ExCode::MalformedData);
  EXPECT_EQ(policy->GetChannel(), "agents/78");
}

}  // namespace
}  // namespace zel
