// The agent with its own chain against the fake account service over TLS: it starts (registered settings, the
// trusted certificates of its configuration folder, authentication, the start-up notice, the configuration download),
// forwards a published job state to the account service and to the event endpoint (fake, over TLS) which it polls
// and sends heartbeats to, and stops (the shutdown notice, the handlers removed, the pool stopped, the
// single-instance lock released). Policies not built yet stand in their rows and succeed.

#include "AgentTestSupport.h"
#include "agent/Agent.h"
#include "agent/SingleInstancePolicy.h"
#include "config/Configuration.h"
#include "fake/FakeAccountService.h"
#include "http/HttpClient.h"
#include "services/endpoint/FakeEventEndpoint.h"
#include "tasks/Dispatcher.h"
#include "tasks/PoolTestSupport.h"
#include "tasks/Taskmaster.h"

#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <string>

namespace zel::test {
namespace {

using json = nlohmann::json;

FakeAccountService::Options Tls() {
  FakeAccountService::Options options;
  options.tls = true;
  return options;
}

TEST(AgentEndToEndTest, StartsForwardsAJobStateAndStops) {
  TempFolder folder("agent-e2e");
  ScopedEnv registry("STOWAGENT_REGISTRY_ROOT", (folder.Get() / "registry").string());
  ScopedEnv commonData("STOWAGENT_COMMON_DATA_ROOT", (folder.Get() / "common").string());
  ScopedEnv userData("XDG_DATA_HOME", (folder.Get() / "user").string());
  FakeAccountService fake(Tls());
  FakeEventEndpoint endpoint(true);
  fake.SetConfiguration(1, FakeAccountService::SampleConfigurationV1(endpoint.Host()));
  FakeAccountService::Agent registered;
  registered.username = "operator";
  registered.agentKey = "agent-key";
  registered.agentId = 12;
  registered.accountId = "account-3";
  fake.AddAgent(registered);
  HttpClient::GetInstance().SetSleeper([](std::uint16_t) { boost::this_thread::interruption_point(); });

  const stdfs::path configuration = folder.Get() / "config";
  WriteRegisteredBootstrap(configuration / "bootstrap.json", {{"ApiHostName", fake.Host()}});
  // Both fakes' certificate authorities are trusted.
  {
    std::ofstream bundle(configuration / "cacert.pem", std::ios::binary);
    bundle << std::ifstream(fake.CaCertificate(), std::ios::binary).rdbuf();
    bundle << std::ifstream(endpoint.CaCertFile(), std::ios::binary).rdbuf();
  }
  AgentSettings settings;
  settings.mConfigurationDirectory = Path(configuration.string());
  settings.mLogDirectory = Path((configuration / "log").string());
  settings.mCacheDirectory = settings.mConfigurationDirectory;
  settings.mVssDirectory = Path((configuration / "vss").string());
  settings.mSingleInstanceDirectory = Path((folder.Get() / "instance").string());

  Countdown polled;
  Countdown heartbeat;
  Countdown posted;
  endpoint.SetObserver([&](const EndpointRequest& request) {
    if (request.method == "GET") {
      polled.CountDown();
    } else if (request.body.find(R"("Event":"Heartbeat")") != std::string::npos) {
      heartbeat.CountDown();
    } else if (request.body.find(R"("Event":"BackupQueued")") != std::string::npos) {
      posted.CountDown();
    }
  });
  Countdown forwarded;
  fake.SetRequestObserver([&forwarded](const FakeRequest& request) {
    if (request.method == "POST" && request.path == "/v1.0/backup/queued") {
      forwarded.CountDown();
    }
  });

  Agent agent(settings);
  ASSERT_TRUE(agent.Start());
  EXPECT_FALSE(agent.IsShutDown());
  EXPECT_EQ(agent.GetPolicyNames().size(), 13u);
  EXPECT_EQ(Taskmaster::GetInstance()->GetState(), Taskmaster::State::Running);
  EXPECT_TRUE(std::regex_match(HttpClient::GetInstance().GetUserAgent(),
                               std::regex(R"(stowagent/[0-9a-f]{40} \(.+; 64-bit; r\d{6}\) uuid/.+)")));
  ASSERT_EQ(fake.Requests("POST", R"(/v1\.0/agent/auth)").size(), 1u);
  ASSERT_EQ(fake.Requests("POST", R"(/v1\.0/agent/startup)").size(), 1u);
  EXPECT_EQ(fake.Requests("GET", R"(/v1\.0/agent/configuration)").size(), 1u);
  EXPECT_TRUE(Configuration::GetInstance().IsInitialized());

  // A job's state, published as the jobs publish it, reaches the account service.
  Dispatcher::GetInstance()->Publish("BackupQueued", json{{"BackupId", "77"}}, true);
  ASSERT_TRUE(forwarded.Wait());
  // The event endpoint is polled, hears the heartbeat, and gets the state too (the polling is Active after start).
  EXPECT_TRUE(polled.Wait());
  EXPECT_TRUE(heartbeat.Wait());
  EXPECT_TRUE(posted.Wait());
  const std::vector<FakeRequest> states = fake.Requests("POST", R"(/v1\.0/backup/queued)");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(json::parse(states[0].body), (json{{"BackupId", "77"}}));

  agent.Stop();
  EXPECT_TRUE(agent.IsShutDown());
  EXPECT_TRUE(agent.GetPolicyNames().empty());
  EXPECT_EQ(fake.Requests("POST", R"(/v1\.0/agent/shutdown)").size(), 1u);
  EXPECT_FALSE(HttpClient::GetInstance().HasStatusRetryHandler(401));
  EXPECT_EQ(Taskmaster::GetInstance()->GetState(), Taskmaster::State::ShutDown);

  // The single-instance lock went with the agent: another start may take it.
  Agent next(settings, [](Agent& agent) {
    return Agent::PolicyChain{[&agent] {
      return std::unique_ptr<AgentPolicy>(new SingleInstancePolicy(agent.GetSettings().mSingleInstanceDirectory));
    }};
  });
  EXPECT_TRUE(next.Start());
}

}  // namespace
}  // namespace zel::test
