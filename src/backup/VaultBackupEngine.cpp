#include "backup/VaultBackupEngine.h"

#include "bundles/VaultHelpers.h"
#include "bundles/WorkerThreads.h"
#include "config/Configuration.h"
#include "foundation/Checks.h"
#include "os/MetricsMonitor.h"
#include "os/MetricsTimer.h"
#include "os/ResourceUsage.h"
#include "os/ShadowCopies.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Taskmaster.h"
#include "vaultdb/VaultDb.h"

#include <boost/chrono/duration.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace zel {

namespace {

// The CPU throttling limits of a backup run (the search and the HTTP client honour them).
constexpr std::uint8_t kBackupCpuUpperLimit = 70;
constexpr std::uint8_t kBackupCpuLowerLimit = 5;

// How long a run keeps the configured free-space minimum before it reads the configuration again.
constexpr auto kFreeSpaceMinimumLifetime = std::chrono::minutes(1);

// The folder itself, or, while it does not exist, its nearest ancestor that does: the drive it lies on, or will.
// Only a folder found missing is passed over; one that could not be looked at is checked as it is, and its check
// fails with the reason.
Path ExistingFolderOrAncestor(Path folder) {
  boost::system::error_code ignored;
  while (folder.HasParent() &&
         boost::filesystem::status(folder.ToBoostPath(), ignored).type() == boost::filesystem::file_not_found) {
    folder = folder.GetParent();
  }
  return folder;
}

// The vault cache's drive, where the run writes the vault database, its log and the archive of the database:
// its free-space check, with the minimums of the engine's configuration, and its room beyond that minimum. The walk
// checks every few items: the minimum is read once a minute (a missing one is logged then), the free space every
// time. One thread at a time (the engine's).
class VaultCacheDrive {
 public:
  VaultCacheDrive(Configuration* configuration, const DiskSpaceProbe& given, Path folder)
      : mProbe(DiskSpaceProbe::System()), mFolder(std::move(folder)) {
    if (configuration != nullptr) {
      mProbe.minimums = [configuration] {
        return configuration->GetSection("SystemPreferences.Environment.MinimumDiskSpaceMb");
      };
    }
    if (given.minimums) {
      mProbe.minimums = given.minimums;
    }
    if (given.freeBytes) {
      mProbe.freeBytes = given.freeBytes;
    }
    if (given.inodes) {
      mProbe.inodes = given.inodes;
    }
    if (given.heldVolume) {
      mProbe.heldVolume = given.heldVolume;
    }
  }

  void Verify(std::uint64_t bytesNeeded) { Check().Verify(bytesNeeded, ExistingFolderOrAncestor(mFolder), 1); }

  // Free bytes beyond the minimum; 0 below it.
  std::uint64_t Room() {
    const std::uint64_t minimum = Check().Minimum();
    const std::uint64_t free = mProbe.freeBytes(ExistingFolderOrAncestor(mFolder));
    return free > minimum ? free - minimum : 0;
  }

 private:
  const FreeSpaceCheck& Check() {
    const auto now = std::chrono::steady_clock::now();
    if (!mCheck || now - mReadAt >= kFreeSpaceMinimumLifetime) {
      mCheck.reset();
      mCheck.emplace("Backup", mProbe);
      mReadAt = now;
    }
    return *mCheck;
  }

  DiskSpaceProbe mProbe;
  const Path mFolder;
  std::optional<FreeSpaceCheck> mCheck;  // borrows mProbe
  std::chrono::steady_clock::time_point mReadAt;
};

// The longest an item's reading is put off for, from the look that put it off (FileChangeStamp::SettlesAfter): twice
// the widest window of this machine's clock (a status-change time just short of a window ahead of the look waits for
// the clock to pass it by a window), the window being the coarsest step and the tick: 4.04 s. A server's time waits
// one step at most.
constexpr std::int64_t kLongestPutOffNs = 2 * (FileChangeStamp::kCoarsestStepNs + FileChangeStamp::kRacyWindowNs);

// The wait for the steady clock: a sleep for the time left, as the clock reads it now, and never longer than any item
// is put off for.
std::function<void(std::int64_t)> SleepUntilSteadyClock(std::function<std::int64_t()> steadyClock) {
  return [steadyClock = std::move(steadyClock)](std::int64_t until) {
    std::int64_t left = 0;
    if (__builtin_sub_overflow(until, steadyClock(), &left) || left <= 0) {
      return;
    }
    boost::this_thread::sleep_for(boost::chrono::nanoseconds(std::min(left, kLongestPutOffNs)));
  };
}

// The settings as the run keeps them: asserted before anything else is built from them.
const VaultBackupEngine::Settings& CheckedSettings(const VaultBackupEngine::Settings& settings) {
  const LoggerPtr logger = GetNamedLogger("VaultBkp");
  const auto zelLogger = [&logger]() -> const LoggerPtr& { return logger; };
  ZEL_ASSERT(!settings.mVaultCacheDirectory.IsEmpty());
  return settings;
}

// The reporter publishes on the engine's dispatcher unless told otherwise.
ProgressReporter::Seams ProgressSeams(ProgressReporter::Seams seams, Dispatcher* dispatcher) {
  if (!seams.publish) {
    seams.publish = [dispatcher](const std::string& channel, const nlohmann::json& payload) {
      dispatcher->Publish(channel, payload, true);
    };
  }
  return seams;
}

}  // namespace

VaultBackupEngine::VaultBackupEngine(AbstractFsPtr sourceFs, AbstractFsPtr storageFs, VaultDbManager& vaultDbManager,
                                     const Settings& settings, BackupEngineReport& report)
    : VaultBackupEngine(std::move(sourceFs), std::move(storageFs), vaultDbManager, settings, report, Seams()) {}

VaultBackupEngine::VaultBackupEngine(AbstractFsPtr sourceFs, AbstractFsPtr storageFs, VaultDbManager& vaultDbManager,
                                     const Settings& settings, BackupEngineReport& report, Seams seams)
    : mTaskmaster(seams.taskmaster != nullptr ? seams.taskmaster : Taskmaster::GetInstance()),
      mDispatcher(seams.dispatcher != nullptr ? seams.dispatcher : Dispatcher::GetInstance()),
      mConfiguration(seams.configuration),
      mShadowCopies(seams.shadowCopies),
      mShadowCopiesByDefault(seams.shadowCopiesByDefault ? std::move(seams.shadowCopiesByDefault)
                                                         : std::function<bool()>(&ShadowCopiesEnabledByDefault)),
      mCpuGovernor(seams.cpuGovernor ? std::move(seams.cpuGovernor)
                                     : std::function<void()>([] { CpuUsage::Governor(); })),
      mClock(seams.clock ? std::move(seams.clock)
                         : Clock([] { return boost::posix_time::second_clock::universal_time(); })),
      mStatusClock(seams.statusClock ? std::move(seams.statusClock)
                                     : std::function<std::int64_t()>(&FileChangeStamp::Now)),
      mSteadyClock(seams.steadyClock ? std::move(seams.steadyClock)
                                     : std::function<std::int64_t()>(&FileChangeStamp::SteadyNow)),
      mWaitForSteadyClock(seams.waitForSteadyClock ? std::move(seams.waitForSteadyClock)
                                                   : SleepUntilSteadyClock(mSteadyClock)),
      mCleanupOffset(0),
      mLastCleanupIndex(0),
      mVaultState(VaultState::Idle),
      mVaultConstants(&mVaultConstantsV2),
      mSourceFs(std::move(sourceFs)),
      mStorageFs(std::move(storageFs)),
      mVaultDbManager(vaultDbManager),
      mSettings(CheckedSettings(settings)),
      mSnapshotId(INVALID_SNAPSHOT_ID),
      mLastSnapshotId(INVALID_SNAPSHOT_ID),
      mReadThreads(seams.readThreads > 0 ? seams.readThreads : WorkerThreads::DefaultCount()),
      mBundleManager(mVaultDb, mStorageFs, mSettings.mVaultId, mSettings.mVaultCacheDirectory, mTaskmaster,
                     seams.uploadGroups),
      mCleanupIndex(0),
      mFileNewBytes(std::make_shared<SafeInt<std::uint64_t>>(0u)),
      mReport(report),
      mProgressReporter(new ProgressReporter(ProgressSeams(std::move(seams.progress), mDispatcher))),
      mUsingVss(false),
      mVssSkipCleanup(false),
      mFilesTableHasDuplicates(false),
      mCleanupNeeded(false),
      mSearchDirectoryId(-1),
      mLogger(GetNamedLogger("VaultBkp")),
      mIsLegacyVault(false) {
  auto drive = std::make_shared<VaultCacheDrive>(seams.configuration, seams.diskSpace, mSettings.mVaultCacheDirectory);
  if (seams.verifyFreeSpace) {
    mVerifyFreeSpace = [verify = std::move(seams.verifyFreeSpace)](std::uint64_t) { verify(); };
  } else {
    mVerifyFreeSpace = [drive](std::uint64_t bytesNeeded) { drive->Verify(bytesNeeded); };
  }
  mVaultCacheRoom = [drive] { return drive->Room(); };
  mBundleManager.SetEncodingThreads(seams.encodingThreads);
  if (mSettings.mEncrypt) {
    mBundleManager.EnableEncryption(mSettings.mMasterKey);
  }
  mBundleManager.SetProgressTick([reporter = mProgressReporter] { reporter->Tick(false); });
  CpuUsage::SetLimits(kBackupCpuUpperLimit, kBackupCpuLowerLimit);
  // The handler may still run on a dispatcher worker while the engine goes: it reaches the report only through
  // the sink, which the destructor empties under the sink's lock.
  mConfigStateSink = std::make_shared<ConfigStateSink>();
  mConfigStateSink->mReport = &mReport;
  Configuration* const configuration = &GetConfiguration();
  mConfigurationLoadedConnection = mDispatcher->Subscribe(
      "ConfigurationLoaded", [sink = mConfigStateSink, configuration](boost::shared_ptr<DispatcherEvent>) {
        std::lock_guard<std::mutex> lock(sink->mMutex);
        if (sink->mReport != nullptr) {
          sink->mReport->AddConfigState(configuration->GetSanitizedConfigurationJson());
        }
      });
}

VaultBackupEngine::~VaultBackupEngine() {
  mConfigurationLoadedConnection.disconnect();
  std::lock_guard<std::mutex> lock(mConfigStateSink->mMutex);
  mConfigStateSink->mReport = nullptr;
}

Configuration& VaultBackupEngine::GetConfiguration() const {
  return mConfiguration != nullptr ? *mConfiguration : Configuration::GetInstance();
}

void VaultBackupEngine::OnConfigurationLoaded() {
  mReport.AddConfigState(GetConfiguration().GetSanitizedConfigurationJson());
}

void VaultBackupEngine::ConductBackup() {
  ZEL_TRACE();
  MetricsMonitor monitor("ConductBackup");
  try {
    MetricsTimer entireBackup("Entire Backup");
    {
      MetricsTimer step("Step 0");
      OnConfigurationLoaded();
      mVerifyFreeSpace(0);
    }
    {
      MetricsTimer step("Step 1");
      ZEL_LOG_INFO("STAGE: BACKUP OPENING DB");
      Publish("BackupPreparing", mSettings.mBackupId);
      MetricsTimer open("DB Open");
      ExecuteOpenDb();
    }
    {
      MetricsTimer step("Step 2");
      ResolveBackupConfigurationId();
    }
    {
      MetricsTimer step("Step 3");
      ZEL_LOG_INFO("STAGE: VSS SNAPSHOT OF VOLUMES");
      if (UsingShadowCopy()) {
        CreateShadowCopies();
      }
    }
    {
      MetricsTimer step("Step 4");
      ZEL_LOG_INFO("STAGE: BACKUP SEARCHING FOR FILES");
      ExecuteSearch();
    }
    {
      MetricsTimer step("Step 5");
      ZEL_LOG_INFO("STAGE: BACKUP EXECUTING");
      Publish("BackupInProgress", mSettings.mBackupId);
      MetricsTimer execution("Backup Execution");
      ExecuteBackup();
    }
    {
      MetricsTimer step("Step 6");
      ZEL_LOG_INFO("STAGE: BACKUP CLOSING/UPLOADING DB");
      MetricsTimer cleanup("DB Cleanup");
      ExecuteCloseDb(true);
    }
    {
      MetricsTimer step("Step 7");
      ZEL_LOG_INFO("STAGE: BACKUP SCHEDULING CLEANUP IF NEEDED");
      ScheduleCleanupIfNeeded();
      if (mReport.GetReasonCode() != kReportReasonSuccess) {
        mReport.DumpConfigStates();
      }
    }
  } catch (Exception& e) {
    ZEL_LOG_INFO("Backup: Finished with ZEL Exception: " << e.GetFullDescription());
    mReport.DumpConfigStates();
    // A shortage of disk space counts as a stop wherever it was found; it reaches the job as it came.
    if (e.GetOriginatingErrorCode() == ExCode::DiskFull) {
      ExecuteStop(true);
      throw;
    }
    ExecuteStop(false);
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, "zel::VaultBackupEngine::ConductBackup", __LINE__,
                                                       ExCode::Rethrown, std::string()));
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_WARN("Backup canceled externally");
    ExecuteStop(true);
    ZEL_LOG_INFO("Backup: Finished");
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_INFO("Backup: Finished with STD Exception: " << e.what());
    ExecuteStop(false);
    mReport.DumpConfigStates();
    throw;
  }
}

void VaultBackupEngine::StartPreview() {
  ZEL_TRACE();
  try {
    ExecuteOpenDb();
    ResolveBackupConfigurationId();
    ExecuteSearch();
    // A preview sends nothing to storage: the database it searched with stays local for the next backup to
    // archive.
    ExecuteCloseDb(false);
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_WARN("Backup preview canceled externally");
    ExecuteStop(true);
    throw;
  } catch (Exception& e) {
    ExecuteStop(false);
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, "zel::VaultBackupEngine::StartPreview", __LINE__,
                                                       ExCode::Rethrown, std::string()));
    throw;
  } catch (const std::exception&) {
    ExecuteStop(false);
    throw;
  }
}

void VaultBackupEngine::ResolveBackupConfigurationId() {
  if (mSettings.mRefusedRetention.empty() || mSettings.mKeepOldFileVersionsIndefinitely) {
    mBackupConfigurationId = mVaultDb->GetBackupConfigurationIdFromExternalId(
        mSettings.mExternalConfigurationId, mSettings.mDaysToKeepOldFileVersions, true);
    // What a later run keeps to should the configuration's retention be refused then: the stored cleanupdays is
    // the one of the last cleanup, older than this one when the user changed it since.
    mVaultDb->SetBackupRetentionDays(mBackupConfigurationId, mSettings.mKeepOldFileVersionsIndefinitely
                                                                 ? KEEP_EXPIRED_FILES_FOREVER
                                                                 : mSettings.mDaysToKeepOldFileVersions);
    return;
  }
  // Nothing may expire under a value nobody chose: a configuration new to the vault is stored keeping every
  // version, and the cleanup re-indexes its versions once a valid value arrives.
  mBackupConfigurationId = mVaultDb->GetBackupConfigurationIdFromExternalId(mSettings.mExternalConfigurationId,
                                                                            KEEP_EXPIRED_FILES_FOREVER, true);
  // The longer of the last backup's retention and the last cleanup's: whichever came later, no version expires
  // sooner than a retention the user chose while it was current would have it (0 keeps every version, the longest).
  std::optional<std::int32_t> days = mVaultDb->GetBackupRetentionDays(mBackupConfigurationId);
  std::vector<DbBackupConfig> stored;
  mVaultDb->GetBackupConfigurations(stored);
  for (const DbBackupConfig& row : stored) {
    // A negative one (stored by an older agent) is no retention.
    if (row.mBackupConfigurationId == mBackupConfigurationId && row.mCleanupDays >= 0) {
      const std::int32_t cleanupDays = row.mCleanupDays;
      days = !days ? cleanupDays
                   : (*days == KEEP_EXPIRED_FILES_FOREVER || cleanupDays == KEEP_EXPIRED_FILES_FOREVER
                          ? KEEP_EXPIRED_FILES_FOREVER
                          : std::max(*days, cleanupDays));
    }
  }
  const std::int32_t used = days.value_or(KEEP_EXPIRED_FILES_FOREVER);
  mSettings.mDaysToKeepOldFileVersions = used;
  mRetentionRemark =
      mSettings.mRefusedRetention + ": " +
      (used == KEEP_EXPIRED_FILES_FOREVER ? std::string("every version is kept until a valid retention arrives")
                                          : "the stored retention of " + std::to_string(used) + " days is used");
  ZEL_LOG_WARN("Backup goes on under the stored retention {backup_configuration_id="
               << mBackupConfigurationId << ", refused=\"" << mSettings.mRefusedRetention << "\", days_used=" << used
               << "}");
}

void VaultBackupEngine::ExecuteStop(bool stopped) {
  ZEL_TRACE();
  // The stop's own work must not be cut short by a second stop request: uploads are drained before the rollback,
  // and the rollback runs whole.
  boost::this_thread::disable_interruption noInterruption;
  try {
    mBundleManager.CancelUploads();
  }
  ZEL_CATCH_AND_LOG()
  try {
    if (mSnapshotId != INVALID_SNAPSHOT_ID) {
      const bool open = mVaultDb != nullptr && mVaultDb->IsOpen();
      if (mSnapshotComplete) {
        // Committed complete: there is nothing to roll back. Still open, its database has not gone to storage;
        // the next backup sends it.
        if (open) {
          ZEL_LOG_INFO(
              "Stopped after the snapshot completed: it stays complete, and the next backup uploads the "
              "vault database {snapshotid="
              << mSnapshotId << "}");
        }
      } else if (open) {
        if (RollbackSnapshot(mSnapshotId, false)) {
          mVaultDb->UpdateSnapshotState(mSnapshotId, stopped ? SnapshotState::StoppedFlagged : SnapshotState::Stopped);
        } else {
          ZEL_LOG_WARN("Snapshot left for the next run to roll back {snapshotid=" << mSnapshotId << "}");
        }
      }
      mVaultState = VaultState::Idle;
    }
  }
  ZEL_CATCH_AND_LOG()
}

void VaultBackupEngine::Publish(const std::string& channel, const std::string& backupId) {
  nlohmann::json payload = nlohmann::json::object();
  payload["BackupId"] = backupId;
  payload["BackupConfigurationId"] = mSettings.mExternalConfigurationId;
  mDispatcher->Publish(channel, payload, true);
}

VaultFileType::Type VaultBackupEngine::ToVaultFileType(const FileStat& st) const {
  if (st.mIsSymlink) {
    return st.mIsDirectory ? VaultFileType::SymbolicLinkToDirectory : VaultFileType::SymbolicLinkToFile;
  }
  if (st.mIsJunction) {
    ZEL_ASSERT(st.mIsDirectory);
    return VaultFileType::Junction;
  }
  return st.mIsDirectory ? VaultFileType::Directory : VaultFileType::File;
}

}  // namespace zel
