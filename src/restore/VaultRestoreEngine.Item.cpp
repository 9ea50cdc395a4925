// Restoring one item: its three names, its directory, the handler of its type and the undoing of a failed item; the
// replace protocol that puts a file or a link in place; a link's handler; an item joining the count.

#include "restore/VaultRestoreEngine.h"
#include "bundles/AsyncBundleDownloader.h"
#include "foundation/Checks.h"
#include "restore/RestoreEngineReport.h"
#include "restore/VaultRestoreEngine.Helpers.h"
#include "vaultdb/VaultFile.h"

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <exception>
#include <string>

namespace zel {
namespace {

void AddContextFrame(Exception& e, const std::string& function, int line, ExCode::Type code,
                     const std::string& message) {
  e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, function, line, code, message));
}

}  // namespace

using restore_engine::RenamedUnlessTaken;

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
  if (const std::exception_ptr recordFailure = mDestination.SyncMadeFolderRecord()) {
    std::rethrow_exception(recordFailure);
  }
  mDestination.SyncNamesOfMadeFolders(folder, synced);
}

bool VaultRestoreEngine::RenameIfFree(const Path& from, const Path& to) {
  return RenamedUnlessTaken([&] { mDestination.Rename(from, to); });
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

void VaultRestoreEngine::CountItem(const Path& fullPath, std::uint64_t size) {
  ++mReport.mFilesRestored;
  mReport.ItemCounted(fullPath.ToString());
  TakeBackTicks(size);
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
