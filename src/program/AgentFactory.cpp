#include "program/AgentFactory.h"

#include "foundation/Checks.h"

#include <atomic>

namespace zel {
namespace {

// Stands in until the agent's library is part of the program: it cannot start.
class UnavailableAgent : public RunnableAgent {
 public:
  bool Start() override {
    ZEL_LOG_ERROR("The agent is not part of this build");
    mShutDown = true;
    return false;
  }
  void Stop() override { mShutDown = true; }
  bool IsShutDown() const override { return mShutDown; }

 private:
  std::atomic<bool> mShutDown{false};
};

}  // namespace

std::shared_ptr<RunnableAgent> MakeAgent(const AgentSettings& settings) {
  return std::make_shared<UnavailableAgent>();
}

}  // namespace zel
