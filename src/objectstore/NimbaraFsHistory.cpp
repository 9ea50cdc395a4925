#include "objectstore/NimbaraFsHistory.h"

#include "objectstore/StorageConnection.h"

#include <algorithm>

namespace zel {

NimbaraFsHistory::NimbaraFsHistory() = default;

NimbaraFsHistory::~NimbaraFsHistory() = default;

bool NimbaraFsHistory::Exists(StorageConnection& connection, const std::string& container, const std::string& name) {
  if (Contains(name)) {
    return true;
  }
  ObjectStat stat;
  if (!connection.Stat(container, name, stat)) {
    return false;
  }
  Add(name);
  return true;
}

void NimbaraFsHistory::Add(const std::string& name) {
  std::lock_guard<std::mutex> lock(mMutex);
  AddWhileLocked(name);
}

void NimbaraFsHistory::Remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mMutex);
  const auto it = std::find(mNames.begin(), mNames.end(), name);
  if (it != mNames.end()) {
    mNames.erase(it);
  }
}

std::size_t NimbaraFsHistory::Size() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mNames.size();
}

bool NimbaraFsHistory::Contains(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return std::find(mNames.begin(), mNames.end(), name) != mNames.end();
}

void NimbaraFsHistory::AddWhileLocked(const std::string& name) {
  if (std::find(mNames.begin(), mNames.end(), name) != mNames.end()) {
    return;
  }
  while (mNames.size() > kCapacity) {
    mNames.pop_front();
  }
  mNames.push_back(name);
}

}  // namespace zel
