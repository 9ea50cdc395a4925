#pragma once

// zel::VaultRestoreEngine: one restore: the items of one snapshot of a volume's vault, or a filtered selection of
// them, brought back into a destination file system. The restore job fills the settings, constructs the engine and
// calls ConductRestore once on its worker (task group "Backup and Restore Operations"), then reports.
//
// ConductRestore: opens the vault database through the job's manager (publishing "VaultDbDownloadInProgress", then
// "VaultDbDownloadCompleted" or "VaultDbDownloadFailed", under the request id), finds the configuration's id in the
// vault database, publishes "RestoreInProgress", walks the selection (VaultRestoreEngine.Walk.cpp), closes the
// database without upload. The walk marks the selected files, counts their block references, starts the read-ahead
// downloader over their bundles in restore order, and restores the items in ascending file order, each into the
// directory GetRestoreLocation gives (VaultRestoreEngine.Item.cpp; regular files: VaultRestoreEngine.File.cpp; folders:
// VaultRestoreEngine.Folders.cpp, those put off: VaultRestoreEngine.PutOffFolders.cpp; the files that wait for one
// sync: VaultRestoreEngine.Batches.cpp, their names given: VaultRestoreEngine.Placement.cpp).
// Progress goes out on "RestoreProgress".
//
// A regular file is written to a short scratch name ending ".restore.atmpw" in its destination's folder (its digits
// follow from the item's name, so the next restore of the item removes what a killed one left there) while its
// SHA-512 is computed, and is on the disk before it takes its name. Where the destination's folders are held by
// descriptor, verified files wait under their scratch names, across folders (at most PENDING_FILES_MAX of them or
// PENDING_BYTES_MAX, in at most half of PENDING_FOLDERS_MAX folders, fewer under a low limit of descriptors), and take
// their names together. A full batch is sealed and handed to a thread of its own (SealPendingFiles): there it waits
// for its files still being written and gets one sync of each file system they lie on, while the walk fills the next
// batch; the walk places it (PlaceSealedBatch) once that sync returned, when the next batch is full, or at once where
// it must (PlacePendingFiles: a name of a waiting file or one moved aside met again, a folder of waiting files moved
// aside, and every way out of the walk, a stop included, where the batch being filled is synced and placed too). At
// most one batch is in its sync at a time. Placing it: folder by folder the folder reached again by the checked walk
// (RestoreDestination::ReachFolder) and, only where it is still the folder they were made in, the renames there (run
// on a content writer through the descriptor kept of that folder while the walk reaches the next; their outcomes are
// taken afterwards in folder and file order, so the error records keep the one-thread order).
// A folder that moved, or a level of it that became a link, fails its files: they go through the descriptor kept of
// the folder they were made in. No folder is synced after the renames: the next batch's sync, or the last one before
// the walk returns (on every way out), puts the names on the disk, and only after it goes what was moved aside for
// them; one more sync before the walk returns puts those removals on the disk too. A crash before leaves scratch names
// (content on the disk) or the entry moved aside under each name. Where the sync that carries names fails, each folder
// they were given in is reached again and synced on its own, and with it the folder above each folder this run made on
// the way to it (up to the first one that was there before: those names were the sync's to carry too); where that
// fails too, its files no longer count as restored (error records), and what lies under their names and what was
// moved aside for them stay: nothing tells which the disk holds. Once a sync of a file system failed, each file of
// every later batch there is synced on its own too: that sync may have taken the lost write of a file of the batch
// being filled (the kernel reports it once per open file, and the batches of a folder sync through one). A folder
// item's changes (its folder made, its owner and mode given, its mark removed) join the batch being filled as names
// given, its folder kept with the batch's, and count while that batch's sync tells (where it fails: the folder's folder
// and the folder itself, each on its own, and the folders above the folders this run made on the way, as for files).
// Elsewhere each file is synced on its own, its folder after its name and again after what it replaced went, and a
// folder item's folder and the folder itself at once (the folder itself through the descriptor its owner and mode were
// given through, which a mode that denies reading it cannot refuse); so is each link, wherever it lies. Such an item,
// which no sync of the file system follows, counts only once the folder above each folder this run made on the way to
// it has been synced since that folder took its name (once for each folder made while those syncs pass; a failure fails
// the item, as a failure of its own folder's sync does). A name is given by a rename that never replaces, tried first:
// only when it finds the name taken is the entry there looked at, so one that came at any moment before the rename is
// met as one that was there when the walk came (no look before the rename leaves a window: the rename itself refuses).
// Without overwrite an item whose name is taken when the walk comes is passed over, except in a folder this run made
// (empty then), where nothing is looked at before: an entry put there meanwhile fails the item at its rename and stays.
// The temporary is made exclusively, never through a link, with no look before either: only a name taken (what a killed
// restore left) is removed, with a WARN line, and the file made again. Only a digest equal to the recorded one puts a
// file in place: an existing file moves aside to "<name>.agent.aoldw" (a scratch name ending so when that name would be
// too long or is taken) for the rename and is deleted afterwards; an entry under that name this run did not move there
// is never touched. Links are made under a scratch name and put in place the same way; a folder item over a file or
// link moves it aside only with overwrite on. A folder item whose recorded mode denies its owner reading, writing or
// searching the folder (d-wx------, dr-x------, ...) would keep its contents out, if the folder had that mode before
// them, of a restore that cannot pass over modes (RestoreDestination::PassesFolderModes: the restoring thread's
// capabilities, not its user). A restore that can (root, the service) gives it its owner and mode at once, as any
// folder item. Otherwise it is made as a folder made on the way is (its owner's alone, marked), or, when it is there,
// given its owner's access for its contents through its parent (RestoreDestination::OpenExistingFolder: with
// overwrite its recorded owner and its recorded mode with the owner's bits, without it its own mode with them), and is
// put off (GivePutOffFolders): once the walk went through (after the waiting files took their names), deepest first,
// each such folder is reached again, known by the identity its making or its look returned, and given its recorded
// owner and mode (or, one this run opened without overwrite, its own mode back), its mark goes, it is synced as any
// folder item is, and it counts then. One made on the way below which an item failed in this run is left as made (an
// error of the report saying that the next run fills it and gives its mode, not counted), as the next run could not
// put that item in it otherwise; one this run opened gets its mode back all the same. The walk cannot tell sooner that
// it is done with a folder: its items come in file order, a folder's contents spread over the whole walk. A run that
// ends before (stopped or failed; a stop in that pass is taken between two folders) leaves those made on the way so,
// with the same error, and gives those it opened their mode back (LeavePutOffFolders); a killed one leaves both as
// they are. The next run fills them and gives them their mode. A digest that differs leaves the
// content under "<name>.quvo_integrity_check_failed" (report error 106) and the destination untouched, and the file
// does not count as restored (nor do its bytes). Any failure of an item removes what this run wrote for it and moves
// back only what this run moved aside.
//
// Report: the engine writes the files-restored count, the bytes-restored total, error records (101 for an item
// that failed, 106, 107 for a link recorded on a system of another path style, 108 for a file with blocks marked
// not valid) and the configuration states into the job's zel::RestoreEngineReport. It never sets the report's state
// or reason code and never sends it. An item counted whose name a failed sync leaves in doubt is taken out of the count
// again (RestoreEngineReport::ItemUncounted) with an error record: the run itself goes on and ends as it would, so that
// the report names exactly what is not known to be on the disk while everything else counted is.
//
// Errors out of ConductRestore (after an ERROR line and a dump of the configuration states): 9001 for an empty vault
// cache directory (constructor), an invalid snapshot id or a database that is not open; 4015 "opening DB";
// 4016 for a snapshot id the vault holds no snapshot of (before anything is written);
// 3042 from the free-space check that the walk runs before every tenth item (on the volume the item goes to); 9012 for
// a Wildcard filter; errors of the preflight's database work. Failures of single items become report errors and the
// walk goes on; so does a row that cannot be read whole (metadata that is no JSON object, say: 101 with its code, a
// folder's failing what lies below it too, which is not restored). A stop of the restore is a thread interruption of
// the worker: it passes unchanged, after the item being restored was cleaned up.
//
// Descriptors: bounded whatever the depth or size of the tree: the destination's held folders (at most
// RestoreDestination::HELD_LEVELS_MAX + 1, and three more while levels are checked, a link is walked or a folder is
// made, and one while a folder item is given its attributes and synced), one for each folder of the waiting batches
// (their files' and their folder items' folders), the one filled and the one in its sync together (at most
// PENDING_FOLDERS_MAX, and no more than a half of what the soft limit leaves beyond the rest: one under a low limit;
// the batch placed before keeps its own, at most half as many again, until the next sync's thread lets them go) and one
// for each file system whose new names, or removals of what was moved aside, wait for its sync, the files the content
// writers hold open (one per writer thread: a job's file is made when a writer takes it), the files written behind the
// walk (the one it fills, and those that wait for their batch and are still written or ended there: at most
// FileWriteBehind::QUEUE_DEPTH + 1 more), one page file of the block cache at a time, the vault database on two
// connections (the walk's and the read-ahead of its rows) and the read-ahead downloads (one per download at once):
// about 450 with the defaults, well below the soft limit the program raises at start.
//
// Threads: everything runs on the job's worker, except OnConfigurationLoaded (a dispatcher worker; it only calls the
// report's locked AddConfigState), the downloader's own tasks, the sync of a sealed batch (a thread of its own per
// batch, joined before the batch is placed; it waits for the batch's files and syncs, touching nothing else), the
// threads that digest and write the blocks of a file of several blocks while the next ones are fetched
// (FileWriteBehind.h; the file is the worker's again before its digest is checked, except where it waits for its
// batch's sync: there its end, that is its last writes, its digest, its attributes and its close, comes on those
// threads too while the walk goes on with the next files, and its outcome is taken when the batch is placed, as a
// content writer's), and the content writers (FileContentWriters.h): a file of one piece that waits for its batch's
// sync has its plaintext fetched by the worker, then is made (exclusively, by a descriptor of the folder checked for
// it, kept for the batch), written, digested and closed on one of them, several files at once, while the walk goes on;
// the worker hands them over in batches (GATHERED_JOBS_MAX files or GATHERED_BYTES_MAX of plaintext, and always before
// it waits for any, that is before every placement, so on every way out of the walk too) and takes their outcome when
// the batch is placed. The never-replacing renames of a folder's waiting files run on them too, once the walk reached
// the folder again; placement waits for them before any kept folder closes. The counters need no lock.

#include "archive/VaultDbManager.h"
#include "backup/ProgressReporter.h"
#include "bundles/BlockCache.h"
#include "bundles/BundleManager.h"
#include "bundles/VaultHelpers.h"
#include "config/FsFilter.h"
#include "crypto/Digest.h"
#include "crypto/MasterKey.h"
#include "foundation/Log.h"
#include "foundation/Path.h"
#include "fs/AbstractFs.h"
#include "restore/FileContentWriters.h"
#include "restore/RestoreDestination.h"
#include "restore/RestoreEngine.h"
#include "restore/VaultRecursiveIterator.h"
#include "vaultdb/FileReassemblyInfo.h"

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/weak_ptr.hpp>
#include <nlohmann/json_fwd.hpp>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace zel {

class AsyncBundleDownloader;
class DispatcherEvent;
class Exception;
class FileWriteBehind;
class RestoreEngineReport;
class Taskmaster;
class VaultDb;
class VaultFile;

class VaultRestoreEngine : public RestoreEngine, public IProgressDataSource {
 public:
  // The staging slots of the read-ahead downloader: each holds a bundle (10 MiB), and two keep the block cache fed
  // while the bundle in memory is restored.
  static constexpr int DOWNLOAD_SLOTS = 2;
  // The free-space check runs before every this many items.
  static constexpr std::uint64_t FREE_SPACE_CHECK_INTERVAL = 10;
  static constexpr const char* TEMPORARY_SUFFIX = ".restore.atmpw";
  static constexpr const char* OLD_SUFFIX = ".agent.aoldw";
  static constexpr const char* INTEGRITY_FAILED_SUFFIX = ".quvo_integrity_check_failed";
  // The most verified files, and their bytes, that wait to take their names together.
  static constexpr std::size_t PENDING_FILES_MAX = 1024;
  static constexpr std::uint64_t PENDING_BYTES_MAX = 64ull << 20;
  // The most folders the waiting files lie in (a descriptor is kept for each).
  static constexpr std::size_t PENDING_FOLDERS_MAX = 256;
  // The files written alongside, and their plaintext, gathered before they go to the content writers together.
  static constexpr std::size_t GATHERED_JOBS_MAX = 16;
  static constexpr std::uint64_t GATHERED_BYTES_MAX = 1ull << 20;

  struct Settings {
    std::string mRestoreId;
    // The configuration's id as the account service names it.
    std::string mBackupConfigurationId;
    std::string mVaultId;
    // The volume's vault cache directory; must not be empty.
    Path mVaultCacheDirectory;
    std::int64_t mSnapshotId = -1;
    bool mOverwriteFiles = false;
    // Empty: every item goes back to the folder it was backed up from.
    Path mDestination;
    // Set only when the job holds the volume's password.
    MasterKey mMasterKey{false};
    FsFilterVectorPtr mInclusions;
    FsFilterVectorPtr mExclusions;
    // Cleanup days of the configuration when the vault database has to create it.
    int mCleanupDays = 60;
  };

  // Publishes one event: channel, request id (may be empty), payload (serialised, success).
  using Publisher =
      std::function<void(const std::string& channel, const std::string& requestId, const nlohmann::json& payload)>;
  using Subscriber = std::function<boost::signals2::connection(
      const std::string& channel, std::function<void(boost::shared_ptr<DispatcherEvent>)> handler)>;

  // Seams for tests; empty members take the process's services.
  struct Seams {
    Taskmaster* taskmaster = nullptr;                 // the downloader's pool (Taskmaster::GetInstance)
    int downloadsAtOnce = 0;                          // GetWorkerThreadCount
    Publisher publish;                                // the process-wide Dispatcher
    Subscriber subscribe;                             // the process-wide Dispatcher
    std::function<std::string()> configurationState;  // Configuration::GetSanitizedConfigurationJson
    std::unique_ptr<DiskSpaceProbe> diskSpace;        // DiskSpaceProbe::System()
    BlockCache::FreeSpaceProbe cacheFreeSpace;        // zel::Environment::GetFreeDiskSpace
    ProgressReporter::Seams progress;
    int fileWriters = 0;  // FileContentWriters::DefaultCount; below 0: none start
    // The file system of the vault cache directory (rooted there) through which the restore keeps its own files in it:
    // the record of the folders made on the way and the key of their marks (a WindowsFs there).
    AbstractFsPtr recordFs;
  };

  VaultRestoreEngine(AbstractFsPtr destinationFs, AbstractFsPtr storageFs, VaultDbManager& vaultDbManager,
                     const std::string& requestId, const Settings& settings, RestoreEngineReport& report);
  VaultRestoreEngine(AbstractFsPtr destinationFs, AbstractFsPtr storageFs, VaultDbManager& vaultDbManager,
                     const std::string& requestId, const Settings& settings, RestoreEngineReport& report, Seams seams);
  virtual ~VaultRestoreEngine();

  // ---- zel::RestoreEngine.
  // Appends (0, the vault database's last snapshot id); needs an open database.
  void ListSnapshots(SnapshotList& snapshots) override;
  // Opens the database when it is not open; 3003 "Not such directory found in database {path=...}".
  void ListDirectory(const Path& path, VaultFileStatMap& entries) override;
  void ConductRestore() override;
  void Prepare() override {}

  // ---- Progress.
  nlohmann::json GetProgressPayload() override;
  std::uint32_t GetProgressPercentage() override;

  // Publishes {"RestoreId", "BackupConfigurationId"} on the channel, serialised.
  void Publish(const std::string& channel, std::string restoreId);
  void ExecuteOpenDb();
  // 4016 "the vault holds no completed snapshot {snapshotid=...}" for a snapshot id past the vault's last one (or
  // not above 0).
  void CheckSnapshotCompleted();
  void ExecuteCloseDb();
  void StartProgress();
  // Adds the configuration in force to the report.
  void OnConfigurationLoaded(boost::shared_ptr<DispatcherEvent> event);

  // ---- The walk (VaultRestoreEngine.Walk.cpp).
  void ExecuteRestore();
  // Marks the selection, counts bytes, items and block references; keepDriveFolder tells whether Windows drive
  // letters stay folders of their own (two or more inclusions, or a selection that spans drives).
  void Preflight(bool& keepDriveFolder, std::vector<std::int64_t>& bundleOrder);
  void StartDownloader(const std::vector<std::int64_t>& bundleOrder);
  // Ends the current item's share of the byte counts: the progress its blocks ticked off is taken back and its
  // recorded size (0 for a failed item) counted instead.
  void TakeBackTicks(std::uint64_t size);
  // The destination directory of an item (RestoreLocation.h).
  Path GetRestoreLocation(const VaultFile& item, bool keepDriveFolder) const;
  // The folder itself or its nearest ancestor that exists: where the free-space check looks.
  Path NearestExistingFolder(const Path& directory);
  // Whether the item lies below a folder whose row the preflight could not read.
  bool IsBelowUnreadableFolder(const VaultFile& item) const;
  // An item whose row could not be read is an error of the report (a folder's names the folder, and nothing below
  // it is restored); one below such a folder is passed over (its blocks released, its bytes no longer to come).
  void SkipUnreadable(const VaultFile& item);

  // ---- State, for the job and for tests.
  std::uint64_t GetBytesCompleted() const { return mBytesCompleted; }
  std::uint64_t GetBytesRemaining() const { return mBytesRemaining; }
  std::uint64_t GetFileCount() const { return mFileCount; }
  BundleManager& GetBundleManager() { return mBundleManager; }
  const RestoreDestination& GetDestination() const { return mDestination; }

 private:
  // ---- One item (VaultRestoreEngine.Item.cpp, folders: VaultRestoreEngine.Folders.cpp, the folders put off:
  // VaultRestoreEngine.PutOffFolders.cpp).
  // What became of an item restored without a failure: only a restored one counts now.
  enum class ItemOutcome {
    Restored,
    FailedCheck,  // a file whose content failed its check, kept aside: an error of the report (106) already
    PutOff,       // a folder whose owner and mode come once the walk is done (GivePutOffFolders), and it counts then
  };
  ItemOutcome RestoreItem(VaultFile& item, const Path& directory);
  ItemOutcome RestoreByFileType(VaultFile& item, Path& destination, Path& temporary, Path& old, bool& movedAside);
  // A folder whose recorded mode denies its owner access (RestoreDestination::DeniesItsOwner) is made as one made on
  // the way (its owner's alone, marked), or left as it is when it is there, and put off (mPutOffFolders): its contents
  // go in first.
  ItemOutcome RestoreDirectory(VaultFile& item, const Path& destination, Path& old, bool& movedAside);
  bool RestoreSymlink(VaultFile& item, const Path& destination, Path& temporary, Path& old, bool& movedAside);
  // The replace protocol: what is at destination moves aside to old, temporary takes its name, old goes; then the
  // names of the folders made on the way (SyncNamesOfMadeFoldersAbove).
  void PutInPlace(const Path& destination, Path& temporary, Path& old, bool& movedAside);
  // Where an item counts without a sync of the file system after it (one synced on its own, a link): the names of the
  // folders this run made on the way to the destination, whose folder is held, on the disk
  // (RestoreDestination::SyncNamesOfMadeFolders: each once in the run where its syncs pass). A failure fails the item,
  // and every later item relying on that folder (RestoreDestination::FailedFolderSyncs).
  void SyncNamesOfMadeFoldersAbove(const Path& destination);
  // 3020 unless the destination's folder is held and every level of it still where it was: before a name is given
  // at once.
  void EnsureStillInPlace(const Path& destination);
  void MoveAside(const Path& destination, Path& old, bool& movedAside);
  // Renames without replacing; false, nothing renamed, when the name is taken (a failure for any other reason
  // passes).
  bool RenameIfFree(const Path& from, const Path& to);
  // Deletes what this run moved aside once the replacement stands; old is cleared. Whether it deleted anything.
  bool DropOld(Path& old, bool movedAside);
  // The same for an entry that took its name in place (a folder): a sync of its folder first when something was
  // moved aside for it.
  void DropMovedAside(const Path& destination, Path& old, bool movedAside);
  // A folder item's changes (its name, its owner and mode, its mark gone, what it replaced gone) on the disk before it
  // counts for good: where files wait for one sync, it joins the batch being filled as a name given, its folder kept
  // with the batch's, and counts while that sync tells; elsewhere its folder and the folder itself are synced at once,
  // and the names of the folders made on the way to it (a failure fails the item). The folder itself is synced
  // through the descriptor its owner and mode were given through (given), whatever its mode denies now; where it joins
  // the batch, whose failed sync would sync it by its name, one that cannot be opened again is synced so at once.
  void SyncFolderItem(const Path& fullPath, std::uint64_t size, const Path& destination,
                      const RestoreDestination::GivenFolder& given);
  // The item joins the files restored (the walk's count and the report's), with its recorded size; any bytes its
  // blocks ticked off on the way are taken back (TakeBackTicks).
  void CountItem(const Path& fullPath, std::uint64_t size);
  // A folder item put off (RestoreDirectory), and what it needs once the walk is done with it. Both paths are
  // needed: the snapshot's for the report, the destination's (the walk's mapping and conversions of it) for the folder.
  struct PutOffFolder {
    Path fullPath;  // the item's own, for the report
    Path destination;
    AbstractFs::FolderIdentity identity;  // the folder when it was put off
    std::uint64_t size = 0;
    std::uint32_t mode = 0;  // the recorded owner and mode alone
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    bool hasUid = false;
    bool hasGid = false;
    // What the folder is: made on the way (by this run, made for the item, or an earlier one), another of the
    // restoring user's, or another user's (RestoreDestination::OpenExistingFolder).
    RestoreDestination::ExistingFolder::Kind kind = RestoreDestination::ExistingFolder::Kind::MadeOnTheWay;
    // An existing folder this run gave its owner's access (RestoreDestination::OpenExistingFolder), and its mode
    // before: it gets its recorded (with overwrite) or its earlier mode back however the run ends.
    bool opened = false;
    std::uint32_t earlierMode = 0;
    std::uint32_t openedMode = 0;  // the mode it was opened to: only a folder still of it gets its earlier mode back
  };
  // Gives the folders put off their recorded owner and mode, deepest first (a folder's mode may keep its owner from
  // those below it), each reached again (RestoreDestination::GivePutOffFolderAttributes) and synced as a folder item
  // is (SyncFolderItem); each counts then. A failure is an error of the report for that folder alone, which does not
  // count (its mark stays: a later run gives them). A folder this run made (or found made on the way) below which an
  // item failed in this run (FailedBelow) is left as made (LeavePutOffFolder): with its mode the next run could not put
  // that item in. An existing folder this run opened gets its recorded (with overwrite) or earlier mode back whatever
  // failed below it (GiveOpenedFolderBack). Then the names given are placed and synced (PlacePendingFiles,
  // SyncBeforeReturning). Only at the end of a walk that went through; a stop is taken between two folders (the folder
  // under way gets its mode and its sync first), and those left are left as LeavePutOffFolders leaves them.
  void GivePutOffFolders();
  // On a way out of the walk before GivePutOffFolders has given them all (a stop, a failure of the run), after the
  // waiting files took their names: each folder this run opened gets its mode back (GiveOpenedFolderBack), each other
  // one stays as made on the way (its owner's alone, marked), for the next run to fill and give its mode
  // (LeavePutOffFolder).
  void LeavePutOffFolders() noexcept;
  // An existing folder this run opened (PutOffFolder::opened) gets its recorded owner and mode, or without overwrite
  // its earlier mode, back (RestoreDestination::GiveOpenedFolderBack), is synced as a folder item is, and counts.
  void GiveOpenedFolderBack(const PutOffFolder& folder);
  // A folder put off that stays as made on the way: an error of the report (3018, not counted) that says what the next
  // run does, and its folder noted as holding a failed item (the folders above it stay so too).
  void LeavePutOffFolder(const PutOffFolder& folder, bool runEnded);
  static BasicFileAttributes RecordedAttributes(const PutOffFolder& folder);
  // An item failed in this run (an error of the report, or no longer counted): its folder is noted, so that no folder
  // put off above it is given its mode (GivePutOffFolders).
  void NoteItemFailed(const Path& fullPath);
  // Whether an item below the folder (the snapshot's path) failed in this run.
  bool FailedBelow(const Path& folder) const;
  // Undoes what this run did for a failed item; see RestoreItem.
  void CleanUpFailedItem(const Path& destination, Path& temporary, Path& old, bool movedAside);

  // ---- One regular file (VaultRestoreEngine.File.cpp).
  struct EndedBehind;
  bool RestoreFile(VaultFile& item, const Path& destination, Path& temporary, Path& old, bool& movedAside);
  // Each writer syncs the file when told to, and always when its digest differs (that content stays, under a name
  // of its own, at once). Verified content gets its recorded owner, mode and time on the open file, before the sync:
  // the writer returns whether every recorded attribute is then set.
  bool RestoreInlineFile(VaultFile& item, const Path& path, std::string& digest, bool sync);
  // Given endedBehind, a file of several blocks is ended behind the walk (the file not synced) and set there, its
  // digest and attributes left for its batch to take; the return is then false.
  bool RestoreDedupedFile(VaultFile& item, const Path& path, const std::vector<FileReassemblyInfo>& blocks,
                          std::string& digest, bool sync, std::shared_ptr<EndedBehind>* endedBehind);
  // Counts a block's bytes fetched for the current item as progress.
  void TickBlockRead(std::uint64_t length);
  // A file of one piece (in-line data or one block) that waits: its plaintext fetched here, its file made (in the
  // folder checked for it, by the descriptor kept of it) and its content written, digested and ended on a thread of
  // the content writers while the walk goes on; it waits like any other, its digest checked when it is placed.
  void WriteAlongside(VaultFile& item, const std::vector<FileReassemblyInfo>& blocks, const Path& destination,
                      Path& temporary, Path& old, std::size_t folder);
  // The content writers, started with the first file that needs them; null once they could not start (a WARN line).
  FileContentWriters* ContentWriters();
  // Hands the gathered jobs to the content writers in one batch: before any of them is waited for, and so on every
  // way out of the walk (PlacePendingFiles runs there).
  void SubmitGatheredJobs();
  // ---- The files that wait for one sync (VaultRestoreEngine.Batches.cpp; their names given and what their syncs
  // told: VaultRestoreEngine.Placement.cpp).
  // A folder kept open beyond the walk's held chain: one that waiting files were made in, or one whose new names wait
  // for the next sync of its file system. Closed with it.
  struct KeptFolder {
    KeptFolder(AbstractFsPtr fs, Path path, AbstractFs::FolderIdentity identity, int descriptor);
    KeptFolder(KeptFolder&& other) noexcept;
    KeptFolder& operator=(KeptFolder&& other) noexcept;
    ~KeptFolder();
    AbstractFsPtr fs;
    Path path;
    AbstractFs::FolderIdentity identity;
    int descriptor;
  };
  // A file of several blocks that waits for its batch: its last blocks written, its digest, its attributes and its
  // close come on the write-behind's threads (VaultRestoreEngine.File.cpp); its outcome is read once
  // FileWriteBehind::Wait returned.
  struct EndedBehind {
    EndedBehind(std::unique_ptr<DestinationFileStream> file, const BasicFileAttributes& attributes,
                std::string expectedDigest);
    // Ends the file as FinishRestoredContent does (no sync for verified content), after a write failure only closes
    // it; any failure is kept. Runs on a writing thread.
    void Finish(const std::exception_ptr& writeFailure) noexcept;
    std::unique_ptr<DestinationFileStream> file;
    Digest sha512;
    BasicFileAttributes attributes;
    std::string expectedDigest;
    // Out, once ended.
    std::string digest;
    bool attributesSet = false;
    std::exception_ptr failure;
    // Waits until Finish returned: from then on the file is closed and its outcome readable on the waiting thread.
    void AwaitEnd();

   private:
    std::mutex endMutex;
    std::condition_variable endSignal;
    bool ended = false;
  };
  // A verified file written in a held folder, waiting under its temporary name.
  struct PendingFile {
    Path fullPath;  // the item's own, for the report
    BasicFileAttributes attributes;
    std::uint64_t size = 0;
    Path destination;
    Path temporary;
    Path old;
    FileChangeStamp oldStamp;  // what this run moved aside to old, as it was then
    bool oldStamped = false;
    std::size_t folder = 0;              // its folder in mPendingFolders
    int madeIn = AbstractFs::kNoFolder;  // that folder's descriptor, while the batch is placed
    bool movedAside = false;
    bool placed = false;
    bool failed = false;
    bool attributesSet = false;  // on the open file already
    std::string expectedDigest;
    std::string writtenDigest;  // set when it differs from the expected one
    // Written by the content writers: its digest is checked, and its failure taken over, when the batch is placed.
    FileContentWriters::JobPtr job;
    // Or a file of several blocks ended behind the walk (FileWriteBehind::EndBehind): likewise.
    std::shared_ptr<EndedBehind> behind;
  };
  // What was moved aside for a name that waits for its sync.
  struct DeferredOld {
    Path old;
    FileChangeStamp stamp;  // the entry this run moved aside: anything else under the name stays
  };
  // An item that counts as restored while the sync of the name it was given is still to tell: a waiting file placed,
  // a folder item made or changed.
  struct GivenName {
    Path fullPath;  // the item's own, for the report
    Path destination;
    std::uint64_t size = 0;
    std::size_t folder = 0;     // for a folder item: its folder among the batch's
    bool itselfSynced = false;  // for a folder item: the folder itself synced already (see SyncFolderItem)
  };
  // A folder in which a placed batch gave names that wait for the next sync of its file system (one folder of which
  // is kept for it), those names, and what was moved aside for them. Where that sync fails, the walk reaches the
  // folder again and syncs it on its own (TakeSyncedNames).
  struct UnsyncedFolder {
    Path path;
    AbstractFs::FolderIdentity identity;
    std::vector<GivenName> names;
    std::vector<DeferredOld> olds;
  };
  // The index in mPendingFolders of the folder held now (the destination's), kept open when it is new to the batch:
  // a folder of the batch's path that is not the one held (swapped meanwhile) is another entry.
  std::size_t PendingFolderOf(const Path& destination);
  // The file joins the batch, which owns its temporary from then on (temporary and old are cleared).
  void AddPendingFile(const VaultFile& item, const Path& destination, Path& temporary, Path& old, bool attributesSet,
                      FileContentWriters::JobPtr job, std::size_t folder, std::shared_ptr<EndedBehind> behind);
  // Takes what the batch's files came to, once written (their batch's sync returned): a failure fails the file, a
  // digest that differs is kept to be put under the name of a failed check once the folder is reached.
  void CollectWrittenFiles(std::vector<PendingFile>& batch);
  // A job that found its file's scratch name taken: what lies there goes (a WARN line), through the folder the file
  // is made in (madeIn), and the job runs again here, before the batch's sync; a failure (OpenFailed when the name is
  // taken once more) is the job's. Runs on the sealed batch's thread.
  void WriteOverLeftover(int madeIn, const Path& temporary, FileContentWriters::Job& job) noexcept;
  // A full batch handed to its sync: its files, its kept folders and the folders of the names the batch before gave
  // (synced with it), and what the sync came to. While its thread runs, the walk writes none of the batch (it reads
  // its kept folders' paths and count, which the thread never changes): the thread waits for the batch's files still
  // being written, then syncs. The walk takes the batch back, once the thread ended, to place it (PlaceSealedBatch).
  // Ending, it lets the thread end first: then nothing uses the kept folders' descriptors any more, and they close.
  struct SealedBatch {
    ~SealedBatch();
    std::vector<PendingFile> batch;
    // The names folder items were given while the batch was filled, each in one of its folders.
    std::vector<GivenName> names;
    std::vector<KeptFolder> folders;
    // A folder of each file system whose names (or removals) wait for this sync, and the folders of those names
    // (walk's only: the thread never reads them).
    std::vector<KeptFolder> unsynced;
    std::vector<UnsyncedFolder> unsyncedNames;
    // The file systems (devices) a sync of this run failed on before the batch was sealed: each file of the batch
    // there is synced on its own, as another batch's sync may have taken its lost write.
    std::vector<std::uint64_t> checkEach;
    // The folders whose sync failed in this run before the batch was sealed: none is synced again for a name.
    RestoreDestination::FailedFolderSyncs failedFolders;
    // The names of the folders the run made until the batch was sealed (RestoreDestination::NamesGiven): those on a
    // file system whose sync passed are on the disk.
    std::uint64_t namesGiven = 0;
    // The batch's files still written by others: the content writers' jobs (writers: theirs), the ends behind the
    // walk.
    FileContentWriters* writers = nullptr;
    std::vector<FileContentWriters::JobPtr> jobs;
    std::vector<std::shared_ptr<EndedBehind>> behind;
    // Out, once the sync returned: the file systems synced and those whose sync failed (their devices), the failure
    // of each file's own sync (in batch order) where it was synced on its own, the failure of each name's sync (in
    // names order) where the sync of its file system failed, and a failure beyond those (memory, say).
    std::vector<std::uint64_t> synced;
    std::vector<std::uint64_t> failed;
    std::vector<std::exception_ptr> syncFailures;
    std::vector<std::exception_ptr> nameFailures;
    // The failure of each folder's own sync (in folders order), which the walk notes as the destination's, and so
    // the failure of each folder item's own sync, with the identity of its folder (where it could be told).
    std::vector<std::exception_ptr> folderFailures;
    std::vector<std::pair<AbstractFs::FolderIdentity, std::exception_ptr>> itemFolderFailures;
    std::exception_ptr failure;
    std::thread thread;
  };
  // Puts every waiting file in place (see the header comment): the sealed batch once its sync returned, then the
  // batch being filled, synced at once. A file that fails is undone as a failed item is, and reported; the walk's
  // counts lose it. Runs to its end whatever interrupts.
  void PlacePendingFiles();
  // The batch is full: the sealed one is placed (its sync waited for), and the one filled takes its place, its sync
  // started on a thread of its own while the walk goes on (at once on the walk when no thread can start).
  void SealPendingFiles();
  // Hands the batch being filled to its sync (behindTheWalk: on a thread of its own, which first ends spent, a batch
  // placed before, off the walk); nothing to do for no file. Needs no batch sealed.
  void SealBatch(bool behindTheWalk, std::unique_ptr<SealedBatch> spent = nullptr);
  // Places the sealed batch, if any, once its sync returned; with spent, a batch placed whole is handed there rather
  // than ended here (its thread ended, every job of it waited for).
  void PlaceSealedBatch(std::unique_ptr<SealedBatch>* spent = nullptr);
  // The sync of a sealed batch, on whatever thread: waits for its files still being written, then syncs them.
  // Touches nothing of the walk's. Throws nothing: a failure is kept in the batch.
  void SyncSealedBatch(SealedBatch& sealed) noexcept;
  // The names given since the last sync on the disk (TakeSyncedNames), and what was moved aside for them gone.
  void SyncPlacedNames();
  // SyncPlacedNames, then once more for what the removals of what was moved aside changed: on every way out of the
  // walk, so that nothing waits for a sync when it returns.
  void SyncBeforeReturning();
  // The sync of the sealed batch (its files written), or of names alone: one sync of each file system of its folders
  // and of its unsynced ones. Where one fails, each file of the batch there that was written whole is synced on its
  // own (so too on the file systems of checkEach), and so are each folder of the batch in which a folder item was
  // given its name and each such folder itself (a folder whose sync failed before in the run, failedFolders, is not
  // synced again and fails at once); every failure is kept in the batch (see SealedBatch). Runs on the
  // sealed batch's thread too: it touches nothing but the batch and the destination's file system.
  void SyncKeptFileSystems(SealedBatch& sealed);
  // Takes, on the walk, what the sync that carried the names of the folders told (synced and failed: its file
  // systems): where the sync of a folder's file system failed, the folder is reached again and synced on its own, and
  // so are the folders above those this run made on the way to it (RestoreDestination::SyncNamesOfMadeFolders); if
  // that fails too, its names fail their items (no longer counted) and what was moved aside for them stays. What was
  // moved aside for names on the disk goes (DropDeferredOld), and one folder of each file system where it went waits
  // for the next sync (mUnsynced).
  void TakeSyncedNames(std::vector<UnsyncedFolder>& folders, const std::vector<std::uint64_t>& failed);
  // Removes what was moved aside for names now on the disk, in their folder reached again by the checked walk;
  // whether anything went (the folder is held then).
  bool DropDeferredOld(UnsyncedFolder& folder);
  // The folders whose own sync failed in the batch's sync (a folder item's sync of its folder too) join the
  // destination's failed ones (RestoreDestination::FailedFolderSyncs).
  void NoteFailedFolderSyncs(const SealedBatch& sealed);
  // The devices join mFailedSyncDevices.
  void NoteFailedSyncs(const std::vector<std::uint64_t>& devices);
  // The syncs of the file systems of the devices passed, started once the names of the folders made until the mark
  // (RestoreDestination::NamesGiven) were given: the destination forgets those names, on each file system no sync of
  // which failed in the run (RestoreDestination::NoteFileSystemSynced). After NoteFailedSyncs.
  void ForgetNamesSynced(const std::vector<std::uint64_t>& synced, std::uint64_t namesGiven);
  // An item whose name is not known to be on the disk: an error of the report, and no longer counted.
  void FailGivenName(const GivenName& name, const std::exception_ptr& failure);
  // The walk counted the item when it was done (a waiting file when it joined its batch): it counts no more, and
  // its bytes are to come again.
  void TakeBackCount(const Path& fullPath, std::uint64_t size);
  // Holds the kept folder again, every level checked: 3020 when it moved or another folder is in its place, else
  // what reaching it throws. With hold false the check may go in one step and leave the folder held before as it is
  // (RestoreDestination::IsFolderInPlace).
  void ReachKeptFolder(const KeptFolder& folder, bool hold = true);
  // The never-replacing renames of one folder's waiting files (those whose digest was found equal), run on a content
  // writer through the descriptor kept of the folder: the walk reaches the folder again (every level checked) and
  // hands them over only where it is the folder they were made in, then goes on with the next folder. The outcome of
  // each rename is taken in PlaceFolder; the job ends before the kept folder closes. A folder that keeps content which
  // failed its check hands nothing over: its names are given by PlaceFolder, in file order, as that content is kept.
  struct FolderRenames {
    struct Outcome {
      bool renamed = false;
      bool taken = false;
      std::exception_ptr failure;
    };
    std::exception_ptr unreached;                    // the folder was not reached again, or is another
    std::vector<std::size_t> files;                  // the batch's files the job renames, in batch order
    std::shared_ptr<std::vector<Outcome>> outcomes;  // theirs, written by the job, read once it is done
    FileContentWriters::JobPtr job;                  // null when nothing was handed over
  };
  void StartFolderRenames(std::vector<PendingFile>& batch, std::vector<KeptFolder>& folders, std::size_t index,
                          FolderRenames& renames);
  // Takes a folder's outcomes in file order, on the walk: a name taken (moved aside with overwrite, else the file
  // fails), content that failed its check kept under a name of its own, any other failure; the folder is reached
  // again (every level checked) first when anything is to be renamed there.
  void PlaceFolder(std::vector<PendingFile>& batch, std::vector<KeptFolder>& folders, std::size_t index,
                   FolderRenames& renames);
  void FailPendingFile(PendingFile& file, const Exception& e);
  // Runs a step of a waiting file's placement; a failure of it (any exception but a stop) fails that file alone.
  void CatchFileFailure(PendingFile& file, const std::function<void()>& step);
  // Whether the waiting files must take their names before an item of the folder is restored.
  bool PlacementDue(const Path& folder) const;
  bool DataIntegrityCheck(VaultFile& item, const std::string& digest, const Path& destination, Path& temporary,
                          Path& old, bool& movedAside);
  // Content whose digest differs stays under "<destination>.quvo_integrity_check_failed" (shortened to fit the
  // folder's name limit: RestoreDestination::ShortenedNameBeside; what had that name goes), and the report gets error
  // 106; temporary is cleared.
  void KeepFailedContent(const Path& destination, Path& temporary, const std::string& expected,
                         const std::string& calculated);
  // The blocks of a file the walk will not read after all (skipped, or failed after mItemBlocksRead of them) give
  // back their counts, so that the block cache keeps no plaintext for them.
  void ReleaseUnreadBlocks(const VaultFile& item);
  // The file's block list, from the lists of the files that follow it in id order, read a run at a time
  // (mBlockLists).
  void BlockListOf(const VaultFile& item, std::vector<FileReassemblyInfo>& blocks);
  // Made with the first file of several blocks.
  FileWriteBehind& WriteBehind();

  VaultDb& Db();
  const LoggerPtr& zelLogger() const { return mLogger; }

  // What a "ConfigurationLoaded" handler reaches: it may still run on a dispatcher worker while the engine goes, so
  // the destructor empties the sink under its lock.
  struct ConfigStateSink {
    std::mutex mMutex;
    RestoreEngineReport* mReport = nullptr;
    std::function<std::string()> mState;
  };

  std::string mBackupConfigId;
  AbstractFsPtr mDestinationFs;
  AbstractFsPtr mStorageFs;
  Settings mSettings;
  VaultDbManager& mVaultDbManager;
  boost::shared_ptr<VaultDb> mVaultDb;
  boost::shared_ptr<AsyncBundleDownloader> mDownloader;
  Seams mSeams;
  Taskmaster* mTaskmaster;
  BundleManager mBundleManager;
  RestoreEngineReport& mReport;
  std::string mRequestId;
  std::uint64_t mBytesCompleted;
  std::uint64_t mBytesRemaining;
  std::uint64_t mFileCount;
  // Blocks of the current item fetched so far, and their bytes counted as progress.
  std::size_t mItemBlocksRead = 0;
  std::uint64_t mItemBytesTicked = 0;
  // The block lists of the run of files the walk is in, the database they were read from, the bound of positions
  // the run was read with (0 before the first), and the positions the walk took from it.
  FileBlockLists mBlockLists;
  boost::weak_ptr<VaultDb> mBlockListsDb;
  std::size_t mBlockListsBound = 0;
  std::size_t mBlockListsUsed = 0;
  bool mOverwriteFiles;
  RestoreDestination mDestination;
  std::shared_ptr<ConfigStateSink> mConfigStateSink;
  boost::signals2::scoped_connection mConfigurationLoadedConnection;
  boost::shared_ptr<ProgressReporter> mProgressReporter;
  LoggerPtr mLogger;
  std::unique_ptr<FileWriteBehind> mWriteBehind;
  // Made with the first file written alongside others.
  std::unique_ptr<FileContentWriters> mContentWriters;
  bool mContentWritersRefused = false;
  // Jobs of waiting files not yet handed to the content writers (their files open, their plaintext held), and their
  // bytes: at most GATHERED_JOBS_MAX or GATHERED_BYTES_MAX (a larger one alone).
  std::vector<FileContentWriters::JobPtr> mGatheredJobs;
  std::uint64_t mGatheredBytes = 0;
  std::vector<PendingFile> mPending;
  // Names folder items were given while the batch was filled, for its sync.
  std::vector<GivenName> mPendingNames;
  std::vector<KeptFolder> mPendingFolders;
  // The folders a batch may span, and those of the batch filled and the sealed one together.
  std::size_t mPendingFoldersMax = PENDING_FOLDERS_MAX / 2;
  std::size_t mKeptFoldersMax = PENDING_FOLDERS_MAX;
  // Set while a batch is placed: the batch being filled is not placed from within.
  bool mPlacing = false;
  std::uint64_t mPendingBytes = 0;
  // One folder of each file system whose new names, or removals, wait for its next sync; the folders of those names
  // with what was moved aside for them, and the names of that (their paths' text).
  std::vector<KeptFolder> mUnsynced;
  std::vector<UnsyncedFolder> mUnsyncedNames;
  std::unordered_set<std::string> mDeferredOldNames;
  // The file systems (devices) a sync of this run failed on.
  std::vector<std::uint64_t> mFailedSyncDevices;
  // The temporaries of the waiting files (their paths' text).
  std::unordered_set<std::string> mPendingTemporaries;
  // Folders whose rows could not be read (the preflight finds them).
  std::vector<Path> mUnreadableFolders;
  // The folder items put off until the walk is done with them: about 150 bytes each and the text of their two paths.
  std::vector<PutOffFolder> mPutOffFolders;
  // The folders (the snapshot's paths' text) that hold an item which failed in this run, and those of the folders put
  // off that were left as made: one entry per folder, however many of its items failed.
  std::set<std::string> mFailedItemFolders;
  // The batch in its sync. Declared after the writers: it ends first, its thread waiting for their work.
  std::unique_ptr<SealedBatch> mSealed;
};

}  // namespace zel
