#pragma once

// What the files of zel::VaultRestoreEngine's item restore share (VaultRestoreEngine.Item.cpp,
// VaultRestoreEngine.Batches.cpp, VaultRestoreEngine.Placement.cpp): a rename that never replaces told apart from a
// taken name, and whether the sync of a folder's file system failed. Private to those files.

#include "foundation/Exception.h"
#include "fs/AbstractFs.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zel::restore_engine {

// Runs a rename that never replaces: false when it found the name taken. It tells a taken name from any other
// failure (refused, an I/O error, ...), which passes: that fails the item with its own error even while an entry is
// under the name.
template <typename Rename>
inline bool RenamedUnlessTaken(const Rename& rename) {
  try {
    rename();
    return true;
  } catch (const Exception& e) {
    if (e.GetOriginatingErrorCode() != ExCode::AlreadyExists) {
      throw;
    }
    return false;
  }
}

// Whether the sync of the folder's file system failed: a folder whose file system cannot be told apart counts as
// failed when any sync failed.
inline bool FileSystemFailed(const AbstractFs::FolderIdentity& folder, const std::vector<std::uint64_t>& failed) {
  return folder.known ? std::find(failed.begin(), failed.end(), folder.device) != failed.end() : !failed.empty();
}

}  // namespace zel::restore_engine
