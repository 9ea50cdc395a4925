#include "agent/Agent.h"

#include "agent/AgentFiles.h"
#include "agent/AgentPolicy.h"
#include "foundation/Checks.h"

#include <utility>

namespace zel {

Agent::Agent(const AgentSettings& settings) : Agent(settings, [](Agent& agent) { return agent.MakeStandardChain(); }) {}

Agent::Agent(const AgentSettings& settings, ChainMaker makeChain)
    : mAgentSettings(settings), mMakeChain(std::move(makeChain)) {
  ZEL_ASSERT(!mAgentSettings.mConfigurationDirectory.IsEmpty());
  ZEL_ASSERT(!mAgentSettings.mLogDirectory.IsEmpty());
  ZEL_ASSERT(!mAgentSettings.mCacheDirectory.IsEmpty());
}

Agent::~Agent() {
  try {
    Stop();
  }
  ZEL_CATCH_AND_LOG()
}

bool Agent::Start() {
  std::lock_guard<std::mutex> lock(mLifecycleLock);
  mStartFailure.clear();
  mCredentialsRefused = false;
  // The flag of an earlier Stop: left raised, the new policies would read it as a refused sign-in.
  mShutdown.store(false);
  PolicyChain chain;
  bool prepared = false;
  try {
    RestrictNewFilesToOwner();
    CreatePrivateFolder(mAgentSettings.mLogDirectory);
    CreatePrivateFolder(mAgentSettings.mCacheDirectory);
    chain = mMakeChain(*this);
    prepared = true;
  }
  ZEL_CATCH_AND_LOG()
  if (!prepared) {
    mStartFailure = "The agent's folders could not be prepared (" + mAgentSettings.mLogDirectory.GetText() + ", " +
                    mAgentSettings.mCacheDirectory.GetText() + ")";
    StopLocked();
    return false;
  }

  for (const PolicyFactory& makePolicy : chain) {
    std::unique_ptr<AgentPolicy> policy;
    try {
      policy = makePolicy();
      ZEL_ASSERT_NOT_NULL(policy);
    }
    ZEL_CATCH_AND_LOG()
    // A policy that cannot even be made fails the start like one whose set-up fails; one that fails its set-up is
    // deleted without a tear-down (what it set up before failing ends with it).
    if (policy == nullptr || !policy->SetUp()) {
      mStartFailure =
          policy == nullptr ? std::string("A part of the agent could not be made") : policy->GetFailureCause();
      mCredentialsRefused = policy != nullptr && policy->WereCredentialsRefused();
      policy.reset();
      StopLocked();
      return false;
    }
    mPolicies.push_front(std::move(policy));
  }
  return true;
}

std::string Agent::GetStartFailure() const {
  std::lock_guard<std::mutex> lock(mLifecycleLock);
  return mStartFailure;
}

bool Agent::WereCredentialsRefused() const {
  std::lock_guard<std::mutex> lock(mLifecycleLock);
  return mCredentialsRefused || (!mPolicies.empty() && mShutdown.load());
}

void Agent::Stop() {
  std::lock_guard<std::mutex> lock(mLifecycleLock);
  StopLocked();
}

void Agent::StopLocked() {
  // The flag raised while the policies stand: kept, because the tear-down below removes what tells it.
  mCredentialsRefused = mCredentialsRefused || (!mPolicies.empty() && mShutdown.load());
  while (!mPolicies.empty()) {
    std::unique_ptr<AgentPolicy> policy = std::move(mPolicies.front());
    mPolicies.pop_front();
    policy->TearDown();
  }
  mShutdown.store(true);
}

std::vector<std::string> Agent::GetPolicyNames() const {
  std::lock_guard<std::mutex> lock(mLifecycleLock);
  std::vector<std::string> names;
  for (const std::unique_ptr<AgentPolicy>& policy : mPolicies) {
    names.push_back(policy->GetName());
  }
  return names;
}

}  // namespace zel
