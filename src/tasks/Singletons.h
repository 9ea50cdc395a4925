#pragma once

// The process-wide singletons: Taskmaster::GetInstance (defined in Singletons.cpp), and the pattern every other
// accessor follows (Dispatcher::GetInstance, the configuration holder, the HTTP client).
//
// Each singleton type has a lock of its own and a pointer that starts null, shared by every accessor of the type.
// On every call an accessor takes the lock, creates the instance when the pointer is still null, reads the pointer and
// releases the lock: there is no unlocked fast path. The instance is made with the ordinary allocator and never
// destroyed. An exception from the constructor leaves the pointer null and reaches the caller; the next call tries
// again. An accessor that needs another singleton calls that one's accessor from inside its create function, so the
// locks are always taken in the order "outer accessor, then inner accessor" (the Dispatcher's before the Taskmaster's).
//
// An accessor of the pattern:
//
//   Dispatcher* Dispatcher::GetInstance() {
//     return GetOrCreateSingleton<Dispatcher>([] { return new Dispatcher(Taskmaster::GetInstance()); });
//   }

#include "foundation/CriticalSection.h"

namespace zel {

// One lazily created instance of T behind its own lock. Thread-safe.
template <typename T>
class SingletonSlot {
 public:
  SingletonSlot() = default;
  SingletonSlot(const SingletonSlot&) = delete;
  SingletonSlot& operator=(const SingletonSlot&) = delete;

  // create() returns a new T*; it runs at most once successfully, under the slot's lock.
  template <typename Create>
  T* Get(Create&& create) {
    CriticalSection::ScopedLock guard(mLock);
    if (mInstance == nullptr) {
      mInstance = create();
    }
    return mInstance;
  }

 private:
  CriticalSection mLock;
  T* mInstance = nullptr;  // guarded by mLock
};

// The process-wide slot of T: one per type, whatever accessor asks for it. Created on first use (also during
// static initialisation, from any thread) and never destroyed, so an accessor works at any moment of the
// process's life, exit included.
template <typename T>
SingletonSlot<T>& ProcessSingletonSlot() {
  static SingletonSlot<T>* const slot = new SingletonSlot<T>();
  return *slot;
}

// The process-wide instance of T, made by create on the first call from any accessor of T.
template <typename T, typename Create>
T* GetOrCreateSingleton(Create&& create) {
  return ProcessSingletonSlot<T>().Get(create);
}

}  // namespace zel
