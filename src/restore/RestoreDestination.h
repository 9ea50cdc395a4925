#pragma once

// zel::RestoreDestination: the restore's way of touching its destination file system, so that restoring items from
// a downloaded vault never passes through a link the restore created and never removes a file of the user's.
//
//   - Links. The restore records every link it creates (RecordLink). PrepareDirectory makes sure that a directory
//     that items go into is reached without passing through such a link: each existing level of the directory is
//     examined without following its last component, and a level that is a recorded link is refused. With a
//     destination folder, every level below that folder is refused when it is a link or a junction, whoever made
//     it: below the destination everything comes from the vault, this run's or an earlier restore's; links at or
//     above the destination folder are the user's choice of it. Without a destination folder one rule holds at every
//     level, whether the snapshot records a folder there, knows it only as the parent of its files, or lies above
//     everything backed up: a link is followed only when nobody but root (or the user the restore runs as) can have
//     made it, that is when the link is theirs and lies in a real folder of theirs that neither its group nor others
//     may write to (a "/home" moved to "/usr/home" by the administrator). A link planted by a user anywhere on an
//     item's way would otherwise lead the restore, usually root, to write and set owners where the user chose.
//     Missing levels are made afresh, their owner's alone (0700) until an item of the snapshot gives them its
//     attributes, and carry a mark that outlives the run (CarriesMadeMark): an extended attribute in the "trusted."
//     namespace, which only a privileged process can set, put on the fresh folder by descriptor before anything goes
//     into it; where the file system or the restore's rights refuse it, an entry of the MadeFolderRecord kept in the
//     record folder given. A folder that is not the restore's own user's when it is opened after its making (someone
//     swapped it) is not marked; this run, which made it, still gives it its record's attributes.
//   - Held folders. The walk goes by descriptor where the file system has them (AbstractFs's descriptor-relative
//     forms): from the top level down each level is opened in the one above it, never through a link it may not
//     follow, and what is opened is what was examined. The chain of the last directory prepared is known level by
//     level (path, identity, how it was reached); descriptors are held for the top level and for at most
//     HELD_LEVELS_MAX others, the deepest ones, so that the restore needs a bounded number of descriptors however deep
//     the tree. Every change of an entry beside an item (its file made, renames, removals, links, attributes, the
//     folder's sync) acts on the held folder: a level swapped for a link afterwards is never passed. Every item checks
//     its levels again, top down: a level whose descriptor is not held is opened afresh in the one above (with the
//     same no-follow rule, its identity compared with the one recorded) to check the next, and closed again; a level
//     no longer where it was is opened anew, and so met as the link it may now be. IsStillInPlace tells whether the
//     held chain is still the one its paths name, for a step that must not put a name where the item does not go.
//   - Side files. The local file system keeps "<file>.meta.json" beside a file it stores encrypted, and deletes
//     that name along with the file; in a restore destination such a name is the user's own data. Remove deletes
//     an entry without it (in a held folder the entry alone goes; on a file system without descriptors the entry is
//     first renamed to a scratch name when a "<path>.meta.json" exists), and Exists counts an entry whose
//     "<path>.meta.json" cannot be parsed (the file system's Stat fails with 5007 after it has seen the entry) as
//     present.
//   - Scratch names: ".<16 hexadecimal digits><suffix>" in the entry's folder, random, so that they are short
//     whatever the entry's name (an entry's name plus a suffix may pass the file system's limit of a name, which
//     the file system gives for the folder: GetNameLimit).
//   - New files are made in their held folder (CreateFile: the file system's OpenAt for writing, which never follows
//     a link and leaves "<path>.meta.json" alone), not through its whole-file transfer, which removes that name.
//
// Errors: 3022 "Restore does not pass through a link {path=...}" (also for a file made in a folder that was swapped
// for a link between its check and the file's making: the file goes again); 3034 "File exists where directory expected.
// {path=...}" for a level that is no directory; errors of the file system pass unchanged (a real directory given to
// Remove: the file system's 3035).
//
// Descriptors: at most HELD_LEVELS_MAX + 1 held, and two more for a moment while levels are checked or a mark is read.
//
// Threads: the restore's thread only. The file system is shared; this object keeps the record of links and the
// descriptors of the held folders (closed with it). Not copyable.

#include "foundation/Path.h"
#include "fs/AbstractFs.h"
#include "restore/MadeFolderRecord.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace zel {

class RestoreDestination {
 public:
  static constexpr const char* TEMPORARY_SUFFIX = ".restore.atmpw";
  static constexpr const char* SIDE_FILE_SUFFIX = ".meta.json";
  // The levels below the top whose descriptors are held at once.
  static constexpr std::size_t HELD_LEVELS_MAX = 32;
  // The mark of a folder made on the way whose recorded attributes are still to come.
  static constexpr const char* MADE_MARK = "trusted.stowagent.restore-made";

  // destinationRoot: the destination folder, empty when items go back to their own folders; recordFolder: where the
  // MadeFolderRecord is kept (empty: none, only marks on the folders and what this object remembers).
  RestoreDestination(AbstractFsPtr fs, const Path& destinationRoot, const Path& recordFolder = Path());
  RestoreDestination(const RestoreDestination&) = delete;
  RestoreDestination& operator=(const RestoreDestination&) = delete;
  ~RestoreDestination();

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
  // Makes directory exist, reached without passing through a link it must not follow, and holds it (see above).
  void PrepareDirectory(const Path& directory);
  // Changes of an entry, in its held folder (prepared first when another one is held). Both names of Rename lie in
  // one folder. MakeDir makes the folder its owner's alone when privately is set, else as anyone makes one.
  void RemoveDir(const Path& path);
  void Rename(const Path& from, const Path& to);
  void MakeDir(const Path& path, bool privately);
  void CreateSymlink(const Path& link, const Path& target, bool directory);
  void SetAttributes(const Path& path, const BasicFileAttributes& attributes);
  // Puts the entries of the path's folder on the disk.
  void SyncFolderOf(const Path& path);
  // Whether the path's folder is the one held, by descriptor.
  bool HoldsFolderOf(const Path& path) const;
  // Whether the path's folder is held and lies on a file system that one SyncFileSystemOf puts on the disk as a
  // sync of each file would (AbstractFs::SyncsWholeFileSystemAt): files written there may wait for that one sync.
  bool SyncsWholeFileSystemOf(const Path& path) const;
  // Puts everything written to the file system of the path's held folder on the disk at once.
  void SyncFileSystemOf(const Path& path);
  // Syncs the file at the path, in its held folder.
  void SyncEntry(const Path& path);
  // A fresh file, its owner's alone (AccessMode::WritePrivate), open for writing; 3022 when a level of its folder
  // was swapped before it was made.
  AbstractFileRefPtr CreateFile(const Path& path);
  // Whether the path's folder is the one held and every level of it is still where it was.
  bool IsStillInPlace(const Path& path);
  // A scratch name in the folder that nothing is at (see above).
  Path ScratchName(const Path& folder, const std::string& suffix);
  // The scratch name beside the path that only its name decides (16 hex digits of a hash of the name): the next
  // restore of the same item meets what a killed run left there.
  Path ScratchNameFor(const Path& path, const std::string& suffix);
  // "<path><suffix>" when that name fits the limit of the path's folder, otherwise a scratch name beside the path.
  Path NameBeside(const Path& path, const std::string& suffix);
  // "<path><suffix>" when that name fits the limit of the path's folder, otherwise the start of the path's name, "~",
  // 16 hexadecimal digits of a hash of the whole name and the suffix, cut to fit between two characters: a name the
  // user still recognises, which only the path decides. Where the limit leaves no room for the start of the name,
  // "~", as many of the digits as fit and the suffix; where not even "~", a digit and the suffix fit, the digits
  // alone, as many as fit: the name always fits.
  Path ShortenedNameBeside(const Path& path, const std::string& suffix);
  // Called before the folder last prepared is let go (another folder prepared, or a level of it found no longer
  // where it was): a caller that left work in that folder finishes it there while it is still held.
  void SetBeforeLeaving(std::function<void()> hook) { mBeforeLeaving = std::move(hook); }
  // Whether the directory (an entry of the folder held, prepared first when another one is held) was made on the way
  // to an item, by this restore or an earlier one, and has not received its recorded attributes since.
  bool CarriesMadeMark(const Path& directory);
  // The directory received its recorded attributes: its mark goes. 3018 when the mark stays.
  void ClearMadeMark(const Path& directory);
  // The restore created a link (or junction) at the path.
  void RecordLink(const Path& path);

 private:
  struct HeldFolder {
    std::string key;                      // the absolute path of the level
    int folder;                           // its descriptor; kNoFolder when not held (or the file system has none)
    bool throughLink;                     // reached by following a link
    AbstractFs::FolderIdentity identity;  // read when it was opened
    bool syncsWholeFileSystem;            // AbstractFs::SyncsWholeFileSystemAt, asked when it was opened
  };
  // Whether the entry (through a link there, with follow) is the held folder.
  bool IsHeldFolderAt(int parent, const Path& level, bool follow, const HeldFolder& held);

  // Stat that reports the entry, not its side file: false when nothing is there; unknownKind when the side file
  // made the status fail.
  bool StatEntry(const Path& path, FileStat& stat, bool& unknownKind);
  std::string Key(const Path& path) const;
  bool IsBelowRoot(const Path& path) const;
  std::size_t NameLimitOf(const Path& folder);
  // The link at the path (its status given) and the folder it lies in (parent, open as parentFolder) are root's or
  // the restore's own user's, and that folder is a real one that neither its group nor others may write to.
  bool OnlyRootCouldHaveMade(const Path& link, const FileStat& linkStatus, int parentFolder, const HeldFolder& parent);
  // A link met at the level (its status given, in parent open as parentFolder) that the restore must not follow.
  bool IsRefusedLink(const Path& level, const FileStat& stat, int parentFolder, const HeldFolder& parent);
  Path FolderPathOf(const Path& path) const;
  // The descriptor of the path's folder, prepared when another one is held.
  int FolderOf(const Path& path);
  // Opens the level in its held parent and holds it.
  void HoldLevel(int parent, const Path& level, bool link);
  // Whether level index (not the top) still is the entry its path names in its parent, open as parent.
  bool IsLevelInPlace(std::size_t index, int parent);
  // Opens level index afresh in its parent (open as parent) as HoldLevel did, and checks that it is the level
  // recorded; kNoFolder when it is not (or cannot be opened).
  int ReopenLevel(std::size_t index, int parent);
  // How many of the first count levels of the chain are still in place, checked top down (see Held folders). With
  // holdDeepest the last level found in place is held afterwards.
  std::size_t LevelsInPlace(std::size_t count, bool holdDeepest);
  bool IsInPlace();
  // Closes held descriptors, the shallowest below the top first, until at most HELD_LEVELS_MAX are held below it.
  void LimitHeldLevels();
  // Marks the folder just made and held (the chain's last level).
  void MarkMadeFolder();
  // Closes the held levels from the index down.
  void Release(std::size_t from);

  const AbstractFsPtr mFs;
  Path mRoot;
  std::uint32_t mRestoringUid;
  std::function<void()> mBeforeLeaving;
  std::string mNameLimitFolder;
  std::size_t mNameLimit = 0;
  std::unordered_set<std::string> mLinks;
  std::unordered_set<std::string> mMadeDirectories;  // made on the way during this run, marked or not
  std::unique_ptr<MadeFolderRecord> mRecord;
  std::vector<HeldFolder> mChain;  // from the top level down to the folder last prepared
  std::size_t mHeldBelowTop = 0;   // levels of the chain below the top whose descriptors are held
  std::mt19937_64 mRandom;
};

}  // namespace zel
