// The restore engine's frame: construction, opening and closing of the vault database, events, progress and the
// run as a whole. The walk, the items and the files have files of their own.

#include "restore/VaultRestoreEngine.h"

#include "bundles/AsyncBundleDownloader.h"
#include "bundles/UploadHelpers.h"
#include "config/Configuration.h"
#include "foundation/Checks.h"
#include "os/MetricsMonitor.h"
#include "os/MetricsTimer.h"
#include "restore/FileWriteBehind.h"
#include "restore/RestoreEngineReport.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Taskmaster.h"
#include "vaultdb/SnapshotInfo.h"
#include "vaultdb/VaultDb.h"

#include <boost/format.hpp>
#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

#include <utility>

namespace zel {
namespace {

// The empty members of the seams take the process's services.
VaultRestoreEngine::Seams Completed(VaultRestoreEngine::Seams seams) {
  // Each empty member is filled on its own, so a caller may replace one seam and keep the
  // process's services for the others. publish, subscribe and configurationState are set after
  // this, which is why the engine calls them without a check. progress, cacheFreeSpace,
  // fileWriters and recordFs pass through unchanged.
  if (seams.taskmaster == nullptr) {
    seams.taskmaster = Taskmaster::GetInstance();
  }
  // Zero and any negative number both count as not given.
  if (seams.downloadsAtOnce <= 0) {
    seams.downloadsAtOnce = GetWorkerThreadCount();
  }
  if (!seams.publish) {
    seams.publish = [](const std::string& channel, const std::string& requestId, const nlohmann::json& payload) {
      Dispatcher::GetInstance()->Publish(channel, requestId, payload, true);
    };
  }
  if (!seams.subscribe) {
    seams.subscribe = [](const std::string& channel, std::function<void(boost::shared_ptr<DispatcherEvent>)> handler) {
      return Dispatcher::GetInstance()->Subscribe(channel, Dispatcher::Handler(std::move(handler)));
    };
  }
  if (!seams.configurationState) {
    seams.configurationState = [] { return Configuration::GetInstance().GetSanitizedConfigurationJson(); };
  }
  if (!seams.diskSpace) {
    seams.diskSpace = std::make_unique<DiskSpaceProbe>(DiskSpaceProbe::System());
  }
  // Seams holds a unique_ptr and so can be moved but not copied; returning the by-value parameter
  // moves it out.
  return seams;
}

}  // namespace

VaultRestoreEngine::VaultRestoreEngine(AbstractFsPtr destinationFs, AbstractFsPtr storageFs,
                                       VaultDbManager& vaultDbManager, const std::string& requestId,
                                       const Settings& settings, RestoreEngineReport& report)
    : VaultRestoreEngine(std::move(destinationFs), std::move(storageFs), vaultDbManager, requestId, settings, report,
                         Seams()) {}

// Members are initialised in the order the class declares them, and several read earlier ones:
// mTaskmaster needs the completed mSeams, mBundleManager needs mStorageFs and mTaskmaster, and
// mDestination needs mDestinationFs and mSeams.recordFs. Keep that order when moving a
// declaration. The bundle manager starts with a null database and gets the real one in
// ExecuteOpenDb.
VaultRestoreEngine::VaultRestoreEngine(AbstractFsPtr destinationFs, AbstractFsPtr storageFs,
                                       VaultDbManager& vaultDbManager, const std::string& requestId,
                                       const Settings& settings, RestoreEngineReport& report, Seams seams)
    : mDestinationFs(std::move(destinationFs)),
      mStorageFs(std::move(storageFs)),
      mSettings(settings),
      mVaultDbManager(vaultDbManager),
      mSeams(Completed(std::move(seams))),
      mTaskmaster(mSeams.taskmaster),
      mBundleManager(boost::shared_ptr<VaultDb>(), mStorageFs, settings.mVaultId, settings.mVaultCacheDirectory,
                     mTaskmaster),
      mReport(report),
      mRequestId(requestId),
      mBytesCompleted(0),
      mBytesRemaining(0),
      mFileCount(0),
      mOverwriteFiles(settings.mOverwriteFiles),
      mDestination(mDestinationFs, settings.mDestination, settings.mVaultCacheDirectory, mSeams.recordFs),
      mLogger(GetNamedLogger("VaultRst")) {
  ZEL_ASSERT(!settings.mVaultCacheDirectory.IsEmpty());
  mProgressReporter = boost::shared_ptr<ProgressReporter>(new ProgressReporter(mSeams.progress));
  if (mSeams.cacheFreeSpace) {
    mBundleManager.GetBlockCache().SetFreeSpaceProbe(mSeams.cacheFreeSpace);
  }
  if (mSettings.mMasterKey.IsValid()) {
    try {
      mBundleManager.SetMasterKey(mSettings.mMasterKey);
    }
    ZEL_CATCH_AND_RETHROW()
  }
  // The sink is filled completely before the subscription below, since the handler may run on
  // another thread as soon as it is connected. mState is a copy of the function, so the handler
  // needs nothing of the engine itself.
  mConfigStateSink = std::make_shared<ConfigStateSink>();
  mConfigStateSink->mReport = &mReport;
  mConfigStateSink->mState = mSeams.configurationState;
  mConfigurationLoadedConnection =
      mSeams.subscribe("ConfigurationLoaded", [sink = mConfigStateSink](boost::shared_ptr<DispatcherEvent>) {
        // Held across AddConfigState as well, so that the destructor waits for a call that has
        // already found the report.
        std::lock_guard<std::mutex> lock(sink->mMutex);
        if (sink->mReport != nullptr) {
          sink->mReport->AddConfigState(sink->mState());
        }
      });
}

VaultRestoreEngine::~VaultRestoreEngine() {
  // Disconnecting keeps later events away but does not wait for a handler already running. The
  // lock below does: a handler that has the lock finishes first, and one that gets it afterwards
  // finds a null report and does nothing. After this the report may go too.
  mConfigurationLoadedConnection.disconnect();
  std::lock_guard<std::mutex> lock(mConfigStateSink->mMutex);
  mConfigStateSink->mReport = nullptr;
}

VaultDb& VaultRestoreEngine::Db() {
  // Using the database before ExecuteOpenDb or after ExecuteCloseDb fails here instead of
  // dereferencing null.
  ZEL_ASSERT(mVaultDb != NULL);
  return *mVaultDb;
}

void VaultRestoreEngine::OnConfigurationLoaded(boost::shared_ptr<DispatcherEvent>) {
  mReport.AddConfigState(mSeams.configurationState());
}

void VaultRestoreEngine::Publish(const std::string& channel, std::string restoreId) {
  boost::this_thread::interruption_point();
  nlohmann::json payload = nlohmann::json::object();
  payload["RestoreId"] = std::move(restoreId);
  payload["BackupConfigurationId"] = mSettings.mBackupConfigurationId;
  // The request id is empty here, unlike the database events of ExecuteOpenDb, which carry
  // mRequestId.
  mSeams.publish(channel, std::string(), payload);
}

nlohmann::json VaultRestoreEngine::GetProgressPayload() {
  boost::this_thread::interruption_point();
  nlohmann::json payload = nlohmann::json::object();
  payload["RestoreId"] = mSettings.mRestoreId;
  payload["BackupConfigurationId"] = mSettings.mBackupConfigurationId;
  payload["BytesCompleted"] = mBytesCompleted;
  payload["BytesRemaining"] = mBytesRemaining;
  // The total is derived, not stored: 30 bytes completed and 70 remaining give 100. Code that
  // moves bytes between the two counters must change both, or the total shifts.
  payload["BytesTotal"] = mBytesCompleted + mBytesRemaining;
  ZEL_LOG_DEBUG("PROGRESS: Posting progress data: " << payload.dump());
  return payload;
}

std::uint32_t VaultRestoreEngine::GetProgressPercentage() {
  boost::this_thread::interruption_point();
  const std::uint64_t total = mBytesCompleted + mBytesRemaining;
  // Integer division rounds down, so 999 of 1000 bytes give 99, and 100 appears only when nothing
  // remains. An empty selection (total 0) gives 0 rather than a division by zero. The product fits
  // 64 bits up to about 184 petabytes completed.
  const auto percentage = static_cast<std::uint32_t>(total == 0 ? 0 : mBytesCompleted * 100 / total);
  ZEL_LOG_DEBUG("bytes remaining: " << mBytesRemaining << " bytes completed: " << mBytesCompleted
                                    << " progress percentage: " << percentage);
  return percentage;
}

void VaultRestoreEngine::StartProgress() {
  boost::this_thread::interruption_point();
  mProgressReporter->Start("RestoreProgress", 1, 10, 1, this);
  // A local copy lets the tick capture the reporter by value; naming the member in the lambda
  // would capture this instead.
  const boost::shared_ptr<ProgressReporter> reporter = mProgressReporter;
  mBundleManager.SetProgressTick([reporter] { reporter->Tick(false); });
  mProgressReporter->Tick(true);
}

void VaultRestoreEngine::ListSnapshots(SnapshotList& snapshots) {
  boost::this_thread::interruption_point();
  snapshots.emplace_back(0, Db().GetLastSnapshotId());
}

void VaultRestoreEngine::ListDirectory(const Path& path, VaultFileStatMap& entries) {
  boost::this_thread::interruption_point();
  // A database opened here stays open when the method returns, so a second listing reuses it.
  // Opening also publishes the download events.
  if (mVaultDb == NULL) {
    ExecuteOpenDb();
  }
  const std::int64_t directoryId = Db().GetDirectoryId(path, false);
  // An unknown path becomes an error, so a caller can tell it from a folder with no entries.
  if (directoryId == -1) {
    ZEL_THROW(ExCode::NoSuchDirectory, boost::format("Not such directory found in database {path=%1%}") % path);
  }
  Db().GetBackupDirectoryListing(directoryId, entries);
}

void VaultRestoreEngine::ExecuteOpenDb() {
  boost::this_thread::interruption_point();
  // For the log lines of a failure, which must not fail themselves (an unusable vault id has no file path).
  const auto dbFile = [this]() -> std::string {
    try {
      return mVaultDbManager.GetDbFilePath().ToString();
    } catch (const std::exception&) {
      return std::string();
    }
  };
  mSeams.publish("VaultDbDownloadInProgress", mRequestId, nlohmann::json::object());
  // The handlers below only record what happened. The outcome is then published in one place, and
  // the exception for the caller is thrown after that.
  bool opened = false;
  bool interrupted = false;
  try {
    mVaultDb = mVaultDbManager.Open(false, true);
    ZEL_ASSERT(mVaultDb != NULL);
    ZEL_ASSERT(mVaultDb->IsOpen());
    mBundleManager.SetVaultDb(mVaultDb);
    // Set last, so that a failure in any step above, handing the database to the bundle manager
    // included, counts as a failed open.
    opened = true;
  } catch (Exception& e) {
    ZEL_LOG_ERROR("Exception: opening DB: " << dbFile() << " : " << e.GetDescription());
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_ERROR("Exception: thread interrupted opening DB: " << dbFile());
    interrupted = true;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: opening DB: " << dbFile() << " : " << e.what());
  }
  if (!opened) {
    // The failure may have come after mVaultDb was assigned. Left set, it would make ListDirectory
    // take the database for open.
    mVaultDb.reset();
  }
  // The outcome is told also when the open was interrupted: "VaultDbDownloadFailed" then.
  {
    // Without this, a further interruption could break off the publishing and the outcome would go
    // untold. The block ends before the rethrow, which restores the earlier interruption state.
    boost::this_thread::disable_interruption noInterruption;
    mSeams.publish(opened ? "VaultDbDownloadCompleted" : "VaultDbDownloadFailed", mRequestId, nlohmann::json::object());
  }
  // Checked before the general failure, so that a stop reaches ConductRestore as a stop and not as
  // a RestoreDatabase error.
  if (interrupted) {
    throw boost::thread_interrupted();
  }
  if (!opened) {
    // The cause is in the log lines above; the caller sees just this code.
    ZEL_THROW(ExCode::RestoreDatabase, "opening DB");
  }
}

// Only a snapshot whose backup completed restores as it was (VaultDb::RequireCompletedSnapshot).
void VaultRestoreEngine::CheckSnapshotCompleted() {
  Db().RequireCompletedSnapshot(mSettings.mSnapshotId);
}

void VaultRestoreEngine::ExecuteCloseDb() {
  boost::this_thread::interruption_point();
  // The engine's own reference goes before the manager closes; from here on Db() asserts.
  mVaultDb.reset();
  mVaultDbManager.Close();
}

void VaultRestoreEngine::ConductRestore() {
  MetricsMonitor monitor("ConductRestore");
  ZEL_LOG_INFO("Beginning restore operation {configid=" << mSettings.mBackupConfigurationId
                                                        << ", snapshotid=" << mSettings.mSnapshotId << "}");
  boost::this_thread::interruption_point();
  try {
    MetricsTimer entire("Entire Restore");
    // Recorded before the first step that can fail, so that a dump after a failure has the
    // configuration the run started with. Later loads are added by the handler subscribed in the
    // constructor.
    mReport.AddConfigState(mSeams.configurationState());

    ZEL_LOG_INFO("STAGE: RESTORE OPENING DB");
    {
      MetricsTimer timer("Opening DB");
      ExecuteOpenDb();
    }
    // Before anything is looked up: the lookup creates the configuration's row when it is missing.
    CheckSnapshotCompleted();
    mBackupConfigId =
        Db().GetBackupConfigurationIdFromExternalId(mSettings.mBackupConfigurationId, mSettings.mCleanupDays, true);

    ZEL_LOG_INFO("STAGE: RESTORE EXECUTING");
    Publish("RestoreInProgress", mSettings.mRestoreId);
    {
      MetricsTimer timer("Executing Restore");
      ExecuteRestore();
    }
    // A mismatch is logged and nothing more: the database is still closed and the run ends
    // normally.
    if (mBytesRemaining != 0) {
      ZEL_LOG_ERROR("Error in restore accounting: restore completed with " << mBytesRemaining << " bytes remaining.");
    }

    ZEL_LOG_INFO("STAGE: RESTORE CLOSE DB");
    {
      MetricsTimer timer("Closing DB");
      ExecuteCloseDb();
    }
    ZEL_LOG_INFO("Finished restore operation");
    // Failures of single items do not throw, so a run can get here with a reason other than
    // success; the states are dumped for it as for a run that threw.
    if (mReport.GetReasonCode() != RestoreEngineReport::kReasonSuccess) {
      mReport.DumpConfigStates();
    }
  } catch (const Exception& e) {
    ZEL_LOG_ERROR("Restore: Unable to complete snapshot (" << mSettings.mSnapshotId
                                                           << ") restore. Details: " << e.GetFullDescription());
    mReport.DumpConfigStates();
    // Rethrown as it came, so the caller still sees the original type and code.
    throw;
  } catch (const boost::thread_interrupted&) {
    // A stop is no failure of the restore: it is logged as information and no configuration states
    // are dumped.
    ZEL_LOG_INFO("Snapshot restore (" << mSettings.mSnapshotId << ") Cancelled externally");
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Restore: Unable to complete the snapshot (" << mSettings.mSnapshotId
                                                               << ") restore. Details: " << e.what());
    mReport.DumpConfigStates();
    throw;
  }
}

}  // namespace zel
