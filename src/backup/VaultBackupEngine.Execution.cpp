// Snapshot execution: the snapshot row, the backup of every new and changed item, the wait for the uploads, and
// the final transaction that retires previous versions and completes the snapshot.

#include "backup/VaultBackupEngine.h"

#include "backup/CleanupIndex.h"
#include "foundation/Checks.h"
#include "vaultdb/VaultDb.h"

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace zel {

namespace {

constexpr const char* kExecutionLocation = "VaultBackupEngine.Execution";

// Items between two free-space checks of the walk.
constexpr std::uint64_t kFreeSpaceCheckInterval = 10;
// Items the read-ahead may hold for each of its threads beyond the one being backed up, and the bound on their
// bytes (each item counts its size up to what the read-ahead holds of an item), the memory of four big files per
// thread: a file server's tiny files keep many items ahead, big files few.
constexpr std::size_t kItemsAheadPerThread = 16;
constexpr std::uint64_t kItemBytesAheadPerThread = 4;
// The walk's writes to the vault database go in batches (one transaction each) of at most this many items or
// this long, whichever comes first. Each commit writes every page the batch changed to the log once, and a file's
// rows touch pages all over the name indexes: larger batches write those pages once for many files. A kill loses
// the open batch, whose files the next run backs up again.
// Within one long item (a large file) the batch commits once a bundle's rows have joined it, or after the same
// interval: nothing else writes meanwhile, and an open transaction keeps the pages of those rows in the log, where
// no checkpoint can copy them, however long the item takes.
constexpr std::uint64_t kItemsPerCommitBatch = 8000;
constexpr std::int64_t kCommitBatchIntervalNs = std::chrono::nanoseconds(std::chrono::seconds(2)).count();
// The page cache of the file phase: room for the pages a batch changes until its commit (the vault of a tree of
// 69,000 files changes about that many in a batch); a smaller one writes them to the log early, many several times.
// A large vault's name and digest indexes outgrow it whatever its size, but each index leaf read from the file
// again costs a read and, when changed, a write to the log: 32 MiB took a first backup of 500,000 tiny files from
// 68 to 58 seconds (64 MiB gained nothing more). The phase starts with the connection's default cache and takes
// this one once the walk has taken kItemsBeforeFilePhasePageCache items: a re-run that backs up a few files still
// reads every found item, and a large cache would keep those pages (an unchanged re-run of 500,000 files peaked at
// 45 MiB with it from the start, 37-39 MiB without).
constexpr std::int64_t kFilePhasePageCacheKiB = 32 * 1024;
constexpr std::uint64_t kItemsBeforeFilePhasePageCache = 1000;
// On a drive with little room the phase's page caches are smaller: a commit writes up to the cache's size to the log
// at once, and the walk keeps that much free (besides the room to copy the log into the file) so that the commit it
// meets next still fits. An eighth of the drive's room, at least this much.
constexpr std::int64_t kSmallestFilePhasePageCacheKiB = 1024;

std::int64_t FilePhasePageCacheCapKiB(std::uint64_t roomBytes) {
  return std::clamp<std::int64_t>(
      static_cast<std::int64_t>(std::min<std::uint64_t>(roomBytes / 8 / 1024, kFilePhasePageCacheKiB)),
      kSmallestFilePhasePageCacheKiB, kFilePhasePageCacheKiB);
}

void AddExecutionFrame(Exception& e, const char* function, int line) {
  e.AddStackFrame(
      boost::make_shared<StackFrameInfo>(kExecutionLocation, function, line, ExCode::Rethrown, std::string()));
}

}  // namespace

int VaultBackupEngine::CalculateRunCleanupIndex() {
  const std::int32_t days =
      mSettings.mKeepOldFileVersionsIndefinitely ? KEEP_EXPIRED_FILES_FOREVER : mSettings.mDaysToKeepOldFileVersions;
  return CalculateCleanupIndex(ToEpochSeconds(mClock()), days, mCleanupOffset);
}

void VaultBackupEngine::CheckFreeSpace(std::uint64_t bytesNeeded) {
  try {
    mVerifyFreeSpace(bytesNeeded);
  } catch (Exception& e) {
    AddExecutionFrame(e, "zel::VaultBackupEngine::CheckFreeSpace", __LINE__);
    throw;
  }
}

void VaultBackupEngine::CheckRoomOfBatch() {
  CheckFreeSpace(mVaultDb->GetCheckpointGrowth() + static_cast<std::uint64_t>(mPageCacheKiB) * 1024);
}

void VaultBackupEngine::CommitBatchSoFar() {
  const std::uint64_t bundles = mVaultDb->GetBatchBundleCount();
  mVaultDb->CommitBatchSoFar();
  mBatchItems = 0;
  mBatchStart = mSteadyClock();
  mBatchBundlesSeen = bundles;
}

void VaultBackupEngine::BoundBatchWithinItem() {
  if (mVaultDb->GetBatchBundleCount() == mBatchBundlesSeen && mSteadyClock() - mBatchStart < kCommitBatchIntervalNs) {
    return;
  }
  CheckRoomOfBatch();
  CommitBatchSoFar();
}

void VaultBackupEngine::ExecuteBackup() {
  ZEL_TRACE();
  ZEL_ASSERT(mVaultDb->IsOpen());
  boost::this_thread::interruption_point();
  mCleanupIndex = CalculateRunCleanupIndex();
  mReport.mBytesCompleted = 0;
  ZEL_LOG_INFO("VaultBackupEngine::ExecuteBackup");
  CheckFreeSpace(mVaultDb->GetCheckpointGrowth());
  StartProgressReporter();
  mIsLegacyVault = mVaultDb->IsLegacyVault();

  try {
    ZEL_LOG_INFO("ExecuteBackup: BEGIN file backup");
    boost::this_thread::interruption_point();
    ExecutePreparedBackup();
    ZEL_LOG_INFO("ExecuteBackup: END file backup");
    mVaultDb->SetJournalMode(SQLiteJournalMode::Delete);
    mVaultDb->BeginTransaction();
    try {
      FlagPreviousVersionsAndDeletedFiles();
      SetBackupStateToComplete();
      mVaultDb->CommitTransaction();
      mSnapshotComplete = true;
    } catch (...) {
      // Whatever ends the final step (an interruption included) leaves no transaction open: the snapshot's
      // rollback begins one of its own. The failure then ends the run, which rolls the snapshot back.
      boost::this_thread::disable_interruption noInterruption;
      try {
        mVaultDb->RollbackTransaction();
      }
      ZEL_CATCH_AND_LOG()
      throw;
    }
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    AddExecutionFrame(e, "zel::VaultBackupEngine::ExecuteBackup", __LINE__);
    throw;
  }
  mVaultState = VaultState::Idle;
}

void VaultBackupEngine::WalkFoundFiles() {
  // The items ahead of the one being backed up are already being examined and read by the read-ahead's workers;
  // everything that touches the vault happens here, item by item in the walk's order.
  FileReadAhead::Settings readSettings;
  readSettings.threads = mReadThreads;
  readSettings.statusClock = mStatusClock;
  readSettings.steadyClock = mSteadyClock;
  readSettings.legacyDigests = mIsLegacyVault;
  FileReadAhead readAhead(mSourceFs, *mVaultConstants, readSettings);
  struct Ahead {
    FoundFile item;
    std::shared_ptr<FileReadAhead::File> file;
  };
  std::deque<Ahead> ahead;
  std::uint64_t aheadBytes = 0;
  const auto itemBytes = [&readSettings](const FoundFile& item) {
    return std::min<std::uint64_t>(item.mSize, readSettings.maxQueuedBytes);
  };
  // Items whose reading the read-ahead put off (FileReadAhead::File::PutOff), by the steady clock's reading from
  // which they can be read: submitted again, once, when that comes, meanwhile the walk goes on with the others.
  std::multimap<std::int64_t, std::pair<FoundFile, FileReadAhead::Look>> putOff;
  std::uint64_t putOffCount = 0;
  FoundFile cursor;
  bool more = true;
  const std::size_t window = kItemsAheadPerThread * static_cast<std::size_t>(mReadThreads);
  const std::uint64_t windowBytes =
      kItemBytesAheadPerThread * readSettings.maxQueuedBytes * static_cast<std::uint64_t>(mReadThreads);
  // The items of a burst, handed to the read-ahead at once (submitAll).
  std::vector<FoundFile> items;
  std::vector<FileReadAhead::Request> requests;
  const auto submit = [&](FoundFile item, const std::optional<FileReadAhead::Look>& earlier) {
    requests.push_back(FileReadAhead::Request{Path(item.mPath) / Path(item.mFilename), item.mFilename, earlier});
    aheadBytes += itemBytes(item);
    items.push_back(std::move(item));
  };
  const auto submitAll = [&] {
    if (requests.empty()) {
      return;
    }
    std::vector<std::shared_ptr<FileReadAhead::File>> files = readAhead.Submit(std::move(requests));
    requests.clear();
    for (std::size_t i = 0; i < files.size(); ++i) {
      ahead.push_back(Ahead{std::move(items[i]), std::move(files[i])});
    }
    items.clear();
  };
  const auto submitPutOff = [&](std::int64_t now) {
    while (!putOff.empty() && ahead.size() + items.size() < window && putOff.begin()->first <= now) {
      auto entry = std::move(putOff.extract(putOff.begin()).mapped());
      submit(std::move(entry.first), entry.second);
    }
  };
  // Topped up in bursts once half of the window is left: a reader that finished its item goes to sleep, and
  // waking it for every single item would cost the walk a wake-up per item; a burst, handed over at once, wakes
  // each sleeping reader once for several items.
  const auto fill = [&] {
    if (ahead.size() > window / 2) {
      return;
    }
    if (!putOff.empty()) {
      submitPutOff(mSteadyClock());
    }
    while (more && ahead.size() + items.size() < window && aheadBytes < windowBytes) {
      if (!mVaultDb->GetNextFoundFile(
              static_cast<FoundFileStatus::Type>(FoundFileStatus::New | FoundFileStatus::Updated), cursor)) {
        more = false;
        break;
      }
      submit(cursor, std::nullopt);
    }
    // Only items put off are left: the walk waits for the first of them (at most as long as it was put off for).
    if (ahead.empty() && items.empty() && !more && !putOff.empty()) {
      mWaitForSteadyClock(putOff.begin()->first);
      submitPutOff(std::max(mSteadyClock(), putOff.begin()->first));
    }
    submitAll();
  };

  std::uint64_t itemCount = 0;
  mBatchItems = 0;
  mBatchStart = mSteadyClock();
  mBatchBundlesSeen = mVaultDb->GetBatchBundleCount();
  for (fill(); !ahead.empty(); fill()) {
    const Ahead next = std::move(ahead.front());
    ahead.pop_front();
    aheadBytes -= itemBytes(next.item);
    const FoundFile& item = next.item;
    // Whatever became of the item, its reader lets go of it.
    struct Release {
      FileReadAhead::File& file;
      ~Release() { file.Abandon(); }
    } release{*next.file};
    boost::this_thread::interruption_point();
    if (itemCount == kItemsBeforeFilePhasePageCache && mPageCacheCapKiB > mPageCacheKiB) {
      // Only the speed depends on it: a failure is logged and the walk goes on (a connection that cannot run a
      // pragma fails its next write, which reports it).
      try {
        mVaultDb->SetBatchPageCache(mPageCacheCapKiB);
        mPageCacheKiB = mPageCacheCapKiB;
      }
      ZEL_CATCH_AND_LOG()
    }
    const Path folder(item.mPath);
    const Path fullPath = folder / Path(item.mFilename);
    ZEL_LOG_DEBUG("full path: " << fullPath.GetText() << " name: " << item.mFilename << " path: " << item.mPath);
    try {
      if (itemCount++ % kFreeSpaceCheckInterval == 0) {
        // Beyond the minimum, the drive keeps the room to copy the log into the file and to take the next commit:
        // a run stopped here by a shortage still commits what its batch holds, and its close copies the log into
        // the file and removes it, which leaves a vault that the next run opens.
        CheckRoomOfBatch();
      }
      FileReadAhead::Look look;
      if (!BackupFile(folder, item.mFilename, item.mSize, *next.file, look)) {
        ++putOffCount;
        putOff.emplace(look.due, std::make_pair(item, look));
        continue;
      }
      if ((item.mType & 2) != 0) {
        ZEL_LOG_INFO("not following symlink (backing up symlink only): " << fullPath.GetText());
      }
      if (item.mStatus == FoundFileStatus::Updated) {
        ++mReport.mFilesBackedUpStatus4;
      } else {
        ++mReport.mFilesBackedUp;
      }
    } catch (const boost::thread_interrupted&) {
      ZEL_LOG_INFO("Backup canceled externally...");
      throw;
    } catch (const Exception& e) {
      ZEL_LOG_ERROR("Could not back up a file. " << e.GetFullDescription());
      // The whole batch may have been rolled back (by the database on its own after a full disk or an I/O error,
      // or after a bundle's rows failed on an upload thread): the files committed in it are gone, so the run
      // cannot go on as if they were stored.
      mVaultDb->CheckCommitBatch();
      // A batch that could not begin again after a commit within the item: the walk writes only in batches.
      if (!mVaultDb->InCommitBatch()) {
        throw;
      }
      // A changed item keeps its previous version current: without its row, flagging leaves that version be.
      if (item.mStatus == FoundFileStatus::Updated) {
        mVaultDb->DeleteFoundFile(item.mBackupFileId);
      }
      if (e.GetOriginatingErrorCode() == ExCode::DiskFull) {
        throw;
      }
      mReport.AddError(e, fullPath.GetText());
    } catch (const std::exception& e) {
      ZEL_LOG_ERROR("Could not back up a file. " << e.what());
      mVaultDb->CheckCommitBatch();
      if (!mVaultDb->InCommitBatch()) {
        throw;
      }
      if (item.mStatus == FoundFileStatus::Updated) {
        mVaultDb->DeleteFoundFile(item.mBackupFileId);
      }
      mReport.AddError(e, fullPath.GetText());
    }
    boost::this_thread::interruption_point();
    if (mBundleManager.HasUploadFailed()) {
      ZEL_THROW(ExCode::HttpRequestFailed,
                "Failed to upload one or more file data bundles: " + mBundleManager.GetUploadError());
    }
    if (++mBatchItems >= kItemsPerCommitBatch || mSteadyClock() - mBatchStart >= kCommitBatchIntervalNs) {
      CommitBatchSoFar();
    }
  }
  if (putOffCount != 0) {
    ZEL_LOG_INFO("Files read later in the run, their status having changed too recently to trust a reading {count="
                 << putOffCount << "}");
  }
}

void VaultBackupEngine::ExecutePreparedBackup() {
  ZEL_TRACE();
  boost::this_thread::interruption_point();
  mSnapshotId = mVaultDb->StartNewSnapshot(mBackupConfigurationId, mCleanupIndex);
  mReport.mSnapshotId = mSnapshotId;
  mVaultState = VaultState::FileBackup;

  try {
    ZEL_LOG_INFO("Backup Vault: Run File Backup - BEGIN individual files backup");
    // The walk's writes go in batches; whatever ends the walk (a stop or a failure included) commits what the
    // current batch holds, so the vault is left as the writes one by one would have left it, unless the batch was
    // lost (the run then fails, and its snapshot is rolled back).
    // The connection's memory goes back to its defaults on every way out of the phase, so that a rollback after a
    // failed commit spills to its files as usual.
    // The log is copied into the file less often meanwhile, and the page caches are larger, as far as the room of
    // the vault cache's drive allows. A drive whose room cannot be told keeps SQLite's checkpoints (the walk's first
    // check of that drive then fails the run anyway).
    std::int64_t checkpointPages = VaultDb::DEFAULT_CHECKPOINT_PAGES;
    mPageCacheCapKiB = kFilePhasePageCacheKiB;
    try {
      const std::uint64_t room = mVaultCacheRoom();
      checkpointPages = mVaultDb->BatchCheckpointPagesForRoom(room);
      mPageCacheCapKiB = FilePhasePageCacheCapKiB(room);
      ZEL_LOG_INFO("Vault cache drive {room=" << room << ", checkpoint_pages=" << checkpointPages
                                              << ", page_cache_cap_kib=" << mPageCacheCapKiB << "}");
    }
    ZEL_CATCH_AND_LOG()
    mPageCacheKiB = std::min(VaultDb::DEFAULT_PAGE_CACHE_KIB, mPageCacheCapKiB);
    mVaultDb->SetBatchMemory(mPageCacheKiB, checkpointPages);
    try {
      mVaultDb->BeginCommitBatch();
      try {
        WalkFoundFiles();
      } catch (...) {
        boost::this_thread::disable_interruption noInterruption;
        try {
          mVaultDb->EndCommitBatch();
        }
        ZEL_CATCH_AND_LOG()
        throw;
      }
      mVaultDb->EndCommitBatch();
    } catch (...) {
      boost::this_thread::disable_interruption noInterruption;
      try {
        mVaultDb->CopyLogIntoFile();
        mVaultDb->SetBatchMemory(0);
      }
      ZEL_CATCH_AND_LOG()
      throw;
    }
    // The phase's log goes into the file now, while the room the walk kept for that is there, and gives its own room
    // back: what follows (the commits of the bundles still uploading, a rollback) starts a log of its own.
    mVaultDb->CopyLogIntoFile();
    mVaultDb->SetBatchMemory(0);
    mProgressReporter->Tick(false);
    ZEL_LOG_INFO("Backup Vault: Run File Backup - BEGIN wait for upload completion");
    mBundleManager.FinishUploads();
    ZEL_LOG_INFO("Backup Vault: Run File Backup - END wait for upload completion");
    mProgressReporter->Tick(true);
    mReport.mTransferSeconds = static_cast<std::uint64_t>(mBundleManager.GetTotalUploadSeconds());
    ZEL_LOG_INFO("bundles upload transfer seconds: " << mReport.mTransferSeconds);
    mVaultDb->SetFastBrowse(mBackupConfigurationId, mSnapshotId);
    if (mBundleManager.HasUploadFailed()) {
      ZEL_THROW(ExCode::HttpRequestFailed,
                "Failed to upload one or more file data bundles: " + mBundleManager.GetUploadError());
    }
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    AddExecutionFrame(e, "zel::VaultBackupEngine::ExecutePreparedBackup", __LINE__);
    throw;
  }
}

}  // namespace zel
