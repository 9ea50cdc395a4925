#pragma once

// zel::VaultDb: the handle on one vault's database. It supplies what BaseDb::Open runs (the SQL function
// Int64PairToHex, the connection settings, the creation or upgrade of the schema to version 20, the catalogue of
// 138 numbered statements), serialises every query with one re-entrant lock, and carries the few values it caches
// between queries.
//
// Life: construct; BaseDb::Open on the database file; EnableBackupSearchCapability; hand the object (shared) to
// the job; BaseDb::Close. Every close drops every registered statement, so both calls repeat after a reopen.
//
// The query families live in files of their own (VaultDb.<Area>.cpp); every query has one shape:
//   ZEL_TRACE();                               // ENTERING / EXITING through the "Database" logger
//   CriticalSection::ScopedLock lock(mLock);   // held until the operation returns or throws
//   try { SqlStatement s(GetStatement(id)); s.Bind(...); while (s.Step() == SqlStepResult::Row) {...} }
//   VAULTDB_CATCH()                            // zel::Exception: WARN, a 9014 frame, rethrow; others pass
// (VaultDbSupport.h has the logger and the catch). Writes that must change exactly one row check
// GetChangedRowcount() == 1 (9001).
//
// Errors: 5004 from SQLite (with its extended result code), 5007 for a statement id outside the registry, 9001
// from failed checks; each with one 9014 frame per catch it crossed. Range errors of narrowing conversions are
// standard exceptions and pass through unlogged.
//
// Cost: a query reuses its compiled statement (a reset, the binds, the steps); a keyed read takes about 1.5 us and
// an autocommitted one-row write about 26 us on a WAL file (bench/VaultDbBench.cpp). Work done per block must stay
// at one keyed statement.
//
// Threads: any thread may call any query; mLock admits one at a time. The open-time steps,
// EnableBackupSearchCapability and the destructor take no lock: they run before the object is shared and after
// its last user let go. Multi-call sequences (transactions, cleanup cycles, cursors) rely on their callers.

#include "foundation/CriticalSection.h"
#include "vaultdb/BaseDb.h"
#include "vaultdb/DbBackupConfig.h"
#include "vaultdb/FoundFile.h"
#include "vaultdb/VaultDbTypes.h"
#include "vaultdb/VaultFileStat.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3_context;
struct sqlite3_value;

// ---- Records of the restore, statistics, expiry, validation, garbage and repacking operations (each in the
// vaultdb/ header of its name).
class SqlStatement;
namespace zel {
class Path;
class VaultFile;
struct BlockToRepack;
struct FileBlockLists;
struct FileReassemblyInfo;
struct SnapshotInfo;
struct SnapshotStats;
namespace BlockReferenceCacheState {
enum Type : std::int32_t;
}  // namespace BlockReferenceCacheState
namespace RepackingAction {
enum Type : std::int32_t;
}  // namespace RepackingAction
}  // namespace zel
// ---- end of those records.

namespace zel {

class Block;
class Bundle;
class DirectoryList;
class VaultFile;

// The current UTC time in whole seconds since 1970-01-01 00:00:00 (fractions dropped).
std::int64_t NowAsTimeT();

class VaultDb : public BaseDb {
 public:
  // Slots of the statement registry: ids 0 to 141 (110 is never registered).
  static constexpr int STATEMENT_COUNT = 142;
  // The schema this code reads and writes (PRAGMA user_version); older files from version 6 on are upgraded.
  static constexpr int SCHEMA_VERSION = 21;
  static constexpr int OLDEST_UPGRADABLE_VERSION = 6;

  VaultDb();
  // Closes the database; never throws (a failed close is logged).
  ~VaultDb() override;

  // Drops and recreates the empty work tables and registers their statements. Call after every Open, before the
  // object is handed to a job.
  void EnableBackupSearchCapability();

  // Vault-wide settings (table keyvalues, one row per key). Writing a key replaces its row whole, so an integer
  // write leaves the text value NULL and the other way round. The getters return the default for a missing key
  // and for a NULL value.
  void SetIntKeyValue(const std::string& key, std::int64_t value);
  std::int64_t GetIntKeyValue(const std::string& key, std::int64_t defaultValue);
  void SetStrKeyValue(const std::string& key, const std::string& value);
  const std::string GetStrKeyValue(const std::string& key, const std::string& defaultValue);
  // True when the vault was upgraded from the legacy block-hash scheme ("is_legacy_vault" is 1).
  bool IsLegacyVault();

  // The vault's random offset in seconds (below 604800) that shifts its cleanup weeks; drawn and stored on first
  // use, the same value ever after. A stored value outside the unsigned 32-bit range throws
  // boost::numeric::bad_numeric_cast.
  std::uint32_t GetCleanupOffset();

  // "pragma quick_check": true when its first row is "ok" (or it yields none); result receives that row.
  bool QuickCheck(std::string& result);
  // True when files holds several rows of one name, directory, configuration and last snapshot; each group is
  // logged at WARN.
  bool FilesTableHasDuplicates();

  // The text of a statement registered at every open (VaultDb.Statements.cpp); null for an id outside that group.
  static const char* CatalogueSql(int id);
  // The database file of the last Open.
  using BaseDb::GetPath;

  // The 32 lower-case hexadecimal characters of a followed by b, each most significant byte first.
  static std::string Int64PairToHex(std::uint64_t a, std::uint64_t b);
  // The inverse; 9001 unless the text decodes to exactly 16 bytes.
  static void HexToInt64Pair(const std::string& hex, std::uint64_t& a, std::uint64_t& b);

  // ---- Restore, statistics, expiry, validation, garbage and repacking (VaultDb.Restore.cpp,
  // VaultDb.Statistics.cpp, VaultDb.Expiry.cpp, VaultDb.Validation.cpp, VaultDb.Garbage.cpp, VaultDb.Repack.cpp).
  // None opens a transaction but TakeBlockReferences: sequences that must apply whole run inside their caller's.
  // Cursors take the last id returned (-1 to start) and read one row per call, so other operations may run between two
  // calls.

  // Restore selection, on the restore's thread (block downloads may call other operations meanwhile).
  // StartRestoreOperation creates the connection's temporary tables filestorestore and blockreferences (5004 when
  // they exist already: once per connection) and registers statements 117-122, 137, 140 and 141; the selection and
  // the reference records below need it first (5004 otherwise). MarkFileForRestore appends a file to the selection
  // (no check: a file marked twice counts twice); MarkFilesForRestore appends, in file order and in one statement,
  // every file the restore cursor (GetNextRestoreFiles) yields from firstFileId to lastFileId, both included;
  // CountRestoreBlockReferences, once after the last mark, gives every block of the selection its number of reads to
  // come (5004 when run twice).
  void StartRestoreOperation();
  void MarkFileForRestore(std::int64_t fileId);
  void MarkFilesForRestore(std::int64_t snapshotId, const std::string& backupConfigurationId, std::int64_t firstFileId,
                           std::int64_t lastFileId);
  void CountRestoreBlockReferences();
  // Appends every bundle that holds a block of the selection, once, in the order a restore that walks the files
  // in marking order and each file's blocks in order first needs it. What the vector held stays in front.
  void GetBundlesForRestore(std::vector<std::int64_t>& bundleIds);
  // Reads still to come of a block; 0 for a block without a record.
  int GetBlockReferenceCount(std::int64_t blockId);
  // The blocks of a bundle as ListBlocks gives them, ordered by block id, and counts[i] the reads still to come of
  // blocks[i] as GetBlockReferenceCount gives them: one query in place of one per block. A row that cannot be a
  // block record (a negative offset, a size below the record's header) is none of them: damaged receives its block
  // id and the reason. The three are replaced.
  void ListBlocksForRestore(std::int64_t bundleId, std::vector<Block>& blocks, std::vector<int>& counts,
                            std::map<std::int64_t, std::string>& damaged);
  // One read done. 9001 "GetChangedRowcount() == 1" for a block without a record; the count may go below 0.
  void DecrementBlockReferenceCount(std::int64_t blockId);
  // Reads done earlier, written at once: each pair (block id, reads) lowers that block's count by its reads, all or
  // none, in a transaction of its own (a savepoint of the caller's when one is open). 9001 "GetChangedRowcount() ==
  // 1" for a block without a record, and then no count has changed.
  void TakeBlockReferences(const std::vector<std::pair<std::int64_t, int>>& taken);
  // The whole record. refCount is 0 for a block without a record, and then the other outputs keep their values.
  void GetBlockReference(std::int64_t blockId, int& refCount, Path& path, std::uint64_t& offset, std::uint64_t& size,
                         std::string& sha1, BlockReferenceCacheState::Type& state);
  // Replaces path, offset, size, digest and state when state is greater than the stored one (the count stays);
  // returns the rows changed, 1 or 0.
  int UpdateBlockReference(std::int64_t blockId, const Path& path, std::uint64_t offset, std::uint64_t size,
                           const std::string& sha1, BlockReferenceCacheState::Type state);
  // The file cursor: the version of the snapshot and configuration with the smallest file id above lastFileId,
  // with its directory row. False at the end, the record untouched. A row that cannot be read whole (metadata that
  // is not a JSON object: 5007; a negative size: 9004) gives a record that says so (VaultFile::mUnreadable) and
  // carries only its identity, name, type and paths: one damaged row fails its item, not the cursor.
  bool GetNextRestoreFile(std::int64_t snapshotId, const std::string& backupConfigurationId, VaultFile& file,
                          std::int64_t lastFileId);
  // The same cursor a page at a time: appends the next (at most most) files above lastFileId in file order. A
  // failure of the query ends the page before the row it met, or fails the call when it comes first.
  void GetNextRestoreFiles(std::int64_t snapshotId, const std::string& backupConfigurationId, std::int64_t lastFileId,
                           std::size_t most, std::deque<VaultFile>& files);
  // The same page filled into the records the vector holds, which are reused (a page is at most page.size() files):
  // the number of records filled, from the first; the others keep what they held. A failure of the query ends the
  // page before the row it met, or fails the call when it comes first (the records may have changed then).
  std::size_t GetNextRestoreFiles(std::int64_t snapshotId, const std::string& backupConfigurationId,
                                  std::int64_t lastFileId, std::vector<VaultFile>& page);
  // The catalogue id of the paged file cursor's statement, and what GetNextRestoreFiles does with it: the same page
  // read on a compiled RESTORE_FILES_STATEMENT of any connection (the caller's, which one thread uses at a time), so
  // that a connection of its own (RestoreFileReader) reads exactly the rows this one does, filled alike.
  static constexpr int RESTORE_FILES_STATEMENT = 73;
  static std::size_t ReadRestoreFiles(sqlite3_stmt* statement, std::int64_t snapshotId,
                                      const std::string& backupConfigurationId, std::int64_t lastFileId,
                                      std::vector<VaultFile>& page);
  // A database file as the file system knows it: the file a connection has open, whatever its path names since.
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity& other) const = default;
  };
  // The file this object's connection has open, so that a connection of its own opened by the same path
  // (RestoreFileReader) can check it opened that very file; OpenFileIdentity gives that connection's. Read from the
  // descriptor SQLite holds (VaultDb.Linux.cpp), not from the path. 5004 when not open, or when SQLite's file object
  // is not one it knows; a retry does not help.
  FileIdentity GetOpenFileIdentity();
  static FileIdentity OpenFileIdentity(sqlite3* connection);
  // Test seam: whether the file a connection has open can be told (true, the default); false makes OpenFileIdentity
  // fail as on a SQLite whose file object it does not know. Returns the previous setting. Process-wide.
  static bool AllowFileIdentity(bool allowed);
  // Turns the current row of statement 73 or 131 (their sixteen columns) into the record, under the caller's lock
  // and catch. For the file cursors only.
  static void FillFileInfo(SqlStatement& statement, VaultFile& file);
  // FillFileInfo for the restore's cursors: a row that cannot be read whole gives a record that says so.
  static void FillRestoreFileInfo(SqlStatement& statement, VaultFile& file);
  // Replaces the vector's content by the file's block positions in order, one entry per fileblocks row (a block
  // used twice is listed twice). A position whose block has no blocks row keeps bundle id INVALID_BUNDLE_ID, so
  // reading the file fails instead of leaving a hole (the row is logged at WARN).
  void GetReassemblyInfoForFileId(std::int64_t fileId, std::vector<FileReassemblyInfo>& blocks);
  // The block lists of the files from firstFileId on, in one query of at most mostRows positions (at least one):
  // lists is replaced by the run of file ids the query covers whole, each file's list the one
  // GetReassemblyInfoForFileId gives. The run always holds firstFileId, also when that file alone has more positions
  // (then it is all the run holds, read by a query of its own); when the query reached the end of the table, the run
  // covers every later file id. On a failure lists covers nothing.
  void GetReassemblyInfoFromFileId(std::int64_t firstFileId, std::size_t mostRows, FileBlockLists& lists);

  // Restore log (work table backupsearch_restorelog, emptied at every open): where a restore wrote a file, by the
  // file's identity on its volume, so that another name of the same file (a hard link) finds the first one's
  // restore path. The lookup skips the entry of the very same directory and name; "" when nothing matches.
  void AddRestoreLogEntry(std::int64_t restoreFromSnapshotId, std::int64_t deviceId, std::int64_t deviceFileId,
                          std::int64_t snapshotId, std::int64_t directoryId, const std::string& filename,
                          const std::string& restorePath);
  std::string GetRestorePathFromLog(std::int64_t restoreFromSnapshotId, std::int64_t deviceId,
                                    std::int64_t deviceFileId, std::int64_t snapshotId, std::int64_t directoryId,
                                    const std::string& filename);

  // Vault statistics. GetTotalBytesInVault: stored bytes of all blocks (0 for none). ListSnapshots appends the
  // completed snapshots, latest start first; on a failure the vector is as it was before the call.
  std::int64_t GetTotalBytesInVault();
  void ListSnapshots(std::vector<SnapshotInfo>& snapshots);
  void GetSnapshotStats(SnapshotStats& stats);
  bool HasBackupHistory();
  bool HasFiles();

  // Expiry. The block-cleanup cycle recomputes block cleanup indexes from the versions that use them (a block
  // holds the greatest index among them, 0 when none): StartFileBlockCleanup (a fresh _tempblocks, statements
  // 37, 93, 94, 96, 97 registered), exactly one fill, possibly further changes to files and fileblocks, then
  // FinishFileBlockCleanup applies the fill. A fill or finish without a start fails with 5004; a second fill in
  // one cycle that lists a block again fails on _tempblocks' key.
  void StartFileBlockCleanup();
  void FileBlockCleanupForAbortedBackup(std::int64_t snapshotId);
  void FileBlockCleanupForLastSnapshot(std::int64_t snapshotId);
  void FileBlockCleanupForBackupConfigurationId(const std::string& backupConfigurationId);
  void FileBlockCleanupForMissingBackupConfigurations();
  void FinishFileBlockCleanup();
  // The whole cycle for an interrupted backup's snapshot: its versions get last snapshot and cleanup index 0 and
  // their blocks are recomputed. Each statement commits by itself unless the caller holds a transaction.
  // This, FileBlockCleanupForAbortedBackup and the two steps below act only on a snapshot that never completed
  // (IsSnapshotUnfinished); any other id, unknown ones included, fails with 9001 and changes nothing: a completed
  // snapshot released this way would stay listed while its versions expire.
  void CleanupAbortedSnapshot(std::int64_t snapshotId);
  // Steps of a roll-back, each a set-based statement: release the versions a snapshot added (last snapshot and
  // cleanup index 0), and delete them with their block lists.
  void UpdateFileLastSnapshotIdandCleanupIndexForAbortedBackup(std::int64_t snapshotId);
  void DeleteFilesForAbortedBackup(std::int64_t snapshotId);
  // Retire the present versions of one deleted configuration (found by last snapshot 2000000000), or of every
  // configuration without a row that is not removed (found by cleanup index 2000000000).
  void UpdateFileLastSnapshotIdandCleanupIndexForDeletedBackupConfigurations(const std::string& backupConfigurationId,
                                                                             std::int64_t lastSnapshotId,
                                                                             int cleanupIndex);
  void UpdateFileLastSnapshotIdandCleanupIndexForMissingBackupConfigurations(std::int64_t lastSnapshotId,
                                                                             int cleanupIndex);
  // A retention change: snapshots not expired get the index of their start date, retired versions that of the
  // first complete snapshot after their last one (a version without one keeps its index). 9001 for negative days.
  void UpdateCleanupIndexesByDays(const std::string& backupConfigurationId, int cleanupDays, std::uint32_t offset);
  // The same with one fixed index (KEEP_FOREVER_CLEANUP_INDEX for a configuration that keeps everything).
  void UpdateCleanupIndexesByIndex(const std::string& backupConfigurationId, int cleanupIndex);
  // Deletes the versions (with their block lists) whose cleanup index is below the current one; blocks stay.
  void DeleteExpiredFiles(int currentCleanupIndex);
  // Marks expired snapshots (state 9) and deletes those in which no remaining version was added.
  void DeleteExpiredSnapshots(int currentCleanupIndex);
  // Blocks that no version lists get cleanup index 0 (garbage).
  void FileBlockCleanupForOrphanedBlocks();
  // Deletes directories without versions or children, the deepest level per pass, at most 51 passes per call.
  void DeleteUnusedDirectories();
  void DeleteDirectory(std::int64_t directoryId);

  // Validation marks (notvalidflag of bundles, blocks, files). ClearInvalidFlags sets every mark to 0;
  // InvalidateBundle marks one bundle (9001, unlogged, for INVALID_BUNDLE_ID; an unknown id changes nothing);
  // PropagateInvalidBundles gives every block its bundle's mark (InvalidateBlocks) and marks every version that
  // uses a marked block (InvalidateFiles). The cursors walk all bundles and the marked versions in id order.
  void ClearInvalidFlags();
  void InvalidateBundle(std::int64_t bundleId);
  void PropagateInvalidBundles();
  void InvalidateBlocks();
  void InvalidateFiles();
  bool GetNextBundle(std::int64_t& cursor, std::string& md5);
  bool GetNextInvalidFile(std::int64_t& cursor, VaultFile& file);

  // Garbage and bundle removal. AddBackupGarbageCollectionEntry records a cleanup run (a snapshots row in state 5
  // without configuration or cleanup index) and returns its id. UpdateBundlesGarbageSize measures every bundle:
  // the bytes of no block at or after the current cleanup index. CreateRemoveBundlesList fills the run's remove
  // list once (5004 when a bundle is listed twice): sound bundles whose garbage is at least threshold percent
  // (integer division), damaged ones only when wholly garbage.
  std::int64_t AddBackupGarbageCollectionEntry();
  void UpdateBundlesGarbageSize(int currentCleanupIndex);
  void CreateRemoveBundlesList(int threshold);
  std::uint64_t GetTotalBytesOfBundlesToBeRemoved();
  // Flags the listed bundles for deletion; the flag survives reopening, only DeleteFlaggedBundles removes them.
  void UpdateBundlesDeleteFlag();
  bool GetNextFlaggedBundle(std::int64_t& bundleId, std::uint64_t& totalSize);
  std::int64_t CountFlaggedBundles();
  void DeleteFlaggedBundleBlocks();
  // The flagged bundles' blocks, then the bundles (two statements: without the caller's transaction the first
  // stays when the second fails).
  void DeleteFlaggedBundles();

  // Repacking: the plan (instructions in execution order and the block remapping, work tables emptied at every
  // open), the movement text of one old bundle, and the completion that registers the new bundles and re-points
  // the moved blocks. GetNextRepackBundle walks the listed bundles that hold live bytes; GetBlocksToRepackForBundle
  // replaces the vector's content by the bundle's live, unmarked blocks in offset order.
  bool GetNextRepackBundle(std::int64_t& bundleId);
  void GetBlocksToRepackForBundle(std::int64_t bundleId, std::vector<BlockToRepack>& blocks, int currentCleanupIndex);
  // Returns the new instruction's id (its place in the execution order).
  std::int64_t InsertRepackingInstruction(RepackingAction::Type action, std::int64_t bundleId, std::int64_t totalSize);
  void InsertRemapping(std::int64_t blockId, std::int64_t blockLength, std::int64_t oldBundleId,
                       std::int64_t oldBundleOffset, std::int64_t newBundleId, std::int64_t newBundleOffset);
  bool GetNextRepackingInstruction(std::int64_t& lastInstructionId, RepackingAction::Type& action,
                                   std::int64_t& bundleId);
  // Replaces the text by the old bundle's movement instructions: one "start\tlength\tnewbundleid\n" line per run
  // of remapped records that follow each other in the old bundle and go to one new bundle, in old offset order;
  // "" when nothing of the bundle moves.
  void GenerateRepackingInstructions(std::int64_t oldBundleId, std::string& instructions);
  // Records the uploaded new bundle's MD5 on its instruction rows; 9001 "GetChangedRowcount()" (unlogged) when the
  // plan has no row of that bundle. Called from upload threads.
  void SetRepackBundleMd5(std::int64_t bundleId, const std::string& md5);
  void InsertNewRemappingBundles();
  void UpdateBlocksRemapping();
  // ---- end of restore, statistics, expiry, validation, garbage and repacking.
  // ==== Backup writes, block lookups, backup search, backup configurations and browsing ====
  // VaultDb.Snapshots.cpp, VaultDb.Lookups.cpp, VaultDb.Search.cpp, VaultDb.Configurations.cpp,
  // VaultDb.Browse.cpp and VaultDb.FastBrowse.cpp.

  // Empties the caches (identifiers, the _snapshotdirs_ key) before BaseDb::Open: the file may have been replaced
  // since the last open, so nothing cached from it may survive.
  void Open(const Path& path) override;

  // -- Identifiers. Each kind counts up from the table's maximum, loaded once per open (an empty table gives 1);
  // an identifier is handed out once and never reused while the database stays open, written or not.
  std::int64_t GetNextBlockId();
  std::int64_t GetNextFileId();
  std::int64_t GetNextBundleId();

  // -- Directories. The id of the directories row whose path is the text of path, byte for byte (no case or
  // separator folding). Without a row: -1 when create is false; otherwise the row is created, after its missing
  // ancestors, top down, up to the root (id 0, the empty path). A root ("/", "C:") and a text without a
  // separator have the root as parent. Ancestors created before a failed insert stay.
  std::int64_t GetDirectoryId(const Path& path, bool create);

  // -- Snapshots. A new row in state InProgress started now; returns its id. The cleanup index is stored as given
  // (KEEP_FOREVER_CLEANUP_INDEX for a configuration that keeps old versions indefinitely). An id beyond the 32-bit
  // range throws boost::numeric::bad_numeric_cast after the row was written.
  int StartNewSnapshot(std::string backupConfigurationId, int cleanupIndex);
  // 9001 when no snapshot has the id, and when the state is InProgress or one of a roll-back (Stopped,
  // StoppedFlagged, RolledBack) and the snapshot is not unfinished. Opens no transaction.
  void UpdateSnapshotState(std::int64_t snapshotId, SnapshotState::Type state);
  // True when the snapshot exists in a state only a backup that never completed leaves: InProgress, or one of a
  // roll-back (a roll-back marks the state first, then releases the versions).
  bool IsSnapshotUnfinished(std::int64_t snapshotId);
  // The snapshot's state (a SnapshotState value); -1 when no snapshot has the id.
  int GetSnapshotState(std::int64_t snapshotId);
  // For the readers of a snapshot's versions (a restore, a browse): only one that completed, or has expired since
  // (its versions are still whole), holds them as they were. Any other id (one in progress, stopped or rolled back,
  // a cleanup run's, one without a row) fails with a WARN and 4016 "the vault holds no completed snapshot
  // {snapshotid=...}": its listing would show other snapshots' versions as its own.
  void RequireCompletedSnapshot(std::int64_t snapshotId);
  // The highest snapshot id (of any state, or of any state but RolledBack); 0 when there is none.
  std::int64_t GetLastSnapshotId();
  std::int64_t GetLastValidSnapshotId();
  // True, with its id, when a snapshot is InProgress (the first one the query yields); false leaves snapshotId.
  bool CheckIncompleteSnapshot(std::int64_t& snapshotId);

  // -- Commits. Each runs in a transaction of its own, so it must be called while none is open on the connection
  // (otherwise it fails with 5004 and leaves the caller's transaction alone), and holds the lock from BEGIN to
  // COMMIT: no other query of this object runs inside it. On a failure nothing of it stays and the error is
  // rethrown as it came (a failing rollback is logged, never thrown instead). Inside a commit batch (below) a file's
  // commit runs in a savepoint of the batch instead, with the same all-or-nothing outcome; a bundle's commit runs in
  // the batch's transaction itself, and its failure takes the whole batch with it.
  //
  // A bundle after its upload, with the lower-case hexadecimal MD5 of its bytes (9001 unless 32 characters,
  // before anything is written): its row and the rows of all its blocks, current. A block that replaces a block
  // marked not valid takes over every file version's use of that block, which is deleted.
  void CommitBundle(const Bundle& bundle, const std::string& md5);
  // A file version, current, with its ordered block list (ids marked for revival are stored unmarked and their
  // blocks made current again). A file below VaultFile::INLINE_DATA_LIMIT bytes keeps its content in its row;
  // folders and symbolic links store no digest. Also forgets which snapshot _snapshotdirs_ holds.
  void CommitFile(VaultFile& file);

  // -- Commit batch: one transaction that gathers the commits above (and every other write) of many files, so the
  // connection writes and locks once per batch instead of once per file. What is written is the same; only its
  // way to the file changes, and a crash loses at most the batch not yet committed. BeginCommitBatch opens it
  // (9001 when a batch or a transaction is open already); CommitBatchSoFar commits what it holds and opens the
  // next one; EndCommitBatch commits it and leaves the connection without a transaction. CommitBatchSoFar and
  // EndCommitBatch do nothing without a batch. When SQLite rolled the whole transaction back on its own (a full
  // disk, an I/O error), what the batch held is lost: CheckCommitBatch, CommitBatchSoFar and the commits above then
  // throw 5004, every one until EndCommitBatch, which throws it too and ends the batch. A failing COMMIT rolls the
  // batch back the same way.
  // CommitBundle adds its rows to the batch's transaction: they become durable with its next commit. Until then a
  // crash leaves the bundle in storage without rows, as one between its upload and its commit does; committed file
  // rows of the unfinished snapshot may name its blocks, and the next opening rolls that snapshot back before
  // anything reads them. A later bundle of the same number replaces it; one whose number is not given again (a
  // higher one reached the file first) stays an orphan in storage. A bundle that fails within a batch rolls the whole
  // batch back (its rows may have moved other versions' block lists): what the batch held is lost as above, the
  // bundles it held included, and the backup, whose files name the bundle's blocks, fails.
  void BeginCommitBatch();
  void CommitBatchSoFar();
  void EndCommitBatch();
  void CheckCommitBatch();
  bool InCommitBatch();
  // Bundles whose rows joined a batch, counted since the object was made (from any thread, without the lock): a
  // walk on one long item, whose batch no item's end commits, sees from it when its batch has grown.
  std::uint64_t GetBatchBundleCount() const { return mBatchBundles.load(std::memory_order_relaxed); }

  // -- Memory of the connection while commit batches run. SetBatchMemory(kib) gives it a page cache of kib KiB (at
  // most; filled as pages are read or changed) and keeps its temporary data in memory; SetBatchMemory(0) returns to
  // what every opening sets: a cache of DEFAULT_PAGE_CACHE_KIB and temporary data in files. A batch wants both:
  // without room for the pages it changes SQLite writes them to the log before the commit and again at it; and the
  // undo pages of each commit's savepoint, once one commit has spilled them to a temporary file, stay in that file
  // for the rest of the transaction, written anew by every later commit of the batch. In memory they are those of
  // one commit at a time. Temporary tables and sorts go to memory too meanwhile: a phase that uses it makes neither
  // of a size that grows with the tree. A change drops the connection's temporary tables; call it outside any
  // transaction (SQLite may refuse it inside one: 5004).
  //
  // The log is also copied into the file less often meanwhile: once it holds checkpointPages pages instead of
  // SQLite's DEFAULT_CHECKPOINT_PAGES, and SQLite cuts it back to that many pages once it has been copied (its
  // journal_size_limit). A batch of a large vault changes more pages than the default, so every commit would copy all
  // of them into the file and wait for two syncs; pages that one batch after the other changes again (the leaves of
  // the name and digest indexes) are copied once for several batches. The log holds up to checkpointPages pages and a
  // batch's besides (the copy runs at a commit), and copying it grows the file by up to as much: BatchCheckpointPages
  // chooses the count from the room the drive has. What a commit makes durable is the same: a commit is in the log
  // (kept by a killed process), and the close copies the rest.
  static constexpr std::int64_t DEFAULT_PAGE_CACHE_KIB = 5120;
  static constexpr std::int64_t DEFAULT_CHECKPOINT_PAGES = 1000;
  static constexpr std::int64_t BATCH_CHECKPOINT_PAGES = 65536;
  void SetBatchMemory(std::int64_t pageCacheKiB, std::int64_t checkpointPages = BATCH_CHECKPOINT_PAGES);
  // The checkpoint interval of a batch for a drive that has roomBytes free beyond the minimum it must keep, for a
  // database of databaseBytes in pages of pageBytes: an eighth of the room left beside one more database (the archive
  // the close writes beside it, and its own growth), in pages, at least DEFAULT_CHECKPOINT_PAGES and at most
  // BATCH_CHECKPOINT_PAGES. The log and the file's growth when the log is copied in then take at most a quarter of that
  // room, and a drive with little room keeps SQLite's default. ForRoom reads the database's size and page size.
  static std::int64_t BatchCheckpointPages(std::uint64_t roomBytes, std::uint64_t databaseBytes,
                                           std::uint64_t pageBytes);
  std::int64_t BatchCheckpointPagesForRoom(std::uint64_t roomBytes);
  // BaseDb::EmptyLog between two queries: never inside another thread's commit.
  bool CopyLogIntoFile();
  // The database's size as this connection sees it (PRAGMA page_count times page_size: the pages in the log and those
  // of an open transaction included).
  std::uint64_t GetDatabaseBytes();
  // The bytes the database file grows by when the log is copied into it: GetDatabaseBytes beyond the file's size.
  std::uint64_t GetCheckpointGrowth();
  // The page cache alone (pageCacheKiB KiB, at most), the rest of the batch's settings kept: for a batch that turns
  // out to need more room than it was given. Unlike SetBatchMemory it may be called inside a transaction.
  void SetBatchPageCache(std::int64_t pageCacheKiB);

  // -- Retiring a version: the last snapshot that still held it and its cleanup index. 9001 for an unknown id.
  void UpdateFileLastSnapshotIdandCleanupWeek(std::int64_t fileId, std::int64_t lastSnapshotId, int cleanupIndex);

  // -- File cursors. The newest regular file (type File), or -1. The next version added in the snapshot with an
  // id above lastBackupFileId: true and the id in lastBackupFileId, or false with it unchanged.
  std::int64_t GetLastCommittedFile();
  bool GetNextBackupFile(std::int64_t& lastBackupFileId, std::int64_t snapshotId);
  // Deletes a version and its block list (not its blocks); an unknown id deletes nothing. No transaction.
  void DeleteFile(std::int64_t fileId);

  // -- Block and bundle lookups (read only). A bundle's MD5 text, empty when not recorded; 9005 "No such bundle ID
  // in database: <id>" without a row. A block's SHA-1 text, the same way (9005 "No such block ID in database: ").
  std::string GetBundleMd5(std::int64_t bundleId);
  std::string GetBlockSha1(std::int64_t blockId);
  // The block stored under the SHA-1 text (Base64), or -1 with the outputs untouched. cleanupIndex receives the
  // block's cleanup index and notValid whether it is marked not valid. A legacy vault also finds blocks by the
  // MD5 text (lower-case hexadecimal) of their data. Keys must not be empty (9001): an empty key would match every
  // block that lacks it.
  std::int64_t FindBlockBySha1(const std::string& sha1, int& cleanupIndex, bool& notValid);
  std::int64_t FindBlockByLegacyMd5OrSha1(const std::string& legacyMd5, const std::string& sha1, int& cleanupIndex,
                                          bool& notValid);
  // Where a block lies (size with its header byte, offset of that byte); without a row the outputs stay as the
  // caller set them. A negative stored size or offset throws boost::numeric::bad_numeric_cast.
  void FindBlockById(std::int64_t blockId, std::int64_t& bundleId, std::uint64_t& size, std::uint64_t& bundleOffset);
  // The blocks of a bundle, in no particular order; blocks is cleared first.
  void ListBlocks(std::int64_t bundleId, std::vector<Block>& blocks);

  // -- Backup search (the work tables backupsearch_backupdirectories and backupsearch_backupfiles; only after
  // EnableBackupSearchCapability). Seeds, unvisited, every directory holding a current version of the
  // configuration.
  void GenerateUnvisitedDirectories(std::string backupConfigurationId);
  // Marks a seeded directory visited, or adds it visited.
  void MarkOrInsertDirectoryVisited(std::int64_t directoryId, const Path& path);
  // Marks the directory of this path text and every directory below it visited (byte-exact prefix).
  void MarkDirectoryAndSubDirectoriesVisited(const Path& path);
  // Records a finding; a second finding of one directory and name replaces the first (with a higher id).
  void AddFoundFile(std::int64_t oldFileId, std::int64_t directoryId, const std::string& name, std::uint64_t size,
                    VaultFileType::Type type, FoundFileStatus::Type status);
  bool AlreadyFoundFile(std::int64_t directoryId, const std::string& name);
  void DeleteDuplicateFoundFile(std::int64_t directoryId, const std::string& name, VaultFileType::Type type);
  // Every current version of the configuration in a directory still unvisited becomes a Missing finding. Of two
  // current versions of one name in one such directory only one becomes a finding (each pair logged at WARN);
  // the other stays current until the next backup reports it.
  void InsertMissingFilesFromUnvisited(std::string backupConfigurationId);
  // The finding with the lowest id above file.mBackupFileId whose status shares a bit with mask, in file; false
  // (file unchanged) when there is none.
  bool GetNextFoundFile(FoundFileStatus::Type mask, FoundFile& file);
  void DeleteFoundFile(std::int64_t backupFileId);
  // Writes a file version's change stamp over what its row holds (unknown times as NULL, an unknown inode as
  // device and inode 0): the search records the stamp of a file it found unchanged whose row lacked it.
  void RecordChangeStamp(std::int64_t fileId, const FileChangeStamp& stamp);

  // -- Backup configurations. The internal id of the configuration with this external id; an unknown one is
  // created (internal id = the external id's text, with cleanupDays) when create is set, otherwise the answer
  // is INVALID_BACKUP_CONFIGURATION_ID. A configuration marked removed is found like an active one; with create
  // set it is active again (its stored retention kept). A negative cleanupDays for a row to create: 9001.
  std::string GetBackupConfigurationIdFromExternalId(std::string externalId, int cleanupDays, bool create);
  std::string GetBackupConfigurationIdFromLegacyGuid(const std::string& legacyGuid);
  // 9001 for an unknown id and for negative cleanupDays.
  void UpdateBackupConfiguration(std::string backupConfigurationId, int cleanupDays);
  // Marks the configuration removed (the row stays); 9001 for an unknown id.
  void DeleteBackupConfiguration(std::string backupConfigurationId);
  // Deletes the removed configurations that no file version names any more.
  void DeleteUnreferencedBackupConfigurations();
  // The configurations not marked removed; configs is cleared first.
  void GetBackupConfigurations(std::vector<DbBackupConfig>& configs);
  // The retention (days; 0: every version kept) of the configuration's last backup that ran under a valid one, which
  // the backups write (the cleanup writes cleanupdays): keyvalues "backup_retention_config" + the configuration id.
  // Empty when no backup recorded one (a vault of an agent before this record, a configuration new to it). A
  // negative days: 9001.
  void SetBackupRetentionDays(const std::string& backupConfigurationId, std::int32_t days);
  std::optional<std::int32_t> GetBackupRetentionDays(const std::string& backupConfigurationId);

  // -- Browsing. The entries of a folder (path text matched byte for byte) as it was in a snapshot of a
  // configuration: its own rows, plus, unless the snapshot is marked for fast browse, the folders above backed-up
  // folders (synthesised: type Directory, size 0, metadata "{}", file id = the directory id). A folder that is
  // neither leaves entries as it was.
  void GetSnapshotDirectoryContents(const Path& path, std::int64_t snapshotId, std::string backupConfigurationId,
                                    VaultFileStatMap& entries);
  // The folder's id in the snapshot, or -1; onlyInWorkTable tells a synthesised folder.
  std::int64_t GetDirectoryId(const Path& path, std::string backupConfigurationId, std::int64_t snapshotId,
                              bool& onlyInWorkTable);
  std::int64_t GetDirectoryId(const Path& path, std::string backupConfigurationId, std::int64_t snapshotId);
  // A folder's rows present in the snapshot of the configuration; entries is cleared first.
  void GetBackupDirectoryListing(std::string backupConfigurationId, std::int64_t snapshotId, std::int64_t directoryId,
                                 VaultFileStatMap& entries);
  // Adds the synthesised subfolders of a folder (-1: the top directory); a folder's own row of that name stays.
  void GetBackupAncestorDirectoryListing(std::string backupConfigurationId, std::int64_t snapshotId,
                                         std::int64_t directoryId, VaultFileStatMap& entries);
  // A folder's current rows of every configuration; entries is cleared first.
  void GetBackupDirectoryListing(std::int64_t directoryId, VaultFileStatMap& entries);
  // One row by id: false (stat untouched) without one.
  bool StatFileById(std::int64_t fileId, VaultFileStat& stat);
  // Adds every child directory of a directory, whatever the snapshot, named by its full stored path (size 0, time
  // 0). list must not be null; entries already there stay.
  void GetBackupDirectories(std::int64_t parentDirectoryId, DirectoryList* list);
  // Appends the ids of a directory's child directories.
  void SubDirsForParentId(std::int64_t parentDirectoryId, std::vector<std::int64_t>& ids);
  // Adds a folder's files, links to files and junctions present in the snapshot (size - dataoffset, lastmodified),
  // and with alsoListDirectoryLinks its links to folders too, as file entries. list must not be null.
  void GetBackupDirectoryFiles(std::int64_t directoryId, std::int64_t snapshotId, bool alsoListDirectoryLinks,
                               DirectoryList* list);
  // The number and total size (size - dataoffset) of a folder's file-like rows in a snapshot; 0 and 0 for none.
  void GetBackupDirectorySize(std::int64_t directoryId, std::int64_t snapshotId, int& count, std::int64_t& totalSize);

  // -- Fast browse. Marks, once per configuration, the first snapshot whose folders are listed from their own rows
  // alone (9001 for an empty id or snapshot -1); later calls change nothing. CanFastBrowse never throws: any
  // failure answers false.
  void SetFastBrowse(const std::string backupConfigurationId, const std::int64_t snapshotId);
  bool CanFastBrowse(const std::string backupConfigurationId, const std::int64_t snapshotId);

 protected:
  // The next identifier of a kind: cache + 1, the cache loaded by the statement's max query when it holds -1.
  std::int64_t GetNextIdHelper(int statementId, std::int64_t& cache);
  // After a failed commit whose BEGIN succeeded: rolls back what is still open; a failure of that is logged only.
  void RollBackAfterFailure();
  // The start, success and failure of one commit: its own transaction, or a savepoint inside the commit batch.
  // Called with the lock held; the returned flag (true: a savepoint) goes to the other two.
  bool BeginCommit();
  void EndCommit(bool savepoint);
  void RollBackCommit(bool savepoint);
  // 5004 when the open batch is lost (the batch stays, lost, until EndCommitBatch). Called with the lock held.
  void CheckCommitBatchLocked();
  // Whether the open batch is lost: its loss recorded (mCommitBatchLoss), or its transaction gone. Lock held.
  bool CommitBatchLostLocked();
  // The page cache's size, logged at INFO with whether a batch's settings hold. Lock held.
  void SetPageCacheLocked(std::int64_t pageCacheKiB, bool batch);
  // With the lock held: GetDatabaseBytes; the size of the database file as SQLite's file layer reads it (5004 when it
  // cannot); the single non-negative integer a pragma answers (5004 otherwise).
  std::uint64_t DatabaseBytesLocked();
  std::uint64_t FileBytesLocked();
  std::int64_t PragmaIntegerLocked(const char* pragma);
  // CommitBatchSoFar with the lock held.
  void CommitBatchLocked();
  // A failed CommitBundle within a batch: rolls the batch's transaction back (when SQLite has not done so on its
  // own) and records the loss with the failure's text, which every use of the batch then reports.
  void LoseBatchAfterFailedBundle(std::int64_t bundleId, const std::exception_ptr& failure);
  // 5004, "The batch of commits was rolled back: its writes are lost", with the recorded cause in parentheses.
  [[noreturn]] void ThrowCommitBatchLoss() const;
  // 9001 (nothing changed) unless IsSnapshotUnfinished(snapshotId); operation names the refused operation.
  void RequireUnfinishedSnapshot(std::int64_t snapshotId, const char* operation);
  // Fills _snapshotdirs_ with the directories of the snapshot and all their ancestors, unless it holds them
  // already. Called with the lock held.
  void PopulateSnapshotDirsTable(std::string backupConfigurationId, std::int64_t snapshotId);
  // ==== end of backup writes, lookups, search, configurations and browsing ====

 protected:
  void BindFunctions() override;
  void RegisterSQLStatements() override;
  void SetDatabasePragmas() override;
  // Creates the schema of a new file, upgrades an older one, leaves version 20 alone; then makes sure
  // _snapshotdirs_ exists.
  void CreateDatabaseTables() override;
  // Runs the upgrade steps from fromVersion up to 20; each step commits its tables and its version together.
  void UpgradeSchema(int fromVersion);

  // Statement groups registered after the open, each once the tables its statements name exist: the backup-search
  // work tables (by EnableBackupSearchCapability), _tempblocks (at the start of file-block cleanup) and the
  // restore's temporary tables (at the start of a restore).
  void RegisterBackupSearchStatements();
  void RegisterFileBlockCleanupStatements();
  void RegisterRestoreStatements();

  // Guards every query, the statements' bindings and the caches below.
  CriticalSection mLock;
  // Which backup configuration and snapshot _snapshotdirs_ holds; reset together.
  std::string mSnapshotDirsBackupConfigurationId;
  std::int64_t mSnapshotDirsSnapshotId;
  // The last identifier handed out of each kind; -1 until first loaded.
  std::int64_t mNextBlockId;
  std::int64_t mNextFileId;
  std::int64_t mNextBundleId;
  // Whether a commit batch is open.
  bool mCommitBatch;
  // Why the open batch was lost when this object rolled it back itself (a failed bundle, a failed COMMIT); empty
  // otherwise. A lost batch is never committed.
  std::string mCommitBatchLoss;
  // Bundles whose rows joined a batch (GetBatchBundleCount).
  std::atomic<std::uint64_t> mBatchBundles{0};

 private:
  static void Int64PairToHexAdapter(sqlite3_context* context, int argc, sqlite3_value** argv);
};

}  // namespace zel
