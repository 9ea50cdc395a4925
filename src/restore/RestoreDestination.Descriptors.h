#pragma once

// What the files of zel::RestoreDestination share (RestoreDestination.cpp, RestoreDestination.HeldFolders.cpp,
// RestoreDestination.MadeFolders.cpp, RestoreDestination.MadeFolderSyncs.cpp): a folder's descriptor given back unless
// it is taken, the entry of a held folder opened as a folder without following a link, the comparison of two folders'
// identities, and the refusal of a link. Private to those files.

#include "foundation/Checks.h"
#include "foundation/Exception.h"
#include "foundation/Path.h"
#include "fs/AbstractFs.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace zel::restore_destination {

inline bool SameFolder(const AbstractFs::FolderIdentity& a, const AbstractFs::FolderIdentity& b) {
  return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

[[noreturn]] inline void RefuseLink(const std::string& path) {
  ZEL_THROW(ExCode::AccessDenied, "Restore does not pass through a link {path=" + path + "}");
}

// The entry of the held folder opened as a folder, never through a link: a link or a file in its place (seen as a
// folder a moment ago, or just made) is refused as a link is, naming refused.
inline int OpenNotFollowing(AbstractFs& fs, int parent, const Path& entry, const std::string& refused) {
  try {
    return fs.OpenFolderAt(parent, entry, false);
  } catch (const Exception& e) {
    if (e.GetOriginatingErrorCode() == ExCode::NotADirectory) {
      RefuseLink(refused);
    }
    throw;
  }
}

// The value of the "user." mark of a folder made on the way at the path (its key): "fnv1a:" and the 16 lower-case
// hexadecimal digits of the FNV-1a hash of the path, short enough to lie in the folder's own inode where the file system
// keeps small attributes there (the path itself would take a block of its own for each folder).
inline std::string UserMarkValue(const std::string& key) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : key) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  constexpr char kDigits[] = "0123456789abcdef";
  std::string value = "fnv1a:0000000000000000";
  for (std::size_t i = value.size(); hash != 0; hash >>= 4) {
    value[--i] = kDigits[hash & 0xF];
  }
  return value;
}

// A descriptor the caller gives back unless it is taken.
class OpenedFolder {
 public:
  OpenedFolder(AbstractFs& fs, int folder) : mFs(fs), mFolder(folder) {}
  OpenedFolder(const OpenedFolder&) = delete;
  OpenedFolder& operator=(const OpenedFolder&) = delete;
  ~OpenedFolder() { mFs.CloseFolder(mFolder); }
  int Get() const { return mFolder; }
  int Take() { return std::exchange(mFolder, AbstractFs::kNoFolder); }
  void Reset(int folder) {
    mFs.CloseFolder(mFolder);
    mFolder = folder;
  }

 private:
  AbstractFs& mFs;
  int mFolder;
};

}  // namespace zel::restore_destination
