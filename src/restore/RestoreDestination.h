#pragma once

// zel::RestoreDestination: the restore's way of touching its destination file system, so that restoring items from
// a downloaded vault never passes through a link the restore created and never removes a file of the user's.
//
//   - Links. The restore records every link it creates (RecordLink). PrepareDirectory makes sure that a directory
//     that items go into is reached without passing through such a link: each existing level of the directory is
//     examined without following its last component, and a level that is a recorded link is refused. With a
//     destination folder, every level below that folder is refused when it is a link or a junction, whoever made
//     it: below the destination everything comes from the vault, this run's or an earlier restore's. Everywhere else
//     (in place, and at and above a destination folder) one rule holds at every level, whether the snapshot records
//     a folder there, knows it only as the parent of its files, or lies above everything backed up: a link is
//     followed only when nobody but root (or the user the restore runs as) can have put it where it is, that is
//     when the link is theirs and lies in a trusted folder. The top level is trusted when it is theirs and neither
//     its group nor others may write to it; a level below is trusted when the one above is and it is theirs and
//     written by nobody else (a "/home" moved to "/usr/home" by the administrator is followed; a folder of root's
//     that a user moved into a folder of theirs is not trusted, and neither is a link in it). What a followed link
//     names is never left to the kernel: its text is read and walked one name at a time from "/" (or from the
//     link's folder), by the same rule (every level opened without following, every link met followed only under
//     the rule, at most LINKS_MAX links in all, else 3022; ".." goes to the folder above the one reached, trusted
//     only when that one was). A level reached through a link is trusted only when what the walk reached is. A
//     link planted by a user anywhere on an item's way would otherwise lead the restore, usually root, to write and
//     set owners where the user chose; a link a user puts in the place of the destination folder itself is refused
//     the same way, before the run as during it.
//   - Folders made on the way. Missing levels are made afresh, their owner's alone (0700) until an item of the
//     snapshot gives them its attributes, and carry a mark that outlives the run: an extended attribute in the
//     "trusted." namespace, which only a privileged process can set, whose value is the folder's path; where the
//     restore's rights refuse it, one in the "user." namespace whose value only the key kept in the record folder
//     gives (MadeMarkKey); where the file system refuses both (or no key can be had), an entry (identity and path) of
//     the MadeFolderRecord kept in the record folder given. A folder is made under a scratch name of its own beside its
//     name (SCRATCH_FOLDER_SUFFIX), opened there without following, accepted only when it is the restoring user's and
//     mode 0700, and empty where others may write to the folder it lies in (where only root and the restoring user may,
//     a trusted level, nobody else can have put anything under its name) (else it was swapped: 3022, and it is left
//     alone), marked by descriptor, then renamed to its name without replacing: a name never shows a folder without its
//     mark, whenever the run is killed (a scratch folder left by a killed run goes with the next making of the same
//     folder). This run knows each folder it made by its identity (device and inode) too. A folder item's own folder is
//     made so too, but given its recorded owner and mode instead of the mark before it takes its name
//     (MakeDirWithAttributes); but one whose recorded mode denies its owner access (DeniesItsOwner) is made as one made
//     on the way, and given its owner and mode only once the walk is done with it (GivePutOffFolderAttributes: reached
//     again, known by its identity). GiveFolderAttributes applies a folder item's recorded owner and mode on the entry
//     opened without following: to a folder this run made (the same identity), to one that carries a mark of its path
//     (or whose identity and path the record holds) while it is still as made (the restoring user's, mode 0700;
//     otherwise the mark says nothing any more and goes), and to any other folder only when asked to. A marked folder
//     keeps its mark until its owner and mode are set (3018 otherwise, the mode then left as made), and a record that
//     cannot be read fails the item that asks it. The record keys on the device number, which may change across a
//     reboot: a folder whose device was renumbered since counts as unmarked (it keeps its 0700 until a restore with
//     overwrite).
//   - Held folders. The walk goes by descriptor where the file system has them (AbstractFs's descriptor-relative
//     forms): from the top level down each level is opened in the one above it, never through a link it may not
//     follow, and what is opened is what was examined (a folder is opened at once, without following, and its one
//     status read on the open folder serves its trust and its identity; only what is no folder is looked at first).
//     The chain of the last directory prepared is known level by
//     level (path, identity, how it was reached, whether it is trusted); descriptors are held for the top level and
//     for at most HELD_LEVELS_MAX others, the deepest ones, so that the restore needs a bounded number of
//     descriptors however deep the tree. Every change of an entry beside an item (its file made, renames, removals,
//     links, attributes, the folder's sync) acts on the held folder: a level swapped for a link afterwards is never
//     passed. The levels are checked again, top down, when the walk comes to a folder (the levels it shares with the
//     folder held before) and before every name is given: a level whose descriptor is not held is opened afresh in
//     the one above (with the same rule, its identity compared with the one recorded) to check the next, and closed
//     again; a level no longer where it was is opened anew, and so met as the link it may now be. Where the file system
//     walks a path in one step passing no link at any level (AbstractFs::OpenFolderPassingNoLink), levels none of
//     which was reached through a link are checked in that one step first: the deepest, reached so from the top by its
//     path, must be the one recorded (its identity). A folder lies in one place only, so its path then names it, and
//     no link of any kind lies on the way; a level swapped for a link (even one leading back to the moved folder)
//     fails that walk, and only then are the levels checked one by one as above, so a swap is met as before. A level
//     swapped for another folder that the deepest was moved into passes: its path names it (the level by level check
//     refuses it there, as that level is not the one recorded; the walk to the folder again, ReachFolder's, accepts
//     it), and either answer puts a name nowhere but in the folder at its path. While the walk stays
//     in the folder it checked, PrepareDirectory of that folder checks nothing again; IsStillInPlace tells whether the
//     held chain is still the one its paths name, for a step that must not put a name where the item does not go
//     (a folder found moved there is walked again, fully checked, by the next PrepareDirectory). ReachFolder walks to
//     a folder again, every level checked, making nothing, and tells whether it is the folder of the identity given.
//     Why a file that waits for a later name needs no check of its own when it is made (CreateWaitingFile): it is
//     made by the held folder's descriptor, exclusively, never through a link, private (its owner's alone until its
//     recorded attributes are given on the open file), under a scratch name, in the very folder that was checked
//     when the walk came; nothing is made or named anywhere else whatever a level became meanwhile. If a level was
//     swapped since, the file lies in the checked folder wherever that is now, and the walk that reaches its folder
//     again before its name is given (ReachFolder: every level, the folder's identity) meets the swap: the name is
//     not given, and the file goes through the descriptor kept of its folder. A file made to take its name at once
//     (CreateFile) is still checked when made, as before, and every single name (PutInPlace) after IsStillInPlace.
//   - Side files. The local file system keeps "<file>.meta.json" beside a file it stores encrypted, and deletes
//     that name along with the file; in a restore destination such a name is the user's own data. Remove deletes
//     an entry without it (in a held folder the entry alone goes; on a file system without descriptors the entry is
//     first renamed to a scratch name when a "<path>.meta.json" exists), and Exists counts an entry whose
//     "<path>.meta.json" cannot be parsed (the file system's Stat fails with 5007 after it has seen the entry) as
//     present.
//   - Scratch names: ".<16 hexadecimal digits><suffix>" in the entry's folder, random, so that they are short
//     whatever the entry's name (an entry's name plus a suffix may pass the file system's limit of a name, which
//     the file system gives for the folder: GetNameLimit).
//   - New files are made in their held folder (CreateFile: the file system's CreateAt, which makes the file
//     exclusively, never follows a link and leaves "<path>.meta.json" alone; a file system that cannot make a file so
//     in one step refuses it), not through its whole-file transfer, which removes that name.
//
// Errors: 3022 "Restore does not pass through a link {path=...}" (also for a file made by CreateFile in a folder that
// was swapped for a link between its check and the file's making: the file goes again, and for a folder made on the way
// that is not what was made when it is opened); 3034 "File exists where directory expected. {path=...}" for a level
// that is no directory; 3018 when a marked folder's owner or mode cannot be set, or its mark not removed; errors of the
// file system and of the record pass unchanged (a real directory given to Remove: the file system's 3035).
//
// Descriptors: at most HELD_LEVELS_MAX + 1 held, and three more for a moment while levels are checked, a link is
// walked or a folder is made; those KeepHeldFolder hands out, and the one a GivenFolder holds, are the caller's.
//
// Threads: the restore's thread only. The file system is shared; this object keeps the record of links and the
// descriptors of the held folders (closed with it). Not copyable.

#include "foundation/Exception.h"
#include "foundation/Path.h"
#include "fs/AbstractFs.h"
#include "restore/MadeFolderRecord.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zel {

class MadeMarkKey;

class RestoreDestination {
 public:
  static constexpr const char* TEMPORARY_SUFFIX = ".restore.atmpw";
  static constexpr const char* SIDE_FILE_SUFFIX = ".meta.json";
  // The suffix of the scratch name a folder is made under (see Folders made on the way).
  static constexpr const char* SCRATCH_FOLDER_SUFFIX = ".restore.atmpd";
  // The levels below the top whose descriptors are held at once.
  static constexpr std::size_t HELD_LEVELS_MAX = 32;
  // The links one followed link may lead through, itself included.
  static constexpr int LINKS_MAX = 40;
  // The mark of a folder made on the way whose recorded attributes are still to come.
  static constexpr const char* MADE_MARK = "trusted.stowagent.restore-made";
  // The same mark where the restoring process may not set a "trusted." one (a user other than root), its value a MAC of
  // the folder's inode and path under the restore's key beside the record (MadeMarkKey): counted only where the key
  // gives that value, and only on a folder of the restoring user's.
  static constexpr const char* USER_MADE_MARK = "user.stowagent.restore-made";
  // The mark of an existing folder a restore without overwrite opened to its owner (OpenExistingFolder) until it gives
  // its mode back: "<earlier mode> <mode opened> <MAC>" (modes in four octal digits; the MAC under the key of the
  // "user." marks, MadeMarkKey, of the folder's inode, both modes and its path), so that the next run gives a folder a
  // killed run left opened its earlier mode back.
  static constexpr const char* OPENED_MARK = "user.stowagent.restore-opened";

  // The folder of a folder item held by the descriptor its recorded owner and mode were given through
  // (MakeDirWithAttributes, GiveFolderAttributes): opened while the restore could still read the folder, it syncs the
  // folder whatever its mode denies now. A folder whose mode denies its owner reading (d-wx------) cannot be opened
  // again to be synced by a user other than root (nor by a root without the capabilities that pass over modes).
  // Empty on a file system without descriptors, or where nothing was given. Closes its descriptor; movable, not
  // copyable.
  class GivenFolder {
   public:
    GivenFolder() = default;
    GivenFolder(GivenFolder&& other) noexcept;
    GivenFolder& operator=(GivenFolder&& other) noexcept;
    ~GivenFolder();
    bool IsHeld() const { return mFolder != AbstractFs::kNoFolder; }

   private:
    friend class RestoreDestination;
    AbstractFsPtr mFs;
    int mFolder = AbstractFs::kNoFolder;
    AbstractFs::FolderIdentity mIdentity;
    bool mOwnerReads = false;  // its owner is the restoring user, and its mode lets its owner read it
  };

  // destinationRoot: the destination folder, empty when items go back to their own folders; recordFolder: where the
  // MadeFolderRecord and the key of the "user." marks are kept (empty: none, only "trusted." marks on the folders and
  // what this object remembers), through recordFs where given (rooted there; else the local file system).
  RestoreDestination(AbstractFsPtr fs, const Path& destinationRoot, const Path& recordFolder = Path(),
                     AbstractFsPtr recordFs = AbstractFsPtr());
  RestoreDestination(const RestoreDestination&) = delete;
  RestoreDestination& operator=(const RestoreDestination&) = delete;
  ~RestoreDestination();

  AbstractFs& Fs() { return *mFs; }
  const AbstractFsPtr& FsPtr() const { return mFs; }

  // Whether anything is at the path (see Side files above).
  bool Exists(const Path& path);
  // The change stamp of the entry at the path (never followed; looked at in its held folder): false when nothing is
  // there or its kind cannot be told.
  bool EntryStamp(const Path& path, FileChangeStamp& stamp);
  // Whether the path is a directory that is no link and no junction.
  bool IsRealDirectory(const Path& path);
  // Exists and IsRealDirectory in one look: nothing there, a directory that is no link and no junction, or anything
  // else (an entry whose kind cannot be told included).
  enum class EntryKind { None, RealDirectory, Other };
  EntryKind KindOf(const Path& path);
  // Removes a file or a link, leaving "<path>.meta.json" where it is. A real directory goes to the file system's
  // Delete, which refuses it.
  void Remove(const Path& path);
  // Removes the entry when it exists; whether it did.
  bool RemoveIfExists(const Path& path);
  // As RemoveIfExists, for what a killed restore left under one of its scratch names: a WARN line when it did.
  bool RemoveLeftover(const Path& path);
  // As RemoveLeftover, in the folder the descriptor holds (one kept of a folder checked before): the entry alone.
  // It uses nothing of this object's own state (the held chain, the made folders): a batch's sync thread calls it.
  bool RemoveLeftoverAt(int folder, const Path& path);
  // Makes directory exist, reached without passing through a link it must not follow, and holds it (see above).
  void PrepareDirectory(const Path& directory);
  // Changes of an entry, in its held folder (prepared first when another one is held). Both names of Rename lie in
  // one folder. MakeDir makes the folder as one made on the way (marked, its owner's alone) when privately is set,
  // else as anyone makes one; either way this run knows it as made.
  void RemoveDir(const Path& path);
  void Rename(const Path& from, const Path& to);
  // Returns the identity of the folder made (not known without descriptors): the folder this run made, whatever takes
  // its name afterwards.
  AbstractFs::FolderIdentity MakeDir(const Path& path, bool privately);
  // Makes the folder of a folder item as MakeDir does privately, but its scratch folder, once accepted as made (empty,
  // the restoring user's, 0700), is given the recorded owner and mode by descriptor before it takes its name, and
  // carries no mark: its name never shows it without them. Whether they were given so (false on a file system without
  // descriptors: made as one on the way, for GiveFolderAttributes). 3018 when they cannot be given: the folder then
  // takes its name marked, as one made on the way. Where they were given so, given (if any) holds the folder by the
  // descriptor they were given through.
  bool MakeDirWithAttributes(const Path& path, const BasicFileAttributes& attributes, GivenFolder* given = nullptr);
  void CreateSymlink(const Path& link, const Path& target, bool directory);
  // The recorded owner and time of a link this restore just made (AccessDenied for anything but a link in its place).
  void SetLinkAttributes(const Path& link, const BasicFileAttributes& attributes);
  // Puts the entries of the path's folder on the disk (the names of the folders this run made in it among them).
  // A folder whose sync failed in this run is not synced again (see FailedFolderSyncs).
  void SyncFolderOf(const Path& path);
  // A folder's identity (device, inode).
  using FolderKey = std::pair<std::uint64_t, std::uint64_t>;
  // A failed sync of a folder: its error's code and description.
  struct FailedFolderSync {
    ExCode::Type code;
    std::string description;
  };
  // The folders whose sync failed in this run, by identity. The kernel reports a folder's lost write once: a later
  // sync of it may pass although the names given in it before never reached the disk. So a folder whose sync failed
  // is never synced again in the run, and each later sync asked of it fails at once with the same code (3018 as a
  // rule), as do the items that rely on it. A folder this run makes under such a number (the failed one removed) is
  // another one, synced as any.
  using FailedFolderSyncs = std::map<FolderKey, FailedFolderSync>;
  const FailedFolderSyncs& FailedFolderSyncsOfRun() const { return mFailedFolderSyncs; }
  // The sync of the folder (its identity known) failed so: it joins the failed ones (a failure noted first stays).
  void NoteFailedFolderSync(const AbstractFs::FolderIdentity& folder, const Exception& failure);
  // Throws the failure of the folder at the path when it is among the failed ones.
  static void ThrowIfFolderSyncFailed(const FailedFolderSyncs& failed, const AbstractFs::FolderIdentity& folder,
                                      const Path& path);
  // The folders SyncNamesOfMadeFolders synced in one pass, by path, each with its failure (none: synced).
  using SyncedFolders = std::unordered_map<std::string, std::exception_ptr>;
  // Puts on the disk the names of the folders this run made (on the way or for their item) on the chain of the
  // directory, which is held (just reached, or just prepared and checked): from the directory up, for each level this
  // run made (its identity) whose name is not on the disk yet, the folder above it, whose entry its name is, is reached
  // again (every level checked) and synced. A name is on the disk once the folder it was given in was synced after it
  // (here or by SyncFolderOf), or a sync of its whole file system after it (NoteFileSystemSynced): a level whose name
  // is needs nothing, so the folders of items synced one by one cost one sync for each folder made, not one for each
  // item. Each folder is synced once in a pass (synced), and a failure there is thrown again for every directory below
  // it (and by a later pass, see FailedFolderSyncs). 3020 when a folder above is no longer the one reached; the errors
  // of ReachFolder and of the syncs pass. The folder held afterwards may be one above the directory.
  void SyncNamesOfMadeFolders(const Path& directory, SyncedFolders& synced);
  // A mark of the names this run has given the folders it made so far: a sync of a whole file system started after it
  // was read covers the names given there before it (NoteFileSystemSynced).
  std::uint64_t NamesGiven() const { return mNamesGiven; }
  // One sync of the whole file system of the device passed (AbstractFs::SyncFileSystemAt on a file system that
  // SyncsWholeFileSystemAt), started after the mark of NamesGiven was read, and no sync of that file system failed in
  // the run before it returned (a sync that passes after one failed may not carry what the failed one lost): the names
  // given there before the mark are on the disk, and forgotten, so that what the run remembers of them does not grow
  // with the folders it makes. A name given in a folder whose sync failed by then stays: the items below it rely on
  // that folder (see FailedFolderSyncs).
  void NoteFileSystemSynced(std::uint64_t device, std::uint64_t namesGivenBefore);
  // The entries of the bookkeeping of the names of the folders this run made, for tests.
  std::size_t NameRecords() const;
  // Whether the path's folder is the one held, by descriptor.
  bool HoldsFolderOf(const Path& path) const;
  // Whether the path's folder is held and lies on a file system that one SyncFileSystemOf puts on the disk as a
  // sync of each file would (AbstractFs::SyncsWholeFileSystemAt): files written there may wait for that one sync.
  bool SyncsWholeFileSystemOf(const Path& path) const;
  // Puts everything written to the file system of the path's held folder on the disk at once.
  void SyncFileSystemOf(const Path& path);
  // Syncs the entry at the path (a file, or a folder itself), in its held folder.
  void SyncEntry(const Path& path);
  // As SyncEntry, for a folder itself (a folder item's owner, mode and mark): a sync of that folder too, so where it
  // fails the folder joins the failed ones (FailedFolderSyncs, by the identity of the folder). The folder given (held
  // by the descriptor its owner and mode were given through) is synced through that descriptor, never opened again;
  // without one it is opened again by its name (its identity, once its sync failed: the folder under the name then).
  void SyncFolderEntry(const Path& path, const GivenFolder& given);
  // Whether the folder given (the path's, in the held folder) can be opened again by its name for a sync of it
  // (AbstractFs::SyncEntryAt), as a folder whose mode denies this process reading it cannot: its owner the restoring
  // user with a mode that lets them read it (the owner's own bits alone decide for them), else one open tells.
  bool CanOpenAgain(const Path& path, const GivenFolder& given);
  // The identity of the folder under the name in the held folder (never through a link), looked up only once a sync
  // of it failed; not known when there is no folder there or it cannot be told. Touches nothing but the file system.
  static AbstractFs::FolderIdentity IdentifyFolderAt(AbstractFs& fs, int folder, const Path& path) noexcept;
  // A fresh file, its owner's alone (AccessMode::WritePrivate), open for writing; 3022 when a level of its folder
  // was swapped before it was made. It is made exclusively, without a look first: only when the name is taken is
  // what lies there removed (RemoveLeftover), and the file made again (3015 when the name is taken once more).
  AbstractFileRefPtr CreateFile(const Path& path);
  // As CreateFile, without the check of the levels: for a file whose name waits for ReachFolder (see Held folders).
  AbstractFileRefPtr CreateWaitingFile(const Path& path);
  // Whether the path's folder is the one held and one this run made (empty then, as checked when it was made), which
  // nobody but root and the restoring user may write to (a folder item's folder given to another owner, or opened to
  // its group or others, is not) and which this run has not removed or moved away since (RemoveDir, Rename): what lies
  // in it is what this run put there, or what root or the restoring user put there since.
  bool HoldsFolderMadeEmpty(const Path& path) const;
  // The identity of the folder held now (not known when none is held).
  AbstractFs::FolderIdentity HeldFolderIdentity() const;
  // A descriptor of the folder held now, the caller's to close (AbstractFs::CloseFolder); kNoFolder without
  // descriptors.
  int KeepHeldFolder();
  // The descriptor of the folder held now when it is the directory (absolute, without a trailing separator), borrowed
  // (valid until the next change of the held folder); kNoFolder otherwise.
  int HeldFolderAt(const Path& directory) const;
  // Walks to the directory again, every level checked top down, and holds it; makes no missing level. Whether the
  // directory is there and is the folder of the identity (false leaves some other folder held). 3022 and 3034 as
  // PrepareDirectory.
  bool ReachFolder(const Path& directory, const AbstractFs::FolderIdentity& identity);
  // Whether the directory is still the folder of the identity, every level checked, as ReachFolder tells, but without
  // holding it where the file system walks the whole path in one step passing no link at any level (see Held
  // folders): the folder reached so from the top must be the one of the identity, and no level a link this restore
  // made. Else (the walk cannot tell, or tells no) the answer is ReachFolder's, which holds the directory then.
  bool IsFolderInPlace(const Path& directory, const AbstractFs::FolderIdentity& identity);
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
  // Gives the directory (an entry of the folder held, prepared first when another one is held; opened without
  // following a link) the recorded owner and mode when this run made it, when it carries the mark of one made on the
  // way and is still as made, or else when existingToo is set; its mark goes once they are set. Whether they were
  // given (false: a folder of the user's, left as it is). 3022 when a link or a file took its place; 3018 when a
  // marked folder's owner or mode cannot be set (the mark stays); the record's errors when it cannot be read. An
  // existing folder's owner or mode that cannot be set is logged only, as a file's is. Where they were given by
  // descriptor, given (if any) holds the folder by it.
  bool GiveFolderAttributes(const Path& directory, const BasicFileAttributes& attributes, bool existingToo,
                            GivenFolder* given = nullptr);
  // Whether the recorded mode of a folder denies its owner reading, writing or searching it: the restore could not put
  // its contents in it once it has that mode (nor could anyone but root). Such a folder keeps its owner's access while
  // its contents are restored, as one made on the way does, and is given its recorded owner and mode afterwards
  // (GivePutOffFolderAttributes).
  static bool DeniesItsOwner(const BasicFileAttributes& attributes);
  // Whether this restore can still put a folder's contents in once the folder has the recorded owner and mode: the
  // restoring thread passes every mode (Capability::PassFileModes) and, where the recorded owner or group is not the
  // one it makes folders with, may give them and then the mode (Capability::ChangeOwners, Capability::ActAsOwner). A
  // folder whose recorded mode denies its owner is put off only where it cannot (a user other than root, a root
  // without those capabilities). Decided by the capabilities of the thread that asks first, not by the user id.
  bool PassesFolderModes(const BasicFileAttributes& recorded);
  // The identity of the folder at the path, an entry of the folder held (prepared first when another one is held),
  // never through a link; not known when no folder is there or it cannot be told.
  AbstractFs::FolderIdentity EntryFolderIdentity(const Path& path);
  // GiveFolderAttributes with existingToo for an existing folder alone: one this run made, or one that carries the mark
  // of one made on the way (or is recorded) and is still as made, is left as it is (false), to be given its attributes
  // later with its mark. For a folder restored with overwrite whose recorded mode denies its owner access: given its
  // recorded owner and its mode with the owner's bits added while its contents come.
  bool GiveExistingFolderAttributes(const Path& directory, const BasicFileAttributes& attributes);
  // An existing folder (an entry of the folder held, prepared first when another one is held) whose recorded mode
  // denies its owner, restored by a process that cannot pass its mode (PassesFolderModes): it is given its owner's
  // access while its contents come, only as far as they need it (the owner's read, write and search bits, nothing for
  // others), without being opened for reading and never through a link (AbstractFs::SetFolderEntryOwnerAndMode):
  // with overwrite its recorded owner and its recorded mode with the owner's bits added, without it its own mode with
  // them (nothing where it has them). A folder made on the way (this run's, or marked or recorded by an earlier one
  // and still as made) is left as it is, for its attributes with its mark at the end; so is another user's, whose
  // owner and mode this process cannot change (its contents may fail). opened tells whether this run changed it: it
  // then gets its recorded (with overwrite) or its earlier mode back at the end of the run (GiveOpenedFolderBack), also
  // when something below it failed. Without overwrite the earlier mode is written on it (OPENED_MARK) right after the
  // change, and a folder an earlier run opened so and left (killed), still of the mode it opened it to, counts as
  // opened with the earlier mode its mark gives. 3022 when a link or a file took its place; a change refused is logged
  // only.
  struct ExistingFolder {
    // What the folder is: one made on the way (this run's, or marked or recorded by an earlier one, still as made);
    // one of the restoring user's otherwise (opened, or kept as it is); another user's.
    enum class Kind { MadeOnTheWay, UsersOwn, AnotherUsers };
    AbstractFs::FolderIdentity identity;  // known where the file system has descriptors
    Kind kind = Kind::UsersOwn;
    bool opened = false;
    std::uint32_t earlierMode = 0;  // its permission bits before this run opened it
    std::uint32_t openedMode = 0;   // and those it opened it to (without overwrite)
  };
  ExistingFolder OpenExistingFolder(const Path& directory, const BasicFileAttributes& recorded, bool overwrite);
  // Gives a folder OpenExistingFolder opened its recorded owner and mode, or its earlier mode (attributes), once its
  // contents came: the folder it lies in is reached again, every level checked, making nothing, and the folder must
  // be the one of the identity (3020 otherwise, left as it is). It is given them by the descriptor given holds (if any)
  // afterwards, for its sync; one its owner's mode no longer lets this process read is given them by a reference
  // that needs no right on it. Its OPENED_MARK goes just before (and comes back where they cannot be set). 3018 when
  // they cannot be set. With onlyFromMode (its earlier mode, without overwrite), only a folder whose permission bits
  // are still those it was opened to gets it: one whose owner changed its mode meanwhile keeps that mode (its mark
  // goes, where it can be reached), and is held for its sync all the same where it can be read.
  void GiveOpenedFolderBack(const Path& directory, const AbstractFs::FolderIdentity& identity,
                            const BasicFileAttributes& attributes, GivenFolder* given,
                            const std::uint32_t* onlyFromMode = nullptr);
  // GiveFolderAttributes for a folder whose attributes were put off (DeniesItsOwner) until the walk was done with it:
  // the folder it lies in is reached again, every level checked, making nothing, and the folder must be the one of the
  // identity (where it is known). 3020 when its folder is gone or another folder is in its place; else as
  // GiveFolderAttributes.
  bool GivePutOffFolderAttributes(const Path& directory, const AbstractFs::FolderIdentity& identity,
                                  const BasicFileAttributes& attributes, bool existingToo, GivenFolder* given);
  // The restore created a link (or junction) at the path.
  void RecordLink(const Path& path);
  // Puts the MadeFolderRecord's entries added since the last call on the disk, in one sync: before what lies in the
  // folders they stand for counts (the walk calls it before each sync that carries names, before an item synced on its
  // own counts, and before it returns). Where that sync fails, the record is written again whole (a new file, synced:
  // the failed one may have lost the lines for good); where that fails too, the failure (logged, ERROR) is returned,
  // once: the caller fails what relies on those entries (the batch's files, the item) as not on the disk. Null when
  // the entries are on the disk.
  std::exception_ptr SyncMadeFolderRecord() noexcept;

 private:
  struct HeldFolder {
    std::string key;                      // the absolute path of the level
    int folder;                           // its descriptor; kNoFolder when not held (or the file system has none)
    bool throughLink;                     // reached by following a link
    bool trusted;                         // only root or the restoring user can have put it where it is
    AbstractFs::FolderIdentity identity;  // read when it was opened
    bool syncsWholeFileSystem;            // AbstractFs::SyncsWholeFileSystemAt, asked when it was opened
  };
  // Whether the entry (never followed) is the held folder.
  bool IsHeldFolderAt(int parent, const Path& level, const HeldFolder& held);
  // GiveFolderAttributes; with expected, the folder opened must be of that identity (3020 otherwise); with
  // existingOnly, a folder made on the way (this run's, marked or recorded) is left as it is.
  bool GiveAttributes(const Path& directory, const BasicFileAttributes& attributes, bool existingToo,
                      GivenFolder* given, const AbstractFs::FolderIdentity* expected, bool existingOnly = false);

  // Stat that reports the entry, not its side file: false when nothing is there; unknownKind when the side file
  // made the status fail.
  bool StatEntry(const Path& path, FileStat& stat, bool& unknownKind);
  std::string Key(const Path& path) const;
  bool IsBelowRoot(const Path& path) const;
  std::size_t NameLimitOf(const Path& folder);
  // Whether the attributes are root's or the restoring user's.
  bool IsTrustedOwner(const BasicFileAttributes& attributes) const;
  // Whether the open folder is root's or the restoring user's and neither its group nor others may write to it.
  bool IsOwnFolder(int folder, const Path& path);
  // IsOwnFolder of a folder's status.
  bool IsOwnStatus(const FileStat& status) const;
  // The identity of a level just opened (folder, never followed), and whether it is trusted: parentTrusted, and the
  // level passes IsOwnFolder.
  bool IdentifyOpenedLevel(int folder, const Path& level, bool parentTrusted, AbstractFs::FolderIdentity& identity);
  // The name of the mark of one made on the way that the open folder (of the identity) carries for the key (its path),
  // or null.
  const char* MadeMarkOf(int folder, const Path& path, const std::string& key,
                         const AbstractFs::FolderIdentity& identity);
  // Sets the "user." mark of one made on the way on the open folder (of the identity) for the key (its path): whether
  // it did (not where no key of the marks can be had, MadeMarkKey).
  bool SetUserMark(int folder, const std::string& key, const AbstractFs::FolderIdentity& identity);
  // Sets OPENED_MARK on the folder at the path (an entry of the folder open as parent) of the identity, just opened
  // from the earlier mode to the opened one; logged where it cannot be.
  void MarkOpened(int parent, const Path& directory, const AbstractFs::FolderIdentity& identity,
                  std::uint32_t earlierMode, std::uint32_t openedMode);
  // Whether the folder at the path (an entry of the folder open as parent) of the identity, of the mode (permission
  // bits) now, carries OPENED_MARK of a run that opened it to that mode and did not give it its earlier mode back:
  // earlierMode receives that. A mark that says nothing (another mode now, a pair of modes other than the earlier one
  // with its owner's bits added, or not the restore's: its value not the key's for this folder and path) goes.
  bool OpenedByAnEarlierRun(int parent, const Path& directory, const AbstractFs::FolderIdentity& identity,
                            std::uint32_t mode, std::uint32_t& earlierMode);
  // Whether the folder at the path (an entry of the folder open as parent) of the identity is one made on the way that
  // still waits for the recorded attributes: this run's, or marked or recorded by an earlier one and still as made.
  bool IsMadeOnTheWayAt(int parent, const Path& directory, const AbstractFs::FolderIdentity& identity,
                        const BasicFileAttributes& recorded);
  // Whether the open folder is as this restore makes a folder on the way: mode 0700, the restoring user's (or the
  // recorded owner's, given before the mode).
  bool IsAsMade(int folder, const Path& path, const BasicFileAttributes* recorded = nullptr);
  bool IsAsMadeStatus(const FileStat& status, const BasicFileAttributes* recorded = nullptr) const;
  // Whether the folder just made is the restore's own: as made, or the restoring user's and empty, then given mode
  // 0700 where its file system takes it. identity receives its identity, status its status as first read (its owner
  // and group stay so).
  bool TakeMadeFolder(int folder, const Path& path, AbstractFs::FolderIdentity& identity, FileStat& status);
  // A link met at the level (its status given, in the level parent) that the restore must not follow.
  bool IsRefusedLink(const Path& level, const FileStat& stat, const HeldFolder& parent);
  // Opens what the link at the level (in parent, open as parentFolder) names by walking its text (see Links);
  // trusted receives whether what it reached is trusted. 3022 when the walk meets a link it must not follow.
  int FollowLink(int parentFolder, const HeldFolder& parent, const Path& link, bool& trusted);
  // Opens the level in parent (open as parentFolder): a folder never followed, or what a link there names; trusted
  // and identity receive what it is.
  int OpenLevel(int parentFolder, const HeldFolder& parent, const Path& level, bool link, bool& trusted,
                AbstractFs::FolderIdentity& identity);
  Path FolderPathOf(const Path& path) const;
  // The descriptor of the path's folder, prepared when another one is held.
  int FolderOf(const Path& path);
  // Opens the level in its held parent and holds it.
  void HoldLevel(int parent, const Path& level, bool link);
  // AbstractFs::SyncsWholeFileSystemAt for a level (open as folder, of the identity) about to go below the chain.
  bool SyncsWholeFileSystem(int folder, const AbstractFs::FolderIdentity& identity);
  // Whether level index (not the top) still is the entry its path names in its parent, open as parent.
  bool IsLevelInPlace(std::size_t index, int parent);
  // Opens level index afresh in its parent (open as parent) as HoldLevel did, and checks that it is the level
  // recorded; kNoFolder when it is not (or cannot be opened).
  int ReopenLevel(std::size_t index, int parent);
  // How many of the first count levels of the chain are still in place, checked top down (see Held folders). With
  // holdDeepest the last level found in place is held afterwards.
  std::size_t LevelsInPlace(std::size_t count, bool holdDeepest);
  // Whether the first count levels are in place by the check in one step (see Held folders); false also when it
  // cannot tell (the levels are then checked one by one). With holdDeepest the deepest is held afterwards.
  bool AreLevelsInPlaceAtOnce(std::size_t count, bool holdDeepest);
  bool IsInPlace();
  // PrepareDirectory; checkAgain: every level even in the folder held now; makeMissing: else false when a level is
  // missing.
  bool Prepare(const Path& directory, bool checkAgain, bool makeMissing);
  // Closes held descriptors, the shallowest below the top first, until at most HELD_LEVELS_MAX are held below it.
  void LimitHeldLevels();
  // Makes the folder at the path in the held parent as one made on the way (see Folders made on the way) and
  // returns it open (kNoFolder on a file system without descriptors); identity receives its identity.
  // With attributes (a folder item's own folder) the folder is given them instead of the mark (see
  // MakeDirWithAttributes).
  int MakeMarkedFolder(int parent, const Path& path, AbstractFs::FolderIdentity& identity,
                       const BasicFileAttributes* attributes = nullptr);
  // Makes the scratch folder of a folder to be made at the path in the held parent (see Folders made on the way) and
  // returns its name: the one only the path decides, else (what a killed run left there stays) a random one.
  Path MakeScratchFolder(int parent, const Path& path);
  // The scratch name of MakeScratchFolder, free in the held parent: scratch (the one only the path decides) once what
  // a killed run left there is gone, else a random one.
  Path FreeScratchFolderName(int parent, const Path& path, const Path& scratch);
  // Closes the held levels from the index down.
  void Release(std::size_t from);
  // given holds the folder (of the identity) by the descriptor its recorded attributes were just given through.
  void HoldGiven(GivenFolder& given, int folder, const AbstractFs::FolderIdentity& identity,
                 const BasicFileAttributes& attributes) const;
  void RememberMadeEmpty(const AbstractFs::FolderIdentity& identity, const std::string& key);
  // This run removes the folder at the path or moves it away: it no longer counts as one this run made.
  void ForgetMadeFolder(const Path& path);
  // This run gave the folder (made) its name in the folder open as parent (see mNamesAwaitingSync).
  void NoteNamed(int parent, const AbstractFs::FolderIdentity& made);
  // The folder was synced: the names given in it so far are on the disk.
  void NoteSynced(const AbstractFs::FolderIdentity& folder);
  // The name of the folder is on the disk, or the folder is gone: nothing waits for it any more.
  void ForgetName(const FolderKey& folder);
  // The order of the names given on a file system drops what was forgotten otherwise once most of it is.
  void CompactNameOrder(std::deque<std::pair<std::uint64_t, FolderKey>>& order);
  // Syncs the folder open as folder (of the identity, at the path) unless its sync failed before in the run; a
  // failure is noted (NoteFailedFolderSync).
  void SyncHeldFolderOnce(int folder, const AbstractFs::FolderIdentity& identity, const Path& path);
  // The file of CreateFile and CreateWaitingFile, made in its held folder (see CreateFile), without the check.
  AbstractFileRefPtr MakeFreshFile(const Path& path);

  const AbstractFsPtr mFs;
  Path mRoot;
  std::uint32_t mRestoringUid;
  // The capabilities PassesFolderModes asks, read once: passes every mode; may give owners and act as an owner.
  std::optional<std::pair<bool, bool>> mCapabilities;
  std::string mNameLimitFolder;
  std::size_t mNameLimit = 0;
  std::optional<std::uint64_t> mNameLimitDevice;  // the device whose limit mNameLimitOfDevice is
  std::size_t mNameLimitOfDevice = 0;
  std::unordered_set<std::string> mLinks;
  // Folders this run made (on the way or for their item) whose recorded attributes are still to come, by path.
  std::unordered_map<std::string, AbstractFs::FolderIdentity> mMadeDirectories;
  std::unique_ptr<MadeFolderRecord> mRecord;
  std::unique_ptr<MadeMarkKey> mMarkKey;  // beside the record: the key of the "user." marks
  bool mRecordUnsynced = false;           // entries added since its last sync
  // The identities (device, inode) of the folders this run made, each empty when made, by the path each was made at,
  // while nobody but root and the restoring user may write to them.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> mMadeEmptyAt;
  // The folders this run gave their names whose names are not known to be on the disk yet (SyncNamesOfMadeFolders),
  // wherever they are now: the folder each was given in (not known when it was not the folder held: such a name is
  // synced by every pass), and its place in the order names were given (NamesGiven). A name leaves once a sync put it
  // on the disk (that of the folder it was given in, NoteSynced, or of the whole file system, NoteFileSystemSynced):
  // entries last about as long as a batch of the walk, whatever the number of folders made.
  struct NameAwaitingSync {
    FolderKey in;
    bool inKnown = false;
    std::uint64_t given = 0;
  };
  struct FolderKeyHash {
    std::size_t operator()(const FolderKey& key) const noexcept {
      return std::hash<std::uint64_t>()(key.second * 0x9E3779B97F4A7C15ull ^ key.first);
    }
  };
  std::unordered_map<FolderKey, NameAwaitingSync, FolderKeyHash> mNamesAwaitingSync;
  // By the folder they were given in, the names that wait for its sync.
  std::unordered_map<FolderKey, std::unordered_set<FolderKey, FolderKeyHash>, FolderKeyHash> mNamesWaitingIn;
  // By device, the names given in folders whose file system one sync puts on the disk whole, in the order given
  // (entries of names forgotten otherwise stay until they come to the front, or the order is compacted).
  std::unordered_map<std::uint64_t, std::deque<std::pair<std::uint64_t, FolderKey>>> mNameOrder;
  std::uint64_t mNamesGiven = 0;
  FailedFolderSyncs mFailedFolderSyncs;
  std::vector<HeldFolder> mChain;  // from the top level down to the folder last prepared
  std::size_t mHeldBelowTop = 0;   // levels of the chain below the top whose descriptors are held
  bool mVisitChecked = false;      // every level of the chain checked since the walk came to its folder
  std::mt19937_64 mRandom;
};

}  // namespace zel
