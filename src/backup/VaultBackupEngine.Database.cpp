// The vault database around a backup: opening it through the vault-database manager, rolling back snapshots an
// earlier run left unfinished, reading the cleanup bookkeeping; closing, archiving and purging at the end.

#include "backup/VaultBackupEngine.h"

#include "archive/DbUploadInfo.h"
#include "archive/VaultDbManager.h"
#include "backup/CleanupIndex.h"
#include "foundation/Checks.h"
#include "foundation/SafeInt.h"
#include "vaultdb/SnapshotInfo.h"
#include "vaultdb/VaultDb.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/format.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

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
  // Unfinished snapshots at or below this one are kept as they are.
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  bool rolledBack = false;
  while (mVaultDb->CheckIncompleteSnapshot(snapshotId, after)) {
    const std::string keptBecause = WhyUnfinishedSnapshotIsKept(snapshotId);
    if (!keptBecause.empty()) {
      // Its completion's retirement of the versions it replaced was lost with its end: done now, so that no name
      // keeps two current versions for the later snapshots to restore the wrong one of.
      mCleanupOffset = mVaultDb->GetCleanupOffset();
      const std::int64_t retired =
          mVaultDb->RetireVersionsReplacedByUnfinishedSnapshot(snapshotId, CalculateRunCleanupIndex());
      ZEL_LOG_WARN("The local vault database holds a snapshot unfinished that must not be rolled back ("
                   << keptBecause << "): it is left as it is, its versions and their blocks kept {snapshotid="
                   << snapshotId << ", replaced_versions_retired=" << retired << "}");
      after = snapshotId;
      continue;
    }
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

// An unfinished snapshot is rolled back (its versions dropped, their blocks released for the cleanup this makes
// due) unless that would take what other snapshots rely on. Normally it is the last snapshot, cut off before its
// completion. But a power cut just after a snapshot's archive left, on a build that did not put the database on the
// disk first, can take its end from the local file alone while storage's archive holds it complete; a run that kept
// that file (a cleanup) then stops the next opening from taking the archive. Rolling it back would drop versions a
// user can restore from that archive and let the cleanup delete their bundles. And once a backup has completed on
// top of it, that snapshot and the later ones hold its versions as their own.
std::string VaultBackupEngine::WhyUnfinishedSnapshotIsKept(std::int64_t snapshotId) {
  if (!mArchivedSnapshots) {
    const std::vector<std::int64_t> ids = mVaultDbManager.ListArchiveSnapshotIds();
    mArchivedSnapshots.emplace(ids.begin(), ids.end());
  }
  if (mArchivedSnapshots->count(snapshotId) != 0) {
    return "an archive in storage holds it complete";
  }
  std::vector<SnapshotInfo> completed;
  mVaultDb->ListSnapshots(completed);
  for (const SnapshotInfo& later : completed) {
    if (later.mSnapshotId > snapshotId) {
      return "snapshot " + std::to_string(later.mSnapshotId) + " completed after it and holds its versions";
    }
  }
  return std::string();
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
