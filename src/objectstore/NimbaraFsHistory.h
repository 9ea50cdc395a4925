#pragma once

// zel::NimbaraFsHistory: the names of objects known to exist, so that the object-store file system can tell that a
// folder exists without asking the store each time (the parent folder of every encrypted whole-file write and of
// every opening for writing). Bounded: before a name is added, the oldest names are dropped while more than
// kCapacity remain, so it never holds more than kCapacity + 1 names. First in, first out: finding a name does not
// keep it longer. Names only, never contents or sizes.
//
// Threads: every member may be called from any thread; the list is guarded by one mutex, which is never held
// during a request to the store.

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zel {

class StorageConnection;

class NimbaraFsHistory {
 public:
  static constexpr std::size_t kCapacity = 10240;

  NimbaraFsHistory();
  virtual ~NimbaraFsHistory();
  NimbaraFsHistory(const NimbaraFsHistory&) = delete;
  NimbaraFsHistory& operator=(const NimbaraFsHistory&) = delete;

  // True when the name is remembered (no request); otherwise asks the store (Stat) and remembers a name it finds.
  // A missing name is not remembered, so it costs a request every time. Errors of the store pass through and
  // change nothing.
  virtual bool Exists(StorageConnection& connection, const std::string& container, const std::string& name);
  virtual void Add(const std::string& name);
  // Forgets the name; nothing when it is not remembered.
  virtual void Remove(const std::string& name);

  std::size_t Size() const;
  bool Contains(const std::string& name) const;

 protected:
  // Appends the name under the capacity rule; nothing when it is already remembered. mMutex must be held.
  virtual void AddWhileLocked(const std::string& name);

 private:
  mutable std::mutex mMutex;
  // Guarded by mMutex: the names oldest first, without duplicates, and where each stands in the list.
  std::list<std::string> mNames;
  std::unordered_map<std::string, std::list<std::string>::iterator> mIndex;
};

}  // namespace zel
