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

class ConfigurationPolicyTest : public ::testing::Test {
 protected:
  ConfigurationPolicyTest()
      : mFolder("configuration"),
        mHolder([this](const std::string&, const CleanString&) {
          ++mDownloads;
          if (mRefuse) {
            ZEL_THROW(ExCode::UnexpectedApiStatus, "API: Could not download the agent's configuration.");
          }
          return json{{"Volumes", json::array()}, {"Load", mDownloads.load()}}.dump();
        }),
        mPool(PoolSeams()),
        mDispatcher(&mPool) {
    WriteRegisteredBootstrap(mFolder.Get() / "bootstrap.json", {{"ApiHostName", "api.example.test"}});
    mHolder.Get().Bootstrap(Path((mFolder.Get() / "bootstrap.json").string()));
    mHolder.Get().SetAuthToken(CleanString("auth-1"));
  }
  ~ConfigurationPolicyTest() override { mPool.Stop(); }

  Taskmaster::Seams PoolSeams() {
    Taskmaster::Seams seams;
    seams.now = mClock.Function();
    seams.logicalProcessors = 1;
    return seams;
  }

  ConfigurationPolicy::Seams Seams() {
    return ConfigurationPolicy::Seams{&mHolder.Get(), &mPool, &mDispatcher, mClock.Function()};
  }

  // Runs the subscribers of "ConfigurationChanged" here, as a worker would.
  void DeliverChanged(const json& payload) {
    mDispatcher.AsyncNotifySubscribers(
        "ConfigurationChanged", boost::shared_ptr<DispatcherEvent>(new DispatcherEvent(
                                    "ConfigurationChanged", "", payload, DispatcherEvent::kSourceEndpoint, true)));
  }

  // Moves the clock and lets the pool's scheduler look at it.
  void Advance(std::chrono::nanoseconds step) {
    mClock.Advance(step);
    Countdown ran;
    mPool.Queue(MakeTask("wake", "", [&ran] { ran.CountDown(); }));
    ASSERT_TRUE(ran.Wait());
  }

  TempFolder mFolder;
  std::atomic<int> mDownloads{0};
  std::atomic<bool> mRefuse{false};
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

  Advance(ConfigurationPolicy::kRefreshInterval - std::chrono::milliseconds(1));
  EXPECT_EQ(mDownloads.load(), 1);
  Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitUntil([this] { return mDownloads.load() == 2; }));
  ASSERT_TRUE(WaitUntil([this] { return mPool.HasTaskContaining("Refresh configuration (idle)"); }));

  // A refresh that fails keeps the document and the schedule.
  mRefuse = true;
  Advance(ConfigurationPolicy::kRefreshInterval);
  ASSERT_TRUE(WaitUntil([this] { return mDownloads.load() == 3; }));
  ASSERT_TRUE(WaitUntil([this] { return mPool.HasTaskContaining("Refresh configuration (idle)"); }));
  EXPECT_EQ(mHolder.Get().GetSection("Load").get_value<int>(), 2);
  mRefuse = false;
  Advance(ConfigurationPolicy::kRefreshInterval);
  ASSERT_TRUE(WaitUntil([this] { return mDownloads.load() == 4; }));
}

TEST_F(ConfigurationPolicyTest, ConfigurationChangedReloadsAtOnceUntilTheSubscriptionEnds) {
  {
    ConfigurationPolicy policy(Seams());
    ASSERT_TRUE(policy.SetUp());
    DeliverChanged(json::object());
    DeliverChanged(json{{"anything", true}});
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
  EXPECT_EQ(mDownloads.load(), 4);
}

TEST_F(ConfigurationPolicyTest, AFailedFirstLoadFailsTheSetUp) {
  mRefuse = true;
  LogCapture capture;
  ConfigurationPolicy policy(Seams());
  EXPECT_FALSE(policy.SetUp());
  const std::vector<std::string> errors = capture.Messages("ERROR");
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[errors.size() - 2].rfind("ConfigurationPolicy OnStart: Failed to download the user's settings: ", 0),
            0u)
      << errors[errors.size() - 2];
  EXPECT_NE(errors[errors.size() - 2].find("Could not download"), std::string::npos);
  EXPECT_EQ(errors.back(), "Failed to set up configuration policy");
  EXPECT_FALSE(mPool.HasTaskContaining("Refresh configuration"));
  DeliverChanged(json::object());
  EXPECT_EQ(mDownloads.load(), 1);
}

}  // namespace
}  // namespace zel::test
