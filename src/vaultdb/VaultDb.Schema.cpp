// The vault schema: connection settings, the tables of a new file (version 21), the choice between creating,
// upgrading and leaving a file alone, and the per-open work tables.

#include "vaultdb/VaultDb.h"

#include "vaultdb/VaultDbSupport.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace zel {
namespace {

// Applied at every open, before any table is touched. The page size takes effect on a new file only. The busy
// time-out comes first: a lock another process holds for a moment (a browse, a second agent's look) is waited
// out rather than failing the opening, or any later statement, at once. The page cache is set after it
// (VaultDb::DEFAULT_PAGE_CACHE_KIB).
const char* const kConnectionSettings =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA legacy_file_format = OFF;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA page_size = 4096;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA locking_mode = NORMAL;"
    "PRAGMA journal_mode = WAL;";

// The tables and indexes of a new file. Run in one transaction with the version, so that a file is either new
// (version 0, no tables) or complete.
const char* const kCreationScript =
    "PRAGMA user_version = 21;\n"
    "create table if not exists snapshots (snapshotid integer PRIMARY KEY AUTOINCREMENT, startdate integer not null, "
    "state integer not null, cleanupindex integer null, backupconfigurationid TEXT not null);\n"
    "create table if not exists blocks (blockid integer PRIMARY KEY, "
    "legacy_md5 text not null COLLATE BINARY DEFAULT '', sha1 text not null COLLATE BINARY DEFAULT '', "
    "cleanupindex integer not null, size integer not null, bundleid integer not null, "
    "bundleoffset integer not null, notvalidflag integer default 0, "
    "FOREIGN KEY(bundleid) REFERENCES bundles(bundleid), "
    "CONSTRAINT unique_block_hashes UNIQUE(legacy_md5, sha1));\n"
    "create index if not exists blocks_md5 on blocks (legacy_md5);\n"
    "create index if not exists blocks_sha1 on blocks (sha1);\n"
    "create index if not exists blocks_bundleid on blocks (bundleid);\n"
    "create table if not exists directories (directoryid integer PRIMARY KEY, parentdirectoryid integer, "
    "path text not null COLLATE BINARY);\n"
    "create unique index if not exists directories_path on directories (path);\n"
    "create index if not exists directories_parentdirectoryid on directories (parentdirectoryid);\n"
    "create table if not exists files (fileid integer PRIMARY KEY, directoryid integer not null, "
    "filename text not null COLLATE BINARY, metadata text null COLLATE BINARY, size integer not null, "
    "dataoffset integer not null, type integer not null, lastmodified integer not null, "
    "addedinsnapshotid integer not null, lastsnapshotid integer not null, cleanupindex integer not null, "
    "backupconfigurationid TEXT not null, deviceid integer not null, devicefileid integer not null, "
    "blockdata blob, digest text, notvalidflag integer default 0, mtimens integer, ctimens integer, "
    "FOREIGN KEY(directoryid) REFERENCES directories(directoryid), "
    "FOREIGN KEY(addedinsnapshotid) REFERENCES snapshots(snapshotid), "
    "FOREIGN KEY(backupconfigurationid) REFERENCES backupconfigurations(backupconfigurationid), "
    "CONSTRAINT unique_constraint UNIQUE (filename, directoryid, addedinsnapshotid, lastsnapshotid, "
    "backupconfigurationid));\n"
    "create index if not exists files_directory on files (directoryid);\n"
    "create index if not exists files_device on files (deviceid, devicefileid);\n"
    "create index if not exists files_filename on files (filename);\n"
    "create table if not exists bundles (bundleid integer PRIMARY KEY, md5 text, totalsize integer not null, "
    "garbagesize integer not null, deleteflag integer, notvalidflag integer default 0);\n"
    "create table if not exists fileblocks (fileid integer not null, blockid integer not null, "
    "idx integer not null, FOREIGN KEY(fileid) REFERENCES files(fileid));\n"
    "create index if not exists fileblocks_fileid on fileblocks (fileid, idx);\n"
    "create index if not exists fileblocks_blockid on fileblocks (blockid);\n"
    "create table if not exists backupconfigurations (backupconfigurationid TEXT PRIMARY KEY, legacyguid text, "
    "externalid TEXT not null, cleanupdays integer not null, removed integer not null default 0);\n"
    "create table if not exists keyvalues (keyvalueid integer PRIMARY KEY, key text not null, intvalue integer, "
    "strvalue text);\n"
    "create unique index if not exists keyvalues_key on keyvalues (key);";

// The browse cache and the index its listings look children up by.
const char* const kSnapshotDirsTable =
    "create  table if not exists _snapshotdirs_ (directoryid integer not null, parentdirectoryid integer); "
    "create index if not exists _snapshotdirs_parentdirectoryid on _snapshotdirs_ (parentdirectoryid);";

// The work tables, emptied at every open by dropping and creating them again.
const char* const kWorkTables =
    "DROP TABLE IF EXISTS backupsearch_backupfiles;\n"
    "CREATE TABLE backupsearch_backupfiles (backupfileid integer PRIMARY KEY AUTOINCREMENT, oldfileid integer, "
    "directoryid integer not null, filename text not null COLLATE BINARY, size integer not null, "
    "type integer not null, status integer not null, CONSTRAINT unique_backup_search UNIQUE(directoryid,filename));\n"
    "DROP TABLE IF EXISTS backupsearch_backupdirectories;\n"
    "CREATE TABLE backupsearch_backupdirectories (directoryid integer PRIMARY KEY, "
    "path text not null COLLATE BINARY, visited integer not null);\n"
    "DROP TABLE IF EXISTS backupsearch_removebundles;\n"
    "CREATE TABLE backupsearch_removebundles (bundleid integer PRIMARY KEY, garbagesize integer not null, "
    "totalsize integer not null);\n"
    "DROP TABLE IF EXISTS backupsearch_remapping;\n"
    "CREATE TABLE backupsearch_remapping (remappingid integer PRIMARY KEY, blockid integer not null, "
    "blocklen integer not null, oldbundleid integer not null, oldbundleoffset integer not null, "
    "newbundleid integer not null, newbundleoffset integer not null);\n"
    // Remapping the blocks looks each moved block up, and the movement text reads one old bundle in offset order.
    "CREATE INDEX backupsearch_remapping_blockid on backupsearch_remapping (blockid);\n"
    "CREATE INDEX backupsearch_remapping_oldbundle on backupsearch_remapping (oldbundleid, oldbundleoffset);\n"
    "DROP TABLE IF EXISTS backupsearch_instructions;\n"
    "CREATE TABLE backupsearch_instructions (instructionid integer PRIMARY KEY, action integer not null, "
    "bundleid integer not null, totalsize integer not null, md5 text);\n"
    "DROP TABLE IF EXISTS backupsearch_restorelog;\n"
    "CREATE TABLE backupsearch_restorelog (restorefromsnapshotid integer not null, deviceid integer not null, "
    "devicefileid integer not null, snapshotid integer not null, directoryid integer not null, "
    "filename text not null, restorepath text not null);\n"
    "DROP INDEX IF EXISTS backupsearch_restorelog_id;\n"
    "CREATE INDEX backupsearch_restorelog_id on backupsearch_restorelog (restorefromsnapshotid, deviceid, "
    "devicefileid);";

}  // namespace

// Has to run outside a transaction: within one, SQLite ignores a change of foreign_keys and
// refuses to switch the journal to WAL. It takes no lock of its own, unlike SetBatchMemory, which
// later changes the same page cache.
void VaultDb::SetDatabasePragmas() {
  ZEL_TRACE();
  // The order inside this text matters too: page_size stands before journal_mode because SQLite no
  // longer changes the page size of a file that is in WAL mode.
  Exec(kConnectionSettings);
  // The minus sign makes SQLite read the number as KiB; without it the same number would count
  // pages, four times as much memory at 4096 bytes a page.
  Exec("PRAGMA cache_size = -" + std::to_string(DEFAULT_PAGE_CACHE_KIB) + ";");
}

// One switch for both directions: a positive pageCacheKiB enters batch mode, while zero or less
// puts the default settings back, and checkpointPages is then ignored. The settings belong to the
// connection, so they stay until the next call changes them.
void VaultDb::SetBatchMemory(std::int64_t pageCacheKiB, std::int64_t checkpointPages) {
  CriticalSection::ScopedLock lock(mLock);
  const bool batch = pageCacheKiB > 0;
  // SQLite deletes the connection's existing temporary tables and indexes when temp_store changes,
  // so nothing kept in one may be needed across this call.
  Exec(batch ? "PRAGMA temp_store = MEMORY;" : "PRAGMA temp_store = DEFAULT;");
  const std::int64_t pages = batch ? checkpointPages : DEFAULT_CHECKPOINT_PAGES;
  // SQLite's default keeps a log file at the largest size it ever reached.
  const std::int64_t limit = batch ? pages * PragmaIntegerLocked("PRAGMA page_size;") : -1;
  // The size limit is the same threshold in bytes: 10000 pages of 4096 bytes give 40960000. A log
  // that grew past it is cut back to that size when SQLite starts it anew after a checkpoint; the
  // -1 used outside a batch means no limit.
  Exec("PRAGMA wal_autocheckpoint = " + std::to_string(pages) + ";");
  Exec("PRAGMA journal_size_limit = " + std::to_string(limit) + ";");
  ZEL_LOG_INFO("Vault database log {checkpoint_pages=" << pages << ", journal_size_limit=" << limit << "}");
  // The batch flag only reaches the log line there; the size is chosen here.
  SetPageCacheLocked(batch ? pageCacheKiB : DEFAULT_PAGE_CACHE_KIB, batch);
}

// Lets the log take about an eighth of the room left once the database's own size is set aside.
// With 10 GiB of room, a 2 GiB database and 4096-byte pages, 8 GiB are spare, an eighth is 1 GiB,
// and that makes 262144 pages before the bounds are applied.
std::int64_t VaultDb::BatchCheckpointPages(std::uint64_t roomBytes, std::uint64_t databaseBytes,
                                           std::uint64_t pageBytes) {
  // The values are unsigned: without the comparison, a database larger than the room would wrap
  // round to a huge spare size instead of 0.
  const std::uint64_t spare = roomBytes > databaseBytes ? roomBytes - databaseBytes : 0;
  // The lower bound of 1 keeps a page size of 0 from dividing by zero.
  const std::uint64_t pages = spare / 8 / std::max<std::uint64_t>(pageBytes, 1);
  // The upper bound is applied while the number is still unsigned, so the cast cannot turn a huge
  // count negative. The clamp then supplies the lower bound: with no spare room at all the answer
  // is still DEFAULT_CHECKPOINT_PAGES, not 0, which would turn automatic checkpoints off.
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::min<std::uint64_t>(pages, BATCH_CHECKPOINT_PAGES)),
                                  DEFAULT_CHECKPOINT_PAGES, BATCH_CHECKPOINT_PAGES);
}

std::int64_t VaultDb::BatchCheckpointPagesForRoom(std::uint64_t roomBytes) {
  CriticalSection::ScopedLock lock(mLock);
  try {
    const std::uint64_t pageBytes = static_cast<std::uint64_t>(PragmaIntegerLocked("PRAGMA page_size;"));
    return BatchCheckpointPages(roomBytes, DatabaseBytesLocked(), pageBytes);
  }
  VAULTDB_CATCH()
}

bool VaultDb::CopyLogIntoFile() {
  CriticalSection::ScopedLock lock(mLock);
  return EmptyLog();
}

// The size as SQLite counts it, including pages that so far exist only in the log, so it can
// exceed the size of the file on disk.
std::uint64_t VaultDb::GetDatabaseBytes() {
  CriticalSection::ScopedLock lock(mLock);
  try {
    return DatabaseBytesLocked();
  }
  VAULTDB_CATCH()
}

// How much the main file has yet to grow when the log's pages are copied into it: 1000 pages of
// 4096 bytes against a file of 3072000 bytes give 1024000. A file that is already as large as the
// database, or larger, gives 0 rather than a wrapped difference.
std::uint64_t VaultDb::GetCheckpointGrowth() {
  CriticalSection::ScopedLock lock(mLock);
  try {
    const std::uint64_t database = DatabaseBytesLocked();
    const std::uint64_t file = FileBytesLocked();
    return database > file ? database - file : 0;
  }
  VAULTDB_CATCH()
}

// The caller holds mLock, as for the other methods with this ending. Both factors are widened to
// 64 bits before they are multiplied, so databases beyond 4 GiB come out right.
std::uint64_t VaultDb::DatabaseBytesLocked() {
  return static_cast<std::uint64_t>(PragmaIntegerLocked("PRAGMA page_count;")) *
         static_cast<std::uint64_t>(PragmaIntegerLocked("PRAGMA page_size;"));
}

// Asks SQLite's own open handle of the main database for its size, which leaves out the log. The
// handle stays SQLite's and must not be closed here.
std::uint64_t VaultDb::FileBytesLocked() {
  sqlite3_file* file = nullptr;
  sqlite3_int64 size = 0;
  // The order of the tests matters: each one guards the next, and pMethods is null when SQLite has
  // no open file behind the handle.
  if (sqlite3_file_control(GetConnection(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0) {
    ZEL_THROW(ExCode::Database, "Cannot read the size of the database file {path=" + GetPath().GetText() + "}");
  }
  return static_cast<std::uint64_t>(size);
}

std::int64_t VaultDb::PragmaIntegerLocked(const char* pragma) {
  int rows = 0;
  int columns = 0;
  char** table = GetTable(pragma, rows, columns);
  const std::int64_t value = rows == 1 && columns == 1 && table[1] != nullptr ? std::atoll(table[1]) : -1;
  // Freed before the check, so that the throw below does not leak the table; the number has been
  // copied out by then.
  FreeTable(table);
  if (value < 0) {
    ZEL_THROW(ExCode::Database, std::string("Unexpected answer to ") + pragma);
  }
  return value;
}

// Resizes the page cache alone and leaves temp_store and the checkpoint settings as they are. It
// cannot restore the default, as zero is refused; SetBatchMemory does that.
void VaultDb::SetBatchPageCache(std::int64_t pageCacheKiB) {
  ZEL_ASSERT(pageCacheKiB > 0);
  CriticalSection::ScopedLock lock(mLock);
  SetPageCacheLocked(pageCacheKiB, true);
}

// Expects a positive size, because the minus sign is put in front of it as text.
void VaultDb::SetPageCacheLocked(std::int64_t pageCacheKiB, bool batch) {
  Exec("PRAGMA cache_size = -" + std::to_string(pageCacheKiB) + ";");
  ZEL_LOG_INFO("Vault database memory {page_cache_kib=" << pageCacheKiB << ", batch=" << batch << "}");
}

// Brings the file to a usable schema by its stored version: 0 creates, SCHEMA_VERSION changes
// nothing, and any other number goes to UpgradeSchema.
void VaultDb::CreateDatabaseTables() {
  ZEL_TRACE();
  try {
    ZEL_LOG_DEBUG("Checking database user_version");
    int rows = 0;
    int columns = 0;
    char** table = GetTable("PRAGMA user_version;", rows, columns);
    // SQLite reports 0 for a file whose user_version was never set, which is how a new file is
    // told apart.
    const int version = rows == 1 && columns == 1 && table[1] != nullptr ? std::atoi(table[1]) : 0;
    FreeTable(table);

    if (version == 0) {
      ZEL_LOG_DEBUG("Creating new database schema from scratch");
      ExecInTransaction(kCreationScript);
    } else if (version != SCHEMA_VERSION) {
      ZEL_LOG_DEBUG("Upgrading VaultDB schema {from=" << version << ", to=" << SCHEMA_VERSION << "}");
      // This branch only warns; control still passes to UpgradeSchema with such a version.
      if (version > SCHEMA_VERSION || version < OLDEST_UPGRADABLE_VERSION) {
        // Written by a newer agent, or older than any upgrade knows: used as it stands.
        ZEL_LOG_WARN("Vault database schema version is not one this agent upgrades {version="
                     << version << ", supported=" << OLDEST_UPGRADABLE_VERSION << "-" << SCHEMA_VERSION << "}");
      }
      try {
        UpgradeSchema(version);
      }
      VAULTDB_CATCH()
    }

    try {
      // Run whatever the version was, because the creation script does not contain this table; on
      // a file that already has it, nothing changes and its rows stay.
      Exec(kSnapshotDirsTable);
    }
    VAULTDB_CATCH()
  }
  VAULTDB_CATCH()
}

// Prepares the connection for a search, and discards whatever findings an earlier one left in the
// work tables.
void VaultDb::EnableBackupSearchCapability() {
  ZEL_TRACE();
  try {
    SetDatabasePragmas();
    // Stands before the registration because SQLite can prepare a statement only when the tables
    // it names exist.
    Exec(kWorkTables);
    RegisterBackupSearchStatements();
  }
  VAULTDB_CATCH()
}

}  // namespace zel
