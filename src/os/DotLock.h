#pragma once

// zel::DotLock: an exclusive lock held through a file ("backup-running.lock"). While one holder has the lock,
// every other attempt to take it, through another object in this process or from another process, fails at once
// with code 3048; nothing waits. The lock ends when the holder unlocks, is destroyed, or its process ends, so a
// crashed holder leaves no stale lock. The file is created empty when missing (its folder is not), never read,
// written or deleted, and stays after unlock. Children the agent starts do not inherit the lock.
//
// Offers lock, try_lock and unlock so that std::unique_lock<DotLock>(lock, std::try_to_lock) can hold it; since
// try_lock throws rather than return false, the guard's constructor throws 3048 when the lock is held elsewhere.
//
//   try_lock  true, or 3048 "Failed to lock. {filename=..., errmsg=...}" (held elsewhere, missing folder, no
//             access), logged at ERROR first; the object then does not hold the lock (or keeps holding it when it
//             already did). A retry helps once the other holder is gone.
//   lock      not provided: always 9011 with an empty message.
//   unlock    releases the lock when held, otherwise nothing. 3049 "Failed to unlock. {...}" when the file cannot be
//             closed; the object counts as not holding the lock either way.
//   ~DotLock  releases the lock like unlock but never throws (a failure is logged at ERROR only).
//
// No lock of its own: one thread uses one object. Not copyable.

#include "foundation/Path.h"

#include <boost/noncopyable.hpp>

namespace zel {

class DotLock : private boost::noncopyable {
 public:
  // Stores the path; the file is not touched.
  explicit DotLock(const Path& lockFile);
  ~DotLock();

  bool try_lock();
  void lock();
  void unlock();

 private:
  // Closes the held file, which releases the lock; 0 or the errno of a failed close (logged at ERROR).
  int CloseLockFile() noexcept;

  static constexpr int kNoFile = -1;

  Path mLockFile;
  int mFile;  // the open lock file; kNoFile while the lock is not held
};

}  // namespace zel
