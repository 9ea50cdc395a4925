/*
 * Makes a busy mutex an immediate error that names the caller's file and line.
 */
#include "foundation/CriticalSection.h"

#include "foundation/Exception.h"

#include <boost/format.hpp>

namespace zel {

MutexThrowableLock::MutexThrowableLock(const char* file, int line, boost::mutex& mutex)
    : mLock(mutex, boost::try_to_lock), mFile(file != nullptr ? file : ""), mLine(line) {
  // On failure mLock owns nothing, so the throw leaves the other holder's lock untouched.
  if (!mLock.owns_lock()) {
    throw Exception("zel::MutexThrowableLock::MutexThrowableLock", "zel::MutexThrowableLock::MutexThrowableLock",
                    __LINE__, ExCode::MutexBusy, boost::format("could not lock mutex at %1%(%2%)") % mFile % mLine);
  }
}

MutexThrowableLock::~MutexThrowableLock() = default;

}  // namespace zel
