#pragma once

// zel::SingleAppInstance: the machine-wide mark of the running agent. Holding it means that no other agent process
// runs its policies: it is an exclusive lock (zel::DotLock, flock) on the file kLockFileName in the single-instance
// folder, held from construction until destruction. The kernel drops the lock when the process ends, however it
// ends, so a crashed agent never keeps the next one from starting.
//
// One thread uses one object. Not copyable.

#include "foundation/Path.h"

#include <boost/noncopyable.hpp>

#include <memory>

namespace zel {

class DotLock;

class SingleAppInstance : private boost::noncopyable {
 public:
  static constexpr const char* kLockFileName = "3d0f630b-ab9a-40c7-bb0f-3f7608e9e221.lock";

  // Makes the folder when missing (0700) and tries the lock once, without waiting. Never throws: when the lock is
  // held elsewhere (logged by the lock at ERROR) or the folder or file cannot be made (logged at ERROR), the object
  // is not the owner.
  explicit SingleAppInstance(const Path& folder);
  // Releases the lock when held.
  ~SingleAppInstance();

  // Whether this object holds the lock.
  bool IsOwner() const { return mOwner; }

 private:
  std::unique_ptr<DotLock> mLock;
  bool mOwner = false;
};

}  // namespace zel
