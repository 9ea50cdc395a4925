// A folder item: made or given its recorded owner and mode (or put off, VaultRestoreEngine.PutOffFolders.cpp), and
// its changes put on the disk before it counts for good (SyncFolderItem).

#include "restore/VaultRestoreEngine.h"
#include "foundation/Checks.h"
#include "vaultdb/VaultFile.h"

#include <boost/thread/thread.hpp>

#include <cstdint>
#include <utility>

namespace zel {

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
    if (RestoreDestination::DeniesItsOwner(item.mAttributes) && !mDestination.PassesFolderModes(item.mAttributes)) {
      // With that mode this restore could put nothing in it (it passes no folder's mode): it stays its owner's alone,
      // marked as one made on the way (a run that ends before its mode leaves the mark to the next), while its
      // contents come. A restore that passes every mode (root, the service) gives it its owner and mode at once.
      // The folder given its owner and mode at the end is the one made here, or the one that was here (known by its
      // identity): a folder put in its place at any moment afterwards is not it, and keeps what it has.
      PutOffFolder folder;
      {
        boost::this_thread::disable_interruption holdOff;
        if (kind == RestoreDestination::EntryKind::None) {
          folder.identity = mDestination.MakeDir(destination, true);
        } else {
          // An existing folder gets its owner's access while its contents come (with overwrite its recorded owner and
          // mode with its owner's access, not the wider mode it may have had), without being opened for reading; one
          // made on the way keeps its mark and its 0700 until the end.
          const RestoreDestination::ExistingFolder existing =
              mDestination.OpenExistingFolder(destination, item.mAttributes, mOverwriteFiles);
          folder.identity = existing.identity;
          folder.kind = existing.kind;
          folder.opened = existing.opened;
          folder.earlierMode = existing.earlierMode;
          folder.openedMode = existing.openedMode;
        }
      }
      DropMovedAside(destination, old, movedAside);
      folder.fullPath = item.mFullPath;
      folder.destination = destination;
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

}  // namespace zel
