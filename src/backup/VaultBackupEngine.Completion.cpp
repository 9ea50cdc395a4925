// Snapshot completion and rollback. Completion retires the previous versions of changed and missing items and
// marks the snapshot complete, inside the final transaction of the snapshot's execution. Rollback undoes a
// snapshot that never got that far: its file rows go and the blocks they used get their cleanup indexes back.

#include "backup/VaultBackupEngine.h"

#include "foundation/Checks.h"
#include "foundation/SafeInt.h"
#include "vaultdb/VaultDb.h"

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>

namespace zel {

namespace {

// The rethrow frame of the completion steps, with the standard WARN line first.
void AddCompletionFrame(Exception& e, const char* function, int line) {
  e.AddStackFrame(boost::make_shared<StackFrameInfo>("VaultBackupEngine.Completion", function, line, ExCode::Rethrown,
                                                     std::string()));
}

}  // namespace

int VaultBackupEngine::CurrentCleanupIndex() {
  const SafeInt<std::int64_t> now = ToEpochSeconds(mClock());
  return SafeInt<std::int32_t>((now + mVaultDb->GetCleanupOffset()) / SECONDS_PER_WEEK);
}

void VaultBackupEngine::FlagPreviousVersionsAndDeletedFiles() {
  ZEL_TRACE();
  boost::this_thread::interruption_point();
  ZEL_ASSERT(mVaultState == VaultState::FileBackup);
  mVaultState = VaultState::Removal;
  mVaultDb->StartFileBlockCleanup();
  try {
    FoundFile found_file;
    while (mVaultDb->GetNextFoundFile(
        static_cast<FoundFileStatus::Type>(FoundFileStatus::Missing | FoundFileStatus::Updated), found_file)) {
      boost::this_thread::interruption_point();
      ZEL_ASSERT(found_file.mOldFileId != zel::INVALID_FILE_ID);
      // The previous version was last present in the snapshot before this one, and goes from the run's week on.
      mVaultDb->UpdateFileLastSnapshotIdandCleanupWeek(found_file.mOldFileId, mSnapshotId - 1, mCleanupIndex);
      if (found_file.mStatus == FoundFileStatus::Missing) {
        ZEL_LOG_DEBUG("File flagged for cleanup: " << (Path(found_file.mPath) / Path(found_file.mFilename)).GetText());
      }
    }
    mVaultDb->FileBlockCleanupForLastSnapshot(mSnapshotId - 1);
    mVaultDb->FinishFileBlockCleanup();
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    AddCompletionFrame(e, "zel::VaultBackupEngine::FlagPreviousVersionsAndDeletedFiles", __LINE__);
    throw;
  }
  mVaultState = VaultState::RemovalComplete;
}

void VaultBackupEngine::SetBackupStateToComplete() {
  ZEL_TRACE();
  ZEL_ASSERT(mVaultState == VaultState::FileBackup || mVaultState == VaultState::RemovalComplete);
  try {
    mVaultDb->UpdateSnapshotState(mSnapshotId, SnapshotState::Complete);
    mVaultState = VaultState::Idle;
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    AddCompletionFrame(e, "zel::VaultBackupEngine::SetBackupStateToComplete", __LINE__);
    throw;
  }
}

bool VaultBackupEngine::RollbackSnapshot(std::int64_t snapshotId, bool excludeFromLastValid) {
  ZEL_TRACE();
  ZEL_LOG_INFO("Rolling back snapshot {snapshotid=" << snapshotId << "}");
  mRollbackMetFullDrive = false;
  boost::this_thread::disable_interruption noInterruption;
  mVaultDb->BeginTransaction();
  // A failing ROLLBACK is logged only: the failure that led here is the one that counts.
  const auto rollBack = [this] {
    try {
      mVaultDb->RollbackTransaction();
    }
    ZEL_CATCH_AND_LOG()
  };
  try {
    mVaultDb->UpdateSnapshotState(snapshotId,
                                  excludeFromLastValid ? SnapshotState::RolledBack : SnapshotState::Stopped);
    mVaultDb->StartFileBlockCleanup();
    // The snapshot's files lose their claim first, so that their blocks' indexes are computed without them.
    mVaultDb->UpdateFileLastSnapshotIdandCleanupIndexForAbortedBackup(snapshotId);
    mVaultDb->FileBlockCleanupForAbortedBackup(snapshotId);
    mVaultDb->DeleteFilesForAbortedBackup(snapshotId);
    mVaultDb->FinishFileBlockCleanup();
    // One week back: the next opening finds a cleanup due, which removes what the rollback released.
    const std::int64_t lastCleanupIndex = static_cast<std::int64_t>(CurrentCleanupIndex()) - 1;
    mVaultDb->SetIntKeyValue("lastcleanupindex", lastCleanupIndex);
    mVaultDb->CommitTransaction();
    mLastCleanupIndex = static_cast<std::uint32_t>(lastCleanupIndex);
    return true;
  } catch (const Exception& e) {
    mRollbackMetFullDrive = mVaultDb->LastFailureWasDiskFull();
    rollBack();
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
  } catch (const boost::thread_interrupted&) {
    rollBack();
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  } catch (const std::exception& e) {
    rollBack();
    ZEL_LOG_WARN("std::exception in " << ZEL_FUNCTION_NAME << " at " << __LINE__ << " (" << e.what() << ")");
  }
  return false;
}

}  // namespace zel
