// The files that wait under their scratch names to take their names together: the folders kept for them, the batch
// filled, sealed and handed to its sync on a thread of its own, the sync itself, and the batch placed once that sync
// returned (PlaceSealedBatch); the names given synced before the walk returns.

#include "restore/VaultRestoreEngine.h"
#include "foundation/Checks.h"
#include "restore/FileWriteBehind.h"
#include "restore/VaultRestoreEngine.Helpers.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace zel {

using restore_engine::FileSystemFailed;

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
  // The folders made on the way that the record holds (where no mark could be set) are in it on the disk before the
  // sync that carries their names: one sync for the batch's folders. Where the record cannot be put on the disk, a
  // crash may leave those folders unknown as made on the way: what the batch holds is not known to be restored, and
  // fails.
  const std::exception_ptr recordFailure = mDestination.SyncMadeFolderRecord();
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
  sealed->syncFailures.assign(mPending.size(), recordFailure);
  sealed->nameFailures.assign(mPendingNames.size(), recordFailure);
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
  // Whatever relies on its entries was synced with them (a failure is logged): only what was added since is left.
  static_cast<void>(mDestination.SyncMadeFolderRecord());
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

}  // namespace zel
