// Restoring one item: its three names, its directory, the handler of its type, and the undoing of a failed item.

#include "restore/VaultRestoreEngine.h"
#include "bundles/AsyncBundleDownloader.h"
#include "foundation/Checks.h"
#include "foundation/SafeInt.h"
#include "restore/RestoreEngineReport.h"
#include "vaultdb/VaultDb.h"

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <exception>

namespace zel {
namespace {

void AddContextFrame(Exception& e, const std::string& function, int line, ExCode::Type code,
                     const std::string& message) {
  e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, function, line, code, message));
}

}  // namespace

// Every failure of an item stops the read-ahead and undoes what this run did for the item: its temporary file goes,
// and an earlier file that this run moved aside comes back (a file under the old name that an earlier run left is
// never moved over the user's current one). The undo runs to its end whatever interrupts.
void VaultRestoreEngine::RestoreItem(VaultFile& item, const Path& directory) {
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
  // The folder's waiting files take their names before the walk holds another folder (or the batch is full).
  if (PlacementDue(destination)) {
    PlacePendingFiles();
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
    // A waiting file's temporary is no leftover of a killed run, and no entry of the user's in the item's place:
    // the waiting files take their names first.
    if (mPendingTemporaries.count(temporary.ToString()) != 0 ||
        mPendingTemporaries.count(destination.ToString()) != 0) {
      PlacePendingFiles();
    }
    if (mDestination.RemoveIfExists(temporary)) {
      ZEL_LOG_WARN("Removed what an earlier restore left {filename=" << temporary << "}");
    }
    old = mDestination.NameBeside(destination, OLD_SUFFIX);
    RestoreByFileType(item, destination, temporary, old, movedAside);
    return;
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

void VaultRestoreEngine::DropOld(Path& old, bool movedAside) {
  // Only what this run moved aside: anything else under that name is the user's (see MoveAside).
  if (movedAside && !old.IsEmpty() && mDestination.Exists(old)) {
    ZEL_LOG_DEBUG("deleting " << old);
    mDestination.Remove(old);
  }
  old.Clear();
}

void VaultRestoreEngine::PutInPlace(const Path& destination, Path& temporary, Path& old, bool& movedAside) {
  // The item was written in the folder checked for it: it takes its name only while that folder is still where the
  // item goes (not moved away, no level of it swapped for a link).
  if (!mDestination.IsStillInPlace(destination)) {
    ZEL_THROW(ExCode::MoveFailed,
              "The folder of the item moved during the restore {path=" + destination.GetParent().ToString() + "}");
  }
  if (mDestination.Exists(destination)) {
    // Without overwrite nothing existing changes: the item found its place free, and whatever took it while the
    // item was written is someone else's.
    if (!mOverwriteFiles) {
      ZEL_THROW(ExCode::MoveFailed, "An entry appeared in the item's place during the restore and is kept {path=" +
                                        destination.ToString() + "}");
    }
    MoveAside(destination, old, movedAside);
  }
  ZEL_LOG_DEBUG("renaming from " << temporary << " to " << destination);
  mDestination.Rename(temporary, destination);
  temporary.Clear();
  // The new name on the disk before the copy moved aside goes: a crash leaves one or the other under the name.
  mDestination.SyncFolderOf(destination);
  DropOld(old, movedAside);
}

bool VaultRestoreEngine::PlacementDue(const Path& destination) const {
  return !mPending.empty() && (mPending.size() >= PENDING_FILES_MAX || mPendingBytes >= PENDING_BYTES_MAX ||
                               !mDestination.HoldsFolderOf(destination));
}

// The batch was written in the folder held now: nothing holds another one while files wait (RestoreItem places them
// before an item of another folder, the destination before it lets the folder go), so every step below acts on that
// folder, as each single file's did.
void VaultRestoreEngine::PlacePendingFiles() {
  if (mPending.empty()) {
    return;
  }
  boost::this_thread::disable_interruption holdOff;
  std::vector<PendingFile> batch;
  batch.swap(mPending);
  mPendingBytes = 0;
  mPendingTemporaries.clear();
  const Path first = batch.front().destination;
  ZEL_LOG_DEBUG("Placing " << batch.size() << " restored files {folder=" << first.GetParent() << "}");
  CollectWrittenFiles(batch);
  // Every file on the disk before any takes its name; the names only where the folder still is where they go.
  std::exception_ptr batchFailure;
  try {
    try {
      mDestination.SyncFileSystemOf(first);
    } catch (const Exception& e) {
      // The file system reports a write lost since the folder was opened, whoever's: each file's own sync tells
      // whether it was one of these, and only such a file fails.
      ZEL_LOG_WARN("The sync of the restored files' file system failed; syncing each {folder="
                   << first.GetParent() << "}: " << e.GetDescription());
      for (PendingFile& file : batch) {
        if (!file.failed) {
          CatchFileFailure(file, [&] { mDestination.SyncEntry(file.temporary); });
        }
      }
    }
    if (!mDestination.IsStillInPlace(first)) {
      ZEL_THROW(ExCode::MoveFailed,
                "The folder of the item moved during the restore {path=" + first.GetParent().ToString() + "}");
    }
  } catch (const std::exception&) {
    batchFailure = std::current_exception();
  }
  bool anyPlaced = false;
  for (PendingFile& file : batch) {
    if (file.failed) {
      continue;
    }
    CatchFileFailure(file, [&] {
      if (batchFailure) {
        std::rethrow_exception(batchFailure);
      }
      if (mDestination.Exists(file.destination)) {
        // As PutInPlace: without overwrite whatever took the free place meanwhile is someone else's.
        if (!mOverwriteFiles) {
          ZEL_THROW(ExCode::MoveFailed, "An entry appeared in the item's place during the restore and is kept {path=" +
                                            file.destination.ToString() + "}");
        }
        MoveAside(file.destination, file.old, file.movedAside);
      }
      mDestination.Rename(file.temporary, file.destination);
      file.temporary.Clear();
      file.placed = true;
      anyPlaced = true;
    });
  }
  if (anyPlaced) {
    // The new names on the disk before the copies moved aside go: a crash leaves one or the other under each name.
    std::exception_ptr folderFailure;
    try {
      mDestination.SyncFolderOf(first);
    } catch (const std::exception&) {
      folderFailure = std::current_exception();
    }
    for (PendingFile& file : batch) {
      if (folderFailure && file.placed) {
        CatchFileFailure(file, [&] { std::rethrow_exception(folderFailure); });
      }
    }
  }
  for (PendingFile& file : batch) {
    if (!file.placed) {
      continue;
    }
    CatchFileFailure(file, [&] {
      DropOld(file.old, file.movedAside);
      if (!file.attributesSet) {
        mDestination.SetAttributes(file.destination, file.attributes);
      }
      ZEL_LOG_INFO("Successfully restored with data integrity {filename=" << file.destination << "}");
    });
  }
}

void VaultRestoreEngine::CollectWrittenFiles(std::vector<PendingFile>& batch) {
  for (PendingFile& file : batch) {
    if (!file.job) {
      continue;
    }
    mContentWriters->Wait(*file.job);
    const FileContentWriters::JobPtr job = std::move(file.job);
    if (job->failure) {
      CatchFileFailure(file, [&] { std::rethrow_exception(job->failure); });
      continue;
    }
    if (job->digest == file.expectedDigest) {
      file.attributesSet = job->attributesSet;
      continue;
    }
    // Content that failed its check stays, synced, under a name of its own and gets no recorded attributes; the
    // file still counts as handled, as one written here does.
    CatchFileFailure(file, [&] {
      KeepFailedContent(file.destination, file.temporary, file.expectedDigest, job->digest);
      file.failed = true;
    });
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
    CleanUpFailedItem(file.destination, file.temporary, file.old, file.movedAside);
  } catch (const Exception& cleanup) {
    ZEL_LOG_ERROR("Could not undo a restored file {filename=" << file.destination << "}: " << cleanup.GetDescription());
  }
  file.placed = false;
  file.failed = true;
  mReport.AddError(e, file.fullPath.ToString());
  // The walk counted the file when it waited.
  if (mReport.mFilesRestored > 0) {
    --mReport.mFilesRestored;
  }
  mReport.mBytesRestored -= std::min(mReport.mBytesRestored, file.size);
  mBytesCompleted -= std::min(mBytesCompleted, file.size);
  mBytesRemaining = SafeInt<std::uint64_t>(mBytesRemaining) + file.size;
}

void VaultRestoreEngine::RestoreByFileType(VaultFile& item, Path& destination, Path& temporary, Path& old,
                                           bool& movedAside) {
  bool result = false;
  switch (item.mType) {
    case VaultFileType::File:
      result = RestoreFile(item, destination, temporary, old, movedAside);
      break;
    case VaultFileType::Directory:
      result = RestoreDirectory(item, destination, old, movedAside);
      break;
    case VaultFileType::SymbolicLinkToFile:
    case VaultFileType::SymbolicLinkToDirectory:
    case VaultFileType::Junction:
      result = RestoreSymlink(item, destination, temporary, old, movedAside);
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
                                << (result ? "successful" : "failed"));
}

// Only a folder takes a folder's attributes: a file or a link in its place stays as it is without overwrite, and
// with it makes room as a file in the way of a file does. Without overwrite an existing folder keeps its own; a
// folder made here, or made on the way to an item inside it by this restore or an earlier one (it carries the mark
// of one, and is still as made), receives the recorded ones, and its mark goes with that.
bool VaultRestoreEngine::RestoreDirectory(VaultFile& item, const Path& destination, Path& old, bool& movedAside) {
  try {
    if (mDestination.Exists(destination) && !mDestination.IsRealDirectory(destination)) {
      if (!mOverwriteFiles) {
        ZEL_LOG_INFO("Skipping an existing entry that is no folder per restore settings {filename=\"" << destination
                                                                                                      << "\"}");
        return true;
      }
      MoveAside(destination, old, movedAside);
    }
    {
      // A folder made here has its attributes before a stop takes effect (a kill leaves its mark to the next run).
      boost::this_thread::disable_interruption holdOff;
      if (!mDestination.Exists(destination)) {
        // Its owner's alone until the recorded mode is set below; a record without a mode leaves it as anyone's.
        mDestination.MakeDir(destination, item.mAttributes.mHasMode);
      }
      if (!mDestination.GiveFolderAttributes(destination, item.mAttributes, mOverwriteFiles)) {
        ZEL_LOG_INFO("Keeping the attributes of an existing folder per restore settings {filename=\"" << destination
                                                                                                      << "\"}");
        return true;
      }
    }
    DropOld(old, movedAside);
    return true;
  }
  ZEL_CATCH_LOG_AND_RETHROW()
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
    mDestination.SetAttributes(temporary, item.mAttributes);
    PutInPlace(destination, temporary, old, movedAside);
    mDestination.RecordLink(destination);
    return true;
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

}  // namespace zel
