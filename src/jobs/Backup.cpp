/*
 * Carries one backup run from the call operator to its published outcome. The call operator wraps
 * PerformBackup, which takes the lock, lets DoBackup build and run the engine, and turns a normal
 * end or a caught exception into the state, reason and diagnostics of one report. MakeReport then
 * sends that report and publishes the event derived from it. The steps share a RunState, so the
 * roll-back after a stop and the report can still reach the engine that DoBackup built. A stop is
 * remembered and thrown again only once the final event is out, and mFinalStatePublished keeps the
 * call operator from adding a second event.
 */
#include "jobs/Backup.h"

#include "archive/VaultDbManager.h"
#include "bundles/VolumeManager.h"
#include "config/BackupConfig.h"
#include "config/Configuration.h"
#include "config/VolumeConfig.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "jobs/BackupReportBridge.h"
#include "jobs/JobChecks.h"
#include "jobs/JobStateEvents.h"
#include "os/DotLock.h"
#include "services/AccountServices.h"
#include "services/BackupReport.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace zel {

namespace {

const char* const kLockFileName = "backup-running.lock";
// The diagnostics of a run that completed without a remark.
const char* const kNoErrors = "No errors";

// The report's final state event.
std::string FinalStateEvent(const BackupReport& report) {
  // The error count splits only the completed state: 0 errors give "BackupCompleted", 1 or more
  // "BackupCompletedWithErrors".
  if (report.mCurrentState == BackupReport::kStateCompleted) {
    return report.GetErrorCount() < 1 ? "BackupCompleted" : "BackupCompletedWithErrors";
  }
  if (report.mCurrentState == BackupReport::kStateStopped) {
    return "BackupStopped";
  }
  // The failed state ends here, and so would a state that is neither completed nor stopped.
  return "BackupFailed";
}

}  // namespace

// Leaves one of three results: keep for ever with the days untouched, the configured days, or the
// text of a refusal with the days untouched. A caller must therefore not read the days without
// looking at the other two fields.
void SetRetentionSettings(const BackupConfig& config, VaultBackupEngine::Settings& settings) {
  settings.mKeepOldFileVersionsIndefinitely = config.GetKeepOldFileVersionsIndefinitely();
  // The days count only while old versions expire: with keep-for-ever the server may send any value (-1).
  if (settings.mKeepOldFileVersionsIndefinitely) {
    return;
  }
  try {
    settings.mDaysToKeepOldFileVersions = config.GetDaysToKeepOldFileVersions();
  } catch (const Exception& e) {
    // While the account service sends such a value, a failed run would leave every later change unprotected.
    if (e.GetOriginatingErrorCode() != ExCode::ConfigFieldConversion) {
      // Only the conversion refusal is tolerated; rethrowing the rest makes DoBackup fail before
      // the engine is built.
      throw;
    }
    settings.mRefusedRetention = e.GetOriginatingDescription();
  }
}

// The upper bound of each band is exclusive: 3999 is still a network error, 4000 is a disk error,
// and 6000 falls through to critical, as does a low code such as 1008.
std::int32_t ReasonCodeForError(std::int32_t errorCode) {
  // Bands of 2000: network, storage, files and lock files; then jobs, schedules, keys, integrity and database.
  if (errorCode >= 2000 && errorCode < 4000) {
    return ReasonCode::NetworkError;
  }
  if (errorCode >= 4000 && errorCode < 6000) {
    return ReasonCode::DiskError;
  }
  return ReasonCode::CriticalError;
}

// Members in destruction order from last to first: the engine goes before the vault-database manager it uses
// (which then closes the database without uploading it), and both before the reports they write into.
struct Backup::RunState {
  RunState() : engineReport(report) {}

  // Must stay declared before engineReport: members are initialised in declaration order, and the
  // bridge is constructed from this report.
  BackupReport report;
  BackupReportBridge engineReport;
  std::unique_ptr<VaultDbManager> dbManager;
  std::unique_ptr<VaultBackupEngine> engine;
};

Backup::Backup(std::string backupId, std::string backupConfigurationId, std::string requestId, Path cacheDirectory,
               Path vssDirectory)
    : mBackupId(std::move(backupId)),
      mBackupConfigurationId(std::move(backupConfigurationId)),
      mRequestId(std::move(requestId)),
      mCacheDirectory(std::move(cacheDirectory)),
      mVssDirectory(std::move(vssDirectory)) {}

void Backup::operator()() {
  // Cleared at the start of each call, so a flag left by an earlier call cannot suppress this
  // run's "BackupFailed".
  mFinalStatePublished = false;
  ZEL_LOG_INFO("STAGE: STARTING BACKUP");
  try {
    PerformBackup();
  } catch (...) {
    ZEL_LOG_ERROR("Exception: while performing backup");
    // A run that published its final state (a stop, above all) is not reported failed on top of it.
    if (!mFinalStatePublished) {
      PublishFinalState("BackupFailed");
    }
    try {
      // Rethrows the exception being handled, so that the catch clauses supplied by the macro
      // below can tell its type, which the catch-all above cannot.
      throw;
    }
    ZEL_CATCH_AND_LOG()
  }
  ZEL_LOG_INFO("STAGE: ENDING BACKUP");
}

void Backup::PerformBackup() {
  // Comes before the lock and the report: a failure here reaches the call operator directly, which
  // publishes "BackupFailed" without a report being sent.
  ZEL_CHECK_TEXT(mServices.GetConfiguration().IsInitialized(), "ZEL_CONFIG.IsInitialized()");

  const Path lockPath = mCacheDirectory / kLockFileName;
  ZEL_LOG_DEBUG("Auto-Updater Cache File: " << lockPath.GetText());
  // Held until this function ends (the lock's destructor releases it and never throws); 3048 when another holder
  // has it: the run ends here, before any report exists.
  DotLock lock(lockPath);
  lock.try_lock();
  ZEL_LOG_TRACE("Request Id: " << mRequestId);

  // Declared after the lock and so destroyed before it: the engine and the database manager are
  // gone by the time another run can take the lock file.
  RunState run;
  BackupReport& report = run.report;
  bool interrupted = false;
  try {
    DoBackup(run);
    // The judgement reads the file and error counts from the report, so they have to be copied
    // before it.
    run.engineReport.CopyCounters();
    JudgeCompletedRun(run);
  } catch (const Exception& exception) {
    ZEL_LOG_ERROR("Backup: Unable to complete the backup (" << mBackupId
                                                            << "). Details: " << exception.GetFullDescription());
    report.mCurrentState = BackupReport::kStateFailed;
    report.mDiagnostics = exception.GetFullDescription();
    // Judges by the newest frame, not the origin. A code 2500 that arrives bare gives a network
    // error; the same failure with the 9014 frame DoBackup adds while opening a password-protected
    // volume gives a critical one.
    report.mReasonCode = ReasonCodeForError(exception.GetErrorCode());
  } catch (const boost::thread_interrupted&) {
    // Only noted here, because the roll-back, the report and the final event must still follow;
    // the interruption is thrown again at the end.
    interrupted = true;
    DealWithThreadInterrupted(run);
  } catch (const std::exception& exception) {
    const boost::this_thread::disable_interruption noInterruption;
    ZEL_LOG_ERROR("Backup: Unable to complete the backup (" << mBackupId << "). Details: " << exception.what());
    report.mCurrentState = BackupReport::kStateFailed;
    report.mDiagnostics = std::string("std::exception thrown: ") + exception.what();
    report.mReasonCode = ReasonCode::CriticalError;
  }
  // Copied again for runs that failed or were stopped, which never reached the copy after
  // DoBackup.
  run.engineReport.CopyCounters();
  // Whatever the outcome, the report says that the configured retention was refused and what the run kept to.
  if (run.engine && !run.engine->GetRetentionRemark().empty()) {
    const std::string& remark = run.engine->GetRetentionRemark();
    // A remark replaces the plain "No errors", which would contradict it, but goes on a new line
    // below other diagnostics, so that the cause of a failure is not lost.
    report.mDiagnostics = report.mDiagnostics == kNoErrors ? remark : report.mDiagnostics + "\n" + remark;
  }

  // Only the logged copy is reworded: "No errors" is logged as "No problems", while the report
  // keeps its text.
  ZEL_LOG_DEBUG("result: " << report.mCurrentState << " reason code: "
                           << boost::algorithm::replace_all_copy(report.mDiagnostics, "error", "problem"));
  report.SetEndedTime();
  MakeReport(run);
  ZEL_LOG_INFO("STAGE: END Backup (" << mBackupId << ") for configuration ID " << mBackupConfigurationId);
  if (interrupted) {
    throw boost::thread_interrupted();
  }
}

void Backup::DoBackup(RunState& run) {
  Configuration& configuration = mServices.GetConfiguration();
  if (mBackupId == INVALID_BACKUP_ID) {
    ZEL_LOG_DEBUG("invalid backup ID; retrieving");
    // Stored in the member rather than a local, because the engine settings, the report and the
    // final event all take the id from there. If this call throws, the run is reported with the
    // empty id.
    mBackupId = AccountServices::SendScheduledBackupStarted(mServices.GetApiHostName(), mServices.GetAuthToken(),
                                                            mBackupConfigurationId);
  }
  ZEL_LOG_DEBUG("backup config external ID: " << mBackupConfigurationId);

  const BackupConfig config(mBackupConfigurationId, configuration);
  const std::string volumeUri = config.GetVolumeUri();
  const VolumeConfig volume(mCacheDirectory, volumeUri, configuration);
  ZEL_LOG_DEBUG("volume URI: " << volumeUri);

  VaultBackupEngine::Settings settings;
  // Copies the backup id into the settings, so it has to follow the step that obtains a missing
  // one.
  SetInitialVaultBackupEngineSettings(config, volume, settings);
  run.report.SetStartedTime();

  AbstractFsPtr storageFs;
  if (configuration.VolumeHasPassword(volumeUri)) {
    try {
      const SecureString password = configuration.GetVolumePassword(volumeUri);
      ZEL_CHECK_TEXT(password.NotEmpty(), "volume_password.NotEmpty()");
      storageFs = VolumeManager::CreateFs(volumeUri, password);
      ZEL_LOG_TRACE("volume manager fs label: " << storageFs->GetFileSystemLabel());
      // Set only on this branch; for a volume without a stored password the key keeps its default.
      settings.mMasterKey = VolumeManager::ReadMasterKey(*storageFs, password);
    } catch (Exception& exception) {
      ZEL_LOG_WARN("\n" << exception.GetFullDescription() << "\n");
      // Caught by non-const reference so that the frame is added to the exception in flight, which
      // the bare throw then passes on with its earlier frames.
      exception.AddStackFrame(
          boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown, ""));
      throw;
    } catch (const boost::thread_interrupted&) {
      ZEL_LOG_DEBUG("Thread interrupted");
      throw;
    } catch (const std::exception& exception) {
      ZEL_LOG_ERROR("Exception: " << exception.what());
      // Turns a foreign exception into a zel::Exception, so PerformBackup reports it with a full
      // description and a reason taken from the InvalidKey code.
      ZEL_THROW(ExCode::InvalidKey, exception.what());
    }
  } else {
    storageFs = VolumeManager::CreateFs(volumeUri, SecureString());
  }
  ZEL_CHECK_TEXT(storageFs != nullptr, "dest_fs != NULL");

  // Built into the RunState before the engine, which works on this same object; it must not be
  // replaced while the engine exists.
  run.dbManager =
      std::make_unique<VaultDbManager>(volume.GetVaultCacheDirectory(), volume.GetBackupVaultId(), storageFs,
                                       volume.IsEncryptionEnabled(), mRequestId, volume.GetDataServicesDomain());
  ZEL_CHECK_TEXT(run.dbManager != nullptr, "NULL != db_manager");
  mServices.PrepareVaultDbManager(*run.dbManager, volume);

  const AbstractFsPtr sourceFs = mServices.MakeLocalFs();
  run.engine = std::make_unique<VaultBackupEngine>(sourceFs, storageFs, *run.dbManager, settings, run.engineReport,
                                                   mServices.MakeBackupEngineSeams());
  ZEL_CHECK_TEXT(run.engine != nullptr, "NULL != engine");

  ZEL_LOG_INFO("BEGIN: Backup (" << mBackupId << ") for configuration ID " << mBackupConfigurationId);
  // A normal return is what PerformBackup judges as completed; a failure or a stop has to leave as
  // an exception.
  run.engine->ConductBackup();
}

void Backup::SetInitialVaultBackupEngineSettings(const BackupConfig& config, const VolumeConfig& volume,
                                                 VaultBackupEngine::Settings& settings) {
  settings.mVolumeUri = config.GetVolumeUri();
  settings.mExternalConfigurationId = mBackupConfigurationId;
  settings.mBackupId = mBackupId;
  settings.mVaultId = volume.GetBackupVaultId();
  settings.mVaultCacheDirectory = volume.GetVaultCacheDirectory();
  settings.mCacheDirectory = mCacheDirectory;
  settings.mVssDirectory = mVssDirectory;
  // May throw, for example on a missing value; no engine exists yet, so MakeReport then adds its
  // initialization remark.
  SetRetentionSettings(config, settings);
  settings.mInclusions = config.GetFilters("Inclusions");
  settings.mExclusions = config.GetFilters("Exclusions");
  settings.mEncrypt = volume.IsEncryptionEnabled();

  ZEL_LOG_TRACE("days to keep: " << settings.mDaysToKeepOldFileVersions);
  ZEL_LOG_TRACE("encrypt data: " << (settings.mEncrypt ? "true" : "false"));
  ZEL_LOG_TRACE("keep indefinitely: " << (settings.mKeepOldFileVersionsIndefinitely ? "true" : "false"));
  ZEL_LOG_TRACE("vault cache directory: " << settings.mVaultCacheDirectory.GetText());
  ZEL_LOG_TRACE("vault GUID: " << settings.mVaultId);
  ZEL_LOG_TRACE("backup ID: " << settings.mBackupId);
}

void Backup::DealWithThreadInterrupted(RunState& run) {
  // The roll-back must not be cut short by a second stop.
  const boost::this_thread::disable_interruption noInterruption;
  BackupReport& report = run.report;
  ZEL_LOG_INFO("Backup: Cancelled externally (" << mBackupId << ")");
  // Set before the roll-back, so that a failure during it can overwrite the state with failed, and
  // "BackupFailed" is published instead of "BackupStopped".
  report.mCurrentState = BackupReport::kStateStopped;
  report.mDiagnostics = "Cancelled externally";
  try {
    // Without an engine the stop came during preparation, and there is no snapshot to roll back.
    if (run.engine) {
      const std::int64_t snapshotId = run.engine->GetSnapshotId();
      // An id of -1 means that the engine has no snapshot to name, so the clean-up is skipped and
      // the run still counts as stopped.
      if (snapshotId == -1) {
        ZEL_LOG_WARN("could not cleanup snapshot for backup ID: " << mBackupId);
      } else if (run.engine->IsSnapshotComplete()) {
        // Stopped while its database was archived or after: the snapshot stays complete and restorable, and the
        // next backup uploads the database this one held back.
        ZEL_LOG_INFO("Stopped after the snapshot completed, it is kept {snapshotid=" << snapshotId << "}");
      } else {
        ZEL_LOG_DEBUG("cleaning up current snapshot ID: " << snapshotId);
        if (run.dbManager) {
          run.dbManager->CleanupSnapshot(snapshotId);
        }
      }
    }
  } catch (const Exception& exception) {
    report.mCurrentState = BackupReport::kStateFailed;
    ZEL_LOG_ERROR("Exception: while cleaning up after cancel: " << exception.GetDescription());
    report.mDiagnostics = "Unexpected error while cleaning up after cancel: " + exception.GetDescription();
    report.mReasonCode = ReasonCode::CriticalError;
  } catch (const std::exception& exception) {
    report.mCurrentState = BackupReport::kStateFailed;
    ZEL_LOG_ERROR("Exception: while cleaning up after cancel: " << exception.what());
    report.mDiagnostics = std::string("Unexpected error while cleaning up after cancel: ") + exception.what();
    report.mReasonCode = ReasonCode::CriticalError;
  }
}

void Backup::JudgeCompletedRun(RunState& run) {
  BackupReport& report = run.report;
  report.mCurrentState = BackupReport::kStateCompleted;
  report.mDiagnostics = kNoErrors;
  report.mReasonCode = ReasonCode::Success;
  // One file read is enough for success: with 10 files read and 2 errors the reason stays Success,
  // and the errors show in the event name, "BackupCompletedWithErrors".
  if (report.mFilesRead != 0) {
    return;
  }
  ZEL_LOG_INFO("no files were backed up");
  std::vector<std::string> messages;
  const auto collect = [&messages](const char* message) {
    ZEL_LOG_WARN(message);
    messages.emplace_back(message);
  };
  if (report.mMissingSelectionCount != 0) {
    collect("One or more top-level folders and/or files selected for backup were missing and could not be backed up.");
  }
  if (report.mInaccessibleFolderCount != 0) {
    collect("One or more folders could not be accessed and were skipped. Partial list follows.");
  }
  if (report.GetErrorCount() != 0) {
    collect("Some files could not be backed up. Partial list follows.");
  }
  // With no file read and nothing collected the run keeps Success. With a missing selection and a
  // file error, both sentences are joined by a line break and the reason becomes
  // UnableToProcessSomeFiles.
  if (!messages.empty()) {
    report.mDiagnostics = boost::algorithm::join(messages, "\n");
    report.mReasonCode = ReasonCode::UnableToProcessSomeFiles;
  }
}

void Backup::MakeReport(RunState& run) {
  ZEL_LOG_INFO("STAGE: REPORTING ON BACKUP");
  BackupReport& report = run.report;
  bool interrupted = false;
  try {
    if (report.mSnapshotId == -1) {
      // No engine means that DoBackup ended early. The existing diagnostics are extended, and the
      // reason and state are changed only where they still claim success, so a stop stays a stop.
      if (!run.engine) {
        report.mDiagnostics += " Error during backup initialization.";
        ZEL_LOG_ERROR("Failed to start backup: " << report.mDiagnostics);
        if (report.mReasonCode == ReasonCode::Success) {
          report.mReasonCode = ReasonCode::CriticalError;
        }
        if (report.mCurrentState == BackupReport::kStateCompleted) {
          report.mCurrentState = BackupReport::kStateFailed;
        }
      } else {
        report.mSnapshotId = run.engine->GetSnapshotId();
      }
    }
    // Filled in this late because DoBackup may have obtained the backup id during the run.
    report.mBackupConfigurationId = mBackupConfigurationId;
    report.mBackupId = mBackupId;
    AccountServices::SendBackupReport(mServices.GetApiHostName(), mServices.GetAuthToken(), report);
  } catch (const Exception& exception) {
    ZEL_LOG_ERROR("Error occurred while submitting backup report");
    ZEL_LOG_WARN("\n" << exception.GetFullDescription() << "\n");
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_ERROR("Error occurred while submitting backup report");
    ZEL_LOG_DEBUG("Thread interrupted");
    // Held back until the event is published. The judged state is kept: a completed run
    // interrupted while sending still publishes "BackupCompleted".
    interrupted = true;
  } catch (const std::exception&) {
    ZEL_LOG_ERROR("Error occurred while submitting backup report");
    try {
      throw;
    }
    ZEL_CATCH_AND_LOG()
  }
  // Published whether or not the report went out: without it the run would show as in progress for ever.
  PublishFinalState(FinalStateEvent(report));
  if (interrupted) {
    throw boost::thread_interrupted();
  }
  ZEL_LOG_INFO("END: Backup (" << mBackupId << ") for configuration ID " << mBackupConfigurationId);
}

void Backup::PublishFinalState(const std::string& eventName) {
  // Keeps a pending stop from surfacing at an interruption point inside the publishing and so
  // losing the event.
  const boost::this_thread::disable_interruption noInterruption;
  PublishState(eventName, mBackupId, mBackupConfigurationId, &mServices.GetDispatcher());
  // Set only after publishing returned; if that throws, the call operator still sees false and
  // publishes "BackupFailed".
  mFinalStatePublished = true;
}

void Backup::PublishState(const std::string& eventName, std::string backupId, std::string backupConfigurationId,
                          Dispatcher* dispatcher) {
  PublishRunState(dispatcher, "Backup", eventName, std::move(backupId), std::move(backupConfigurationId));
}

}  // namespace zel
