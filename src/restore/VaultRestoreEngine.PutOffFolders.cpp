// The folders put off until the walk is done with them (a recorded mode that denies their owner): given their owner
// and mode once the walk went through, deepest first (GivePutOffFolders), or left for the next run
// (LeavePutOffFolders); the folders that hold an item which failed in this run (NoteItemFailed, FailedBelow).

#include "restore/VaultRestoreEngine.h"
#include "foundation/Checks.h"
#include "restore/RestoreEngineReport.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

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

}  // namespace zel
