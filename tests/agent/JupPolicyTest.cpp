#include "EndpointTestSupport.h"
#include "agent/JupPolicy.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace zel {
namespace {

class JupPolicyTest : public test::EndpointFixture {};

TEST_F(JupPolicyTest, TheClientFollowsTheConfiguredHost) {
  Load(Document());
  auto policy = std::make_unique<JupPolicy>(mJup, mDispatcher.Get(), mHolder.Get(), Cache());
  ASSERT_TRUE(policy->SetUp());
  EXPECT_EQ(mJup.GetHost(), mEndpoint.Host());
  EXPECT_EQ(mJup.GetStateFile().ToString(), (mFolder.Get() / "cache" / "jup-client-state.json").string());

  // A load that names another host reaches the client through "ConfigurationLoaded"; the collector, subscribed
  // after the policy, sees each notification after the policy's handler.
  test::EventCollector collector(mDispatcher.Get(), {"ConfigurationLoaded"});
  Load(R"({"SystemPreferences": {"Jup": {"HostName": "jup.example.test:8443"}}})");
  mDispatcher.Get().Publish("ConfigurationLoaded", false);
  ASSERT_EQ(collector.WaitFor(1).size(), 1u);
  EXPECT_EQ(mJup.GetHost(), "jup.example.test:8443");

  // An empty host is handed on as it is; a missing one fails and leaves the client as it was.
  Load(R"({"SystemPreferences": {"Jup": {"HostName": ""}}})");
  policy->Configure();
  EXPECT_EQ(mJup.GetHost(), "");
  Load(R"({"SystemPreferences": {"Jup": {"Channel": "agents/77"}}})");
  test::ExpectError([&] { policy->Configure(); }, ExCode::MalformedData);
  EXPECT_EQ(mJup.GetHost(), "");

  // After the tear-down loads no longer reach the client.
  policy->TearDown();
  Load(R"({"SystemPreferences": {"Jup": {"HostName": "late.example.test"}}})");
  mDispatcher.Get().Publish("ConfigurationLoaded", false);
  ASSERT_EQ(collector.WaitFor(2).size(), 2u);
  EXPECT_EQ(mJup.GetHost(), "");
}

TEST_F(JupPolicyTest, ASetUpWithoutAHostFails) {
  Load(R"({"SystemPreferences": {"Logging": {"Level": "INFO"}}})");
  JupPolicy policy(mJup, mDispatcher.Get(), mHolder.Get(), Cache());
  EXPECT_FALSE(policy.SetUp());
  EXPECT_EQ(mJup.GetHost(), "");
}

}  // namespace
}  // namespace zel
