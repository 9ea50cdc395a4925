// The configuration policy: the first load at set-up (its failure fails the start), the 12-hour refresh on the pool's
// clock, the reload on "ConfigurationChanged", and no reload through a subscription that has ended.

#include "AgentTestSupport.h"
#include "agent/ConfigurationPolicy.h"
#include "foundation/Checks.h"
#include "support/LogCapture.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/PoolTestSupport.h"
#include "tasks/Taskmaster.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>

namespace zel::test {
namespace {

using json = nlohmann::json;

// The counters and switches are declared before mHolder because its download callback uses them,
// and mClock and mPool come before whatever is built on them. The policy is created in the tests,
// so it is gone before these members are destroyed.
class ConfigurationPolicyTest : public ::testing::Test {
 protected:
  ConfigurationPolicyTest()
      : mFolder("configuration"),
        mHolder([this](const std::string&, const CleanString&) {
          // Counted before the refusal, so failed downloads are included and a test can wait for
          // them as well.
          ++mDownloads;
          if (mRefuse) {
            ZEL_THROW(ExCode::UnexpectedApiStatus, "API: Could not download the agent's configuration.");
          }
          // "Load" carries the number of the download that produced the document. Reading it back
          // from the holder tells which document is in force: 2 after four downloads means that
          // the third and fourth were not accepted.
          json document = {{"Volumes", json::array()}, {"Load", mDownloads.load()}, {"SystemPreferences", Jup()}};
          if (mWithoutChannel) {
            document["SystemPreferences"]["Jup"].erase("Channel");
          }
          return document.dump();
        }),
        mPool(PoolSeams()),
        mDispatcher(&mPool) {
    WriteRegisteredBootstrap(mFolder.Get() / "bootstrap.json", {{"ApiHostName", "api.example.test"}});
    mHolder.Get().Bootstrap(Path((mFolder.Get() / "bootstrap.json").string()));
    mHolder.Get().SetAuthToken(CleanString("auth-1"));
  }
  // Stops the workers while the holder and the dispatcher still exist; members are destroyed only
  // after this body has run.
  ~ConfigurationPolicyTest() override { mPool.Stop(); }

  // What the agent's check asks of every document.
  static json Jup() {
    const json pace = {{"Interval", {{"Idle", 30000}, {"Active", 2000}, {"RealTime", 0}}},
                       {"Timeout", {{"Idle", 0}, {"Active", 120000}, {"RealTime", 60000}}}};
    return {
        {"Jup", {{"HostName", "jup.example.test"}, {"Channel", "agents/12"}, {"Polling", pace}, {"Heartbeat", pace}}}};
  }

  Taskmaster::Seams PoolSeams() {
    Taskmaster::Seams seams;
    // The pool and the policy read the same fake clock, so moving it once moves the schedule for
    // both.
    seams.now = mClock.Function();
    seams.logicalProcessors = 1;
    return seams;
  }

  ConfigurationPolicy::Seams Seams() {
    return ConfigurationPolicy::Seams{&mHolder.Get(), &mPool, &mDispatcher, mClock.Function(), {}};
  }

  // Runs the subscribers of "ConfigurationChanged" here, as a worker would.
  void DeliverChanged(const json& payload) {
    // The subscribers have finished when this returns, so a caller can check mDownloads at once,
    // even in tests where the pool never runs.
    mDispatcher.AsyncNotifySubscribers(
        "ConfigurationChanged", boost::shared_ptr<DispatcherEvent>(new DispatcherEvent(
                                    "ConfigurationChanged", "", payload, DispatcherEvent::kSourceEndpoint, true)));
  }

  // Moves the clock and lets the pool's scheduler look at it.
  void Advance(std::chrono::nanoseconds step) {
    // The pool only reads the clock when it has a reason to look, and moving it wakes nobody.
    // Queuing a small task gives it that reason, and waiting for the task shows that the pool has
    // been active since the move.
    mClock.Advance(step);
    Countdown ran;
    mPool.Queue(MakeTask("wake", "", [&ran] { ran.CountDown(); }));
    ASSERT_TRUE(ran.Wait());
  }

  TempFolder mFolder;
  std::atomic<int> mDownloads{0};
  std::atomic<bool> mRefuse{false};
  std::atomic<bool> mWithoutChannel{false};
  TestHolder mHolder;
  FakeClock mClock;
  Taskmaster mPool;
  Dispatcher mDispatcher;
};

TEST_F(ConfigurationPolicyTest, LoadsAtSetUpThenEveryTwelveHours) {
  mPool.SetNumThreads(1);
  mPool.Run();
  LogCapture capture;
  ConfigurationPolicy policy(Seams());
  ASSERT_TRUE(policy.SetUp());
  EXPECT_EQ(mDownloads.load(), 1);
  EXPECT_TRUE(mHolder.Get().IsInitialized());
  EXPECT_EQ(capture.Messages("INFO").back(), "configuration policy");
  EXPECT_TRUE(mPool.HasTaskContaining("Refresh configuration (idle)"));

  // Tests both sides of the limit: one millisecond short of the interval nothing is loaded, and
  // exactly at the interval the second download happens.
  Advance(ConfigurationPolicy::kRefreshInterval - std::chrono::milliseconds(1));
  EXPECT_EQ(mDownloads.load(), 1);
  Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitUntil([this] { return mDownloads.load() == 2; }));
  // The download is counted before the refresh has ended. Waiting until the task is idle again
  // makes sure that the next run is scheduled before the clock moves on.
  ASSERT_TRUE(WaitUntil([this] { return mPool.HasTaskContaining("Refresh configuration (idle)"); }));

  // A refresh that fails keeps the document and the schedule.
  mRefuse = true;
  // This is the third download, and it throws. The holder still has document 2, and the task goes
  // back to waiting.
  Advance(ConfigurationPolicy::kRefreshInterval);
  ASSERT_TRUE(WaitUntil([this] { return mDownloads.load() == 3; }));
  ASSERT_TRUE(WaitUntil([this] { return mPool.HasTaskContaining("Refresh configuration (idle)"); }));
  EXPECT_EQ(mHolder.Get().GetSection("Load").get_value<int>(), 2);
  // So does one whose document the agent's check refuses.
  mRefuse = false;
  mWithoutChannel = true;
  // The fourth download succeeds, but its document lacks the channel, so "Load" stays at 2 here as
  // well.
  Advance(ConfigurationPolicy::kRefreshInterval);
  ASSERT_TRUE(WaitUntil([this] { return mDownloads.load() == 4; }));
  ASSERT_TRUE(WaitUntil([this] { return mPool.HasTaskContaining("Refresh configuration (idle)"); }));
  EXPECT_EQ(mHolder.Get().GetSection("Load").get_value<int>(), 2);
  mWithoutChannel = false;
  Advance(ConfigurationPolicy::kRefreshInterval);
  ASSERT_TRUE(WaitUntil([this] { return mDownloads.load() == 5; }));
  // Waits for the value instead of checking it directly: the count reaches 5 inside the download,
  // before the holder has taken over the document.
  ASSERT_TRUE(WaitUntil([this] { return mHolder.Get().GetSection("Load").get_value<int>() == 5; }));
}

// The pool is never started, so the loads seen here come only from a set-up or from an event
// delivered by hand.
TEST_F(ConfigurationPolicyTest, ConfigurationChangedReloadsAtOnceUntilTheSubscriptionEnds) {
  {
    ConfigurationPolicy policy(Seams());
    ASSERT_TRUE(policy.SetUp());
    DeliverChanged(json::object());
    DeliverChanged(json{{"anything", true}});
    // One load from the set-up and one for each of the two events; what the payload holds makes no
    // difference.
    EXPECT_EQ(mDownloads.load(), 3);
    policy.TearDown();
    DeliverChanged(json::object());
    EXPECT_EQ(mDownloads.load(), 3);
  }
  {
    ConfigurationPolicy policy(Seams());
    ASSERT_TRUE(policy.SetUp());
  }
  // Deleted without a tear-down.
  DeliverChanged(json::object());
  // The second policy's set-up made the fourth download. The event after its end adds none, so the
  // destructor ends the subscription by itself.
  EXPECT_EQ(mDownloads.load(), 4);
}

// A first load that fails, or whose document the agent's check refuses, fails the set-up and says why.
TEST_F(ConfigurationPolicyTest, AFailedFirstLoadFailsTheSetUp) {
  struct Row {
    const char* name;
    bool refuse;
    bool withoutChannel;
    const char* cause;
  };
  const Row rows[] = {
      {"download refused", true, false, "API: Could not download the agent's configuration."},
      {"document refused", false, true, "Configuration refused: SystemPreferences.Jup.Channel is missing or empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mRefuse = row.refuse;
    mWithoutChannel = row.withoutChannel;
    // Starts the count again, so that the single download expected at the end belongs to this row.
    mDownloads = 0;
    LogCapture capture;
    ConfigurationPolicy policy(Seams());
    EXPECT_FALSE(policy.SetUp());
    EXPECT_EQ(policy.GetFailureCause(), std::string("The agent's configuration could not be loaded: ") + row.cause);
    const std::vector<std::string> errors = capture.Messages("ERROR");
    // Guards the index size() - 2 used below, which would wrap around with fewer than two
    // messages.
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(
        errors[errors.size() - 2].rfind("ConfigurationPolicy OnStart: Failed to download the user's settings: ", 0), 0u)
        << errors[errors.size() - 2];
    // The detailed message with the cause comes first, and the general one about the failed set-up
    // is last.
    EXPECT_NE(errors[errors.size() - 2].find(row.cause), std::string::npos);
    EXPECT_EQ(errors.back(), "Failed to set up configuration policy");
    EXPECT_FALSE(mHolder.Get().IsInitialized());
    EXPECT_FALSE(mPool.HasTaskContaining("Refresh configuration"));
    // The policy object is still alive here, yet the event does not lead to a second download: a
    // failed set-up leaves neither a scheduled refresh nor a working subscription.
    DeliverChanged(json::object());
    EXPECT_EQ(mDownloads.load(), 1);
  }
}

}  // namespace
}  // namespace zel::test
