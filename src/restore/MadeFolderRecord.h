#pragma once

// zel::MadeFolderRecord: the restore's own record of the folders it made on the way to items and whose recorded
// owner and mode are still to come, for destinations whose file system keeps no mark on a folder (RestoreDestination
// marks the folder itself where it can). It outlives the run: the next restore, with or without overwrite, still
// gives such a folder its recorded attributes.
//
// A folder is known by its identity (device and inode) and its absolute path together, so that a folder of the
// user's made at the same path later is not taken for it. The device number is the kernel's, which may change across
// a reboot (a disk found in another order, say): an entry of a renumbered device then matches no folder, and its
// folder counts as unmarked (it keeps its 0700 until a restore with overwrite); the entry stays until the folder
// would be recorded again.
//
// The file (docs/formats/restore-files.md) is a journal of lines "+ <device> <inode> <path in hexadecimal>" (a folder
// made) and "- <device> <inode> <path in hexadecimal>" (its attributes applied), read whole when first asked; a line
// that does not parse (the last one of a run killed while it wrote) is passed over. The first change of a run
// rewrites the file whole with the folders still recorded (temporary name, sync, rename), later ones append a line;
// an addition is synced before the call returns, or (the restore's) with the next Sync, one for a batch of folders;
// after a Sync or an appended line that failed, the next change, Sync or Rewrite writes the file whole again.
//
// Errors: those of the local file system (reading, writing, syncing the file); a failed change leaves the record as
// it was in memory. Not copyable; one thread at a time (the restore's).

#include "foundation/Path.h"
#include "fs/AbstractFs.h"

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace zel {

class MadeFolderRecord : private boost::noncopyable {
 public:
  static constexpr const char* FILE_NAME = "restore-made-folders";

  // The record kept as FILE_NAME through fs, rooted at its folder (which must exist).
  explicit MadeFolderRecord(AbstractFsPtr fs);
  ~MadeFolderRecord();

  bool Contains(const AbstractFs::FolderIdentity& identity, const std::string& path);
  // With sync, the entry is on the disk when this returns; without, once Sync returned.
  void Add(const AbstractFs::FolderIdentity& identity, const std::string& path, bool sync = true);
  // Puts what was written without a sync on the disk. Where that fails, the file is not trusted to carry a change
  // any more (the kernel reports a lost write once: a later sync of it could pass without it): the next change, Sync
  // or Rewrite writes it whole again, and what was written stays unsynced until one of them passes.
  void Sync();
  // Writes the file whole with the folders recorded (temporary name, sync, rename, the folder synced): a new file.
  void Rewrite();
  void Remove(const AbstractFs::FolderIdentity& identity, const std::string& path);

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  void Load();
  // Writes the change: the whole record the first time in this run, a line after that.
  void Write(const std::string& line, bool sync);

  AbstractFsPtr mFs;  // the file system of the record's folder
  bool mLoaded = false;
  bool mRewritten = false;
  bool mUnsynced = false;  // a line written since the file was last on the disk whole or synced
  std::map<Key, std::string> mFolders;
};

}  // namespace zel
