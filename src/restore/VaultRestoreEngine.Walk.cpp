// The restore walk: the selection is marked and counted, the read-ahead downloader started over its bundles, and the
// items restored one by one in ascending file order with the byte accounting, progress and report errors.

#include "restore/VaultRestoreEngine.h"
#include "bundles/AsyncBundleDownloader.h"
#include "foundation/Checks.h"
#include "foundation/SafeInt.h"
#include "restore/RestoreEngineReport.h"
#include "restore/RestoreLocation.h"
#include "vaultdb/VaultDb.h"

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include <sys/resource.h>

namespace zel {
namespace {

// The folders waiting files may lie in, those of the batch being filled and of the one in its sync together, a
// descriptor kept for each: at most half of what the soft limit leaves beyond the rest of the restore's descriptors
// (see the header comment), and at least one. A batch spans at most half of them (one at least); the batch placed
// before holds its own until the next sync's thread frees it, so at most three quarters of what the limit leaves are
// held at once.
std::size_t FoldersKeptMax() {
  constexpr rlim_t kOtherDescriptors = 128;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return VaultRestoreEngine::PENDING_FOLDERS_MAX;
  }
  const rlim_t spare = limit.rlim_cur > kOtherDescriptors ? (limit.rlim_cur - kOtherDescriptors) / 2 : 0;
  return static_cast<std::size_t>(
      std::clamp<rlim_t>(spare, 1, static_cast<rlim_t>(VaultRestoreEngine::PENDING_FOLDERS_MAX)));
}

}  // namespace

void VaultRestoreEngine::ExecuteRestore() {
  boost::this_thread::interruption_point();
  ZEL_ASSERT(mSettings.mSnapshotId != zel::INVALID_SNAPSHOT_ID);
  ZEL_ASSERT(mVaultDb != NULL);
  mKeptFoldersMax = FoldersKeptMax();
  mPendingFoldersMax = std::max<std::size_t>(1, mKeptFoldersMax / 2);
  // The read-ahead downloader looks bundles up in the vault database from the pool's threads: it must have ended
  // before the walk returns, however it returns, since the database is closed next.
  struct DownloaderStop {
    ~DownloaderStop() {
      if (downloader) {
        downloader->Stop();
      }
    }
    boost::shared_ptr<AsyncBundleDownloader>& downloader;
  } stopDownloads{mDownloader};
  // Files verified and waiting take their names on every way out of the walk, a stop or a failure included, and the
  // names given are on the disk before it returns. The folders put off get their owner and mode only at the end of a
  // walk that went through (GivePutOffFolders): on a stop or a failure their contents may not all have come, and
  // those made on the way stay so (their owner's alone, marked) for the next run, as a kill leaves them; those that
  // were there and that this run opened get their mode back once the waiting files are in (LeavePutOffFolders), and
  // that change is placed and synced too.
  struct PendingPlacement {
    ~PendingPlacement() {
      for (int round = 0; round < 2; ++round) {
        if (round == 1) {
          engine.LeavePutOffFolders();
        }
        try {
          engine.PlacePendingFiles();
        } catch (...) {
          // Only a failure beyond a single file's (memory, say): what still waits stays under its scratch name.
        }
        try {
          engine.SyncBeforeReturning();
        } catch (...) {
          // As above: what was moved aside stays beside the new name.
        }
      }
    }
    VaultRestoreEngine& engine;
  } placeWaiting{*this};
  try {
    Db().StartRestoreOperation();
    bool keepDriveFolder = false;
    std::vector<std::int64_t> bundleOrder;
    Preflight(keepDriveFolder, bundleOrder);
    StartDownloader(bundleOrder);
    mBundleManager.SetDownloader(mDownloader);
    StartProgress();
    // The minimum kept free is read once for the whole walk.
    const FreeSpaceCheck spaceCheck("Restore", *mSeams.diskSpace);

    const VaultRecursiveIterator end;
    std::uint64_t itemsLeft = mFileCount;
    std::uint64_t itemCount = 0;
    bool spaceCheckDue = false;
    for (VaultRecursiveIterator it(mVaultDb, mSettings.mSnapshotId, mBackupConfigId, mSettings.mInclusions,
                                   mSettings.mExclusions);
         it != end; ++it) {
      VaultFile& item = *it;
      mItemBlocksRead = 0;
      try {
        boost::this_thread::interruption_point();
        // Checked once the item's folder is known: the volume it is written to is what must have room.
        spaceCheckDue = spaceCheckDue || itemCount++ % FREE_SPACE_CHECK_INTERVAL == 0;
        const std::uint64_t itemsToCome = itemsLeft;
        if (itemsLeft > 0) {
          --itemsLeft;
        }
        if (item.mFullPath.IsRoot()) {
          ZEL_LOG_INFO("skipping root file: " << item.mName << " (" << item.mFullPath << ")");
          continue;
        }
        if (!item.mUnreadable.empty() || IsBelowUnreadableFolder(item)) {
          SkipUnreadable(item);
          continue;
        }
        mDestinationFs->ConvertInvalidCharacters(item.mName);
        if (item.mNotValid) {
          ZEL_LOG_ERROR(
              "File cannot be restored because it contains invalid blocks. Try running a cleanup "
              "operation. {filename="
              << item.mFullPath << "}");
          mReport.AddError(RestoreErrorType::FileMissingBlocks, item.mFullPath.ToString());
          NoteItemFailed(item.mFullPath);
          ReleaseUnreadBlocks(item);
          mProgressReporter->Tick(false);
          continue;
        }
        if (!item.mParentPath.IsRoot()) {
          mDestinationFs->ConvertInvalidCharacters(item.mParentPath);
        }
        CheckItemPath(item.mParentPath, item.mName);
        const Path directory = GetRestoreLocation(item, keepDriveFolder);
        if (spaceCheckDue) {
          spaceCheckDue = false;
          // The folder held for the items before is the item's as a rule: its volume is asked by descriptor.
          Path folder = Absolute(directory, mDestinationFs->GetWorkingDirectory());
          if (!folder.IsRoot()) {
            folder.RemoveTrailingSeparator();
          }
          const int held = mDestination.HeldFolderAt(folder);
          if (held != AbstractFs::kNoFolder) {
            spaceCheck.Verify(0, mDestination.Fs(), held, folder, itemsToCome);
          } else {
            spaceCheck.Verify(0, NearestExistingFolder(directory), itemsToCome);
          }
        }

        // The totals after the item count its recorded size; the per-block updates of the item (mItemBytesTicked)
        // only move the progress on, and a failed item takes them back. Only the item's own share changes: files
        // that waited and fail to take their names meanwhile take theirs back themselves (FailPendingFile).
        const std::uint64_t size = item.mSize;
        mItemBytesTicked = 0;
        ItemOutcome outcome = ItemOutcome::Restored;
        try {
          outcome = RestoreItem(item, directory);
        } catch (...) {
          TakeBackTicks(0);
          throw;
        }
        if (outcome == ItemOutcome::Restored) {
          CountItem(item.mFullPath, size);
        } else {
          // Content that failed its check (reported already), or a folder put off (counted once its mode is given):
          // its bytes are still to come.
          TakeBackTicks(0);
          if (outcome == ItemOutcome::FailedCheck) {
            NoteItemFailed(item.mFullPath);
          }
        }
        mProgressReporter->Tick(false);
      } catch (const Exception& e) {
        ZEL_LOG_ERROR("Exception: restoring file {filename=" << item.mName << "}");
        if (e.GetErrorCode() == ExCode::DiskFull) {
          throw;
        }
        mReport.AddError(e, item.mFullPath.ToString());
        NoteItemFailed(item.mFullPath);
        try {
          ReleaseUnreadBlocks(item);
        } catch (const Exception& released) {
          // Only page files that stay longer than needed.
          ZEL_LOG_WARN("Blocks of a failed item not released: " << released.GetDescription());
        }
      }
    }
    PlacePendingFiles();
    SyncBeforeReturning();
    GivePutOffFolders();
    mProgressReporter->Tick(true);
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_INFO("Snapshot restore (" << mSettings.mSnapshotId << ") Cancelled externally");
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: restore failed: " << e.what());
    throw;
  }
}

void VaultRestoreEngine::TakeBackTicks(std::uint64_t size) {
  const std::uint64_t ticked = mItemBytesTicked;
  mItemBytesTicked = 0;
  mReport.mBytesRestored =
      SafeInt<std::uint64_t>(mReport.mBytesRestored - std::min(mReport.mBytesRestored, ticked)) + size;
  mBytesCompleted = SafeInt<std::uint64_t>(mBytesCompleted - std::min(mBytesCompleted, ticked)) + size;
  const std::uint64_t remaining = SafeInt<std::uint64_t>(mBytesRemaining) + ticked;
  mBytesRemaining = remaining - std::min(remaining, size);
}

void VaultRestoreEngine::Preflight(bool& keepDriveFolder, std::vector<std::int64_t>& bundleOrder) {
  ZEL_ASSERT(mSettings.mSnapshotId != zel::INVALID_SNAPSHOT_ID);
  ZEL_ASSERT(mVaultDb != NULL);
  keepDriveFolder = mSettings.mInclusions != nullptr && mSettings.mInclusions->size() >= 2;
  mBytesRemaining = 0;
  mFileCount = 0;
  mUnreadableFolders.clear();
  std::set<char> drives;
  // The files to restore are marked a run at a time: a run is files the iterator yields one after the other with
  // no record between them that it passed over or that stays unmarked, so one statement over the run's range of
  // ids marks exactly them, in file order.
  struct Run {
    std::int64_t first = INVALID_FILE_ID;
    std::int64_t last = INVALID_FILE_ID;
    std::uint64_t passedOver = 0;
  } run;
  const auto markRun = [this, &run] {
    if (run.first != INVALID_FILE_ID) {
      Db().MarkFilesForRestore(mSettings.mSnapshotId, mBackupConfigId, run.first, run.last);
      run.first = INVALID_FILE_ID;
    }
  };
  const VaultRecursiveIterator end;
  for (VaultRecursiveIterator it(mVaultDb, mSettings.mSnapshotId, mBackupConfigId, mSettings.mInclusions,
                                 mSettings.mExclusions);
       it != end; ++it) {
    boost::this_thread::interruption_point();
    ++mFileCount;
    if (!it->mUnreadable.empty()) {
      // Fails alone in the walk, with what lies below it when it is a folder; no block of it is read.
      if (it->IsDirectory()) {
        mUnreadableFolders.push_back(it->mFullPath);
      }
      markRun();
      continue;
    }
    mBytesRemaining = SafeInt<std::uint64_t>(mBytesRemaining) + static_cast<std::uint64_t>(it->mSize);
    if (run.first == INVALID_FILE_ID || run.passedOver != it.PassedOver()) {
      markRun();
      run.first = it->mFileId;
      run.passedOver = it.PassedOver();
    }
    run.last = it->mFileId;
    if (it->mParentPath.HasDriveLetter()) {
      drives.insert(static_cast<char>(std::toupper(static_cast<unsigned char>(it->mParentPath.GetDriveLetter()))));
    }
  }
  markRun();
  // Without the drive folders C:\x\f and D:\x\f would land on one path.
  if (drives.size() > 1 && !keepDriveFolder) {
    ZEL_LOG_INFO("The selection spans " << drives.size() << " drives: each keeps a folder of its own");
    keepDriveFolder = true;
  }
  Db().CountRestoreBlockReferences();
  Db().GetBundlesForRestore(bundleOrder);
  ZEL_LOG_DEBUG("Restore will require " << bundleOrder.size() << " bundles");
}

bool VaultRestoreEngine::IsBelowUnreadableFolder(const VaultFile& item) const {
  for (const Path& folder : mUnreadableFolders) {
    if (folder.GetStyle() == item.mFullPath.GetStyle() && folder.IsAncestorOf(item.mFullPath) &&
        !(folder == item.mFullPath)) {
      return true;
    }
  }
  return false;
}

void VaultRestoreEngine::SkipUnreadable(const VaultFile& item) {
  NoteItemFailed(item.mFullPath);
  if (!item.mUnreadable.empty()) {
    ZEL_LOG_ERROR("The item's record cannot be read {filename=" << item.mFullPath << "}: " << item.mUnreadable);
    const std::string what = item.IsDirectory() ? "The folder's record cannot be read; nothing below it is restored: "
                                                : "The item's record cannot be read: ";
    mReport.AddError(Exception(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__,
                               static_cast<ExCode::Type>(item.mUnreadableCode), what + item.mUnreadable),
                     item.mFullPath.ToString());
  } else {
    // Below a folder whose record failed (one error names the folder): marked and counted by the preflight.
    ZEL_LOG_WARN("Not restored: the record of a folder above it cannot be read {filename=" << item.mFullPath << "}");
    const std::uint64_t size = item.mSize;
    mBytesRemaining -= std::min(mBytesRemaining, size);
    try {
      ReleaseUnreadBlocks(item);
    } catch (const Exception& e) {
      ZEL_LOG_WARN("Blocks of a skipped item not released: " << e.GetDescription());
    }
  }
  mProgressReporter->Tick(false);
}

void VaultRestoreEngine::StartDownloader(const std::vector<std::int64_t>& bundleOrder) {
  ZEL_ASSERT_NOT_NULL(mStorageFs);
  const boost::shared_ptr<VaultDb> db = mVaultDb;
  mDownloader = boost::make_shared<AsyncBundleDownloader>(
      *mTaskmaster, *mStorageFs, [db](std::int64_t bundleId) { return db->GetBundleMd5(bundleId); }, mSettings.mVaultId,
      bundleOrder, DOWNLOAD_SLOTS, mSeams.downloadsAtOnce);
  mDownloader->Start();
  mBundleManager.SetDownloader(mDownloader);
}

Path VaultRestoreEngine::NearestExistingFolder(const Path& directory) {
  Path folder = Absolute(directory, mDestinationFs->GetWorkingDirectory());
  if (!folder.IsRoot()) {
    folder.RemoveTrailingSeparator();
  }
  while (!folder.IsRoot() && !mDestination.Exists(folder)) {
    Path parent = folder.GetParent();
    if (parent.IsEmpty() || parent == folder) {
      break;
    }
    if (!parent.IsRoot()) {
      parent.RemoveTrailingSeparator();
    }
    folder = parent;
  }
  return folder;
}

Path VaultRestoreEngine::GetRestoreLocation(const VaultFile& item, bool keepDriveFolder) const {
  return MapRestoreLocation(mSettings.mDestination, item.mParentPath, keepDriveFolder, mDestinationFs->GetPathStyle());
}

}  // namespace zel
