// Restoring one item: its three names, its directory, the handler of its type, and the undoing of a failed item.

#include "restore/VaultRestoreEngine.h"
#include "bundles/AsyncBundleDownloader.h"
#include "foundation/Checks.h"
#include "foundation/SafeInt.h"
#include "restore/FileWriteBehind.h"
#include "restore/RestoreEngineReport.h"
#include "vaultdb/VaultDb.h"

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zel {
namespace {

void AddContextFrame(Exception& e, const std::string& function, int line, ExCode::Type code,
                     const std::string& message) {
  e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, function, line, code, message));
}

// Runs a rename that never replaces: false when it found the name taken. It tells a taken name from any other
// failure (refused, an I/O error, ...), which passes: that fails the item with its own error even while an entry is
// under the name.
template <typename Rename>
bool RenamedUnlessTaken(const Rename& rename) {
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
bool FileSystemFailed(const AbstractFs::FolderIdentity& folder, const std::vector<std::uint64_t>& failed) {
  return folder.known ? std::find(failed.begin(), failed.end(), folder.device) != failed.end() : !failed.empty();
}

}  // namespace

// Every failure of an item stops the read-ahead and undoes what this run did for the item: its temporary file goes,
// and an earlier file that this run moved aside comes back (a file under the old name that an earlier run left is
// never moved over the user's current one). The undo runs to its end whatever interrupts.
VaultRestoreEngine::ItemOutcome VaultRestoreEngine::RestoreItem(VaultFile& item, const Path& directory) {
  boost::this_thread::interruption_point();
  Path restoreDirectory = directory;
  if (!restoreDirectory.IsRoot()) {
    restoreDirectory.RemoveTrailingSeparator();
  }
  Path destination = restoreDirectory / Path(item.mName);
  Path temporary;
  Path old;
  ZEL_LOG_DEBUG("localRestoreDir = " << directory << "dest_filename = " << destination
                                     << "temp_filename = " << temporary);
  bool movedAside = false;
  // A full batch goes to its sync, and the one before takes its names.
  if (PlacementDue(restoreDirectory)) {
    SealPendingFiles();
  }
  std::exception_ptr failure;
  try {
    try {
      mDestination.PrepareDirectory(restoreDirectory);
    }
    ZEL_CATCH_AND_RETHROW()
    // Names of the restore's own beside the item; they fit however long the item's name is. The temporary one
    // follows from the item's name: what a killed restore of the item left there (plaintext) goes now.
    temporary = mDestination.ScratchNameFor(destination, TEMPORARY_SUFFIX);
    const std::string temporaryName = temporary.ToString();
    const std::string destinationName = destination.ToString();
    // A waiting file's temporary is no leftover of a killed run, and no entry of the user's in the item's place:
    // the waiting files take their names first.
    if (mPendingTemporaries.count(temporaryName) != 0 || mPendingTemporaries.count(destinationName) != 0) {
      PlacePendingFiles();
    }
    // Nor is what was moved aside for a name that waits for its sync: it goes first.
    if (!mDeferredOldNames.empty() &&
        (mDeferredOldNames.count(temporaryName) != 0 || mDeferredOldNames.count(destinationName) != 0)) {
      PlacePendingFiles();
      SyncPlacedNames();
    }
    // A file's is made exclusively, and what a killed run left goes only when that meets it (CreateFile). A folder's
    // item uses none, and in a folder this run made no killed run left anything: nothing is looked at there.
    if (item.mType != VaultFileType::File &&
        !(item.mType == VaultFileType::Directory && mDestination.HoldsFolderMadeEmpty(destination))) {
      mDestination.RemoveLeftover(temporary);
    }
    old = mDestination.NameBeside(destination, OLD_SUFFIX);
    return RestoreByFileType(item, destination, temporary, old, movedAside);
  } catch (...) {
    failure = std::current_exception();
  }

  try {
    std::rethrow_exception(failure);
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
  } catch (...) {
    // Told apart again below.
  }
  {
    boost::this_thread::disable_interruption holdOff;
    ZEL_LOG_ERROR("Aborting the restore");
    ZEL_ASSERT_NOT_NULL(mDownloader);
    mDownloader->Stop();
    try {
      CleanUpFailedItem(destination, temporary, old, movedAside);
    } catch (Exception& e) {
      AddContextFrame(e, ZEL_FUNCTION_NAME, __LINE__, ExCode::RestoreItem,
                      "Failed to cleanup after getting a cancellation request.");
      throw;
    } catch (const boost::thread_interrupted&) {
      ZEL_LOG_DEBUG("Thread interrupted");
      throw;
    } catch (const std::exception& e) {
      ZEL_THROW(ExCode::RestoreItem, e.what());
    }
  }
  try {
    std::rethrow_exception(failure);
  } catch (Exception& e) {
    AddContextFrame(e, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown, std::string());
    throw;
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    ZEL_THROW(ExCode::RestoreDatabase, e.what());
  }
}

void VaultRestoreEngine::CleanUpFailedItem(const Path& destination, Path& temporary, Path& old, bool movedAside) {
  if (!temporary.IsEmpty() && mDestination.Exists(temporary)) {
    ZEL_LOG_TRACE("Deleting temp file: " << temporary);
    mDestination.Remove(temporary);
  }
  if (movedAside && !old.IsEmpty() && mDestination.Exists(old)) {
    ZEL_LOG_INFO("moving old file \"" << old << "\" back to \"" << destination << "\"");
    if (mDestination.IsRealDirectory(destination)) {
      // A folder this run made in the place of what it moved aside.
      ZEL_LOG_INFO("deleting dest folder: " << destination);
      mDestination.RemoveDir(destination);
    } else if (mDestination.Exists(destination)) {
      ZEL_LOG_INFO("deleting dest file name: " << destination);
      mDestination.Remove(destination);
    }
    mDestination.Rename(old, destination);
  }
}

void VaultRestoreEngine::MoveAside(const Path& destination, Path& old, bool& movedAside) {
  // A folder that waiting files were made in lies at or below the entry: they take their names first, while the
  // folder is still where they go. (A batch being placed moves aside only what is no folder.)
  const std::string entry = destination.ToString();
  const auto below = [&](const KeptFolder& folder) {
    const std::string path = folder.path.ToString();
    return path.compare(0, entry.size(), entry) == 0 && (path.size() == entry.size() || path[entry.size()] == '/');
  };
  if (!mPlacing && (std::any_of(mPendingFolders.begin(), mPendingFolders.end(), below) ||
                    (mSealed && std::any_of(mSealed->folders.begin(), mSealed->folders.end(), below)))) {
    PlacePendingFiles();
  }
  // Renames never replace, and an entry already under the old name is never this run's to delete: the user's own,
  // or the only copy of what a run that ended between its two renames was replacing. This run's goes elsewhere.
  if (mDestination.Exists(old)) {
    ZEL_LOG_WARN("Keeping an entry under the old name this restore did not put there {filename=" << old << "}");
    old = mDestination.ScratchName(destination.GetParent(), OLD_SUFFIX);
  }
  ZEL_LOG_DEBUG("Renaming from " << destination << " to " << old);
  mDestination.Rename(destination, old);
  movedAside = true;
}

bool VaultRestoreEngine::DropOld(Path& old, bool movedAside) {
  // Only what this run moved aside: anything else under that name is the user's (see MoveAside).
  bool dropped = false;
  if (movedAside && !old.IsEmpty() && mDestination.Exists(old)) {
    ZEL_LOG_DEBUG("deleting " << old);
    mDestination.Remove(old);
    dropped = true;
  }
  old.Clear();
  return dropped;
}

void VaultRestoreEngine::DropMovedAside(const Path& destination, Path& old, bool movedAside) {
  // The new name on the disk before what it replaced goes: a crash leaves one or the other under the name.
  if (movedAside) {
    mDestination.SyncFolderOf(destination);
  }
  DropOld(old, movedAside);
}

void VaultRestoreEngine::EnsureStillInPlace(const Path& destination) {
  if (!mDestination.IsStillInPlace(destination)) {
    ZEL_THROW(ExCode::MoveFailed,
              "The folder of the item moved during the restore {path=" + destination.GetParent().ToString() + "}");
  }
}

void VaultRestoreEngine::PutInPlace(const Path& destination, Path& temporary, Path& old, bool& movedAside) {
  // The item was written in the folder checked for it: it takes its name only while that folder is still where the
  // item goes (not moved away, no level of it swapped for a link).
  EnsureStillInPlace(destination);
  ZEL_LOG_DEBUG("renaming from " << temporary << " to " << destination);
  if (!RenameIfFree(temporary, destination)) {
    // Without overwrite nothing existing changes: the item found its place free, and whatever took it while the
    // item was written is someone else's.
    if (!mOverwriteFiles) {
      ZEL_THROW(ExCode::MoveFailed, "An entry appeared in the item's place during the restore and is kept {path=" +
                                        destination.ToString() + "}");
    }
    MoveAside(destination, old, movedAside);
    mDestination.Rename(temporary, destination);
  }
  temporary.Clear();
  // The new name on the disk before the copy moved aside goes: a crash leaves one or the other under the name.
  mDestination.SyncFolderOf(destination);
  if (DropOld(old, movedAside)) {
    // And its removal before the item is done, so that no copy comes back after a crash. The item stands either way.
    try {
      mDestination.SyncFolderOf(destination);
    } catch (const Exception& e) {
      ZEL_LOG_WARN("The removal of what a restored item replaced may not be on the disk {filename="
                   << destination << "}: " << e.GetDescription());
    }
  }
  // No sync of the file system carries the names of the folders this run made on the way to the item: it counts once
  // they are on the disk too. (What was moved aside went already: in a folder this run made, only an entry that came
  // while the run went on can have been, and it lay under that folder's name as the item does.)
  SyncNamesOfMadeFoldersAbove(destination);
}

void VaultRestoreEngine::SyncNamesOfMadeFoldersAbove(const Path& destination) {
  Path folder = destination.GetParent();
  if (!folder.IsRoot()) {
    folder.RemoveTrailingSeparator();
  }
  RestoreDestination::SyncedFolders synced;
  mDestination.SyncNamesOfMadeFolders(folder, synced);
}

bool VaultRestoreEngine::RenameIfFree(const Path& from, const Path& to) {
  return RenamedUnlessTaken([&] { mDestination.Rename(from, to); });
}

VaultRestoreEngine::KeptFolder::KeptFolder(AbstractFsPtr fs, Path path, AbstractFs::FolderIdentity identity,
                                           int descriptor)
    : fs(std::move(fs)), path(std::move(path)), identity(identity), descriptor(descriptor) {}

VaultRestoreEngine::KeptFolder::KeptFolder(KeptFolder&& other) noexcept
    : fs(std::move(other.fs)),
      path(std::move(other.path)),
      identity(other.identity),
      descriptor(std::exchange(other.descriptor, AbstractFs::kNoFolder)) {}

VaultRestoreEngine::KeptFolder& VaultRestoreEngine::KeptFolder::operator=(KeptFolder&& other) noexcept {
  std::swap(fs, other.fs);
  std::swap(path, other.path);
  std::swap(identity, other.identity);
  std::swap(descriptor, other.descriptor);
  return *this;
}

VaultRestoreEngine::KeptFolder::~KeptFolder() {
  if (fs) {
    fs->CloseFolder(descriptor);
  }
}

bool VaultRestoreEngine::PlacementDue(const Path& folder) const {
  const std::size_t waiting = mPending.size() + mPendingNames.size();
  if (waiting > 0 && (waiting >= PENDING_FILES_MAX || mPendingBytes >= PENDING_BYTES_MAX)) {
    return true;
  }
  // A folder new to the batch needs a descriptor of its own: within the batch's bound, and with the sealed batch's
  // within the bound of both.
  const std::size_t sealedFolders = mSealed ? mSealed->folders.size() : 0;
  return (mPendingFolders.size() >= mPendingFoldersMax || mPendingFolders.size() + sealedFolders >= mKeptFoldersMax) &&
         std::none_of(mPendingFolders.begin(), mPendingFolders.end(),
                      [&](const KeptFolder& kept) { return kept.path == folder; });
}

VaultRestoreEngine::SealedBatch::~SealedBatch() {
  if (thread.joinable()) {
    thread.join();
  }
}

void VaultRestoreEngine::PlacePendingFiles() {
  boost::this_thread::disable_interruption holdOff;
  // The batch being filled is synced and placed however the one before it ended: its writers' jobs act through its
  // kept folders, which must not close under them, and its files wait for their names.
  std::exception_ptr failure;
  try {
    PlaceSealedBatch();
  } catch (...) {
    failure = std::current_exception();
  }
  SealBatch(false);
  PlaceSealedBatch();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void VaultRestoreEngine::SealPendingFiles() {
  boost::this_thread::disable_interruption holdOff;
  std::unique_ptr<SealedBatch> spent;
  PlaceSealedBatch(&spent);
  SealBatch(true, std::move(spent));
}

void VaultRestoreEngine::SealBatch(bool behindTheWalk, std::unique_ptr<SealedBatch> spent) {
  ZEL_ASSERT(!mSealed);
  SubmitGatheredJobs();
  if (mPending.empty() && mPendingNames.empty()) {
    // Folders kept for files that failed before they waited.
    mPendingFolders.clear();
    mPendingBytes = 0;
    return;
  }
  ZEL_LOG_DEBUG("Syncing " << mPending.size() << " restored files and " << mPendingNames.size() << " folder names in "
                           << mPendingFolders.size() << " folders" << (behindTheWalk ? " behind the walk" : ""));
  // Everything the batch needs is had before it takes the files: a batch taken is synced and placed.
  auto sealed = std::make_unique<SealedBatch>();
  sealed->syncFailures.resize(mPending.size());
  sealed->nameFailures.resize(mPendingNames.size());
  sealed->checkEach = mFailedSyncDevices;
  sealed->failedFolders = mDestination.FailedFolderSyncsOfRun();
  sealed->namesGiven = mDestination.NamesGiven();
  sealed->jobs.reserve(mPending.size());
  sealed->behind.reserve(mPending.size());
  // The next batch grows into room made once: a vector that grows copies its waiting files each time.
  std::vector<PendingFile> next;
  next.reserve(PENDING_FILES_MAX);
  sealed->batch.swap(mPending);
  sealed->names.swap(mPendingNames);
  sealed->folders.swap(mPendingFolders);
  mPending.swap(next);
  sealed->unsynced.swap(mUnsynced);
  sealed->unsyncedNames.swap(mUnsyncedNames);
  mPendingBytes = 0;
  sealed->writers = mContentWriters.get();
  for (const PendingFile& file : sealed->batch) {
    if (file.job) {
      sealed->jobs.push_back(file.job);
    }
    if (file.behind) {
      sealed->behind.push_back(file.behind);
    }
  }
  SealedBatch& batch = *sealed;
  mSealed = std::move(sealed);
  if (behindTheWalk) {
    try {
      // The batch placed before ends there too, off the walk: its names, kept folders and jobs are no one's now.
      batch.thread = std::thread([this, &batch, spent = std::move(spent)]() mutable {
        spent.reset();
        SyncSealedBatch(batch);
      });
      return;
    } catch (const std::exception& e) {
      // Whatever kept the thread from starting, the batch is synced before it is placed: here, at once.
      ZEL_LOG_WARN("No thread to sync restored files beside the walk: " << e.what());
    }
  }
  SyncSealedBatch(batch);
}

void VaultRestoreEngine::SyncSealedBatch(SealedBatch& sealed) noexcept {
  try {
    // Every file of the batch written whole (or failed) before the sync: what the sync puts on the disk.
    if (!sealed.jobs.empty()) {
      sealed.writers->Wait(sealed.jobs);
    }
    for (const std::shared_ptr<EndedBehind>& ended : sealed.behind) {
      ended->AwaitEnd();
    }
    for (PendingFile& file : sealed.batch) {
      if (file.job && file.job->nameTaken) {
        WriteOverLeftover(sealed.folders[file.folder].descriptor, file.temporary, *file.job);
      }
    }
    SyncKeptFileSystems(sealed);
  } catch (...) {
    sealed.failure = std::current_exception();
  }
}

void VaultRestoreEngine::PlaceSealedBatch(std::unique_ptr<SealedBatch>* spent) {
  if (!mSealed) {
    return;
  }
  boost::this_thread::disable_interruption holdOff;
  std::unique_ptr<SealedBatch> sealed = std::move(mSealed);
  if (sealed->thread.joinable()) {
    sealed->thread.join();
  }
  std::vector<PendingFile>& batch = sealed->batch;
  std::vector<KeptFolder>& folders = sealed->folders;
  for (const PendingFile& file : batch) {
    mPendingTemporaries.erase(file.temporary.ToString());
  }
  NoteFailedSyncs(sealed->failed);
  NoteFailedFolderSyncs(*sealed);
  struct Placing {
    explicit Placing(bool& flag) : flag(flag) { flag = true; }
    ~Placing() { flag = false; }
    bool& flag;
  } placing{mPlacing};
  // Sized once the guard below holds the batch: an allocation that fails must not skip its waits.
  std::vector<FolderRenames> renames;
  // The writers make their files, and rename them, through the kept folders' descriptors: however this returns,
  // every job still held here has ended before the folders close, so that none acts through a number closed (and
  // perhaps reused) meanwhile. Jobs collected below are no longer held, so this waits only on a way out by an
  // exception. The files ended behind the walk are waited for likewise.
  struct JobsEndBeforeFolders {
    ~JobsEndBeforeFolders() {
      for (const PendingFile& file : batch) {
        if (file.job) {
          writers->Wait(*file.job);
        }
        if (file.behind) {
          file.behind->AwaitEnd();
        }
      }
      for (const FolderRenames& folder : renames) {
        if (folder.job && writers) {
          writers->Wait(*folder.job);
        }
      }
    }
    const std::vector<PendingFile>& batch;
    const std::vector<FolderRenames>& renames;
    const std::unique_ptr<FileContentWriters>& writers;
  } jobsEndFirst{batch, renames, mContentWriters};
  if (sealed->failure) {
    // The names the batch's sync was to carry wait for the next.
    std::move(sealed->unsynced.begin(), sealed->unsynced.end(), std::back_inserter(mUnsynced));
    std::move(sealed->unsyncedNames.begin(), sealed->unsyncedNames.end(), std::back_inserter(mUnsyncedNames));
    sealed->unsynced.clear();
    sealed->unsyncedNames.clear();
    std::rethrow_exception(sealed->failure);
  }
  ForgetNamesSynced(sealed->synced, sealed->namesGiven);
  renames.resize(folders.size());
  ZEL_LOG_DEBUG("Placing " << batch.size() << " restored files in " << folders.size() << " folders");
  for (PendingFile& file : batch) {
    file.madeIn = folders[file.folder].descriptor;
  }
  CollectWrittenFiles(batch);
  // Every file on the disk before any takes its name, and with them the names the last batch gave: a file whose own
  // sync failed takes none.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (sealed->syncFailures[i] && !batch[i].failed) {
      CatchFileFailure(batch[i], [&] { std::rethrow_exception(sealed->syncFailures[i]); });
    }
  }
  // The folder items' names likewise: one whose sync failed counts no more. What it made stays as it is. Where the
  // sync of the file system failed, the folder each lies in was synced on its own: the names of the folders this run
  // made on the way to it are synced so too.
  RestoreDestination::SyncedFolders synced;
  for (std::size_t i = 0; i < sealed->names.size(); ++i) {
    const KeptFolder& folder = folders[sealed->names[i].folder];
    if (!sealed->nameFailures[i] && FileSystemFailed(folder.identity, sealed->failed)) {
      try {
        if (!mDestination.ReachFolder(folder.path, folder.identity)) {
          ZEL_THROW(ExCode::MoveFailed, "The folder of a restored folder moved before its name was on the disk {path=" +
                                            folder.path.ToString() + "}");
        }
        mDestination.SyncNamesOfMadeFolders(folder.path, synced);
      } catch (const Exception&) {
        sealed->nameFailures[i] = std::current_exception();
      }
    }
    if (sealed->nameFailures[i]) {
      FailGivenName(sealed->names[i], sealed->nameFailures[i]);
    }
  }
  // The names the batch before gave, carried by this sync.
  TakeSyncedNames(sealed->unsyncedNames, sealed->failed);
  // Folder by folder the walk checks and hands over the renames, then takes their outcomes in folder and file order:
  // the error records come in the order of the one-thread restore.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    StartFolderRenames(batch, folders, i, renames[i]);
  }
  std::vector<FileContentWriters::JobPtr> renameJobs;
  for (const FolderRenames& folder : renames) {
    if (folder.job) {
      renameJobs.push_back(folder.job);
    }
  }
  if (!renameJobs.empty() && mContentWriters) {
    mContentWriters->Wait(renameJobs);
  }
  for (std::size_t i = 0; i < folders.size(); ++i) {
    PlaceFolder(batch, folders, i, renames[i]);
  }
  for (PendingFile& file : batch) {
    if (!file.placed) {
      continue;
    }
    if (!file.attributesSet) {
      ZEL_LOG_WARN("A restored file keeps the time of its restore {filename=" << file.destination << "}");
    }
    ZEL_LOG_INFO("Successfully restored with data integrity {filename=" << file.destination << "}");
  }
  if (spent != nullptr) {
    *spent = std::move(sealed);
  }
}

void VaultRestoreEngine::SyncPlacedNames() {
  if (mUnsynced.empty() && mUnsyncedNames.empty()) {
    return;
  }
  boost::this_thread::disable_interruption holdOff;
  SealedBatch names;
  names.unsynced.swap(mUnsynced);
  names.unsyncedNames.swap(mUnsyncedNames);
  names.namesGiven = mDestination.NamesGiven();
  try {
    SyncKeptFileSystems(names);
  } catch (...) {
    std::move(names.unsynced.begin(), names.unsynced.end(), std::back_inserter(mUnsynced));
    std::move(names.unsyncedNames.begin(), names.unsyncedNames.end(), std::back_inserter(mUnsyncedNames));
    throw;
  }
  NoteFailedSyncs(names.failed);
  ForgetNamesSynced(names.synced, names.namesGiven);
  TakeSyncedNames(names.unsyncedNames, names.failed);
}

void VaultRestoreEngine::SyncBeforeReturning() {
  // The second round syncs only what the first one's removals changed: it leaves nothing waiting.
  SyncPlacedNames();
  SyncPlacedNames();
}

void VaultRestoreEngine::NoteFailedSyncs(const std::vector<std::uint64_t>& devices) {
  for (const std::uint64_t device : devices) {
    if (std::find(mFailedSyncDevices.begin(), mFailedSyncDevices.end(), device) == mFailedSyncDevices.end()) {
      mFailedSyncDevices.push_back(device);
    }
  }
}

void VaultRestoreEngine::ForgetNamesSynced(const std::vector<std::uint64_t>& synced, std::uint64_t namesGiven) {
  for (const std::uint64_t device : synced) {
    if (std::find(mFailedSyncDevices.begin(), mFailedSyncDevices.end(), device) == mFailedSyncDevices.end()) {
      mDestination.NoteFileSystemSynced(device, namesGiven);
    }
  }
}

void VaultRestoreEngine::NoteFailedFolderSyncs(const SealedBatch& sealed) {
  for (std::size_t i = 0; i < sealed.folderFailures.size() && i < sealed.folders.size(); ++i) {
    if (!sealed.folderFailures[i]) {
      continue;
    }
    try {
      std::rethrow_exception(sealed.folderFailures[i]);
    } catch (const Exception& e) {
      mDestination.NoteFailedFolderSync(sealed.folders[i].identity, e);
    } catch (...) {
      // Not the file system's report of a lost write (memory, say): the folder's next sync tells.
    }
  }
  for (const auto& [folder, failure] : sealed.itemFolderFailures) {
    try {
      std::rethrow_exception(failure);
    } catch (const Exception& e) {
      mDestination.NoteFailedFolderSync(folder, e);
    } catch (...) {
      // As above.
    }
  }
}

void VaultRestoreEngine::SyncKeptFileSystems(SealedBatch& sealed) {
  sealed.synced.clear();
  sealed.failed.clear();
  const auto among = [](const std::vector<std::uint64_t>& devices, const KeptFolder& folder) {
    return folder.identity.known && std::find(devices.begin(), devices.end(), folder.identity.device) != devices.end();
  };
  // One sync of each file system: whether it put the folder's file system on the disk.
  const auto syncOnce = [&](const KeptFolder& folder) {
    if (among(sealed.synced, folder)) {
      return true;
    }
    if (among(sealed.failed, folder)) {
      return false;
    }
    try {
      mDestinationFs->SyncFileSystemAt(folder.descriptor, folder.path);
      sealed.synced.push_back(folder.identity.device);
      return true;
    } catch (const Exception& e) {
      // The file system reports a write lost since the folder was opened, whoever's: each file's own sync tells
      // whether it was one of these, and only such a file fails; each folder's own sync whether its names are on the
      // disk.
      ZEL_LOG_WARN("The sync of the restored files' file system failed; syncing each file and folder {folder="
                   << folder.path << "}: " << e.GetDescription());
      sealed.failed.push_back(folder.identity.device);
      return false;
    }
  };
  std::vector<char> folderSynced(sealed.folders.size(), 0);
  for (std::size_t i = 0; i < sealed.folders.size(); ++i) {
    folderSynced[i] = syncOnce(sealed.folders[i]) ? 1 : 0;
  }
  // The folders of names given before: those of a file system whose sync fails are synced on their own afterwards,
  // on the walk (TakeSyncedNames), where they are reached again.
  for (const KeptFolder& unsynced : sealed.unsynced) {
    syncOnce(unsynced);
  }
  for (std::size_t i = 0; i < sealed.batch.size(); ++i) {
    const PendingFile& file = sealed.batch[i];
    const KeptFolder& madeIn = sealed.folders[file.folder];
    // A file whose writing failed, or that was not made (its name taken), has nothing of its own to sync.
    const bool writtenWhole = !file.failed && !(file.job && (file.job->failure || file.job->nameTaken)) &&
                              !(file.behind && file.behind->failure);
    // Where an earlier sync of the file system failed, it may have taken this file's lost write: the sync of the file
    // system that passed since says nothing of it, its own sync does.
    if (writtenWhole && (folderSynced[file.folder] == 0 || among(sealed.checkEach, madeIn))) {
      try {
        mDestinationFs->SyncEntryAt(madeIn.descriptor, file.temporary);
      } catch (...) {
        sealed.syncFailures[i] = std::current_exception();
      }
    }
  }
  // A folder item's name lies in its folder, its owner, mode and mark on the folder itself. A folder whose sync
  // failed before is not synced again: a sync that passed now would say nothing of the names given before.
  std::vector<std::exception_ptr>& folderFailures = sealed.folderFailures;
  folderFailures.assign(sealed.folders.size(), nullptr);
  sealed.itemFolderFailures.clear();
  std::vector<char> folderTried(sealed.folders.size(), 0);
  for (std::size_t i = 0; i < sealed.names.size(); ++i) {
    const GivenName& name = sealed.names[i];
    const KeptFolder& folder = sealed.folders[name.folder];
    if (folderSynced[name.folder] != 0) {
      continue;
    }
    if (folderTried[name.folder] == 0) {
      folderTried[name.folder] = 1;
      try {
        RestoreDestination::ThrowIfFolderSyncFailed(sealed.failedFolders, folder.identity, folder.path);
        mDestinationFs->SyncHeldFolder(folder.descriptor, folder.path);
      } catch (...) {
        folderFailures[name.folder] = std::current_exception();
      }
    }
    if (folderFailures[name.folder]) {
      sealed.nameFailures[i] = folderFailures[name.folder];
      continue;
    }
    if (name.itselfSynced) {
      continue;
    }
    try {
      mDestinationFs->SyncEntryAt(folder.descriptor, name.destination);
    } catch (...) {
      sealed.nameFailures[i] = std::current_exception();
      // The folder item's own folder was not synced: the walk notes it as failed (NoteFailedFolderSyncs).
      const AbstractFs::FolderIdentity item =
          RestoreDestination::IdentifyFolderAt(*mDestinationFs, folder.descriptor, name.destination);
      if (item.known) {
        sealed.itemFolderFailures.emplace_back(item, sealed.nameFailures[i]);
      }
    }
  }
}

void VaultRestoreEngine::TakeSyncedNames(std::vector<UnsyncedFolder>& folders,
                                         const std::vector<std::uint64_t>& failed) {
  RestoreDestination::SyncedFolders synced;
  for (UnsyncedFolder& folder : folders) {
    if (FileSystemFailed(folder.identity, failed) && !folder.names.empty()) {
      try {
        // Its own sync, through the folder reached again (every level checked): its names are in it wherever it is
        // held, and one that moved or was replaced meanwhile cannot be told to hold them. Then the names of the
        // folders this run made on the way to it, which the sync of the file system was to carry too.
        if (!mDestination.ReachFolder(folder.path, folder.identity)) {
          ZEL_THROW(ExCode::MoveFailed,
                    "The folder of restored files moved before their names were on the disk {path=" +
                        folder.path.ToString() + "}");
        }
        mDestination.SyncFolderOf(folder.names.front().destination);
        mDestination.SyncNamesOfMadeFolders(folder.path, synced);
      } catch (const Exception&) {
        const std::exception_ptr failure = std::current_exception();
        for (const GivenName& name : folder.names) {
          FailGivenName(name, failure);
        }
        for (const DeferredOld& old : folder.olds) {
          mDeferredOldNames.erase(old.old.ToString());
          ZEL_LOG_WARN("What was moved aside stays: the name that replaced it may not be on the disk {filename="
                       << old.old << "}");
        }
        continue;
      }
    }
    // The removals wait for the next sync: a folder of the file system is kept for it.
    if (DropDeferredOld(folder) && std::none_of(mUnsynced.begin(), mUnsynced.end(), [&](const KeptFolder& kept) {
          return kept.identity.known && kept.identity.device == folder.identity.device;
        })) {
      try {
        KeptFolder kept(mDestinationFs, folder.path, folder.identity, mDestination.KeepHeldFolder());
        mUnsynced.push_back(std::move(kept));
      } catch (const Exception& e) {
        ZEL_LOG_WARN(
            "What was moved aside and removed may come back after a crash: no folder could be kept for the "
            "next sync {folder="
            << folder.path << "}: " << e.GetDescription());
      }
    }
  }
  folders.clear();
}

bool VaultRestoreEngine::DropDeferredOld(UnsyncedFolder& folder) {
  if (folder.olds.empty()) {
    return false;
  }
  bool reached = false;
  try {
    reached = mDestination.ReachFolder(folder.path, folder.identity);
  } catch (const Exception& e) {
    ZEL_LOG_DEBUG("A folder could not be reached again {path=" << folder.path << "}: " << e.GetDescription());
  }
  bool dropped = false;
  for (const DeferredOld& deferred : folder.olds) {
    const Path& old = deferred.old;
    mDeferredOldNames.erase(old.ToString());
    if (!reached) {
      ZEL_LOG_WARN("What was moved aside stays: its folder moved {filename=" << old << "}");
      continue;
    }
    try {
      // Only the very entry this run moved aside: one put under the name since (the user's) stays.
      FileChangeStamp now;
      if (!mDestination.EntryStamp(old, now)) {
        continue;
      }
      if (now.Differs(deferred.stamp) || now.device != deferred.stamp.device) {
        ZEL_LOG_WARN("An entry this restore did not move aside is under the old name and stays {filename=" << old
                                                                                                           << "}");
        continue;
      }
      ZEL_LOG_DEBUG("deleting " << old);
      mDestination.Remove(old);
      dropped = true;
    } catch (const Exception& e) {
      ZEL_LOG_ERROR("What was moved aside for a restored file stays {filename=" << old << "}: " << e.GetDescription());
    }
  }
  folder.olds.clear();
  return dropped;
}

void VaultRestoreEngine::FailGivenName(const GivenName& name, const std::exception_ptr& failure) {
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const Exception&) {
      throw;
    } catch (const std::exception& e) {
      ZEL_THROW(ExCode::WriteFailed, e.what());
    }
  } catch (const Exception& e) {
    // Nothing tells whether the name reached the disk: what lies under it stays, and so does what it replaced.
    ZEL_LOG_ERROR("A restored item's name may not be on the disk; it no longer counts as restored {filename="
                  << name.fullPath << ", path=" << name.destination << "}: " << e.GetDescription());
    mReport.AddError(e, name.fullPath.ToString());
  }
  TakeBackCount(name.fullPath, name.size);
}

void VaultRestoreEngine::TakeBackCount(const Path& fullPath, std::uint64_t size) {
  NoteItemFailed(fullPath);
  if (mReport.mFilesRestored > 0) {
    --mReport.mFilesRestored;
    mReport.ItemUncounted(fullPath.ToString());
  }
  mReport.mBytesRestored -= std::min(mReport.mBytesRestored, size);
  mBytesCompleted -= std::min(mBytesCompleted, size);
  mBytesRemaining = SafeInt<std::uint64_t>(mBytesRemaining) + size;
}

void VaultRestoreEngine::ReachKeptFolder(const KeptFolder& folder, bool hold) {
  const bool inPlace = hold ? mDestination.ReachFolder(folder.path, folder.identity)
                            : mDestination.IsFolderInPlace(folder.path, folder.identity);
  if (!inPlace) {
    ZEL_THROW(ExCode::MoveFailed,
              "The folder of the item moved during the restore {path=" + folder.path.ToString() + "}");
  }
}

void VaultRestoreEngine::StartFolderRenames(std::vector<PendingFile>& batch, std::vector<KeptFolder>& folders,
                                            std::size_t index, FolderRenames& renames) {
  const KeptFolder& folder = folders[index];
  const auto mine = [&](const PendingFile& file) { return file.folder == index && !file.failed; };
  if (std::none_of(batch.begin(), batch.end(), mine)) {
    return;
  }
  // Every level checked again, and the folder the one the files were made in: else no name is given there. Checked
  // in one step where the file system walks so: the walk's own folder stays held.
  try {
    ReachKeptFolder(folder, false);
  } catch (const std::exception&) {
    renames.unreached = std::current_exception();
    return;
  }
  // Content that failed its check is kept under a name of its own, which removes what holds that name: a file of the
  // batch restored under it must not have been given it first. A folder with such content (rare) has its names given
  // on the walk, in file order, as it keeps that content (PlaceFolder).
  if (std::any_of(batch.begin(), batch.end(),
                  [&](const PendingFile& file) { return mine(file) && !file.writtenDigest.empty(); })) {
    return;
  }
  // The kept descriptor is the folder just reached (the same identity): a level swapped from now on redirects
  // nothing, the names are given in the folder that was checked, wherever it is then.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (mine(batch[i]) && batch[i].writtenDigest.empty()) {
      renames.files.push_back(i);
    }
  }
  if (renames.files.empty()) {
    return;
  }
  renames.outcomes = std::make_shared<std::vector<FolderRenames::Outcome>>(renames.files.size());
  // The job reads the names in the batch itself, no copy of them: PlaceSealedBatch neither changes nor frees the batch
  // before every job handed over here has ended (it waits for them, on a way out by an exception too).
  renames.job =
      std::make_shared<FileContentWriters::Job>([fs = mDestinationFs, descriptor = folder.descriptor,
                                                 files = renames.files, names = &batch, outcomes = renames.outcomes] {
        for (std::size_t i = 0; i < files.size(); ++i) {
          const PendingFile& file = (*names)[files[i]];
          FolderRenames::Outcome& outcome = (*outcomes)[i];
          try {
            outcome.renamed = RenamedUnlessTaken([&] { fs->RenameAt(descriptor, file.temporary, file.destination); });
            outcome.taken = !outcome.renamed;
          } catch (...) {
            outcome.failure = std::current_exception();
          }
        }
      });
  // Ahead of the next batch's files queued meanwhile: the walk waits for the renames, not for those.
  if (FileContentWriters* writers = ContentWriters()) {
    writers->SubmitAhead(renames.job);
  } else {
    FileContentWriters::Run(*renames.job);
  }
}

void VaultRestoreEngine::PlaceFolder(std::vector<PendingFile>& batch, std::vector<KeptFolder>& folders,
                                     std::size_t index, FolderRenames& renames) {
  KeptFolder& folder = folders[index];
  // Reached again, every level checked, before anything is renamed here on the walk (rare: a name taken, content
  // that failed its check).
  bool reached = false;
  const auto reach = [&] {
    if (!reached) {
      ReachKeptFolder(folder);
      reached = true;
    }
  };
  std::size_t next = 0;  // in renames.files
  bool anyPlaced = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    PendingFile& file = batch[i];
    if (file.folder != index || file.failed) {
      continue;
    }
    const FolderRenames::Outcome* outcome = nullptr;
    if (next < renames.files.size() && renames.files[next] == i) {
      outcome = &(*renames.outcomes)[next++];
    }
    CatchFileFailure(file, [&] {
      if (renames.unreached) {
        std::rethrow_exception(renames.unreached);
      }
      if (!file.writtenDigest.empty()) {
        // Content that failed its check stays, synced, under a name of its own and gets no recorded attributes; it is
        // an error of the report (106), and the file, counted when it joined its batch, no longer counts.
        reach();
        KeepFailedContent(file.destination, file.temporary, file.expectedDigest, file.writtenDigest);
        file.failed = true;
        TakeBackCount(file.fullPath, file.size);
        return;
      }
      bool taken = false;
      if (outcome == nullptr) {
        // Named here, in file order, in a folder that keeps content which failed its check (StartFolderRenames).
        reach();
        taken = !RenameIfFree(file.temporary, file.destination);
      } else {
        if (outcome->failure) {
          std::rethrow_exception(outcome->failure);
        }
        if (!outcome->renamed && !outcome->taken) {
          // The job never ran (it could not be queued).
          if (renames.job->failure) {
            std::rethrow_exception(renames.job->failure);
          }
          ZEL_THROW(ExCode::MoveFailed, "A restored file was not renamed {path=" + file.destination.ToString() + "}");
        }
        taken = outcome->taken;
      }
      if (taken) {
        // As PutInPlace: without overwrite whatever took the free place meanwhile is someone else's.
        if (!mOverwriteFiles) {
          ZEL_THROW(ExCode::MoveFailed, "An entry appeared in the item's place during the restore and is kept {path=" +
                                            file.destination.ToString() + "}");
        }
        reach();
        // What is moved aside goes only after the next sync, when the file can no longer fail for it: a folder,
        // which never goes so, stays where it is.
        if (mDestination.IsRealDirectory(file.destination)) {
          ZEL_THROW(ExCode::IsADirectory,
                    "A folder is in the place of a restored file and stays {path=" + file.destination.ToString() + "}");
        }
        MoveAside(file.destination, file.old, file.movedAside);
        // Its removal waits for the next sync: by then only this very entry may go.
        file.oldStamped = mDestination.EntryStamp(file.old, file.oldStamp);
        mDestination.Rename(file.temporary, file.destination);
      }
      file.temporary.Clear();
      file.placed = true;
      anyPlaced = true;
    });
  }
  if (!anyPlaced) {
    return;
  }
  // The names wait for the next sync, the folder kept open for it: they count as restored while that sync tells.
  std::vector<GivenName> names;
  std::vector<DeferredOld> olds;
  for (PendingFile& file : batch) {
    if (file.folder != index || !file.placed) {
      continue;
    }
    names.push_back({file.fullPath, file.destination, file.size, index});
    // What was moved aside goes once the new name is on the disk: a crash leaves one or the other under each name.
    if (file.movedAside && !file.old.IsEmpty()) {
      if (file.oldStamped) {
        mDeferredOldNames.insert(file.old.ToString());
        olds.push_back({file.old, file.oldStamp});
      } else {
        ZEL_LOG_WARN("What was moved aside stays: it could not be told apart from another entry {filename=" << file.old
                                                                                                            << "}");
      }
      file.old.Clear();
      file.movedAside = false;
    }
  }
  mUnsyncedNames.push_back({folder.path, folder.identity, std::move(names), std::move(olds)});
  // One folder of the file system stays open for that sync.
  if (std::none_of(mUnsynced.begin(), mUnsynced.end(), [&](const KeptFolder& kept) {
        return kept.identity.known && kept.identity.device == folder.identity.device;
      })) {
    mUnsynced.push_back(std::move(folder));
  }
}

void VaultRestoreEngine::CollectWrittenFiles(std::vector<PendingFile>& batch) {
  // A failure fails the file; a digest that differs is kept for its placement.
  const auto take = [&](PendingFile& file, const std::exception_ptr& failure, const std::string& digest,
                        bool attributesSet) {
    if (failure) {
      CatchFileFailure(file, [&] { std::rethrow_exception(failure); });
    } else if (digest == file.expectedDigest) {
      file.attributesSet = attributesSet;
    } else {
      file.writtenDigest = digest;
    }
  };
  for (PendingFile& file : batch) {
    if (file.behind) {
      const std::shared_ptr<EndedBehind> ended = std::move(file.behind);
      take(file, ended->failure, ended->digest, ended->attributesSet);
      continue;
    }
    if (!file.job) {
      continue;
    }
    const FileContentWriters::JobPtr job = std::move(file.job);
    take(file, job->failure, job->digest, job->attributesSet);
  }
}

void VaultRestoreEngine::WriteOverLeftover(int madeIn, const Path& temporary, FileContentWriters::Job& job) noexcept {
  try {
    // Only the restore's own scratch name was taken (what a killed run left): it goes as RemoveLeftover would,
    // through the folder the file is made in, and the file is made there again.
    mDestination.RemoveLeftoverAt(madeIn, temporary);
    job.nameTaken = false;
    FileContentWriters::Run(job);
    if (job.nameTaken) {
      job.nameTaken = false;
      ZEL_THROW(ExCode::OpenFailed, "The name of a file to make was taken again {path=" + temporary.ToString() + "}");
    }
  } catch (...) {
    job.failure = std::current_exception();
  }
}

void VaultRestoreEngine::CatchFileFailure(PendingFile& file, const std::function<void()>& step) {
  try {
    try {
      step();
    } catch (const Exception&) {
      throw;
    } catch (const std::exception& e) {
      // Anything else fails the one file too, as an error of the report.
      ZEL_THROW(ExCode::WriteFailed, e.what());
    }
  } catch (const Exception& e) {
    FailPendingFile(file, e);
  }
}

void VaultRestoreEngine::FailPendingFile(PendingFile& file, const Exception& e) {
  ZEL_LOG_ERROR("Exception: restoring file {filename=" << file.fullPath << "}: " << e.GetDescription());
  try {
    if (file.placed || file.movedAside || file.madeIn == AbstractFs::kNoFolder) {
      // In its folder, held since it was reached again.
      CleanUpFailedItem(file.destination, file.temporary, file.old, file.movedAside);
    } else if (!file.temporary.IsEmpty()) {
      // Through the folder it was made in, wherever that is now: never through a level that may have changed.
      FileStat status;
      if (mDestinationFs->StatAt(file.madeIn, file.temporary, status)) {
        mDestinationFs->DeleteAt(file.madeIn, file.temporary);
      }
    }
  } catch (const Exception& cleanup) {
    ZEL_LOG_ERROR("Could not undo a restored file {filename=" << file.destination << "}: " << cleanup.GetDescription());
  }
  file.placed = false;
  file.failed = true;
  mReport.AddError(e, file.fullPath.ToString());
  // The walk counted the file when it waited.
  TakeBackCount(file.fullPath, file.size);
}

VaultRestoreEngine::ItemOutcome VaultRestoreEngine::RestoreByFileType(VaultFile& item, Path& destination,
                                                                      Path& temporary, Path& old, bool& movedAside) {
  ItemOutcome outcome = ItemOutcome::Restored;
  switch (item.mType) {
    case VaultFileType::File:
      outcome =
          RestoreFile(item, destination, temporary, old, movedAside) ? ItemOutcome::Restored : ItemOutcome::FailedCheck;
      break;
    case VaultFileType::Directory:
      outcome = RestoreDirectory(item, destination, old, movedAside);
      break;
    case VaultFileType::SymbolicLinkToFile:
    case VaultFileType::SymbolicLinkToDirectory:
    case VaultFileType::Junction:
      RestoreSymlink(item, destination, temporary, old, movedAside);
      break;
    default: {
      const int type = static_cast<int>(item.mType);
      ZEL_LOG_ERROR("Unrecognized item type in vault: " << type);
      ZEL_LOG_INFO("restore file: " << destination << " (temp file: " << temporary << " old name: " << old
                                    << ") failed");
      // Nothing was restored: the item is an error of the report, not a restored file.
      ZEL_THROW(ExCode::NotSupported, "Unrecognized item type in vault: " + std::to_string(type));
    }
  }
  ZEL_LOG_INFO("restore file: " << destination << " (temp file: " << temporary << " old name: " << old << ") "
                                << (outcome == ItemOutcome::Restored      ? "successful"
                                    : outcome == ItemOutcome::FailedCheck ? "failed"
                                                                          : "successful, its owner and mode put off"));
  return outcome;
}

// Only a folder takes a folder's attributes: a file or a link in its place stays as it is without overwrite, and
// with it makes room as a file in the way of a file does. Without overwrite an existing folder keeps its own; a
// folder made here, or made on the way to an item inside it by this restore or an earlier one (it carries the mark
// of one, and is still as made), receives the recorded ones, and its mark goes with that. A folder whose recorded mode
// denies its owner access receives them only once the walk is done with it (GivePutOffFolders).
VaultRestoreEngine::ItemOutcome VaultRestoreEngine::RestoreDirectory(VaultFile& item, const Path& destination,
                                                                     Path& old, bool& movedAside) {
  try {
    // A folder takes its name or its attributes, and what is in its way moves aside, only while the folder it lies in
    // is still where the item goes (the walk checked it when it came, not for every item).
    EnsureStillInPlace(destination);
    RestoreDestination::EntryKind kind = mDestination.KindOf(destination);
    if (kind == RestoreDestination::EntryKind::Other) {
      if (!mOverwriteFiles) {
        ZEL_LOG_INFO("Skipping an existing entry that is no folder per restore settings {filename=\"" << destination
                                                                                                      << "\"}");
        return ItemOutcome::Restored;
      }
      MoveAside(destination, old, movedAside);
      kind = mDestination.KindOf(destination);
    }
    if (RestoreDestination::DeniesItsOwner(item.mAttributes)) {
      // With that mode nothing could be put in it (by anyone but root): it stays its owner's alone, marked as one
      // made on the way (a run that ends before its mode leaves the mark to the next), while its contents come.
      {
        boost::this_thread::disable_interruption holdOff;
        if (kind == RestoreDestination::EntryKind::None) {
          mDestination.MakeDir(destination, true);
        } else if (mOverwriteFiles) {
          // An existing folder restored over gets its recorded owner and mode now, with its owner's access added
          // (not the wider mode it may have had while its contents come); the exact mode comes with the others. One
          // made on the way keeps its mark and its 0700 until then.
          constexpr std::uint32_t kOwnerAll = 0700;
          BasicFileAttributes meanwhile = item.mAttributes;
          meanwhile.mMode |= kOwnerAll;
          mDestination.GiveExistingFolderAttributes(destination, meanwhile);
        }
      }
      DropMovedAside(destination, old, movedAside);
      PutOffFolder folder;
      folder.fullPath = item.mFullPath;
      folder.destination = destination;
      folder.identity = mDestination.EntryFolderIdentity(destination);
      folder.size = item.mSize;
      folder.mode = item.mAttributes.mMode;
      folder.uid = item.mAttributes.mUid;
      folder.gid = item.mAttributes.mGid;
      folder.hasUid = item.mAttributes.mHasUid;
      folder.hasGid = item.mAttributes.mHasGid;
      mPutOffFolders.push_back(std::move(folder));
      return ItemOutcome::PutOff;
    }
    // The descriptor the folder's owner and mode are given through: the folder is synced through it (SyncFolderItem).
    RestoreDestination::GivenFolder given;
    {
      // A folder made here has its attributes before a stop takes effect (a kill leaves its mark to the next run).
      boost::this_thread::disable_interruption holdOff;
      if (kind == RestoreDestination::EntryKind::None) {
        // With a recorded mode it takes its name with its owner and mode already; a record without a mode leaves it
        // as anyone's, its owner given below.
        if (!item.mAttributes.mHasMode) {
          mDestination.MakeDir(destination, false);
        } else if (mDestination.MakeDirWithAttributes(destination, item.mAttributes, &given)) {
          DropMovedAside(destination, old, movedAside);
          SyncFolderItem(item.mFullPath, item.mSize, destination, given);
          return ItemOutcome::Restored;
        }
      }
      if (!mDestination.GiveFolderAttributes(destination, item.mAttributes, mOverwriteFiles, &given)) {
        // An existing folder, left as it is: at most a mark that said nothing any more went, which the next run
        // would judge and remove again.
        ZEL_LOG_INFO("Keeping the attributes of an existing folder per restore settings {filename=\"" << destination
                                                                                                      << "\"}");
        return ItemOutcome::Restored;
      }
    }
    DropMovedAside(destination, old, movedAside);
    SyncFolderItem(item.mFullPath, item.mSize, destination, given);
    return ItemOutcome::Restored;
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

void VaultRestoreEngine::GivePutOffFolders() {
  if (mPutOffFolders.empty()) {
    return;
  }
  std::vector<PutOffFolder> folders;
  folders.swap(mPutOffFolders);
  // Deepest first: a folder's path comes after the paths of the folders above it.
  const auto text = [](const Path& path) { return std::string_view(path.c_str(), path.GetLength()); };
  std::sort(folders.begin(), folders.end(), [&text](const PutOffFolder& a, const PutOffFolder& b) {
    return text(a.destination) > text(b.destination);
  });
  ZEL_LOG_DEBUG("Giving " << folders.size() << " folders their recorded owner and mode after their contents");
  mItemBytesTicked = 0;
  std::size_t done = 0;
  try {
    for (; done < folders.size(); ++done) {
      // A stop between two folders: those left stay as made, for the next run.
      boost::this_thread::interruption_point();
      boost::this_thread::disable_interruption holdOff;
      const PutOffFolder& folder = folders[done];
      if (FailedBelow(folder.fullPath)) {
        ZEL_LOG_WARN(
            "Not all of a folder's contents were restored: it keeps its owner's access and its mark, and the "
            "next restore gives it its recorded owner and mode {filename="
            << folder.fullPath << "}");
        NoteItemFailed(folder.fullPath);
        continue;
      }
      try {
        Path parent = folder.destination.GetParent();
        if (!parent.IsRoot()) {
          parent.RemoveTrailingSeparator();
        }
        if (PlacementDue(parent)) {
          SealPendingFiles();
        }
        BasicFileAttributes attributes;
        attributes.Reset(false);
        attributes.mMode = folder.mode;
        attributes.mHasMode = true;
        attributes.mUid = folder.uid;
        attributes.mHasUid = folder.hasUid;
        attributes.mGid = folder.gid;
        attributes.mHasGid = folder.hasGid;
        RestoreDestination::GivenFolder given;
        if (!mDestination.GivePutOffFolderAttributes(folder.destination, folder.identity, attributes, mOverwriteFiles,
                                                     &given)) {
          ZEL_LOG_INFO("Keeping the attributes of an existing folder per restore settings {filename=\""
                       << folder.destination << "\"}");
        } else {
          SyncFolderItem(folder.fullPath, folder.size, folder.destination, given);
        }
        CountItem(folder.fullPath, folder.size);
      } catch (const Exception& e) {
        // Its mark stays where it was set: a later run gives them; the folders above it keep theirs too.
        ZEL_LOG_ERROR("Exception: restoring folder {filename=" << folder.fullPath << "}: " << e.GetDescription());
        mReport.AddError(e, folder.fullPath.ToString());
        NoteItemFailed(folder.fullPath);
      }
    }
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_WARN(folders.size() - done << " folders whose recorded mode denies their owner access keep their owner's "
                                          "access and their mark: the next restore gives them");
    throw;
  }
  PlacePendingFiles();
  SyncBeforeReturning();
}

void VaultRestoreEngine::LeavePutOffFolders() noexcept {
  if (mPutOffFolders.empty()) {
    return;
  }
  try {
    ZEL_LOG_WARN(mPutOffFolders.size() << " folders whose recorded mode denies their owner access keep their owner's "
                                          "access and their mark: the next restore gives them");
  } catch (...) {
    // Only the line is lost.
  }
  mPutOffFolders.clear();
}

void VaultRestoreEngine::NoteItemFailed(const Path& fullPath) {
  Path folder = fullPath.GetParent();
  if (!folder.IsRoot()) {
    folder.RemoveTrailingSeparator();
  }
  mFailedItemFolders.insert(folder.ToString());
}

bool VaultRestoreEngine::FailedBelow(const Path& folder) const {
  if (mFailedItemFolders.empty()) {
    return false;
  }
  std::string below = folder.ToString();
  if (mFailedItemFolders.count(below) != 0) {
    return true;
  }
  // The folders below it sort right after "<folder>/" (a name beside it, "<folder>-x" say, sorts before that).
  if (!folder.HasTrailingSeparator()) {
    below += folder.GetSeparator();
  }
  const auto next = mFailedItemFolders.lower_bound(below);
  return next != mFailedItemFolders.end() && next->compare(0, below.size(), below) == 0;
}

void VaultRestoreEngine::CountItem(const Path& fullPath, std::uint64_t size) {
  ++mReport.mFilesRestored;
  mReport.ItemCounted(fullPath.ToString());
  TakeBackTicks(size);
}

void VaultRestoreEngine::SyncFolderItem(const Path& fullPath, std::uint64_t size, const Path& destination,
                                        const RestoreDestination::GivenFolder& given) {
  if (mDestination.SyncsWholeFileSystemOf(destination)) {
    // Where the batch's sync fails, the folder itself is opened again by its name to be synced: a mode that denies
    // this user reading it (d-wx------ for a user other than root) refuses that, so such a folder is synced at once
    // through the descriptor its mode was given through (rare: every other one waits for the batch's one sync).
    const bool itselfSynced = given.IsHeld() && !mDestination.CanOpenAgain(destination, given);
    if (itselfSynced) {
      mDestination.SyncFolderEntry(destination, given);
    }
    const std::size_t folder = PendingFolderOf(destination);
    mPendingNames.push_back({fullPath, destination, size, folder, itselfSynced});
    return;
  }
  mDestination.SyncFolderOf(destination);
  // The folder itself, where it is reached by descriptor (a file system without them syncs by path, its folder's
  // entries at most).
  if (mDestination.HoldsFolderOf(destination)) {
    mDestination.SyncFolderEntry(destination, given);
  }
  // And the names of the folders made on the way to it, as for a file.
  SyncNamesOfMadeFoldersAbove(destination);
}

// The link is made under a name of its own and renamed into place: an entry it replaces goes only once it is made.
bool VaultRestoreEngine::RestoreSymlink(VaultFile& item, const Path& destination, Path& temporary, Path& old,
                                        bool& movedAside) {
  try {
    const std::string& target = item.mAttributes.mTarget;
    // A link recorded on a system of another path style (a Windows host's, say) would point nowhere sensible here.
    if (item.mParentPath.GetStyle() != Path().GetStyle()) {
      ZEL_LOG_WARN("Ignoring cross-platform link restoration {name=" << destination << ", target=" << target << "}");
      mReport.AddError(RestoreErrorType::CrossPlatformIncompatibility, destination.ToString());
      return true;
    }
    if (!mOverwriteFiles && mDestination.Exists(destination)) {
      return true;
    }
    const Path targetPath(target);
    switch (item.mType) {
      case VaultFileType::SymbolicLinkToFile:
        ZEL_LOG_INFO("Restoring symbolic link to file '" << destination << "', target='" << target << "'");
        mDestination.CreateSymlink(temporary, targetPath, false);
        break;
      case VaultFileType::SymbolicLinkToDirectory:
        ZEL_LOG_INFO("Restoring symbolic link to directory '" << destination << "', target='" << target << "'");
        mDestination.CreateSymlink(temporary, targetPath, true);
        break;
      default:
        ZEL_LOG_INFO("Restoring junction '" << destination << "', target='" << target << "'");
        mDestinationFs->CreateJunction(temporary, targetPath);
        break;
    }
    mDestination.RecordLink(temporary);
    // The link's own owner and time (never what it points to) before it takes its name.
    try {
      mDestination.SetLinkAttributes(temporary, item.mAttributes);
    } catch (const Exception& e) {
      if (e.GetErrorCode() == ExCode::AccessDenied) {
        temporary.Clear();  // someone else's entry under the link's temporary name: it stays as it is
      }
      throw;
    }
    PutInPlace(destination, temporary, old, movedAside);
    mDestination.RecordLink(destination);
    return true;
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

}  // namespace zel
