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
#include "vaultdb/VaultDbTypes.h"

#include <cstdint>
#include <string>

struct sqlite3_context;
struct sqlite3_value;

namespace zel {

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
