#include "agent/AgentPolicy.h"

#include "foundation/Checks.h"

#include <boost/algorithm/string/case_conv.hpp>

#include <utility>

namespace zel {

AgentPolicy::AgentPolicy(std::string name) : mName(std::move(name)) {}

AgentPolicy::~AgentPolicy() = default;

std::string AgentPolicy::GetLogName() const {
  return boost::algorithm::to_lower_copy(mName);
}

bool AgentPolicy::SetUp() {
  ZEL_LOG_INFO("Setting up " << GetLogName());
  try {
    mIsSetUp = PerformSetup();
  }
  ZEL_CATCH_AND_LOG()
  if (!mIsSetUp) {
    ZEL_LOG_ERROR("Failed to set up " << GetLogName());
  }
  return mIsSetUp;
}

void AgentPolicy::TearDown() {
  ZEL_LOG_INFO("Tearing down " << GetLogName() << "...");
  try {
    PerformTeardown();
  }
  ZEL_CATCH_AND_LOG()
}

void AgentPolicy::PerformTeardown() {}

}  // namespace zel
