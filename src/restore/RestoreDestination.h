#pragma once

// zel::RestoreDestination: the restore's way of touching its destination file system, so that restoring items from
// a downloaded vault never passes through a link the restore created and never removes a file of the user's.
//
//   - Links. The restore records every link it creates (RecordLink). PrepareDirectory makes sure that a directory
//     that items go into is reached without passing through such a link: each existing level of the directory is
//     examined without following its last component, and a level that is a recorded link is refused. With a
//     destination folder, every level below that folder is refused when it is a link or a junction, whoever made
//     it: below the destination everything comes from the vault, this run's or an earlier restore's. Missing
//     levels are made afresh. The check is remembered until the next link is recorded.
//   - Side files. The local file system keeps "<file>.meta.json" beside a file it stores encrypted, and deletes
//     that name along with the file; in a restore destination such a name is the user's own data. Remove deletes
//     an entry without it (the entry is first renamed to its temporary name "<path>.restore.atmpw" when a
//     "<path>.meta.json" exists), and Exists counts an entry whose "<path>.meta.json" cannot be parsed (the file
//     system's Stat fails with 5007 after it has seen the entry) as present.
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
#include <string>
#include <unordered_set>

namespace zel {

class RestoreDestination {
 public:
  static constexpr const char* TEMPORARY_SUFFIX = ".restore.atmpw";
  static constexpr const char* SIDE_FILE_SUFFIX = ".meta.json";

  // destinationRoot: the destination folder, empty when items go back to their own folders.
  RestoreDestination(AbstractFsPtr fs, const Path& destinationRoot);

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
  // Makes directory exist, reached without passing through a link the restore created (see above).
  void PrepareDirectory(const Path& directory);
  // The restore created a link (or junction) at the path.
  void RecordLink(const Path& path);

 private:
  // Stat that reports the entry, not its side file: false when nothing is there; unknownKind when the side file
  // made the status fail.
  bool StatEntry(const Path& path, FileStat& stat, bool& unknownKind);
  std::string Key(const Path& path) const;
  bool IsBelowRoot(const Path& path) const;

  const AbstractFsPtr mFs;
  Path mRoot;
  std::unordered_set<std::string> mLinks;
  // The directory PrepareDirectory checked last, and the number of links recorded then.
  Path mVerified;
  std::uint64_t mVerifiedLinks;
};

}  // namespace zel
