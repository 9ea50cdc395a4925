// The bookkeeping of the names of the folders zel::RestoreDestination made, and its syncs (RestoreDestination.h:
// SyncNamesOfMadeFolders, NoteFileSystemSynced, FailedFolderSyncs): each name given waits until a sync of the folder it
// was given in, or one sync of its whole file system started after it, puts it on the disk, and is forgotten then, so
// that what the run remembers lasts about as long as a batch; the folders whose sync failed, never synced again in the
// run; and the syncs of a folder's entries and of a folder item's own folder.

#include "restore/RestoreDestination.h"
#include "restore/RestoreDestination.Descriptors.h"

#include "foundation/Checks.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace zel {
namespace {

using restore_destination::OpenedFolder;

}  // namespace

void RestoreDestination::SyncFolderOf(const Path& path) {
  const int folder = FolderOf(path);
  SyncHeldFolderOnce(folder, mChain.back().identity, Path(mChain.back().key));
  NoteSynced(mChain.back().identity);
}

void RestoreDestination::SyncHeldFolderOnce(int folder, const AbstractFs::FolderIdentity& identity, const Path& path) {
  ThrowIfFolderSyncFailed(mFailedFolderSyncs, identity, path);
  try {
    mFs->SyncHeldFolder(folder, path);
  } catch (const Exception& e) {
    NoteFailedFolderSync(identity, e);
    throw;
  }
}

void RestoreDestination::NoteFailedFolderSync(const AbstractFs::FolderIdentity& folder, const Exception& failure) {
  if (folder.known) {
    mFailedFolderSyncs.emplace(FolderKey{folder.device, folder.inode},
                               FailedFolderSync{failure.GetErrorCode(), failure.GetDescription()});
  }
}

void RestoreDestination::ThrowIfFolderSyncFailed(const FailedFolderSyncs& failed,
                                                 const AbstractFs::FolderIdentity& folder, const Path& path) {
  if (failed.empty() || !folder.known) {
    return;
  }
  const auto found = failed.find({folder.device, folder.inode});
  if (found != failed.end()) {
    ZEL_THROW(found->second.code,
              "An earlier sync of the folder failed: the names given in it may not be on the disk {path=" +
                  path.ToString() + "}: " + found->second.description);
  }
}

void RestoreDestination::NoteNamed(int parent, const AbstractFs::FolderIdentity& made) {
  if (!made.known) {
    return;
  }
  const FolderKey key{made.device, made.inode};
  // A folder just made is not the one whose sync failed under its number (removed since, its number freed): its
  // syncs tell of its own names.
  mFailedFolderSyncs.erase(key);
  // A number used again (a folder this run made and removed) names a folder whose name is not on the disk yet, and a
  // sync of the folder the earlier one was named in says nothing of it: it waits there no longer.
  ForgetName(key);
  // Its name waits for a sync of the folder it was made in, the one held as a rule; else it is never taken as on the
  // disk, and synced by every pass.
  NameAwaitingSync name;
  name.given = ++mNamesGiven;
  if (!mChain.empty() && mChain.back().folder == parent && mChain.back().identity.known) {
    const HeldFolder& held = mChain.back();
    name.in = {held.identity.device, held.identity.inode};
    name.inKnown = true;
    mNamesWaitingIn[name.in].insert(key);
    // Or for one sync of its whole file system, where that puts it on the disk.
    if (held.syncsWholeFileSystem) {
      std::deque<std::pair<std::uint64_t, FolderKey>>& order = mNameOrder[held.identity.device];
      order.emplace_back(name.given, key);
      CompactNameOrder(order);
    }
  }
  mNamesAwaitingSync.emplace(key, name);
}

void RestoreDestination::ForgetName(const FolderKey& folder) {
  const auto awaiting = mNamesAwaitingSync.find(folder);
  if (awaiting == mNamesAwaitingSync.end()) {
    return;
  }
  if (awaiting->second.inKnown) {
    const auto waiting = mNamesWaitingIn.find(awaiting->second.in);
    if (waiting != mNamesWaitingIn.end()) {
      waiting->second.erase(folder);
      if (waiting->second.empty()) {
        mNamesWaitingIn.erase(waiting);
      }
    }
  }
  mNamesAwaitingSync.erase(awaiting);
}

void RestoreDestination::CompactNameOrder(std::deque<std::pair<std::uint64_t, FolderKey>>& order) {
  // Where names are synced folder by folder (links, say), no sync of the file system takes them from the front: the
  // order keeps those still waiting once it has grown to twice their number, at a cost its growth has paid for.
  constexpr std::size_t kSlack = 1024;
  if (order.size() < kSlack || order.size() / 2 < mNamesAwaitingSync.size()) {
    return;
  }
  std::deque<std::pair<std::uint64_t, FolderKey>> waiting;
  for (const auto& [given, key] : order) {
    const auto awaiting = mNamesAwaitingSync.find(key);
    if (awaiting != mNamesAwaitingSync.end() && awaiting->second.given == given) {
      waiting.emplace_back(given, key);
    }
  }
  order.swap(waiting);
}

void RestoreDestination::NoteSynced(const AbstractFs::FolderIdentity& folder) {
  if (!folder.known) {
    return;
  }
  const auto waiting = mNamesWaitingIn.find({folder.device, folder.inode});
  if (waiting == mNamesWaitingIn.end()) {
    return;
  }
  for (const FolderKey& name : waiting->second) {
    mNamesAwaitingSync.erase(name);
  }
  mNamesWaitingIn.erase(waiting);
}

void RestoreDestination::NoteFileSystemSynced(std::uint64_t device, std::uint64_t namesGivenBefore) {
  const auto found = mNameOrder.find(device);
  if (found == mNameOrder.end()) {
    return;
  }
  std::deque<std::pair<std::uint64_t, FolderKey>>& order = found->second;
  while (!order.empty() && order.front().first <= namesGivenBefore) {
    const auto [given, key] = order.front();
    order.pop_front();
    const auto awaiting = mNamesAwaitingSync.find(key);
    // Forgotten since (its folder synced, or its number given again: a later entry), or given in a folder whose sync
    // failed: the items below it rely on that folder, which is never synced again.
    if (awaiting == mNamesAwaitingSync.end() || awaiting->second.given != given ||
        mFailedFolderSyncs.count(awaiting->second.in) != 0) {
      continue;
    }
    ForgetName(key);
  }
  if (order.empty()) {
    mNameOrder.erase(found);
  }
}

std::size_t RestoreDestination::NameRecords() const {
  std::size_t records = mNamesAwaitingSync.size();
  for (const auto& waiting : mNamesWaitingIn) {
    records += waiting.second.size();
  }
  for (const auto& order : mNameOrder) {
    records += order.second.size();
  }
  return records;
}

void RestoreDestination::SyncNamesOfMadeFolders(const Path& directory, SyncedFolders& synced) {
  ZEL_ASSERT(!mChain.empty() && mChain.back().key == Key(directory));
  // The levels as reached: reaching one above releases those below it.
  std::vector<std::pair<std::string, AbstractFs::FolderIdentity>> levels;
  levels.reserve(mChain.size());
  for (const HeldFolder& level : mChain) {
    levels.emplace_back(level.key, level.identity);
  }
  // A level this run made whose name is not known to be on the disk: the folder above it was not synced since.
  const auto nameToSync = [&](const AbstractFs::FolderIdentity& identity) {
    return identity.known && mNamesAwaitingSync.count({identity.device, identity.inode}) != 0;
  };
  for (std::size_t i = levels.size() - 1; i > 0; --i) {
    if (!nameToSync(levels[i].second)) {
      continue;
    }
    const auto& [above, identity] = levels[i - 1];
    if (const auto done = synced.find(above); done != synced.end()) {
      if (done->second) {
        std::rethrow_exception(done->second);
      }
      ForgetName({levels[i].second.device, levels[i].second.inode});
      continue;
    }
    try {
      if (!ReachFolder(Path(above, directory.GetStyle()), identity)) {
        ZEL_THROW(
            ExCode::MoveFailed,
            "The folder of a folder this restore made moved before its name was on the disk {path=" + above + "}");
      }
      SyncHeldFolderOnce(mChain.back().folder, identity, Path(above, directory.GetStyle()));
    } catch (...) {
      synced.emplace(above, std::current_exception());
      throw;
    }
    synced.emplace(above, nullptr);
    NoteSynced(identity);
    ForgetName({levels[i].second.device, levels[i].second.inode});
  }
}

void RestoreDestination::SyncFolderEntry(const Path& path, const GivenFolder& given) {
  if (given.IsHeld()) {
    try {
      mFs->SyncHeldFolder(given.mFolder, path);
    } catch (const Exception& e) {
      NoteFailedFolderSync(given.mIdentity, e);
      throw;
    }
    return;
  }
  const int folder = FolderOf(path);
  try {
    mFs->SyncEntryAt(folder, path);
  } catch (const Exception& e) {
    NoteFailedFolderSync(IdentifyFolderAt(*mFs, folder, path), e);
    throw;
  }
}

bool RestoreDestination::CanOpenAgain(const Path& path, const GivenFolder& given) {
  if (given.mOwnerReads) {
    return true;
  }
  OpenedFolder again(*mFs, mFs->OpenFolderIfFolderAt(FolderOf(path), path));
  return again.Get() != AbstractFs::kNoFolder;
}

AbstractFs::FolderIdentity RestoreDestination::IdentifyFolderAt(AbstractFs& fs, int folder, const Path& path) noexcept {
  AbstractFs::FolderIdentity identity;
  const int entry = fs.OpenFolderIfFolderAt(folder, path);
  if (entry == AbstractFs::kNoFolder) {
    return identity;
  }
  try {
    identity = fs.IdentifyFolder(entry);
  } catch (...) {
    // Not told: the folder is synced again when asked.
    identity = AbstractFs::FolderIdentity();
  }
  fs.CloseFolder(entry);
  return identity;
}

}  // namespace zel
