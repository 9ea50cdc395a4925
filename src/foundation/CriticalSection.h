#pragma once

// The system's own mutual exclusion: a recursive mutex with a scoped guard, and a throwing guard over a
// boost::mutex that never waits.

#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <mutex>
#include <string>

namespace zel {

// A recursive mutex: the owning thread may lock it again and it stays owned until every lock() is matched by an
// unlock(). Reports no failures. Must not be destroyed while held.
class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  // Waits until the calling thread owns the section.
  void lock() { mMutex.lock(); }
  void unlock() { mMutex.unlock(); }

  // Locks on construction, unlocks on destruction (also when an exception passes).
  class ScopedLock {
   public:
    explicit ScopedLock(CriticalSection& section) : mSection(&section) { mSection->lock(); }
    ~ScopedLock() { mSection->unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

   private:
    CriticalSection* mSection;
  };

 private:
  std::recursive_mutex mMutex;
};

// Tries the mutex once, without waiting. When it is held elsewhere (by any thread, the caller included) the
// constructor throws code 9018 "could not lock mutex at FILE(LINE)" and holds nothing; otherwise the mutex is held
// until destruction. Belongs to one thread.
class MutexThrowableLock {
 public:
  MutexThrowableLock(const char* file, int line, boost::mutex& mutex);
  virtual ~MutexThrowableLock();

  MutexThrowableLock(const MutexThrowableLock&) = delete;
  MutexThrowableLock& operator=(const MutexThrowableLock&) = delete;

 private:
  boost::unique_lock<boost::mutex> mLock;
  std::string mFile;
  std::int32_t mLine;
};

}  // namespace zel
