// The cleanup run: construction, the four stages, the open and close steps, the order of the destructive steps
// with the database resets between them, the run's snapshots row, and the snapshots the run purged.

#include "cleanup/VaultCleanupEngine.h"

#include "backup/CleanupIndex.h"
#include "cleanup/CleanupEngineReport.h"
#include "cleanup/CleanupHelpers.h"
#include "config/Configuration.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/SafeInt.h"
#include "fs/FileStat.h"
#include "os/MetricsMonitor.h"
#include "os/MetricsTimer.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "vaultdb/VaultDb.h"

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread_only.hpp>

#include <algorithm>
#include <utility>

namespace zel {
namespace {

// Drives a whole cleanup run: StartCleanup opens the vault database, validates it, cleans up and
// closes it, in that order. The opening step reads the indexes, sizes and snapshot list that later
// steps compare against. ExecuteCleanup repacks, expires old data and stores the reduced database
// before it deletes any bundle, so a copy in storage does not point at bundles already gone. Each
// reset of the database manager replaces the shared handle mVaultDb. Failures stop the workers,
// mark the run's snapshots row and are rethrown. Clock, account id, configuration and dispatcher
// can be supplied by the caller; WithDefaults fills in those left unset.
VaultCleanupEngine::Seams WithDefaults(VaultCleanupEngine::Seams seams) {
  if (!seams.now) {
    seams.now = [] { return NowAsTimeT(); };
  }
  if (!seams.accountId) {
    seams.accountId = [] {
      const CleanString id = ZEL_CONFIG.GetAccountId();
      return std::string(id.data(), id.size());
    };
  }
  if (!seams.configurationJson) {
    seams.configurationJson = [] { return ZEL_CONFIG.GetSanitizedConfigurationJson(); };
  }
  if (seams.dispatcher == nullptr) {
    seams.dispatcher = Dispatcher::GetInstance();
  }
  return seams;
}

}  // namespace

// Passes empty seams, so the process-wide clock, configuration and dispatcher are used.
VaultCleanupEngine::VaultCleanupEngine(AbstractFsPtr storage, const Settings& settings, CleanupEngineReport& report,
                                       Taskmaster* taskmaster)
    : VaultCleanupEngine(std::move(storage), settings, report, taskmaster, Seams()) {}

// The storage pointer is moved into mStorageFs, so later initializers must read the member, not
// the parameter. Members are initialized in the order the class declares them: mStorageFs and
// mSeams have to be declared before the members built from them.
VaultCleanupEngine::VaultCleanupEngine(AbstractFsPtr storage, const Settings& settings, CleanupEngineReport& report,
                                       Taskmaster* taskmaster, Seams seams)
    : mSettings(settings),
      mStorageFs(std::move(storage)),
      mReport(report),
      mTaskmaster(taskmaster),
      mSeams(WithDefaults(std::move(seams))),
      mStorageKeepsMd5(mStorageFs != NULL && mStorageFs->HasCapabilities(FsCapability::Md5)),
      mVaultDbManager(settings.mVaultCacheDirectory, settings.mVaultId, mStorageFs, settings.mEncryptionEnabled,
                      std::string(), std::string()),
      mProgressReporter(boost::make_shared<ProgressReporter>(mSeams.progress)),
      mGarbageCollectionEntryId(INVALID_SNAPSHOT_ID),
      mCleanupOffset(INVALID_CLEANUP_OFFSET),
      mCurrentCleanupIndex(0),
      mLastCleanupIndex(0),
      mBytesCompleted(0),
      mBytesTotal(0),
      mConfigStateSink(std::make_shared<ConfigStateSink>()) {
  // The initializers have already run by now, which is why the digest capability above tests the
  // storage pointer for null itself.
  ZEL_ASSERT(mStorageFs != NULL);
  ZEL_ASSERT_NOT_NULL(mTaskmaster);
  // Every configuration reload during the run is kept in the report. The handler runs on a dispatcher worker and
  // may still run after the engine went, when the report is no longer the engine's to write.
  mConfigStateSink->mReport = &mReport;
  // The handler captures the shared sink and a copy of the configuration function, not the engine,
  // so a late call does not touch a destroyed object.
  mConfigurationLoaded = mSeams.dispatcher->Subscribe(
      "ConfigurationLoaded",
      [sink = mConfigStateSink, configurationJson = mSeams.configurationJson](boost::shared_ptr<DispatcherEvent>) {
        // The text is built before the lock is taken, so the destructor waits at most for the
        // append and not for the configuration to be rendered.
        std::string state = configurationJson();
        std::lock_guard<std::mutex> lock(sink->mMutex);
        if (sink->mReport != nullptr) {
          sink->mReport->AddConfigState(std::move(state));
        }
      });
  SetupTaskGroups();
}

VaultCleanupEngine::~VaultCleanupEngine() {
  mConfigurationLoaded.disconnect();
  {
    // A handler that is already running either finishes its append before this lock is granted or
    // finds the null pointer afterwards and drops its state. Disconnecting alone would not cover a
    // handler already in progress.
    std::lock_guard<std::mutex> lock(mConfigStateSink->mMutex);
    mConfigStateSink->mReport = nullptr;
  }
  // An exception that leaves a destructor ends the process, so a failure to stop the workers is
  // logged here.
  try {
    if (HasUnfinishedDeletion()) {
      CancelCleanupWorkers();
    }
  } catch (const std::exception& e) {
    ZEL_LOG_WARN("Cleanup workers could not be stopped: " << e.what());
  }
}

// The one clock behind the expiry indexes and validation dates, in seconds since the epoch, so a
// replaced clock shifts them together.
std::int64_t VaultCleanupEngine::Now() const {
  return mSeams.now();
}

// The state is kept for diagnosis, so failing to obtain it is logged and the cleanup goes on.
void VaultCleanupEngine::AddConfigurationState() noexcept {
  try {
    mReport.AddConfigState(mSeams.configurationJson());
  } catch (const Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
  } catch (const std::exception& e) {
    ZEL_LOG_WARN("Configuration state not kept: " << e.what());
  }
}

void VaultCleanupEngine::StartCleanup() {
  ZEL_TRACE();
  MetricsMonitor monitor("StartCleanup");
  MetricsTimer entire("Entire Cleanup");
  try {
    // Taken before the first stage, so the report can hold the starting configuration even if no
    // reload happens during the run.
    AddConfigurationState();
    ZEL_LOG_INFO("STAGE: CLEANUP OPENING DB");
    {
      // Each stage has its own scope, so its timer is destroyed when the stage ends and does not
      // measure the next one.
      MetricsTimer timer("Opening DB");
      ExecuteOpenDb();
    }
    ZEL_LOG_INFO("STAGE: CLEANUP VAULT VALIDATION");
    {
      MetricsTimer timer("Vault Validation");
      ExecuteVaultValidation();
    }
    ZEL_LOG_INFO("STAGE: CLEANUP EXECUTING");
    {
      MetricsTimer timer("Executing Cleanup");
      ExecuteCleanup();
    }
    ZEL_LOG_INFO("STAGE: CLEANUP CLOSE DB AND UPLOAD");
    {
      MetricsTimer timer("Closing DB");
      ExecuteCloseDb();
    }
  } catch (const Exception& e) {
    ZEL_LOG_ERROR("Description: " << e.GetDescription());
    // The collected configuration states are written out for failures of the engine's own
    // exception type; others, such as an interruption, pass through without this.
    mReport.DumpConfigStates();
    throw;
  }
}

void VaultCleanupEngine::ExecuteOpenDb() {
  ZEL_TRACE();
  try {
    mVaultDb = mVaultDbManager.Open(false, true);
    ZEL_ASSERT(mVaultDb != NULL);
    ZEL_ASSERT(mVaultDb->IsOpen());
    // Size and snapshot list are read before validation or cleanup changes anything; the report's
    // before and after figures and the purged snapshots depend on it.
    mReport.mBytesBefore = mVaultDb->GetTotalBytesInVault();
    mSnapshotsBefore.clear();
    mSnapshotsAfter.clear();
    mVaultDb->ListSnapshots(mSnapshotsBefore);
    // ExecuteCleanup refuses to start without this offset, because expiry indexes are calculated
    // from it.
    mCleanupOffset = mVaultDb->GetCleanupOffset();
    mLastCleanupIndex = static_cast<int>(SafeInt<int>(zel::GetLastCleanupIndex(*mVaultDb)));
    mCurrentCleanupIndex = static_cast<int>(SafeInt<int>(zel::GetCurrentCleanupIndex(*mVaultDb, Now())));
  } catch (Exception& e) {
    ZEL_LOG_WARN("Unable to complete cleanup"
                 << ":\n\n"
                 << e.GetFullDescription());
    AddRethrowFrame(e, ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__);
    throw;
  }
}

void VaultCleanupEngine::ExecuteCloseDb() {
  ZEL_TRACE();
  // The engine gives up its own reference first, so it does not hold on to a database the manager
  // is about to close.
  mVaultDb.reset();
  mVaultDbManager.Close();
}

// Has to run before IdentifyDeleteableData, which takes the id before this row's as the last
// snapshot of retired file versions: with row 42, they end at snapshot 41.
void VaultCleanupEngine::BeginCleanupRecord() {
  ZEL_TRACE();
  mVaultDb = mVaultDbManager.Reset(false);
  mGarbageCollectionEntryId = mVaultDb->AddBackupGarbageCollectionEntry();
}

void VaultCleanupEngine::SetSnapshotState(SnapshotState::Type state) {
  if (mGarbageCollectionEntryId == INVALID_SNAPSHOT_ID) {
    // No row to mark: writing to it would fail and hide the error that ended the run.
    ZEL_LOG_DEBUG("Cleanup has no snapshots row yet {state=" << static_cast<int>(state) << "}");
    return;
  }
  mVaultDb->UpdateSnapshotState(mGarbageCollectionEntryId, state);
}

// Called while another exception is being handled. It gets a fresh database handle, since the old
// one may be unusable after the failure, and logs its own errors so that the original one still
// reaches the caller. Interruption is off so that a pending stop cannot prevent the state from
// being written.
void VaultCleanupEngine::RecordEndOfRun(SnapshotState::Type state) {
  boost::this_thread::disable_interruption noInterruption;
  if (mGarbageCollectionEntryId == INVALID_SNAPSHOT_ID) {
    return;
  }
  try {
    mVaultDb = mVaultDbManager.Reset(false);
    SetSnapshotState(state);
  } catch (const Exception& e) {
    ZEL_LOG_ERROR("Cleanup state not recorded {state=" << static_cast<int>(state) << "}:\n" << e.GetFullDescription());
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Cleanup state not recorded {state=" << static_cast<int>(state) << "}: " << e.what());
  }
}

// Failures are logged and not thrown, so the error that caused the rollback is the one that gets
// reported.
void VaultCleanupEngine::RollbackAfterFailure() noexcept {
  boost::this_thread::disable_interruption noInterruption;
  try {
    mVaultDb->RollbackTransaction();
  } catch (const Exception& e) {
    ZEL_LOG_WARN("Rollback failed:\n" << e.GetFullDescription());
  } catch (const std::exception& e) {
    ZEL_LOG_WARN("Rollback failed: " << e.what());
  }
}

// Runs the step and commits, or rolls back and rethrows. The place arguments belong to the caller,
// so the added frame names the step that failed and not this helper.
void VaultCleanupEngine::InTransaction(const char* file, const std::string& function, int line,
                                       const std::function<void()>& step) {
  // Outside the try block: if the transaction cannot be opened, there is nothing to roll back.
  mVaultDb->BeginTransaction();
  try {
    step();
    // Inside the try block, so a commit that fails is rolled back like a failing step.
    mVaultDb->CommitTransaction();
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    RollbackAfterFailure();
    AddRethrowFrame(e, file, function, line);
    throw;
  } catch (...) {
    RollbackAfterFailure();
    throw;
  }
}

void VaultCleanupEngine::ExecuteCleanup() {
  ZEL_TRACE();
  ZEL_LOG_INFO("Executing vault cleanup (garbage collection) operation");
  ZEL_ASSERT(mVaultDb != NULL);
  ZEL_ASSERT(mCleanupOffset != INVALID_CLEANUP_OFFSET);
  try {
    try {
      // Each step needs the one before: the run's row id for retiring versions, the updated
      // garbage sizes for choosing bundles, and the stored plan for repacking.
      BeginCleanupRecord();
      IdentifyDeleteableData();
      GenerateRepackingInstructions();
      // A refused change of journal mode is logged, and the run continues in the current mode.
      if (!mVaultDb->SetJournalMode(SQLiteJournalMode::Truncate)) {
        ZEL_LOG_WARN("Vault database journal mode not changed to TRUNCATE");
      }
      ExecuteRepackingInstructions();
    } catch (Exception& e) {
      AddRethrowFrame(e, ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__);
      throw;
    }

    // Expiry: the database stops referencing what retention no longer keeps.
    mVaultDb->DeleteExpiredFiles(mCurrentCleanupIndex);
    mVaultDb->DeleteExpiredSnapshots(mCurrentCleanupIndex);
    // Comes after the expired files are deleted, since a directory can become unused through that.
    mVaultDb->DeleteUnusedDirectories();
    // Set before the reset, so the copy that goes to storage already carries a finished state. The
    // local row then moves on to the deleting state.
    SetSnapshotState(SnapshotState::CleanupComplete);

    // The database that no longer needs the flagged bundles reaches storage before any of them is deleted.
    mVaultDb = mVaultDbManager.Reset(true);
    SetSnapshotState(SnapshotState::CleanupDeletingBundles);

    DeleteObsoleteBundlesFromStorage();

    // The rows go after the bundles have been deleted from storage. If that deletion fails, the
    // flagged rows remain and a later run can still find them.
    mVaultDb->DeleteFlaggedBundles();
    mLastCleanupIndex = mCurrentCleanupIndex;
    // Stored once the bundles are gone, so a run that fails earlier does not count as the last
    // cleanup.
    SetLastCleanupIndex(*mVaultDb, mLastCleanupIndex);
    if (!mVaultDb->Vacuum()) {
      ZEL_LOG_WARN("Vault database not vacuumed");
    }

    mVaultDbManager.PurgeOldDatabasesFromStorage(ARCHIVES_KEPT);
    mVaultDbManager.CreateCleanupMarker(mGarbageCollectionEntryId);
    SetSnapshotState(SnapshotState::CleanupComplete);

    mSnapshotsAfter.clear();
    mVaultDb->ListSnapshots(mSnapshotsAfter);
    FindPurgedSnapshots();
    mReport.mBytesAfter = mVaultDb->GetTotalBytesInVault();
    // A run can reach its end without an exception and still have a reason code other than
    // success; the configuration states are written out then too.
    if (mReport.GetReasonCode() != CleanupEngineReport::kReasonSuccess) {
      mReport.DumpConfigStates();
    }
  } catch (const boost::thread_interrupted&) {
    // The stop has already been delivered; with interruption off, a further one cannot cut short
    // the stopping of workers or the recording of the state.
    boost::this_thread::disable_interruption noInterruption;
    ZEL_LOG_ERROR("interrupted -> stop workers and leave record in known state");
    // Workers are stopped before the state is recorded, because recording resets the database
    // handle.
    CancelCleanupWorkers();
    RecordEndOfRun(SnapshotState::CleanupInterrupted);
    throw;
  } catch (const Exception& e) {
    boost::this_thread::disable_interruption noInterruption;
    ZEL_LOG_ERROR(e.GetFullDescription());
    CancelCleanupWorkers();
    RecordEndOfRun(SnapshotState::CleanupFailed);
    throw;
  } catch (const std::exception& e) {
    boost::this_thread::disable_interruption noInterruption;
    ZEL_LOG_ERROR("Exception: " << e.what());
    CancelCleanupWorkers();
    RecordEndOfRun(SnapshotState::CleanupFailed);
    throw;
  }
}

void VaultCleanupEngine::IdentifyDeleteableData() {
  ZEL_TRACE();
  // A pending stop ends the run here, before a transaction has been opened.
  boost::this_thread::interruption_point();
  InTransaction(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, [&] {
    mVaultDb->FileBlockCleanupForOrphanedBlocks();
    RemoveDeletedBackupConfigsFromDatabase();
    UpdateCleanupIndexesForBackupConfigs();
    // Last in the transaction, because the steps above change the cleanup indexes of blocks, and
    // the garbage size of a bundle is measured against the current index.
    mVaultDb->UpdateBundlesGarbageSize(mCurrentCleanupIndex);
  });
}

// Compares by id, so snapshots that are new in the second list are ignored. With 3, 4 and 5 before
// and 4, 5 and 6 after, 3 alone is reported. Both lists must be loaded first: an empty second list
// would report every earlier snapshot as purged.
void VaultCleanupEngine::FindPurgedSnapshots() {
  ZEL_TRACE();
  ZEL_LOG_DEBUG("Looking for purged snapshots");
  mReport.mPurgedSnapshotIds.clear();
  for (const SnapshotInfo& before : mSnapshotsBefore) {
    const bool kept = std::any_of(mSnapshotsAfter.begin(), mSnapshotsAfter.end(),
                                  [&](const SnapshotInfo& after) { return after.mSnapshotId == before.mSnapshotId; });
    if (!kept) {
      ZEL_LOG_DEBUG("Snapshot is no longer in DB {snapshot_id=" << before.mSnapshotId << "}");
      mReport.mPurgedSnapshotIds.push_back(before.mSnapshotId);
    }
  }
}

}  // namespace zel
