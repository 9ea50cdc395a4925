// The folders put off until the walk is done with them (a recorded mode that denies their owner): given their owner
// and mode once the walk went through, deepest first (GivePutOffFolders), or left for the next run
// (LeavePutOffFolders); the folders that hold an item which failed in this run (NoteItemFailed, FailedBelow).

#include "restore/VaultRestoreEngine.h"
#include "foundation/Checks.h"
#include "restore/RestoreEngineReport.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

namespace {

// Deepest first: a folder's path comes after the paths of the folders above it.
template <typename Folder>
void SortDeepestFirst(std::vector<Folder>& folders) {
  const auto text = [](const Path& path) { return std::string_view(path.c_str(), path.GetLength()); };
  std::sort(folders.begin(), folders.end(),
            [&text](const Folder& a, const Folder& b) { return text(a.destination) > text(b.destination); });
}

}  // namespace

void VaultRestoreEngine::GivePutOffFolders() {
  if (mPutOffFolders.empty()) {
    return;
  }
  std::vector<PutOffFolder> folders;
  folders.swap(mPutOffFolders);
  SortDeepestFirst(folders);
  ZEL_LOG_DEBUG("Giving " << folders.size() << " folders their recorded owner and mode after their contents");
  mItemBytesTicked = 0;
  std::size_t done = 0;
  try {
    for (; done < folders.size(); ++done) {
      // A stop between two folders: those left are left as a stop leaves them (LeavePutOffFolders).
      boost::this_thread::interruption_point();
      boost::this_thread::disable_interruption holdOff;
      const PutOffFolder& folder = folders[done];
      // One this run opened gets its mode back whatever failed below it: the next run opens it again as it needs.
      if (!folder.opened && FailedBelow(folder.fullPath)) {
        LeavePutOffFolder(folder, false);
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
        if (folder.opened) {
          GiveOpenedFolderBack(folder);
          continue;
        }
        RestoreDestination::GivenFolder given;
        if (!mDestination.GivePutOffFolderAttributes(folder.destination, folder.identity, RecordedAttributes(folder),
                                                     mOverwriteFiles, &given)) {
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
    // The folders left are the way out's (LeavePutOffFolders).
    mPutOffFolders.assign(std::make_move_iterator(folders.begin() + static_cast<std::ptrdiff_t>(done)),
                          std::make_move_iterator(folders.end()));
    throw;
  }
  PlacePendingFiles();
  SyncBeforeReturning();
}

void VaultRestoreEngine::LeavePutOffFolders() noexcept {
  if (mPutOffFolders.empty()) {
    return;
  }
  boost::this_thread::disable_interruption holdOff;
  try {
    std::vector<PutOffFolder> folders;
    folders.swap(mPutOffFolders);
    SortDeepestFirst(folders);
    ZEL_LOG_WARN(folders.size() << " folders whose recorded mode denies their owner access did not get it: those this "
                                   "restore made keep their owner's access and their mark for the next restore");
    mItemBytesTicked = 0;
    for (const PutOffFolder& folder : folders) {
      if (!folder.opened) {
        LeavePutOffFolder(folder, true);
        continue;
      }
      try {
        GiveOpenedFolderBack(folder);
      } catch (const Exception& e) {
        ZEL_LOG_ERROR("Exception: restoring folder {filename=" << folder.fullPath << "}: " << e.GetDescription());
        mReport.AddError(e, folder.fullPath.ToString());
      }
    }
  } catch (...) {
    // Only what the report says of them is lost (memory, say): each stays as it is.
  }
  mPutOffFolders.clear();
}

void VaultRestoreEngine::GiveOpenedFolderBack(const PutOffFolder& folder) {
  // Its change joins the batch being filled, within the batch's bounds (on a way out too).
  Path parent = folder.destination.GetParent();
  if (!parent.IsRoot()) {
    parent.RemoveTrailingSeparator();
  }
  if (PlacementDue(parent)) {
    SealPendingFiles();
  }
  BasicFileAttributes attributes = RecordedAttributes(folder);
  if (!mOverwriteFiles) {
    // Its own mode, as it had it before this run.
    attributes.Reset(false);
    attributes.mMode = folder.earlierMode;
    attributes.mHasMode = true;
  }
  RestoreDestination::GivenFolder given;
  mDestination.GiveOpenedFolderBack(folder.destination, folder.identity, attributes, &given,
                                    mOverwriteFiles ? nullptr : &folder.openedMode);
  SyncFolderItem(folder.fullPath, folder.size, folder.destination, given);
  CountItem(folder.fullPath, folder.size);
}

void VaultRestoreEngine::LeavePutOffFolder(const PutOffFolder& folder, bool runEnded) {
  using Kind = RestoreDestination::ExistingFolder::Kind;
  const std::string why = runEnded ? "The restore ended before all of the folder's contents came"
                                   : "Not all of the folder's contents were restored";
  std::string what;
  switch (folder.kind) {
    case Kind::MadeOnTheWay:
      what =
          " (made on the way, it keeps its owner's access (mode 0700) and the mark of a folder made by a restore), "
          "and the next restore of it puts in what is missing, then gives it its recorded owner and mode";
      break;
    case Kind::UsersOwn:
      what =
          " (an existing folder this restore does not change, it keeps the owner and mode it has), and the next "
          "restore of it puts in what is missing";
      break;
    case Kind::AnotherUsers:
      what =
          " (another user's folder, whose owner and mode this restore may not change: it keeps them), and the next "
          "restore of it puts in what is missing as far as that user's mode lets it";
      break;
  }
  const std::string message = why + ": it does not get its recorded owner and mode in this run" + what;
  ZEL_LOG_WARN(message << " {filename=" << folder.fullPath << "}");
  mReport.AddError(Exception(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::WriteFailed, message),
                   folder.fullPath.ToString());
  NoteItemFailed(folder.fullPath);
}

BasicFileAttributes VaultRestoreEngine::RecordedAttributes(const PutOffFolder& folder) {
  BasicFileAttributes attributes;
  attributes.Reset(false);
  attributes.mMode = folder.mode;
  attributes.mHasMode = true;
  attributes.mUid = folder.uid;
  attributes.mHasUid = folder.hasUid;
  attributes.mGid = folder.gid;
  attributes.mHasGid = folder.hasGid;
  return attributes;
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
