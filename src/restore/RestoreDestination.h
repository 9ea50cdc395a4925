#pragma once

// zel::RestoreDestination: the restore's way of touching its destination file system, so that restoring items from
// a downloaded vault never passes through a link the restore created and never removes a file of the user's.
//
//   - Links. The restore records every link it creates (RecordLink). PrepareDirectory makes sure that a directory
//     that items go into is reached without passing through such a link: each existing level of the directory is
//     examined without following its last component, and a level that is a recorded link is refused. With a
//     destination folder, every level below that folder is refused when it is a link or a junction, whoever made
//     it: below the destination everything comes from the vault, this run's or an earlier restore's. Without a
//     destination folder a level that is a link is refused where the snapshot records a folder (the predicate
//     given tells): a link planted in place of a backed-up folder would lead the restore, usually root, to write
//     and set owners anywhere. Such a link is followed only when nobody but root can have made it: the link is
//     root's and lies in a real folder of root's that neither its group nor others may write to (a "/home" moved to
//     "/usr/home" by the administrator). Links above what was backed up (a "home" that is a link) are followed.
//     Missing levels are made afresh, and remembered (WasMadeByRestore). Every item checks its levels again: a
//     folder swapped for a link during the run is caught at the next item.
//   - Side files. The local file system keeps "<file>.meta.json" beside a file it stores encrypted, and deletes
//     that name along with the file; in a restore destination such a name is the user's own data. Remove deletes
//     an entry without it (the entry is first renamed to a scratch name when a "<path>.meta.json" exists), and Exists
//     counts an entry whose "<path>.meta.json" cannot be parsed (the file system's Stat fails with 5007 after it has
//     seen the entry) as present.
//   - Scratch names: ".<16 hexadecimal digits><suffix>" in the entry's folder, random, so that they are short
//     whatever the entry's name (an entry's name plus a suffix may pass the file system's limit of a name, which
//     the file system gives for the folder: GetNameLimit).
//   - New files are written through the destination file system (Open for writing, which never follows a link and
//     leaves "<path>.meta.json" alone), not through its whole-file transfer, which removes that name.
//
// Errors: 3022 "Restore does not pass through a link {path=...}"; 3034 "File exists where directory expected.
// {path=...}" for a level that is no directory; errors of the file system pass unchanged (a real directory given to
// Remove: the file system's 3035).
//
// Threads: the restore's thread only. The file system is shared; this object keeps the record of links.

#include "foundation/Path.h"
#include "fs/AbstractFs.h"

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <unordered_set>

namespace zel {

class RestoreDestination {
 public:
  static constexpr const char* TEMPORARY_SUFFIX = ".restore.atmpw";
  static constexpr const char* SIDE_FILE_SUFFIX = ".meta.json";

  // Whether the snapshot records a folder (not a link) at a path of the destination.
  using FolderPredicate = std::function<bool(const Path& path)>;

  // destinationRoot: the destination folder, empty when items go back to their own folders; recordsFolder: asked
  // about links met without a destination folder (none: every such link is followed).
  RestoreDestination(AbstractFsPtr fs, const Path& destinationRoot, FolderPredicate recordsFolder = {});

  AbstractFs& Fs() { return *mFs; }
  const AbstractFsPtr& FsPtr() const { return mFs; }

  // Whether anything is at the path (see Side files above).
  bool Exists(const Path& path);
  // Whether the path is a directory that is no link and no junction.
  bool IsRealDirectory(const Path& path);
  // Removes a file or a link, leaving "<path>.meta.json" where it is. A real directory goes to the file system's
  // Delete, which refuses it.
  void Remove(const Path& path);
  // Removes the entry when it exists; whether it did.
  bool RemoveIfExists(const Path& path);
  // Makes directory exist, reached without passing through a link it must not follow (see above).
  void PrepareDirectory(const Path& directory);
  // A scratch name in the folder that nothing is at (see above).
  Path ScratchName(const Path& folder, const std::string& suffix);
  // The scratch name beside the path that only its name decides (16 hex digits of a hash of the name): the next
  // restore of the same item meets what a killed run left there.
  Path ScratchNameFor(const Path& path, const std::string& suffix);
  // "<path><suffix>" when that name fits the limit of the path's folder, otherwise a scratch name beside the path.
  Path NameBeside(const Path& path, const std::string& suffix);
  // Whether PrepareDirectory made the directory during this restore.
  bool WasMadeByRestore(const Path& directory) const;
  // The restore created a link (or junction) at the path.
  void RecordLink(const Path& path);

 private:
  // Stat that reports the entry, not its side file: false when nothing is there; unknownKind when the side file
  // made the status fail.
  bool StatEntry(const Path& path, FileStat& stat, bool& unknownKind);
  std::string Key(const Path& path) const;
  bool IsBelowRoot(const Path& path) const;
  // The link at the path (its status given) and the folder it lies in are root's, and that folder is a real one
  // that neither its group nor others may write to.
  bool OnlyRootCouldHaveMade(const Path& link, const FileStat& linkStatus);

  const AbstractFsPtr mFs;
  Path mRoot;
  FolderPredicate mRecordsFolder;
  std::unordered_set<std::string> mLinks;
  std::unordered_set<std::string> mMadeDirectories;
  std::mt19937_64 mRandom;
};

}  // namespace zel
