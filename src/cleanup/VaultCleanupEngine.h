#pragma once

// zel::VaultCleanupEngine: the garbage collector of one volume's vault. A cleanup job builds one engine per run
// and calls StartCleanup, which
//   1. opens the vault database (the newest one, local or archived in storage),
//   2. validates the vault against storage: bundles missing or damaged in storage are marked not valid, down to
//      the files that use them, which the report lists (error type 108); deeply (a stat per bundle) on request,
//      28 days after the last deep validation, or in the account's week of the month when that date is unknown,
//   3. brings the stored retention in line with the volume's backup configurations, expires what it no longer
//      keeps, repacks every sound bundle that holds 25 % or more garbage (its live blocks move into new bundles
//      grouped by expiry week, uploaded before any block is re-pointed), uploads the database, and only then
//      deletes the bundles flagged as obsolete from storage with N parallel workers ("Cleanup Workers (i of N)"),
//   4. closes the database.
// The run keeps a snapshots row of its own: 5 created, 4 database work done, 8 deleting bundles, 4 completed; 6
// after a failure and 7 after a stop, once the row exists. Progress ("CleanupProgress": bytes of bundles deleted
// and of new bundles uploaded, against the bytes planned) starts with the repacking.
//
// Data safety, in order: nothing in storage is deleted before the database that no longer references it is
// archived to storage; blocks are re-pointed only after every new bundle was uploaded and its MD5 recorded; a
// failed deletion keeps the flagged bundle rows, so the next run takes them again.
//
// Errors: StartCleanup throws zel::Exception when a stage fails (logged "Description: ..." at ERROR, the report's
// configuration states dumped): 5005 no vault database; 2000 "Failed to upload one or more file data bundles: "
// + the last upload error; a deletion worker's own code and message; 1005 when the volume has no backup
// configuration (the vault's configurations are then kept, not expired); 9001 failed checks; storage and database
// errors with 9014 frames. Standard exceptions of other kinds pass unchanged (the row is marked 6 all the same).
// A thread interruption (the job being stopped) passes unchanged once the workers and uploads have ended.
//
// Threads: StartCleanup on the job's worker. The deletion workers and repack uploads run as pool tasks and end
// before StartCleanup returns or throws, whatever ended the run; their shared bookkeeping has its own mutex, the
// byte counters are atomic. The "ConfigurationLoaded" handler runs on a dispatcher worker and touches only the
// report, and only until the engine's destructor returns. GetProgressPayload and GetProgressPercentage may be
// called from any thread.
//
// Ownership: the engine owns its vault-database manager and progress reporter; the storage file system is
// shared; the report and the pool are borrowed and must outlive the engine.

#include "archive/VaultDbManager.h"
#include "backup/ProgressReporter.h"
#include "config/BackupConfig.h"
#include "foundation/Path.h"
#include "fs/AbstractFs.h"
#include "vaultdb/SnapshotInfo.h"
#include "vaultdb/VaultDbTypes.h"

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zel {

class CleanupEngineReport;
class Dispatcher;
class Taskmaster;

class VaultCleanupEngine : public IProgressDataSource, private boost::noncopyable {
 public:
  static constexpr const char* PROGRESS_CHANNEL = "CleanupProgress";
  // The deletion workers' task names; every one contains WORKER_NAME_KEY, by which they are cancelled.
  static constexpr const char* WORKER_NAME_FORMAT = "Cleanup Workers (%1% of %2%)";
  static constexpr const char* WORKER_NAME_KEY = "Cleanup Workers";
  // A bundle with at least this percentage of garbage is repacked.
  static constexpr int REPACK_THRESHOLD_PERCENT = 25;
  // New bundles group blocks by expiry week up to this many weeks after the current one.
  static constexpr int REPACK_WEEKS_AHEAD = 53;
  // A new bundle is closed before a block would take it past this size.
  static constexpr std::uint64_t REPACK_BUNDLE_SIZE_LIMIT = 0xA00000;
  static constexpr int DEEP_VALIDATION_INTERVAL_DAYS = 28;
  // Versions of configurations without a stored row get this many days.
  static constexpr int MISSING_CONFIGURATION_GRACE_DAYS = 60;
  static constexpr std::uint64_t ARCHIVES_KEPT = 2;
  static constexpr const char* LAST_DEEP_VALIDATION_KEY = "lastdeepvalidation";

  // Filled by the cleanup job from the volume and the command.
  struct Settings {
    std::string mVaultId;                      // the volume's "BackupVaultId"
    Path mVaultCacheDirectory;                 // where the local vault database lives
    std::vector<BackupConfig> mBackupConfigs;  // the configurations whose "VolumeUri" is the volume's
    bool mEncryptionEnabled = false;           // the volume's "EncryptionEnabled"
    std::string mDataServicesDomain;           // the volume's "DataServicesDomain" (not used by the run)
    bool mDeepValidation = false;              // the command's "DeepValidation"
  };

  // Seams; empty members take the defaults named.
  struct Seams {
    // Seconds since 1970 UTC (the system clock): cleanup weeks and the date of deep validation.
    std::function<std::int64_t()> now;
    // The account id of the week rule (Configuration::GetAccountId).
    std::function<std::string()> accountId;
    // The configuration text a report keeps (Configuration::GetSanitizedConfigurationJson).
    std::function<std::string()> configurationJson;
    // Where "ConfigurationLoaded" is subscribed (the process-wide Dispatcher).
    Dispatcher* dispatcher = nullptr;
    // The progress reporter's clock and publisher (the system clock, the process-wide Dispatcher).
    ProgressReporter::Seams progress;
    // Deletion workers (GetWorkerThreadCount()).
    int workerCount = 0;
  };

  VaultCleanupEngine(AbstractFsPtr storage, const Settings& settings, CleanupEngineReport& report,
                     Taskmaster* taskmaster);
  VaultCleanupEngine(AbstractFsPtr storage, const Settings& settings, CleanupEngineReport& report,
                     Taskmaster* taskmaster, Seams seams);
  // Stops deletion workers that still run (only after a failure of the run itself); disconnects the handler.
  ~VaultCleanupEngine();

  // The whole run (above).
  void StartCleanup();

  // ---- Progress (IProgressDataSource): {"CleanupId", "BytesCompleted", "BytesRemaining", "BytesTotal"}; the
  // percentage done, 100 before anything is planned. Completed bytes beyond the total count as the total.
  nlohmann::json GetProgressPayload() override;
  std::uint32_t GetProgressPercentage() override;
  // completed x 100 / total, 100 for a total of 0, completed capped at the total; 9004 beyond 32 bits.
  static std::uint32_t ProgressPercentage(std::uint64_t completed, std::uint64_t total);
  // Starts the reporter on "CleanupProgress" (1 s, 10 s, 1 %) and posts a first event.
  void StartProgressReporter();

  // ---- Deletion workers: the names (made by the constructor) and their cancellation: no worker starts any more,
  // queued ones leave the pool, running ones are interrupted, and the call returns once none runs.
  const std::vector<std::string>& GetWorkerGroupNames() const { return mWorkerGroupNames; }
  void CancelCleanupWorkers();

  // ---- Steps of the run, public for the tests; in the order the run calls them.
  void ExecuteOpenDb();
  void ExecuteVaultValidation();
  void ExecuteCleanup();
  void ExecuteCloseDb();
  // Parts of ExecuteCleanup: reset without upload and the run's snapshots row; expiry planning; repacking;
  // deletion of the flagged bundles; the purged snapshots.
  void BeginCleanupRecord();
  void IdentifyDeleteableData();
  void RemoveDeletedBackupConfigsFromDatabase();
  void UpdateCleanupIndexesForBackupConfigs();
  int GenerateRepackingInstructions();
  void ExecuteRepackingInstructions();
  void DeleteObsoleteBundlesFromStorage();
  void FindPurgedSnapshots();
  // Parts of the validation.
  bool CalculateLastDeepValidation();
  bool DeepValidationDecision(bool deep);
  static int CompareBundleIds(const std::int64_t storageId, const std::int64_t databaseId);
  void CompareBundleHashes(const std::int64_t bundleId, const std::string& databaseMd5, const std::string& storageMd5);
  void AddBadFilesToErrorReport();
  // The week of the month (1 to 4) in which the account validates deeply when the last date is unknown, and the
  // week of a day of the month (days 28 to 31 are week 5, nobody's).
  static int GetValidationWeek(const std::string& accountId);
  static int GetWeekOfMonth(int dayOfMonth);

  // ---- State, for the tests.
  VaultDbPtr GetVaultDb() const { return mVaultDb; }
  std::int64_t GetGarbageCollectionEntryId() const { return mGarbageCollectionEntryId; }
  int GetCurrentCleanupIndex() const { return mCurrentCleanupIndex; }
  int GetLastCleanupIndex() const { return mLastCleanupIndex; }
  std::uint32_t GetCleanupOffset() const { return mCleanupOffset; }
  std::uint64_t GetBytesCompleted() const { return mBytesCompleted.load(); }
  std::uint64_t GetBytesTotal() const { return mBytesTotal.load(); }
  VaultDbManager& GetVaultDbManager() { return mVaultDbManager; }

 private:
  struct DeletionRun;
  struct DeletionWorker;

  // One deletion worker's loop over the flagged bundles.
  void DeleteObsoleteBundles(DeletionRun& run);
  // Workers of the last deletion that have not ended (or not been dropped) yet.
  bool HasUnfinishedDeletion();
  // The run's row gets the state (a row never created is left alone).
  void SetSnapshotState(SnapshotState::Type state);
  // After a failure or a stop, with interruption held off: the database reset without upload and the row marked.
  // Failures of that are logged, so the original error is what leaves the run.
  void RecordEndOfRun(SnapshotState::Type state);
  // Rolls back the transaction of a failed step; a failure of that is logged only.
  void RollbackAfterFailure() noexcept;
  // Runs the step in one transaction of the vault database and commits it. Whatever ends the step (a failure, a
  // stop), none of its changes may stay and no transaction may stay open: it is rolled back, and a zel::Exception
  // leaves logged at WARN with a rethrow frame of the caller's (file, function, line).
  void InTransaction(const char* file, const std::string& function, int line, const std::function<void()>& step);
  void AddConfigurationState() noexcept;
  // Ticks from workers and upload completions: a failed post (logged by the reporter) does not end their work.
  void TickProgressQuietly(bool force);
  void SetupTaskGroups();
  std::int64_t Now() const;

  // Set at construction.
  const Settings mSettings;
  const AbstractFsPtr mStorageFs;
  CleanupEngineReport& mReport;
  Taskmaster* const mTaskmaster;
  Seams mSeams;
  // Whether listings carry the MD5 of each object (the object store's do, a local disk's do not).
  const bool mStorageKeepsMd5;
  VaultDbManager mVaultDbManager;
  const boost::shared_ptr<ProgressReporter> mProgressReporter;
  std::vector<std::string> mWorkerGroupNames;

  // The run's thread.
  VaultDbPtr mVaultDb;
  std::int64_t mGarbageCollectionEntryId;
  std::uint32_t mCleanupOffset;
  int mCurrentCleanupIndex;
  int mLastCleanupIndex;
  std::vector<SnapshotInfo> mSnapshotsBefore;
  std::vector<SnapshotInfo> mSnapshotsAfter;
  // The deletion in progress, shared with its worker tasks (which may outlive the engine in a pool that drops
  // them later; they touch the engine only while they count as running).
  std::shared_ptr<DeletionRun> mDeletion;

  // Raised by the deletion workers and the upload completions, read by progress ticks on any thread.
  std::atomic<std::uint64_t> mBytesCompleted;
  std::atomic<std::uint64_t> mBytesTotal;

  // What the "ConfigurationLoaded" handler reaches. A notification may be under way on a dispatcher worker while
  // the engine goes and the job hands its report on, so the destructor empties the sink under its lock; the
  // configuration is read before the lock is taken, so the destructor never waits for that read.
  struct ConfigStateSink {
    std::mutex mMutex;
    CleanupEngineReport* mReport = nullptr;
  };
  const std::shared_ptr<ConfigStateSink> mConfigStateSink;
  // Last, so that it is disconnected first.
  boost::signals2::scoped_connection mConfigurationLoaded;
};

}  // namespace zel
