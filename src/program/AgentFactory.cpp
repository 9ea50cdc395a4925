#include "program/AgentFactory.h"

#include "agent/Agent.h"

namespace zel {
namespace {

// The agent behind the service host's interface; the agent stops itself when it is destroyed.
class AgentRunner : public RunnableAgent {
 public:
  explicit AgentRunner(const AgentSettings& settings) : mAgent(settings) {}

  bool Start() override { return mAgent.Start(); }
  void Stop() override { mAgent.Stop(); }
  bool IsShutDown() const override { return mAgent.IsShutDown(); }
  std::string GetStartFailure() const override { return mAgent.GetStartFailure(); }
  bool WereCredentialsRefused() const override { return mAgent.WereCredentialsRefused(); }

 private:
  Agent mAgent;
};

}  // namespace

std::shared_ptr<RunnableAgent> MakeAgent(const AgentSettings& settings) {
  return std::make_shared<AgentRunner>(settings);
}

}  // namespace zel
