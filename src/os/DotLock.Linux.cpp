#include "os/DotLock.h"

#include "foundation/Checks.h"
#include "os/Helpers.h"

#include <boost/format.hpp>

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zel {

DotLock::DotLock(const Path& lockFile) : mLockFile(lockFile), mFile(kNoFile) {}

DotLock::~DotLock() {
  // A throwing destructor would end the process; a failed close has been logged and the lock is gone anyway.
  CloseLockFile();
}

bool DotLock::try_lock() {
  ZEL_TRACE();
  // flock, not fcntl: fcntl locks belong to the process, so a second holder in this process would be let in and
  // closing any descriptor of the file would drop the lock. O_CLOEXEC keeps the descriptor, and with it the lock,
  // out of every child the agent starts.
  int file = -1;
  do {
    file = ::open(mLockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (file == -1 && errno == EINTR);
  int error = 0;
  if (file == -1) {
    error = errno;
  } else {
    int rc = -1;
    do {
      rc = ::flock(file, LOCK_EX | LOCK_NB);
    } while (rc == -1 && errno == EINTR);
    if (rc != 0) {
      error = errno;
      ::close(file);
    }
  }
  // A failure leaves a lock this object already held untouched (its own descriptor conflicts like any other).
  if (error != 0) {
    const std::string message = windows::GetErrorMessage(error);
    ZEL_LOG_ERROR("Could not open lock file: " << mLockFile.ToString() << ".  " << message << " (" << error << ")");
    ZEL_THROW(ExCode::LockFailed,
              boost::format("Failed to lock. {filename=%s, errmsg=%s}") % mLockFile.ToString() % message);
  }
  mFile = file;
  return true;
}

void DotLock::lock() {
  ZEL_THROW(ExCode::NotImplemented, std::string());
}

void DotLock::unlock() {
  ZEL_TRACE();
  const int error = CloseLockFile();
  if (error != 0) {
    ZEL_THROW(ExCode::UnlockFailed, boost::format("Failed to unlock. {filename=%s, errmsg=%s}") % mLockFile.ToString() %
                                        windows::GetErrorMessage(error));
  }
}

int DotLock::CloseLockFile() noexcept {
  if (mFile == kNoFile) {
    return 0;
  }
  const int file = mFile;
  mFile = kNoFile;
  // Release first, then close: the lock belongs to the open file, and a child being started right now holds a
  // copy of the descriptor until its program runs (close-on-exec copies are closed only then, after the parent
  // has gone on). Closing alone would leave the lock held through that window; unlocking drops it for every copy.
  // The agent starts no child that runs on without exec, so no copy of the descriptor unlocks behind our back.
  while (::flock(file, LOCK_UN) == -1 && errno == EINTR) {
  }
  // Linux releases the descriptor even when close reports EINTR; retrying could close someone else's.
  if (::close(file) == 0 || errno == EINTR) {
    return 0;
  }
  const int error = errno;
  ZEL_LOG_ERROR("Could not close lock file: " << mLockFile.ToString() << ".  " << windows::GetErrorMessage(error)
                                              << " (" << error << ")");
  return error;
}

}  // namespace zel
