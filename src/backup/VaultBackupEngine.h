#pragma once

// zel::VaultBackupEngine: one backup (or backup preview) of one volume into that volume's vault. The backup job
// builds an engine per run with the volume's source file system, the storage file system that receives the
// bundles, the vault-database manager, the settings and its report, calls ConductBackup or StartPreview once on
// its worker, and destroys the engine.
//
// A backup runs eight steps, each timed ("Step 0" ... "Step 7" under the metrics monitor "ConductBackup"):
//   0  the configuration text goes into the report; the free-space check (3042 when short)
//   1  "BackupPreparing"; the vault database is opened and snapshots an earlier run left unfinished are rolled
//      back (VaultBackupEngine.Database.cpp; one whose rollback fails stops the run: 5004, or 3042 when the drive of
//      the vault cache was full)
//   2  the vault's own id of the backup configuration
//   3  shadow copies, when they are on; the source becomes a chroot view over them (.ShadowCopies.cpp)
//   4  the search: which items are new, changed, unchanged or gone (.Search.cpp)
//   5  "BackupInProgress"; the snapshot: new and changed files are chunked, deduplicated and packed into
//      bundles, uploads drained, previous versions retired and the snapshot completed in one transaction
//      (.Execution.cpp, .FileBackup.cpp, .Chunking.cpp, .Completion.cpp)
//   6  the vault database is closed, archived and uploaded; old archives purged
//   7  "StartCleanup" when a cleanup is due (.Cleanup.cpp)
// Progress goes out on "BackupProgress" during step 5 (.Progress.cpp). A preview runs steps 1, 2 and 4 only, then
// closes the database without archiving it: it sends nothing to storage. The search leaves out FIFOs, sockets and
// devices (one INFO line each): they have no content to keep.
//
// Ending: every failure, a stop (a thread interruption of the worker) included, ends in ExecuteStop, which cancels
// the bundle uploads and waits until none runs, then rolls the run's snapshot back (state 3 for a stop or a
// shortage of disk space, 2 otherwise) while the database is open. The exception then goes on to the job: 3042
// unchanged, any other zel::Exception with a 9014 frame, an interruption and other standard exceptions as they
// came. A failure after the database was closed in step 6 leaves the completed snapshot alone.
//
// Vault state: a snapshot row is created in state 0 and becomes 1 only inside the final transaction, after every
// file and bundle is committed; a snapshot left in state 0 (crash, failed rollback) is rolled back by the next
// opening of the vault (state 10). The file phase's writes go to the vault database in batches (a transaction per
// 8000 items or two seconds of the steady clock, with temporary data in memory meanwhile and a page cache of 32 MiB
// from the walk's 1,000th item on; within one long item, a commit each time an uploaded bundle's rows have joined the
// batch, or two seconds have passed, before the item's own rows are written); whatever ends the phase, a stop or a
// failure included, commits the open batch first, so the vault is left as the writes one by one would have left it,
// unless the batch was lost (the run then fails, and its snapshot is rolled back).
//
// Room: the vault database's log is copied into its file every so many pages, as many as the room of the vault cache's
// drive allows at the phase's start (VaultDb::BatchCheckpointPages), and the page caches are capped at an eighth of
// that room. The walk keeps free, beyond the configured minimum, the room to copy the log into the file and to take
// the next commit (checked every tenth item, and before each commit within a long item), and fails with 3042 before
// that is gone; the phase ends with the log copied into the file. So a
// drive that fills up stops the run while its log can still be copied in, and the close leaves none behind. The
// rollback of the stopped run's snapshot writes a log of its own, about as large as the rows the run added, in the
// room of the minimum.
//
// Threads: ConductBackup, StartPreview and ExecuteStop on the job's worker; the engine's members are that
// thread's. The file phase reads, cuts and digests files ahead on the read-ahead's threads (FileReadAhead.h) and
// encodes blocks on the bundle manager's encoding threads; the run starts them and joins them on every way out
// (a stop included), and everything that touches the vault (ids, lookups, bundles, commits) happens on the job's
// worker, item by item and block by block in the walk's order, so the vault ends up exactly as one thread would
// leave it. Bundle uploads run on the Taskmaster's upload groups and commit through the vault database, which
// serialises its queries; progress ticks may come from upload threads (the reporter and the report's progress
// figures are safe for that). The "ConfigurationLoaded" handler runs on a dispatcher worker and touches only the
// report's configuration states.
//
// Ownership: the engine owns its bundle manager and file record (the read-ahead, with its chunkers and read
// buffers, lives for the file phase); file systems, the vault database and the progress reporter are shared; the
// manager, the report and the seams' services are borrowed and must outlive the engine.

#include "backup/BackupEngineReport.h"
#include "backup/FileReadAhead.h"
#include "backup/ProgressReporter.h"
#include "backup/VaultConstants.h"
#include "bundles/BundleManager.h"
#include "bundles/VaultHelpers.h"
#include "config/BackupConfig.h"
#include "crypto/Digest.h"
#include "crypto/MasterKey.h"
#include "foundation/Log.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/Path.h"
#include "foundation/SafeInt.h"
#include "fs/AbstractFs.h"
#include "fs/FileStat.h"
#include "vaultdb/FoundFile.h"
#include "vaultdb/VaultDbTypes.h"
#include "vaultdb/VaultFile.h"
#include "vaultdb/VaultFileStat.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace zel {

class Configuration;
class Dispatcher;
class ShadowCopies;
class Taskmaster;
class VaultDb;
class VaultDbManager;

// The engine's phase while a snapshot is written; only assertions read it.
namespace VaultState {
enum Type : std::int32_t {
  Idle = 2,             // no snapshot being written
  FileBackup = 5,       // the snapshot row exists; items are backed up
  Removal = 6,          // previous versions and deleted items are being flagged
  RemovalComplete = 7,  // flagging finished
};
}  // namespace VaultState

// The operations every backup engine offers its job.
class BackupEngine {
 public:
  virtual void ConductBackup() = 0;
  virtual void StartPreview() = 0;
  // Ends a failed or stopped run; stopped is true for a stop request or a shortage of disk space.
  virtual void ExecuteStop(bool stopped) = 0;

 protected:
  ~BackupEngine() = default;
};

class VaultBackupEngine : public BackupEngine, public IProgressDataSource, private boost::noncopyable {
 public:
  // What the backup job hands to the engine.
  struct Settings {
    std::string mBackupId;                 // "BackupId" of the start event
    std::string mExternalConfigurationId;  // the account service's backup configuration id
    std::string mVaultId;                  // the volume's "BackupVaultId"
    Path mVaultCacheDirectory;             // the volume's cache folder (vault database, work files); not empty
    Path mCacheDirectory;                  // the agent's cache folder; never backed up
    Path mVssDirectory;                    // where shadow copies are mounted
    FsFilterListPtr mInclusions;
    FsFilterListPtr mExclusions;
    bool mKeepOldFileVersionsIndefinitely = false;
    std::int32_t mDaysToKeepOldFileVersions = 0;
    // Why the configuration's days were refused (the error's text), empty when they were taken. The run then keeps
    // to the retention the vault holds for the configuration, or keeps every version when it holds none yet.
    std::string mRefusedRetention;
    bool mEncrypt = false;                    // the volume's "EncryptionEnabled"
    MasterKey mMasterKey = MasterKey(false);  // valid when mEncrypt is set
    std::string mVolumeUri;                   // the configuration's "VolumeUri"
  };

  // Services the engine reaches; empty members take the process-wide ones. Tests give their own.
  struct Seams {
    Taskmaster* taskmaster = nullptr;
    Dispatcher* dispatcher = nullptr;
    Configuration* configuration = nullptr;
    // The agent's shadow copies (zel::Environment) when null.
    ShadowCopies* shadowCopies = nullptr;
    // Whether shadow copies are on unless switched off: ShadowCopiesEnabledByDefault() when empty.
    std::function<bool()> shadowCopiesByDefault;
    // The free-space check of the vault cache's drive, which takes the vault database, its log and the database's
    // archive: when empty, VerifyFreeSpace(bytes, "Backup", the vault cache folder, 1) (while the folder
    // does not exist yet, its nearest ancestor that does), with the configured minimum read once a minute; the walk
    // checks every ten items, with the bytes it keeps beyond the minimum (the room to copy the vault database's log
    // into its file and to take the next commit). A check given here replaces all of that.
    std::function<void()> verifyFreeSpace;
    // What the default check asks: the configured minimums and the drive's free bytes and inodes. Members left empty
    // are the system's (DiskSpaceProbe::System(), with the minimums of the engine's configuration).
    DiskSpaceProbe diskSpace;
    // The CPU throttling step of the search: CpuUsage::Governor when empty.
    std::function<void()> cpuGovernor;
    // The current UTC time (cleanup indexes): the system clock when empty.
    std::function<boost::posix_time::ptime()> clock;
    // The clock that file systems stamp status changes with, in nanoseconds since 1970 (FileChangeStamp::Now when
    // empty): read just before each status whose change stamp the vault keeps. Called from the read-ahead's
    // threads too.
    std::function<std::int64_t()> statusClock;
    // A clock that is never set or stepped, in nanoseconds (FileChangeStamp::SteadyNow when empty): read with the
    // status clock, and what items put off wait by. Called from the read-ahead's threads too.
    std::function<std::int64_t()> steadyClock;
    // Waits, on the engine's thread, until the steady clock reads until (an interruption point): when empty, sleeps
    // for until less steadyClock's reading, at most the longest time an item is put off for.
    std::function<void(std::int64_t until)> waitForSteadyClock;
    // The progress reporter's clock and publisher.
    ProgressReporter::Seams progress;
    // Number of bundle upload groups: GetWorkerThreadCount() when 0.
    int uploadGroups = 0;
    // Threads that read and chunk files ahead, and threads that encode blocks: one per processor when 0. With one
    // of each the run does its work in the same order as with many, and stores exactly the same.
    int readThreads = 0;
    int encodingThreads = 0;
  };

  // 9001 "!settings.mVaultCacheDirectory.IsEmpty()" for an empty vault cache folder.
  VaultBackupEngine(AbstractFsPtr sourceFs, AbstractFsPtr storageFs, VaultDbManager& vaultDbManager,
                    const Settings& settings, BackupEngineReport& report);
  VaultBackupEngine(AbstractFsPtr sourceFs, AbstractFsPtr storageFs, VaultDbManager& vaultDbManager,
                    const Settings& settings, BackupEngineReport& report, Seams seams);
  virtual ~VaultBackupEngine();

  // BackupEngine.
  void ConductBackup() override;
  void StartPreview() override;
  void ExecuteStop(bool stopped) override;

  // IProgressDataSource: "BackupId", "BackupConfigurationId", "BytesCompleted", "BytesRemaining", "BytesTotal";
  // the percentage of the bytes to deduplicate that were fed to chunking, at most 100.
  nlohmann::json GetProgressPayload() override;
  std::uint32_t GetProgressPercentage() override;

  // Publishes a state event of this run ("BackupId", "BackupConfigurationId"), serialised.
  void Publish(const std::string& channel, const std::string& backupId);

  // -1 until the snapshot row exists.
  std::int64_t GetSnapshotId() const { return mSnapshotId; }
  // True once the snapshot was committed complete: from then on a stop must leave it as it is.
  bool IsSnapshotComplete() const { return mSnapshotComplete; }
  // The source file system in use: the given one, or the chroot view over shadow copies.
  const AbstractFsPtr& GetSourceFs() const { return mSourceFs; }
  BundleManager& GetBundleManager() { return mBundleManager; }
  bool IsCleanupNeeded() const { return mCleanupNeeded; }
  // For the run's report: the refused retention and what the run kept to instead; empty when none was refused.
  const std::string& GetRetentionRemark() const { return mRetentionRemark; }

  // The types of the vault's records for a file-system entry: a link to a folder 3, to a file 2; a junction 8
  // (which must be a folder: 9001 "st.mIsDirectory"); a folder 1; anything else 0.
  VaultFileType::Type ToVaultFileType(const FileStat& st) const;

  // ---- The steps, public for the engine's tests; the run calls them in the order above.
  // Database (VaultBackupEngine.Database.cpp).
  void ExecuteOpenDb();
  void ExecuteCloseDb(bool upload);
  // Shadow copies (VaultBackupEngine.ShadowCopies.cpp).
  bool UsingShadowCopy();
  void CreateShadowCopies();
  // Search (VaultBackupEngine.Search.cpp).
  void ExecuteSearch();
  // Snapshot (VaultBackupEngine.Execution.cpp).
  void ExecuteBackup();
  // Rolls the snapshot's files back; true when it did, false (logged) when it failed and changed nothing.
  bool RollbackSnapshot(std::int64_t snapshotId, bool excludeFromLastValid);
  // Cleanup scheduling (VaultBackupEngine.Cleanup.cpp).
  void ScheduleCleanupIfNeeded();
  bool IsCleanupQueued();
  // The run's step 2: the vault's own id of the configuration (created when missing), and the retention of a run
  // whose configured one was refused.
  void ResolveBackupConfigurationId();

 private:
  using Clock = std::function<boost::posix_time::ptime()>;

  // Progress (VaultBackupEngine.Progress.cpp).
  void StartProgressReporter();
  // Snapshot (VaultBackupEngine.Execution.cpp).
  void ExecutePreparedBackup();
  // The walk over the new and changed items of the search.
  void WalkFoundFiles();
  // The check of the vault cache's drive with bytesNeeded beyond its minimum (3042 when short).
  void CheckFreeSpace(std::uint64_t bytesNeeded);
  // The walk's check of that drive: the minimum, the room to copy the log into the file and a page cache's worth.
  void CheckRoomOfBatch();
  // Commits the walk's batch so far and starts counting the next one.
  void CommitBatchSoFar();
  // Within one item, after each of its blocks: once a bundle's rows joined the open batch, or the batch's interval
  // has passed, the walk's check of the drive and a commit, as between items. Nothing of the item's own rows is
  // written yet (they go in once its last block is stored), so the commit takes only what earlier items and the
  // bundles wrote.
  void BoundBatchWithinItem();
  int CalculateRunCleanupIndex();
  // Completion (VaultBackupEngine.Completion.cpp).
  void FlagPreviousVersionsAndDeletedFiles();
  void SetBackupStateToComplete();
  int CurrentCleanupIndex();
  // File backup (VaultBackupEngine.FileBackup.cpp): one item, with what the read-ahead found for it; false when the
  // read-ahead put its reading off (FileReadAhead::File::PutOff), with the look that did, and nothing of the item
  // committed.
  bool BackupFile(const Path& directory, const std::string& name, std::uint64_t foundSize, FileReadAhead::File& ahead,
                  FileReadAhead::Look& putOff);
  // Stores the blocks cut while the file was read; false when the item has no content to read. Returns early, true,
  // when the reading was put off.
  bool ReadActiveFileForBackup(FileReadAhead::File& ahead);
  // The record's metadata, and a regular file's change stamp, from the status the reading began with (the
  // examination made before the file was read); settled: that status had settled (FileReadAhead::File::Settled).
  void BackupFileAttributes(const FileStat& st, bool settled);
  // Chunking (VaultBackupEngine.Chunking.cpp): a block cut at a boundary, with its boundary check; the file's final
  // blocks (or its inline bytes), when it was read; one block looked up and stored when new.
  void WriteFileData(FileReadAhead::Block& block);
  void FinalizeBlock(FileReadAhead::File* ahead);
  void StoreBlock(FileReadAhead::Block& block);
  // Adds a stored block's bytes to the current file's count.
  BundleManager::StoredCallback CountStoredBytes();
  // Search (VaultBackupEngine.Search.cpp).
  void OnInaccessibleFileOrFolder(const std::string& path);
  void OnMissingInclusion(const std::string& path);
  void OnInvalidPathEncoding(const std::string& path);
  void ExamineFoundFileOrDir(const FileStat& item);
  void CompareWithKnownFiles(const FileStat& item, const std::string& fileName, FoundFileStatus::Type& status,
                             std::int64_t& oldFileId);
  void VisitFolderAndCacheKnownFiles(const Path& folder);
  void MarkMissingFilesDeleted();
  void MarkMissingDirectoriesDeleted();

  void OnConfigurationLoaded();
  Configuration& GetConfiguration() const;
  // The logger in scope for the members: "VaultBkp".
  const LoggerPtr& zelLogger() const { return mLogger; }

  // Seams, set at construction.
  Taskmaster* const mTaskmaster;
  Dispatcher* const mDispatcher;
  Configuration* const mConfiguration;
  ShadowCopies* const mShadowCopies;
  std::function<bool()> mShadowCopiesByDefault;
  // The free-space check of the vault cache's drive, with the bytes the run needs there beyond the minimum, and the
  // drive's room beyond the minimum.
  std::function<void(std::uint64_t bytesNeeded)> mVerifyFreeSpace;
  std::function<std::uint64_t()> mVaultCacheRoom;
  std::function<void()> mCpuGovernor;
  Clock mClock;
  std::function<std::int64_t()> mStatusClock;
  std::function<std::int64_t()> mSteadyClock;
  std::function<void(std::int64_t until)> mWaitForSteadyClock;

  std::uint32_t mCleanupOffset;
  std::uint32_t mLastCleanupIndex;
  VaultState::Type mVaultState;
  VaultConstantsV2 mVaultConstantsV2;
  VaultConstants* const mVaultConstants;
  AbstractFsPtr mSourceFs;
  AbstractFsPtr mStorageFs;
  VaultDbManager& mVaultDbManager;
  boost::shared_ptr<VaultDb> mVaultDb;
  Settings mSettings;
  std::int64_t mSnapshotId;
  std::int64_t mLastSnapshotId;
  VaultFile mActiveFile;
  // Threads of the file phase: reading and chunking (FileReadAhead), and the bundle manager's block encoding.
  int mReadThreads;
  BundleManager mBundleManager;
  std::string mBackupConfigurationId;
  std::int32_t mCleanupIndex;
  // Bytes of new block data stored for the file being backed up (its inline bytes and its new blocks' records).
  std::shared_ptr<SafeInt<std::uint64_t>> mFileNewBytes;
  BackupEngineReport& mReport;
  boost::shared_ptr<ProgressReporter> mProgressReporter;
  bool mUsingVss;
  bool mVssSkipCleanup;
  bool mFilesTableHasDuplicates;
  bool mCleanupNeeded;
  std::string mRetentionRemark;
  // Search state: the status clock's reading before the walk began; the known files of the folder being examined,
  // that folder and its directory id (-1: none yet).
  std::int64_t mSearchStartedAt = 0;
  VaultFileStatMap mKnownFiles;
  Path mSearchDirectory;
  std::int64_t mSearchDirectoryId;
  // The names classified in the present visit of that folder: a listing that names an entry twice gets it
  // classified once. (The walk hands out every path once, so a later visit of a folder, after the seeds, meets
  // other names; a name it meets that an earlier visit marked missing replaces that row.)
  std::unordered_set<std::string> mClassifiedNames;
  // Where "ConfigurationLoaded" handlers record the configuration: shared with the subscription.
  struct ConfigStateSink {
    std::mutex mMutex;
    BackupEngineReport* mReport = nullptr;  // guarded by mMutex; null once the engine is gone
  };
  std::shared_ptr<ConfigStateSink> mConfigStateSink;
  boost::signals2::scoped_connection mConfigurationLoadedConnection;
  LoggerPtr mLogger;
  // The file phase's page cache: the largest it may take (from the room of the vault cache's drive), and what it
  // has now (KiB).
  std::int64_t mPageCacheCapKiB = 0;
  std::int64_t mPageCacheKiB = 0;
  // The walk's open batch: when it began (steady clock), its items, and the bundles whose rows had joined a batch
  // then or when the item being stored began (VaultDb::GetBatchBundleCount).
  std::int64_t mBatchStart = 0;
  std::uint64_t mBatchItems = 0;
  std::uint64_t mBatchBundlesSeen = 0;
  // Whether the vault is a legacy one (blocks are also found by MD5), read once per run.
  bool mIsLegacyVault;
  bool mSnapshotComplete = false;
  // Whether the last rollback of a snapshot failed because the vault database's drive was full.
  bool mRollbackMetFullDrive = false;
};

}  // namespace zel
