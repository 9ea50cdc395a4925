#pragma once

// Test support for the event-endpoint policies: a registered agent with a configuration holder, an HTTP client and
// an event-endpoint client of the test's own, the fake event endpoint (plain HTTP), a dispatcher over a running
// pool, an idle pool for the policies' own tasks (which tests run by hand) and a clock for their schedules.

#include "PolicyTestSupport.h"
#include "foundation/Path.h"
#include "http/HttpClient.h"
#include "services/JupClient.h"
#include "services/endpoint/FakeEventEndpoint.h"
#include "support/TestSupport.h"
#include "tasks/PoolTestSupport.h"
#include "tasks/Taskmaster.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zel::test {

inline constexpr char kAgentChannel[] = "agents/77";

class EndpointFixture : public ::testing::Test {
 protected:
  EndpointFixture() : mFolder("jup-policy"), mHttp(Path(std::string())), mJup(mHttp, mHolder.Get()) {
    mHttp.SetSleeper([](std::uint16_t) {});
  }

  void SetUp() override { Register(mHolder.Get(), mFolder.Get(), mRegistration); }

  // A document with the endpoint's host and channel, and the heartbeat and polling tables given as JSON objects
  // (empty: left out).
  std::string Document(const std::string& heartbeat = DefaultPace(), const std::string& polling = DefaultPace(),
                       const std::string& channel = kAgentChannel) const {
    std::string jup = R"({"HostName": ")" + mEndpoint.Host() + R"(", "Channel": ")" + channel + "\"";
    if (!heartbeat.empty()) {
      jup += R"(, "Heartbeat": )" + heartbeat;
    }
    if (!polling.empty()) {
      jup += R"(, "Polling": )" + polling;
    }
    return R"({"SystemPreferences": {"Jup": )" + jup + "}}}";
  }
  static std::string DefaultPace() {
    return R"({"Interval": {"Idle": 30000, "Active": 2000, "RealTime": 0},
               "Timeout": {"Idle": 0, "Active": 120000, "RealTime": 60000}})";
  }
  void Load(const std::string& document) { LoadDocument(mHolder.Get(), document); }
  Path Cache() const { return Path((mFolder.Get() / "cache").string()); }
  void ConfigureClient() { mJup.Configure(Cache(), mEndpoint.Host()); }

  Registration mRegistration;
  TempFolder mFolder;
  TestHolder mHolder;
  FakeEventEndpoint mEndpoint;
  HttpClient mHttp;
  JupClient mJup;
  FakeClock mClock;
  Taskmaster mIdle;  // the policies' tasks stay queued here; tests run their bodies
  RunningDispatcher mDispatcher;
};

}  // namespace zel::test
