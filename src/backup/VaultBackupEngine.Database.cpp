// The vault database around a backup: opening it through the vault-database manager, rolling back snapshots an
// earlier run left unfinished, reading the cleanup bookkeeping; closing, archiving and purging at the end.

#include "backup/VaultBackupEngine.h"

#include "archive/DbUploadInfo.h"
#include "archive/VaultDbManager.h"
#include "backup/CleanupIndex.h"
#include "foundation/Checks.h"
#include "foundation/SafeInt.h"
#include "vaultdb/VaultDb.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/format.hpp>

namespace zel {

namespace {

// An open vault never holds more unfinished snapshots than this; more means the rollback does not take.
constexpr int kMaxIncompleteSnapshotRollbacks = 5000;
// Database archives kept in storage after a backup.
constexpr std::uint64_t kArchivesKept = 5;

}  // namespace

void VaultBackupEngine::ExecuteOpenDb() {
  ZEL_TRACE();
  mVaultDb = mVaultDbManager.Open(true, true);
  if (mVaultDb == nullptr) {
    detail::FailCheck(zelLogger(), "Assert failed! mVaultDb != NULL", "mVaultDb != NULL", __FILE__, __PRETTY_FUNCTION__,
                      __LINE__);
  }
  ZEL_ASSERT(mVaultDb->IsOpen());

  int remaining = kMaxIncompleteSnapshotRollbacks;
  std::int64_t snapshotId = INVALID_SNAPSHOT_ID;
  bool rolledBack = false;
  while (mVaultDb->CheckIncompleteSnapshot(snapshotId)) {
    ZEL_LOG_INFO("Rolling back incomplete snapshot id: " << snapshotId);
    // A rollback that fails leaves the snapshot in progress; trying it again here would fail the same way, and
    // a backup on top of it would treat its half-written files as current.
    // One that failed for a full drive of the vault cache fails every later opening the same way until room is
    // freed there: the run says so (3042), not as a fault of the database.
    if (!RollbackSnapshot(snapshotId, true)) {
      const std::string text =
          boost::str(boost::format("Could not roll back incomplete snapshot {snapshotid=%1%}") % snapshotId);
      if (mRollbackMetFullDrive) {
        ZEL_THROW(ExCode::DiskFull, text + ": the drive of the vault cache " +
                                        mSettings.mVaultCacheDirectory.GetText() +
                                        " is full; room must be freed on it before a backup can run");
      }
      ZEL_THROW(ExCode::Database, text);
    }
    if (--remaining == 0) {
      ZEL_THROW(ExCode::NoNextRunTime, "Max iterations reached for cleaning old snapshots");
    }
    rolledBack = true;
  }
  if (rolledBack) {
    ZEL_LOG_INFO("Re-opening the database...");
    mVaultDb.reset();
    mVaultDbManager.Close();
    mVaultDb = mVaultDbManager.Open(true, true);
  }

  mBundleManager.SetVaultDb(mVaultDb);
  if (mVaultDb->FilesTableHasDuplicates()) {
    ZEL_LOG_ERROR("DB CORRUPTION! Duplicates in files table may cause constraint violation.");
  }
  mCleanupOffset = mVaultDb->GetCleanupOffset();
  mLastCleanupIndex = GetLastCleanupIndex(*mVaultDb);
  mLastSnapshotId = mVaultDb->GetLastSnapshotId();
  mCleanupNeeded = GetCurrentCleanupIndex(*mVaultDb, ToEpochSeconds(mClock())) > mLastCleanupIndex;
}

void VaultBackupEngine::ExecuteCloseDb(bool upload) {
  ZEL_TRACE();
  mFilesTableHasDuplicates = mVaultDb->FilesTableHasDuplicates();
  if (mFilesTableHasDuplicates) {
    mReport.AddError(BackupErrorType::Unknown,
                     "database normalization check: duplicate current file name flag ignored.");
    ZEL_LOG_WARN("Duplicate current file name flags in files table may cause eventual constraint violation.");
  }
  mVaultDb.reset();

  DbUploadInfo info;
  mVaultDbManager.Close(info, upload);
  if (upload) {
    mReport.mBytesInDb = info.bytes;
    mReport.mTransferSeconds = SafeInt<std::uint64_t>(mReport.mTransferSeconds) + info.seconds;
    ZEL_LOG_INFO("bytes in DB: " << info.bytes << " DB upload transfer seconds: " << info.seconds);
    ZEL_LOG_INFO("total upload seconds: " << mReport.mTransferSeconds);
  }

  if (!upload) {
    return;
  }
  try {
    if (mFilesTableHasDuplicates) {
      ZEL_LOG_INFO("skip purging old DBs from storage");
    } else {
      mVaultDbManager.PurgeOldDatabasesFromStorage(kArchivesKept);
    }
  }
  ZEL_CATCH_AND_LOG()
}

}  // namespace zel
