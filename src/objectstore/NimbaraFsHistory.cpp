/*
 * Keeps a list in insertion order and a hash index of list positions in step under one mutex, so
 * lookup and removal need no scan.
 */
#include "objectstore/NimbaraFsHistory.h"

#include "objectstore/StorageConnection.h"

#include <iterator>

namespace zel {

NimbaraFsHistory::NimbaraFsHistory() = default;

NimbaraFsHistory::~NimbaraFsHistory() = default;

bool NimbaraFsHistory::Exists(StorageConnection& connection, const std::string& container, const std::string& name) {
  // The container is not part of the key, so one history must serve a single container.
  if (Contains(name)) {
    return true;
  }
  ObjectStat stat;
  if (!connection.Stat(container, name, stat)) {
    return false;
  }
  // Another thread may have added the name during the request; then this adds nothing.
  Add(name);
  return true;
}

void NimbaraFsHistory::Add(const std::string& name) {
  std::lock_guard<std::mutex> lock(mMutex);
  AddWhileLocked(name);
}

void NimbaraFsHistory::Remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mMutex);
  const auto it = mIndex.find(name);
  if (it != mIndex.end()) {
    // Goes first, as the position is read from the index entry.
    mNames.erase(it->second);
    mIndex.erase(it);
  }
}

std::size_t NimbaraFsHistory::Size() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mNames.size();
}

bool NimbaraFsHistory::Contains(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mIndex.count(name) != 0;
}

void NimbaraFsHistory::AddWhileLocked(const std::string& name) {
  if (mIndex.count(name) != 0) {
    return;
  }
  // With 10240 names none is dropped and the list grows to 10241; with 10241 one goes first.
  while (mNames.size() > kCapacity) {
    mIndex.erase(mNames.front());
    mNames.pop_front();
  }
  mNames.push_back(name);
  mIndex.emplace(name, std::prev(mNames.end()));
}

}  // namespace zel
