#pragma once

// zel::VaultDb: the handle on one vault's database. It supplies what BaseDb::Open runs (the SQL function
// Int64PairToHex, the connection settings, the creation or upgrade of the schema to version 20, the catalogue of
// 135 numbered statements), serialises every query with one re-entrant lock, and carries the few values it caches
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

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3_context;
struct sqlite3_value;

namespace zel {

class Block;
class Bundle;
class VaultFile;

// The current UTC time in whole seconds since 1970-01-01 00:00:00 (fractions dropped).
std::int64_t NowAsTimeT();

class VaultDb : public BaseDb {
 public:
  // Slots of the statement registry: ids 0 to 134 (110 is never registered).
  static constexpr int STATEMENT_COUNT = 135;
  // The schema this code reads and writes (PRAGMA user_version); older files from version 6 on are upgraded.
  static constexpr int SCHEMA_VERSION = 20;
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

  // The 32 lower-case hexadecimal characters of a followed by b, each most significant byte first.
  static std::string Int64PairToHex(std::uint64_t a, std::uint64_t b);
  // The inverse; 9001 unless the text decodes to exactly 16 bytes.
  static void HexToInt64Pair(const std::string& hex, std::uint64_t& a, std::uint64_t& b);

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
  // 9001 when no snapshot has the id. Opens no transaction.
  void UpdateSnapshotState(std::int64_t snapshotId, SnapshotState::Type state);
  // The highest snapshot id (of any state, or of any state but RolledBack); 0 when there is none.
  std::int64_t GetLastSnapshotId();
  std::int64_t GetLastValidSnapshotId();
  // True, with its id, when a snapshot is InProgress (the first one the query yields); false leaves snapshotId.
  bool CheckIncompleteSnapshot(std::int64_t& snapshotId);

  // -- Commits. Each runs in a transaction of its own, so it must be called while none is open on the connection
  // (otherwise it fails with 5004 and leaves the caller's transaction alone), and holds the lock from BEGIN to
  // COMMIT: no other query of this object runs inside it. On a failure nothing of it stays and the error is
  // rethrown as it came (a failing rollback is logged, never thrown instead).
  //
  // A bundle after its upload, with the lower-case hexadecimal MD5 of its bytes (9001 unless 32 characters,
  // before anything is written): its row and the rows of all its blocks, current. A block that replaces a block
  // marked not valid takes over every file version's use of that block, which is deleted.
  void CommitBundle(const Bundle& bundle, const std::string& md5);
  // A file version, current, with its ordered block list (ids marked for revival are stored unmarked and their
  // blocks made current again). A file below VaultFile::INLINE_DATA_LIMIT bytes keeps its content in its row;
  // folders and symbolic links store no digest. Also forgets which snapshot _snapshotdirs_ holds.
  void CommitFile(VaultFile& file);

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

  // -- Backup configurations. The internal id of the configuration with this external id; an unknown one is
  // created (internal id = the external id's text, with cleanupDays) when create is set, otherwise the answer
  // is INVALID_BACKUP_CONFIGURATION_ID. A configuration marked removed is found like an active one.
  std::string GetBackupConfigurationIdFromExternalId(std::string externalId, int cleanupDays, bool create);
  std::string GetBackupConfigurationIdFromLegacyGuid(const std::string& legacyGuid);
  // 9001 for an unknown id.
  void UpdateBackupConfiguration(std::string backupConfigurationId, int cleanupDays);
  // Marks the configuration removed (the row stays); 9001 for an unknown id.
  void DeleteBackupConfiguration(std::string backupConfigurationId);
  // Deletes the removed configurations that no file version names any more.
  void DeleteUnreferencedBackupConfigurations();
  // The configurations not marked removed; configs is cleared first.
  void GetBackupConfigurations(std::vector<DbBackupConfig>& configs);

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
  // Appends the ids of a directory's child directories.
  void SubDirsForParentId(std::int64_t parentDirectoryId, std::vector<std::int64_t>& ids);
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

 private:
  static void Int64PairToHexAdapter(sqlite3_context* context, int argc, sqlite3_value** argv);
};

}  // namespace zel
