/*
 * Ties the single-instance lock to the policy's life: set-up creates the lock object and reports
 * its ownership, tear-down destroys it.
 */
#include "agent/SingleInstancePolicy.h"

#include "agent/SingleAppInstance.h"
#include "foundation/Checks.h"
#include "os/Environment.h"

namespace zel {

namespace {

constexpr const char* kDataFolderName = "stowagent";

}  // namespace

SingleInstancePolicy::SingleInstancePolicy(const Path& singleInstanceDirectory)
    : AgentPolicy("Single Instance Checking"), mFolder(singleInstanceDirectory) {}

SingleInstancePolicy::~SingleInstancePolicy() = default;

bool SingleInstancePolicy::PerformSetup() {
  // A repeated set-up reuses the first result, even a refusal; the lock is tried again only after
  // a tear-down.
  if (mInstance == nullptr) {
    if (mFolder.IsEmpty()) {
      // Stored in the member so that GetFolder and the failure cause name the folder really used.
      mFolder = Environment::GetCommonAppDataPath(kDataFolderName);
    }
    mInstance = std::make_unique<SingleAppInstance>(mFolder);
  }
  if (mInstance->IsOwner()) {
    ZEL_LOG_INFO("singleton policy");
    return true;
  }
  ZEL_LOG_ERROR("stowagent is already running. Shutting down to avoid conflicts.");
  SetFailureCause("Another stowagent is already running (its lock is in " + mFolder.GetText() + ")");
  return false;
}

void SingleInstancePolicy::PerformTeardown() {
  mInstance.reset();
}

}  // namespace zel
