/*
 * Runs one cleanup of a volume from its checks to its final event. PerformCleanupOperation checks
 * the configurations, takes the lock file, opens the storage and runs the engine, whose outcome
 * goes into a report that is sent to the account service and also decides the final event.
 * Failures before the engine starts leave as exceptions and operator() turns them into
 * "CleanupFailed"; failures of the engine itself become report entries. mFinalStatePublished links
 * the two methods, so that a run which has announced its end does not announce another.
 */
#include "jobs/Cleanup.h"

#include "bundles/VolumeManager.h"
#include "cleanup/VaultCleanupEngine.h"
#include "foundation/Checks.h"
#include "jobs/CleanupReportBridge.h"
#include "jobs/JobChecks.h"
#include "jobs/JobStateEvents.h"
#include "os/DotLock.h"
#include "services/AccountServices.h"
#include "services/CleanupReport.h"
#include "services/ReportError.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

#include <utility>

namespace zel {

namespace {

const char* const kCleanupLockFileName = "backup-running.lock";

// Errors alone do not make a cleanup fail: in the completed state 0 errors give "CleanupCompleted"
// and 1 or more "CleanupCompletedWithErrors". A state not listed here counts as failed, so it is
// not announced as a success.
std::string FinalStateEvent(const CleanupReport& report) {
  switch (report.mCleanupStateId) {
    case CleanupReport::kStateCompleted:
      return report.GetErrorCount() < 1 ? "CleanupCompleted" : "CleanupCompletedWithErrors";
    case CleanupReport::kStateStopped:
      return "CleanupStopped";
    default:
      return "CleanupFailed";
  }
}

}  // namespace

Cleanup::Cleanup(std::string cleanupId, VolumeConfig volumeConfig, SecureString volumePassword,
                 std::vector<BackupConfig> backupConfigs, Path cacheDirectory, bool deepValidation)
    : mBackupConfigs(std::move(backupConfigs)),
      mVolumeConfig(std::move(volumeConfig)),
      mCleanupId(std::move(cleanupId)),
      mVolumePassword(std::move(volumePassword)),
      mCacheDirectory(std::move(cacheDirectory)),
      mDeepValidation(deepValidation) {}

void Cleanup::operator()() {
  // A value left by an earlier call on this object would suppress "CleanupFailed" in this one.
  mFinalStatePublished = false;
  ZEL_LOG_INFO("STAGE: STARTING CLEANUP");
  try {
    PerformCleanupOperation();
  } catch (const Exception& exception) {
    ZEL_LOG_ERROR("Error performing cleanup operation: " << exception.GetFullDescription());
    if (!mFinalStatePublished) {
      PublishFinalState("CleanupFailed");
    }
  } catch (const boost::thread_interrupted&) {
    // Before the engine ran, or while the report went out: the task ends here.
    throw;
  } catch (const std::exception& exception) {
    ZEL_LOG_ERROR("Error performing cleanup operation: " << exception.what());
    if (!mFinalStatePublished) {
      PublishFinalState("CleanupFailed");
    }
  }
  ZEL_LOG_INFO("STAGE: ENDING CLEANUP");
}

void Cleanup::PerformCleanupOperation() {
  try {
    // Checked before the lock is taken, so a refused cleanup does not touch the lock file.
    CheckConfigs();
    ZEL_ASSERT(mCleanupId != INVALID_CLEANUP_ID);

    const Path lockPath = mCacheDirectory / kCleanupLockFileName;
    ZEL_LOG_DEBUG("Auto-Updater Cache File: " << lockPath.GetText());
    // Held until this function ends; 3048 when another holder has it (nothing is cleaned, no report exists).
    DotLock lock(lockPath);
    lock.try_lock();

    VaultCleanupEngine::Settings settings;
    settings.mVaultId = mVolumeConfig.GetBackupVaultId();
    settings.mVaultCacheDirectory = mVolumeConfig.GetVaultCacheDirectory();
    settings.mBackupConfigs = mBackupConfigs;
    settings.mEncryptionEnabled = mVolumeConfig.IsEncryptionEnabled();
    settings.mDataServicesDomain = mVolumeConfig.GetDataServicesDomain();
    settings.mDeepValidation = mDeepValidation;

    const std::string volumeUri = mVolumeConfig.GetUri();
    AbstractFsPtr storageFs;
    // Only with a password does a standard exception become InvalidKey; a zel::Exception keeps its
    // own code and gains a frame.
    if (mVolumePassword.NotEmpty()) {
      try {
        storageFs = VolumeManager::CreateFs(volumeUri, mVolumePassword);
      } catch (Exception& exception) {
        exception.AddStackFrame(
            boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown, ""));
        throw;
      } catch (const boost::thread_interrupted&) {
        ZEL_LOG_DEBUG("Thread interrupted");
        throw;
      } catch (const std::exception& exception) {
        ZEL_THROW(ExCode::InvalidKey, exception.what());
      }
    } else {
      storageFs = VolumeManager::CreateFs(volumeUri, SecureString());
    }
    ZEL_CHECK_TEXT(storageFs != nullptr, "NULL != volume_fs");

    // The bridge refers to the report and the engine to the bridge, so they are declared in this
    // order and destroyed in reverse.
    CleanupReport report;
    report.mCleanupReportId = mCleanupId;
    CleanupReportBridge engineReport(report, mCleanupId);
    VaultCleanupEngine engine(storageFs, settings, engineReport, &mServices.GetTaskmaster(),
                              mServices.MakeCleanupEngineSeams());
    // The database manager belongs to the engine, so it is prepared after the engine is built and
    // before it starts. A failure up to here gives "CleanupFailed" with no "CleanupInProgress"
    // before it.
    mServices.PrepareVaultDbManager(engine.GetVaultDbManager(), mVolumeConfig);
    PublishState("CleanupInProgress");
    report.SetStartedTime();

    // None of these handlers rethrows: each records the outcome, and control goes on to the
    // counters, the end time and the sending of the report.
    try {
      engine.StartCleanup();
    } catch (const Exception& exception) {
      // The outcome is recorded whole, whatever stop comes meanwhile.
      const boost::this_thread::disable_interruption noInterruption;
      // Falls back from the short description to the full one and then to a fixed text, so the
      // report entry is not left blank.
      std::string text = exception.GetDescription();
      if (text.empty()) {
        text = exception.GetFullDescription();
      }
      if (text.empty()) {
        text = "unknown zel exception";
      }
      report.RecordFailure(CleanupReport::kStateFailed, ReportError(ReportErrorType::ZelException, text));
      ZEL_LOG_ERROR("Exception: Cleanup failure: " << text);
    } catch (const boost::thread_interrupted&) {
      // Catching the interruption uses it up, so the report of a stopped cleanup can still be sent
      // below; only a further stop would interrupt that.
      const boost::this_thread::disable_interruption noInterruption;
      report.RecordFailure(CleanupReport::kStateStopped,
                           ReportError(ReportErrorType::ZelException, "cancelled externally"));
      ZEL_LOG_ERROR("Exception: canceled externally");
    } catch (const std::exception& exception) {
      const boost::this_thread::disable_interruption noInterruption;
      std::string text = exception.what();
      if (text.empty()) {
        text = "unknown standard exception";
      }
      report.RecordFailure(CleanupReport::kStateFailed, ReportError(ReportErrorType::StdException, text));
      ZEL_LOG_ERROR("Exception: Cleanup failure: " << text);
    }
    engineReport.CopyCounters();
    report.SetEndedTime();

    // A stop during sending is remembered, not thrown at once, so the final event still goes out.
    // A cleanup that completed with 0 errors and is stopped here publishes "CleanupCompleted" and
    // then ends as interrupted.
    bool interrupted = false;
    try {
      AccountServices::SendCleanupReport(mServices.GetApiHostName(), mServices.GetAuthToken(), report);
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    } catch (const Exception& exception) {
      const boost::this_thread::disable_interruption noInterruption;
      ZEL_LOG_ERROR("Error submitting cleanup report: " << exception.GetFullDescription());
    } catch (const std::exception& exception) {
      const boost::this_thread::disable_interruption noInterruption;
      ZEL_LOG_ERROR("Error submitting cleanup report: " << exception.what());
    }
    // Published whether or not the report went out: without it the cleanup would show as in progress for ever.
    PublishFinalState(FinalStateEvent(report));
    if (interrupted) {
      throw boost::thread_interrupted();
    }
  } catch (Exception& exception) {
    ZEL_LOG_WARN("\n" << exception.GetFullDescription() << "\n");
    exception.AddStackFrame(
        boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown, ""));
    // Rethrows the same object, so operator() logs it with the frame added here.
    throw;
  }
}

void Cleanup::CheckConfigs() const {
  for (const BackupConfig& config : mBackupConfigs) {
    // One configuration of another volume refuses the whole cleanup; an empty list passes.
    ZEL_CHECK_TEXT(config.GetVolumeUri() == mVolumeConfig.GetUri(), "config.VolumeUri() == mVolumeConfig.Uri()");
  }
}

void Cleanup::PublishFinalState(const std::string& eventName) {
  // Keeps a stop from coming between the event and the flag; the earlier interruption setting
  // returns at the end of the scope.
  const boost::this_thread::disable_interruption noInterruption;
  PublishState(eventName);
  // Set only after publishing has returned: if that throws a standard or zel exception, operator()
  // finds the flag false and publishes "CleanupFailed".
  mFinalStatePublished = true;
}

void Cleanup::PublishState(const std::string& eventName, std::string cleanupId, Dispatcher* dispatcher) {
  ZEL_LOG_INFO("Cleanup: Publishing state {event_name=" << eventName << "}");
  // The nested braces make a JSON object, not an array: id 42 gives {"CleanupId":"42"}.
  PublishJobState(dispatcher, eventName, nlohmann::json{{"CleanupId", std::move(cleanupId)}});
}

void Cleanup::PublishState(const std::string& eventName) {
  PublishState(eventName, mCleanupId, &mServices.GetDispatcher());
}

}  // namespace zel
