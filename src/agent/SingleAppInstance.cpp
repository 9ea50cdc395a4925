/*
 * Makes the folder, then tries the lock once, turning failures to make or lock it into a false
 * mOwner that the caller reads through IsOwner.
 */
#include "agent/SingleAppInstance.h"

#include "agent/AgentFiles.h"
#include "foundation/Checks.h"
#include "os/DotLock.h"

#include <boost/thread/exceptions.hpp>

#include <exception>
#include <memory>

namespace zel {

SingleAppInstance::SingleAppInstance(const Path& folder) {
  try {
    // Comes first because the lock file lies inside this folder.
    CreatePrivateFolder(folder);
    mLock = std::make_unique<DotLock>(folder / kLockFileName);
    mOwner = mLock->try_lock();
  } catch (const Exception& exception) {
    // The lock's own refusal (3048) is already logged; a folder that cannot be made is not.
    if (exception.GetErrorCode() != ExCode::LockFailed) {
      ZEL_LOG_ERROR("Single instance: cannot take the lock in " << folder << ": " << exception.GetDescription());
    }
    mOwner = false;
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& exception) {
    ZEL_LOG_ERROR("Single instance: cannot take the lock in " << folder << ": " << exception.what());
    mOwner = false;
  }
}

// Defined here, where DotLock is a complete type, as unique_ptr needs to delete it.
SingleAppInstance::~SingleAppInstance() = default;

}  // namespace zel
