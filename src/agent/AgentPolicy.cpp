/*
 * Wraps a policy's own set-up and tear-down steps in logging and exception handling, and keeps a
 * one-line reason when the set-up fails. That reason is settled in order: the policy's own words,
 * then the exception's text, then a general sentence.
 */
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
  mFailureCause.clear();
  try {
    try {
      mIsSetUp = PerformSetup();
    } catch (const Exception& e) {
      if (mFailureCause.empty()) {
        SetFailureCause(e.GetOriginatingDescription());
      }
      // Passed on after noting the cause, so that the outer catch sequence does the logging for
      // both kinds of exception.
      throw;
    } catch (const std::exception& e) {
      if (mFailureCause.empty()) {
        SetFailureCause(e.what());
      }
      throw;
    }
  }
  ZEL_CATCH_AND_LOG()
  if (!mIsSetUp) {
    ZEL_LOG_ERROR("Failed to set up " << GetLogName());
    if (mFailureCause.empty()) {
      SetFailureCause("Failed to set up " + GetLogName());
    }
  } else {
    mFailureCause.clear();
  }
  return mIsSetUp;
}

void AgentPolicy::SetFailureCause(const std::string& cause) {
  // Without a line break find returns npos and substr keeps the whole text.
  mFailureCause = cause.substr(0, cause.find('\n'));
}

void AgentPolicy::SetCredentialsRefused(const std::string& cause) {
  SetFailureCause(cause);
  mCredentialsRefused = true;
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
