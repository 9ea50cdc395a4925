#pragma once

// What the files of zel::RestoreDestination share (RestoreDestination.cpp, RestoreDestination.HeldFolders.cpp,
// RestoreDestination.MadeFolders.cpp, RestoreDestination.MadeFolderSyncs.cpp): a folder's descriptor given back unless
// it is taken, the entry of a held folder opened as a folder without following a link, the comparison of two folders'
// identities, and the refusal of a link. Private to those files.

#include "foundation/Checks.h"
#include "foundation/Exception.h"
#include "foundation/Path.h"
#include "fs/AbstractFs.h"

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
