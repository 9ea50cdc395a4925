/*
 * Carries out one restore as a task and turns whatever happens in it into a single final state
 * event and a report. Control passes through three layers: the innermost sets up the volume and
 * runs the engine, the middle one translates its result or exception into the report, and the
 * outermost publishes a failure if nothing final went out. The report is filled through a bridge
 * handed to the engine, whose counters have to be copied across before they are judged or sent.
 * The event goes out before the report is sent, so a failed send cannot hide the outcome.
 */
#include "jobs/Restore.h"

#include "archive/VaultDbManager.h"
#include "bundles/VolumeManager.h"
#include "config/Configuration.h"
#include "foundation/Checks.h"
#include "jobs/JobChecks.h"
#include "jobs/JobStateEvents.h"
#include "jobs/RestoreReportBridge.h"
#include "os/DotLock.h"
#include "restore/VaultRestoreEngine.h"
#include "services/AccountServices.h"
#include "services/ReportError.h"
#include "services/RestoreReport.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

#include <utility>

namespace zel {

namespace {

// The lock is tied to this name inside the cache directory, so whoever else holds that file,
// whatever its job, keeps a restore from starting.
const char* const kRestoreLockFileName = "backup-running.lock";

// The engine's filter vectors, copies of the job's lists; an empty vector for a list the job was not given.
FsFilterVectorPtr ToFilterVector(const FsFilterListPtr& filters) {
  auto vector = boost::make_shared<FsFilterVector>();
  if (filters) {
    vector->assign(filters->begin(), filters->end());
  }
  return vector;
}

// Derives the event from the state and the error count together: a completed state with 0 errors
// gives "RestoreCompleted", the same state with 3 errors gives "RestoreCompletedWithErrors". A
// state other than completed or stopped counts as failed, whatever the error count.
std::string FinalStateEvent(const RestoreReport& report) {
  if (report.mCurrentState == RestoreReport::kStateCompleted) {
    return report.GetErrorCount() < 1 ? "RestoreCompleted" : "RestoreCompletedWithErrors";
  }
  if (report.mCurrentState == RestoreReport::kStateStopped) {
    return "RestoreStopped";
  }
  return "RestoreFailed";
}

}  // namespace

// Only stores its arguments. The destination, the volume and the password are checked during the
// run, so a bad value shows up as a failed restore and not as an exception here.
Restore::Restore(std::string restoreId, std::string backupConfigurationId, std::int64_t snapshotId,
                 std::string destination, bool overwriteFiles, FsFilterListPtr inclusions, FsFilterListPtr exclusions,
                 std::string requestId, VolumeConfig volumeConfig, SecureString volumePassword, Path cacheDirectory)
    : mRestoreId(std::move(restoreId)),
      mBackupConfigurationId(std::move(backupConfigurationId)),
      mSnapshotId(snapshotId),
      mDestination(std::move(destination)),
      mRequestId(std::move(requestId)),
      mOverwriteFiles(overwriteFiles),
      mInclusions(std::move(inclusions)),
      mExclusions(std::move(exclusions)),
      mVolumeConfig(std::move(volumeConfig)),
      mVolumePassword(std::move(volumePassword)),
      mCacheDirectory(std::move(cacheDirectory)) {}

void Restore::operator()() {
  // Cleared first so that the handler below judges this run alone.
  mFinalStatePublished = false;
  ZEL_LOG_INFO("STAGE: STARTING RESTORE");
  try {
    PerformRestore();
  } catch (...) {
    // A restore that published its final state (a stop, above all) is not reported failed on top of it.
    if (!mFinalStatePublished) {
      PublishFinalState("RestoreFailed");
    }
    // Rethrows the exception in flight so that the logging macro can sort it by type. An
    // interruption passes on from here, and the closing log line is then skipped.
    try {
      throw;
    }
    ZEL_CATCH_AND_LOG()
  }
  ZEL_LOG_INFO("STAGE: ENDING RESTORE");
}

void Restore::PerformRestore() {
  ZEL_LOG_DEBUG("restore backup config ID: " << mBackupConfigurationId);
  // Comes before the lock and the report, so a failure here leaves nothing to send and reaches the
  // caller as an exception, which publishes "RestoreFailed".
  ZEL_CHECK_TEXT(mServices.GetConfiguration().IsInitialized(), "ZEL_CONFIG.IsInitialized()");

  const Path lockPath = mCacheDirectory / kRestoreLockFileName;
  ZEL_LOG_DEBUG("Auto-Updater Cache File: " << lockPath.GetText());
  // Held until this function ends (the lock's destructor releases it and never throws); 3048 when another holder
  // has it: the run ends here, before any report exists.
  DotLock lock(lockPath);
  lock.try_lock();

  RestoreReport report;
  RestoreReportBridge engineReport(report);
  report.mRestoreId = mRestoreId;
  report.SetStartedTime();
  ZEL_LOG_INFO("BEGIN: Restore (" << mRestoreId << ") for configuration ID " << mBackupConfigurationId
                                  << ", snapshot ID " << mSnapshotId);

  // Remembers a stop while the report is still to be finished and sent; the interruption is raised
  // again at the very end.
  bool interrupted = false;
  try {
    RunRestore(report, engineReport);
  } catch (const Exception& exception) {
    // Keeps a stop arriving now from breaking out of this handler before the failure is fully
    // recorded.
    const boost::this_thread::disable_interruption noInterruption;
    ZEL_LOG_ERROR("Exception: Restore: Unable to complete the Restore ("
                  << mRestoreId << "). Details: " << exception.GetFullDescription());
    report.mCurrentState = RestoreReport::kStateFailed;
    report.mReasonCode = ReasonCode::CriticalError;
    report.mDiagnostics = exception.GetFullDescription();
    report.AddError(ReportError(exception, mDestination));
  } catch (const boost::thread_interrupted&) {
    // boost::thread_interrupted does not derive from std::exception, so it needs this handler of
    // its own. A stop adds no error to the report.
    ZEL_LOG_INFO("Restore: Cancelled externally (" << mRestoreId << ")");
    report.mCurrentState = RestoreReport::kStateStopped;
    report.mDiagnostics = "Stopped externally";
    interrupted = true;
  } catch (const std::exception& exception) {
    const boost::this_thread::disable_interruption noInterruption;
    ZEL_LOG_ERROR("Exception: Restore: Unable to complete the restore (" << mRestoreId
                                                                         << "). Details: " << exception.what());
    report.mCurrentState = RestoreReport::kStateFailed;
    report.mReasonCode = ReasonCode::CriticalError;
    report.mDiagnostics = std::string("std::exception thrown: ") + exception.what();
    report.AddError(ReportError(exception, mDestination));
  }
  // Runs after every outcome handled above, so a failed or stopped restore also reports what the
  // engine had counted by then.
  engineReport.CopyCounters();

  report.SetEndedTime();
  ZEL_LOG_DEBUG("reporting on: " << mRestoreId);
  PublishFinalState(FinalStateEvent(report));

  report.mRestoreId = mRestoreId;
  ZEL_LOG_INFO("STAGE: RESTORE SENDING REPORT");
  // A report that cannot be sent is logged and changes nothing else: the final state is already
  // published.
  try {
    AccountServices::SendRestoreReport(mServices.GetApiHostName(), mServices.GetAuthToken(), report);
  }
  ZEL_CATCH_AND_LOG()
  ZEL_LOG_INFO("END: Restore (" << mRestoreId << ") for configuration ID " << mBackupConfigurationId << ", snapshot ID "
                                << mSnapshotId);
  // Raised only after the event and the report, so that the task still ends as interrupted. The
  // flag set while publishing keeps the caller from adding "RestoreFailed".
  if (interrupted) {
    throw boost::thread_interrupted();
  }
}

void Restore::RunRestore(RestoreReport& report, RestoreReportBridge& engineReport) {
  Configuration& configuration = mServices.GetConfiguration();
  const AbstractFsPtr destinationFs = mServices.MakeLocalFs();
  const std::string volumeUri = mVolumeConfig.GetUri();
  ZEL_LOG_DEBUG("volume URI: " << volumeUri);

  // Has to stay ahead of creating the storage file system, which is given the volume's settings
  // and password.
  CheckConfiguredVolume(volumeUri, configuration, "restore from");
  const AbstractFsPtr storageFs = VolumeManager::CreateFs(mVolumeConfig, mVolumePassword);
  ZEL_CHECK_TEXT(storageFs != nullptr, "source_fs != NULL");
  // No request id: the engine publishes the vault-database download events itself, under the request's id.
  VaultDbManager dbManager(mVolumeConfig.GetVaultCacheDirectory(), mVolumeConfig.GetBackupVaultId(), storageFs,
                           mVolumeConfig.IsEncryptionEnabled(), std::string(), mVolumeConfig.GetDataServicesDomain());
  mServices.PrepareVaultDbManager(dbManager, mVolumeConfig);

  VaultRestoreEngine::Settings settings;
  settings.mRestoreId = mRestoreId;
  settings.mBackupConfigurationId = mBackupConfigurationId;
  settings.mVaultId = mVolumeConfig.GetBackupVaultId();
  settings.mVaultCacheDirectory = mVolumeConfig.GetVaultCacheDirectory();
  settings.mSnapshotId = mSnapshotId;
  settings.mOverwriteFiles = mOverwriteFiles;
  settings.mDestination = Path(mDestination);
  settings.mInclusions = ToFilterVector(mInclusions);
  settings.mExclusions = ToFilterVector(mExclusions);

  // An empty destination skips the check, since files then go back to their original places. A
  // missing directory is not created: the exception ends the run as failed before the engine is
  // built.
  if (!mDestination.empty() && !destinationFs->Exists(Path(mDestination))) {
    const std::string message =
        "Restore cannot be performed, because the destination path " + mDestination + " does not exist.";
    ZEL_LOG_ERROR(message);
    ZEL_THROW(ExCode::StartRestore, message);
  }

  ZEL_LOG_TRACE("snapshot ID: " << mSnapshotId);
  ZEL_LOG_TRACE("destination: " << mDestination);
  ZEL_LOG_TRACE((mOverwriteFiles ? "" : "do not") << " overwrite");
  ZEL_LOG_TRACE("restore backup vault ID: " << settings.mVaultId);
  ZEL_LOG_TRACE("cache directory: " << settings.mVaultCacheDirectory.GetText());
  ZEL_LOG_TRACE("restore ID: " << mRestoreId);

  // Without a password the master key in the settings keeps its initial value.
  if (mVolumePassword.NotEmpty()) {
    try {
      settings.mMasterKey = VolumeManager::ReadMasterKey(*storageFs, mVolumePassword);
    } catch (Exception& exception) {
      ZEL_LOG_WARN("\n" << exception.GetFullDescription() << "\n");
      // Caught by non-const reference, so the frame is added to the very object that the bare
      // throw passes on.
      exception.AddStackFrame(
          boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown, ""));
      throw;
    } catch (const boost::thread_interrupted&) {
      ZEL_LOG_DEBUG("Thread interrupted");
      throw;
    } catch (const std::exception& exception) {
      // Gives other standard exceptions the key error code, so the caller reports them through its
      // handler for Exception.
      ZEL_THROW(ExCode::InvalidKey, exception.what());
    }
  }

  ZEL_LOG_DEBUG("constructing restore engine");
  // The settings are handed over here, so the master key has to be read before this point.
  VaultRestoreEngine engine(destinationFs, storageFs, dbManager, mRequestId, settings, engineReport,
                            mServices.MakeRestoreEngineSeams());
  // Stops an encrypted volume without a password before any restoring starts, as no master key was
  // read for it.
  if (mVolumeConfig.IsEncryptionEnabled()) {
    ZEL_CHECK_TEXT(mVolumePassword.NotEmpty(), "mVolumePassword.NotEmpty()");
  }
  engine.ConductRestore();

  // The judgement below reads the restored total and the error count, so the counters are needed
  // now and not just when the caller copies them again.
  engineReport.CopyCounters();
  report.mCurrentState = RestoreReport::kStateCompleted;
  ZEL_LOG_INFO("restored with no exceptions at top level for ID: " << mRestoreId);
  report.mDiagnostics = "No errors";
  ZEL_LOG_INFO(report.mTotalFilesRestored << " files restored for ID: " << mRestoreId);
  // A run with errors still completes if it restored something: 10 files and 2 errors stay
  // completed and end as "RestoreCompletedWithErrors", while 0 files and 2 errors become failed.
  // With 0 files and 0 errors the restore counts as completed.
  if (report.GetErrorCount() > 0) {
    report.mCurrentState =
        report.mTotalFilesRestored > 0 ? RestoreReport::kStateCompleted : RestoreReport::kStateFailed;
    report.mReasonCode = ReasonCode::UnableToProcessSomeFiles;
    report.mDiagnostics = "Some files may not have been restored";
  }
  // Only the logged copy is reworded, "No errors" becoming "No problems"; the report keeps its
  // text.
  ZEL_LOG_INFO(boost::algorithm::replace_all_copy(report.mDiagnostics, "error", "problem")
               << " for ID: " << mRestoreId);
}

void Restore::PublishFinalState(const std::string& eventName) {
  // Publishing and setting the flag must not be split by a stop, or the caller would publish
  // "RestoreFailed" after a final state that had already gone out. If publishing throws, the flag
  // stays false and the caller tries "RestoreFailed".
  const boost::this_thread::disable_interruption noInterruption;
  PublishState(eventName, mRestoreId, mBackupConfigurationId, &mServices.GetDispatcher());
  mFinalStatePublished = true;
}

void Restore::PublishState(const std::string& eventName, std::string restoreId, std::string backupConfigurationId,
                           Dispatcher* dispatcher) {
  PublishRunState(dispatcher, "Restore", eventName, std::move(restoreId), std::move(backupConfigurationId));
}

}  // namespace zel
