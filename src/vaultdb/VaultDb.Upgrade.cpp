// Schema upgrades: one step per version, from 6 (the oldest handled) to 21.
//
// Each step's table work and its new version commit in one transaction (user_version lives in the file header,
// which the transaction covers), so a failure or a crash anywhere leaves the file at the previous version with
// the previous tables, and the next open runs the step again. Connection settings that cannot change inside a
// transaction (foreign keys, journal mode) are switched around it.
//
// Table renames run with legacy_alter_table on: since SQLite 3.26 a rename otherwise rewrites the REFERENCES
// clauses of other tables, and renaming files, snapshots and backupconfigurations away (step 19) would leave
// fileblocks and files pointing at dropped tables.

#include "vaultdb/VaultDb.h"

#include "vaultdb/VaultDbSupport.h"

#include <sqlite3.h>

#include <cstdlib>
#include <string>

namespace zel {
namespace {

// Brings an older vault file up to the current tables by walking a fixed table of SQL steps, one
// version at a time. UpgradeSchema asks FindStep for the entry whose from equals the version
// reached so far, runs its three scripts in order, and moves on by one until no entry matches. The
// table is the only place that knows where the chain ends. A step has no target field: the target
// is from + 1 by construction, so a new step needs the next free number and must leave exactly the
// tables that the following step expects.
struct UpgradeStep {
  // The version the file has before the step. The values run from 6 to 20 without a gap, and they
  // must stay so: a missing number would end the upgrade loop there without an error, leaving the
  // file at that version.
  int from;
  const char* before;  // connection settings before the transaction
  const char* body;    // the table work, committed with the new version
  // Runs when the new version is already committed, so the step is not repeated if this script
  // fails. Work that the tables depend on therefore belongs in body, and only settings belong
  // here.
  const char* after;   // connection settings after the commit
};

// With enforcement on, SQLite's DROP TABLE first deletes the table's rows implicitly, and that
// fails when other tables still refer to them, as files does to snapshots in step 15. Enforcement
// also has to be off for legacy_alter_table to leave REFERENCES clauses alone during a rename;
// with it on, SQLite rewrites them in either mode.
const char* const kForeignKeysOff = "PRAGMA foreign_keys=OFF;";
// Switching enforcement on does not check the rows already stored; SQLite applies it to later
// changes only. Each body must therefore keep the references intact by itself. Step 19, for
// example, turns configuration id 7 into '7' in files, snapshots and backupconfigurations alike,
// so that the rows still match.
const char* const kForeignKeysOn = "PRAGMA foreign_keys=ON;";

// Older schemas, as each step finds them: version 6 holds directories, blocks (hash1, hash2, cleanupindex, size,
// chunkid, chunkoffset), chunks (chunkid, totalsize, garbagesize, deleteflag), files (with backupjobid and
// lastbackupid), fileblocks, backups, backupjobs (backupjobid, backupjobguid, cleanupdays) and keyvalues.
const UpgradeStep kSteps[] = {
    {6, "", "CREATE INDEX IF NOT EXISTS directories_parentdirectoryid on directories (parentdirectoryid);", ""},
    {7, "",
     "CREATE INDEX IF NOT EXISTS blocks_cleanupindex on blocks (cleanupindex);\n"
     "CREATE INDEX IF NOT EXISTS chunks_deleteflag on chunks (deleteflag);\n"
     "CREATE INDEX IF NOT EXISTS files_filename on files (filename);\n"
     "CREATE INDEX IF NOT EXISTS files_cleanupindex on files (cleanupindex);\n"
     "CREATE INDEX IF NOT EXISTS files_backupjob on files (backupjobid);\n"
     "CREATE INDEX IF NOT EXISTS files_lastbackup on files (lastbackupid);",
     ""},
    {8, "",
     "DROP INDEX IF EXISTS blocks_cleanupindex;\n"
     "DROP INDEX IF EXISTS chunks_deleteflag;\n"
     "DROP INDEX IF EXISTS files_cleanupindex;\n"
     "DROP INDEX IF EXISTS files_backupjob;\n"
     "DROP INDEX IF EXISTS files_lastbackup;",
     ""},
    {9, "", "ALTER TABLE chunks ADD COLUMN md5 text null;", ""},
    // Chunks become bundles; blocks keep their two-integer hash.
    {10, "",
     "CREATE TABLE blocks_temporary_table (blockid integer PRIMARY KEY, hash1 integer not null, "
     "hash2 integer not null, cleanupindex integer not null, size integer not null, bundleid integer not null, "
     "bundleoffset integer not null);\n"
     "INSERT INTO blocks_temporary_table SELECT blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset "
     "FROM blocks;\n"
     "DROP TABLE blocks;\n"
     "CREATE TABLE blocks (blockid integer PRIMARY KEY, hash1 integer not null, hash2 integer not null, "
     "cleanupindex integer not null, size integer not null, bundleid integer not null, "
     "bundleoffset integer not null);\n"
     "CREATE INDEX IF NOT EXISTS blocks_hash on blocks (hash1);\n"
     "CREATE INDEX IF NOT EXISTS blocks_bundleid on blocks (bundleid);\n"
     "INSERT INTO blocks (blockid, hash1, hash2, cleanupindex, size, bundleid, bundleoffset) "
     "SELECT blockid, hash1, hash2, cleanupindex, size, bundleid, bundleoffset FROM blocks_temporary_table;\n"
     "DROP TABLE blocks_temporary_table;\n"
     "CREATE TABLE bundles_temporary_table (bundleid integer PRIMARY KEY, digest text null, "
     "totalsize integer not null, garbagesize integer not null, deleteflag integer);\n"
     "INSERT INTO bundles_temporary_table SELECT chunkid, md5, totalsize, garbagesize, deleteflag FROM chunks;\n"
     "DROP TABLE chunks;\n"
     "CREATE TABLE bundles (bundleid integer PRIMARY KEY, digest text null, totalsize integer not null, "
     "garbagesize integer not null, deleteflag integer);\n"
     "CREATE INDEX IF NOT EXISTS bundles_deleteflag on bundles (deleteflag);\n"
     "INSERT INTO bundles (bundleid, digest, totalsize, garbagesize, deleteflag) "
     "SELECT bundleid, digest, totalsize, garbagesize, deleteflag FROM bundles_temporary_table;\n"
     "DROP TABLE bundles_temporary_table;\n"
     "ALTER TABLE files ADD COLUMN digest text null;",
     ""},
    // Backups become snapshots.
    {11, "",
     "CREATE TABLE snapshots (snapshotid integer PRIMARY KEY AUTOINCREMENT, startdate integer not null, "
     "state integer not null, cleanupindex integer null, backupjobid integer not null);\n"
     "INSERT INTO snapshots SELECT * FROM backups;\n"
     "DROP TABLE backups;\n"
     "CREATE TABLE files_new (fileid integer PRIMARY KEY, directoryid integer not null, "
     "filename text not null COLLATE BINARY, metadata text null COLLATE BINARY, size integer not null, "
     "dataoffset integer not null, type integer not null, lastmodified integer not null, "
     "addedinsnapshotid integer not null, lastsnapshotid integer not null, cleanupindex integer not null, "
     "backupjobid integer not null, deviceid integer not null, devicefileid integer not null, blockdata text, "
     "digest text);\n"
     "INSERT INTO files_new SELECT * from files;\n"
     "DROP TABLE files;\n"
     "ALTER TABLE files_new RENAME TO files;\n"
     "CREATE INDEX files_directory on files (directoryid);\n"
     "CREATE INDEX files_device on files (deviceid, devicefileid);\n"
     "CREATE INDEX files_filename on files (filename);",
     ""},
    // Backup jobs become backup configurations.
    {12, "",
     "CREATE TABLE backupconfigurations (backupconfigurationid integer PRIMARY KEY AUTOINCREMENT, "
     "legacyguid text, externalid integer, cleanupdays integer not null);\n"
     "INSERT INTO backupconfigurations SELECT backupjobid, backupjobguid, NULL, cleanupdays FROM backupjobs;\n"
     "DROP TABLE backupjobs;\n"
     "CREATE TABLE snapshots_new (snapshotid integer PRIMARY KEY AUTOINCREMENT, startdate integer not null, "
     "state integer not null, cleanupindex integer null, backupconfigurationid integer not null);\n"
     "INSERT INTO snapshots_new SELECT * FROM snapshots;\n"
     "DROP TABLE snapshots;\n"
     "ALTER TABLE snapshots_new RENAME TO snapshots;\n"
     "CREATE TABLE files_new (fileid integer PRIMARY KEY, directoryid integer not null, "
     "filename text not null COLLATE BINARY, metadata text null COLLATE BINARY, size integer not null, "
     "dataoffset integer not null, type integer not null, lastmodified integer not null, "
     "addedinsnapshotid integer not null, lastsnapshotid integer not null, cleanupindex integer not null, "
     "backupconfigurationid integer not null, deviceid integer not null, devicefileid integer not null, "
     "blockdata text, digest text);\n"
     "INSERT INTO files_new SELECT * from files;\n"
     "DROP TABLE files;\n"
     "ALTER TABLE files_new RENAME TO files;\n"
     "CREATE INDEX files_directory on files (directoryid);\n"
     "CREATE INDEX files_device on files (deviceid, devicefileid);\n"
     "CREATE INDEX files_filename on files (filename);",
     ""},
    // In-line data becomes a blob.
    {13, "",
     "CREATE TABLE files_new (fileid integer PRIMARY KEY, directoryid integer not null, "
     "filename text not null COLLATE BINARY, metadata text null COLLATE BINARY, size integer not null, "
     "dataoffset integer not null, type integer not null, lastmodified integer not null, "
     "addedinsnapshotid integer not null, lastsnapshotid integer not null, cleanupindex integer not null, "
     "backupconfigurationid integer not null, deviceid integer not null, devicefileid integer not null, "
     "blockdata blob, digest text);\n"
     "INSERT INTO files_new SELECT * from files;\n"
     "DROP TABLE files;\n"
     "ALTER TABLE files_new RENAME TO files;\n"
     "CREATE INDEX IF NOT EXISTS files_directory on files (directoryid);\n"
     "CREATE INDEX IF NOT EXISTS files_device on files (deviceid, devicefileid);\n"
     "CREATE INDEX IF NOT EXISTS files_filename on files (filename);",
     ""},
    // Legacy block hashes become text; the vault is marked legacy.
    {14, "",
     "insert into keyvalues(key, intvalue) values('is_legacy_vault', 1);\n"
     "CREATE TABLE IF NOT EXISTS blocks_new (blockid integer PRIMARY KEY, legacy_md5 text null COLLATE BINARY, "
     "sha1 text null COLLATE BINARY, cleanupindex integer not null, size integer not null, "
     "bundleid integer not null, bundleoffset integer not null);\n"
     "INSERT INTO blocks_new SELECT blockid, Int64PairToHex(hash1, hash2), NULL, cleanupindex, size, bundleid, "
     "bundleoffset FROM blocks;\n"
     "DROP TABLE blocks;\n"
     "ALTER TABLE blocks_new RENAME TO blocks;\n"
     "CREATE INDEX blocks_md5 on blocks (legacy_md5);\n"
     "CREATE INDEX blocks_sha1 on blocks (sha1);\n"
     "CREATE INDEX blocks_bundleid on blocks (bundleid);\n"
     "CREATE TABLE IF NOT EXISTS bundles_new (bundleid integer PRIMARY KEY, md5 text null COLLATE BINARY, "
     "totalsize integer not null, garbagesize integer not null, deleteflag integer);\n"
     "INSERT INTO bundles_new SELECT * from bundles;\n"
     "DROP TABLE bundles;\n"
     "ALTER TABLE bundles_new RENAME TO bundles;",
     ""},
    // Constraints and foreign keys. Duplicate rows that the new unique constraint would refuse are removed
    // first, with their block lists: of several current versions of one entry (same directory, name and
    // configuration) the newest row stays, and of rows equal in every column of the constraint, too.
    {15, kForeignKeysOff,
     "CREATE TABLE IF NOT EXISTS blocks_new (blockid integer PRIMARY KEY, "
     "legacy_md5 text not null COLLATE BINARY DEFAULT '', sha1 text not null COLLATE BINARY DEFAULT '', "
     "cleanupindex integer not null, size integer not null, bundleid integer not null, "
     "bundleoffset integer not null, FOREIGN KEY(bundleid) REFERENCES bundles(bundleid), "
     "CONSTRAINT unique_block_hashes UNIQUE(legacy_md5, sha1));\n"
     "INSERT INTO blocks_new SELECT blockid, IFNULL(legacy_md5, ''), IFNULL(sha1, ''), cleanupindex, size, "
     "bundleid, bundleoffset FROM blocks;\n"
     "DROP TABLE blocks;\n"
     "ALTER TABLE blocks_new RENAME TO blocks;\n"
     "CREATE INDEX blocks_md5 on blocks (legacy_md5);\n"
     "CREATE INDEX blocks_sha1 on blocks (sha1);\n"
     "CREATE INDEX blocks_bundleid on blocks (bundleid);\n"
     "CREATE TABLE IF NOT EXISTS files_new (fileid integer PRIMARY KEY, directoryid integer not null, "
     "filename text not null COLLATE BINARY, metadata text null COLLATE BINARY, size integer not null, "
     "dataoffset integer not null, type integer not null, lastmodified integer not null, "
     "addedinsnapshotid integer not null, lastsnapshotid integer not null, cleanupindex integer not null, "
     "backupconfigurationid integer not null, deviceid integer not null, devicefileid integer not null, "
     "blockdata blob, digest text, FOREIGN KEY(directoryid) REFERENCES directories(directoryid), "
     "FOREIGN KEY(addedinsnapshotid) REFERENCES snapshots(snapshotid), "
     "FOREIGN KEY(backupconfigurationid) REFERENCES backupconfigurations(backupconfigurationid), "
     "CONSTRAINT unique_constraint UNIQUE (filename, directoryid, addedinsnapshotid, lastsnapshotid, "
     "backupconfigurationid));\n"
     "DELETE FROM fileblocks WHERE fileid IN (SELECT f.fileid FROM files AS f WHERE f.lastsnapshotid=2000000000 "
     "AND EXISTS (SELECT 1 FROM files AS g WHERE g.lastsnapshotid=2000000000 AND g.directoryid=f.directoryid "
     "AND g.filename=f.filename AND g.backupconfigurationid=f.backupconfigurationid AND g.fileid>f.fileid));\n"
     "DELETE FROM files WHERE lastsnapshotid=2000000000 AND EXISTS (SELECT 1 FROM files AS g "
     "WHERE g.lastsnapshotid=2000000000 AND g.directoryid=files.directoryid AND g.filename=files.filename "
     "AND g.backupconfigurationid=files.backupconfigurationid AND g.fileid>files.fileid);\n"
     "DELETE FROM fileblocks WHERE fileid IN (SELECT f.fileid FROM files AS f WHERE EXISTS (SELECT 1 FROM files "
     "AS g WHERE g.directoryid=f.directoryid AND g.filename=f.filename AND g.addedinsnapshotid=f.addedinsnapshotid "
     "AND g.lastsnapshotid=f.lastsnapshotid AND g.backupconfigurationid=f.backupconfigurationid "
     "AND g.fileid>f.fileid));\n"
     "DELETE FROM files WHERE EXISTS (SELECT 1 FROM files AS g WHERE g.directoryid=files.directoryid "
     "AND g.filename=files.filename AND g.addedinsnapshotid=files.addedinsnapshotid "
     "AND g.lastsnapshotid=files.lastsnapshotid AND g.backupconfigurationid=files.backupconfigurationid "
     "AND g.fileid>files.fileid);\n"
     "INSERT INTO files_new select * from files;\n"
     "DROP TABLE files;\n"
     "ALTER TABLE files_new RENAME TO files;\n"
     "CREATE INDEX IF NOT EXISTS files_directory on files (directoryid);\n"
     "CREATE INDEX IF NOT EXISTS files_device on files (deviceid, devicefileid);\n"
     "CREATE INDEX IF NOT EXISTS files_filename on files (filename);\n"
     "CREATE TABLE IF NOT EXISTS snapshots_new (snapshotid integer PRIMARY KEY AUTOINCREMENT, "
     "startdate integer not null, state integer not null, cleanupindex integer null, "
     "backupconfigurationid integer not null);\n"
     "INSERT INTO snapshots_new SELECT * FROM snapshots;\n"
     "DROP TABLE snapshots;\n"
     "ALTER TABLE snapshots_new RENAME TO snapshots;\n"
     "CREATE TABLE IF NOT EXISTS fileblocks_new (fileid integer not null, blockid integer not null, "
     "idx integer not null, FOREIGN KEY(fileid) REFERENCES files(fileid));\n"
     "INSERT INTO fileblocks_new select * from fileblocks;\n"
     "DROP TABLE fileblocks;\n"
     "ALTER TABLE fileblocks_new RENAME TO fileblocks;\n"
     "CREATE INDEX IF NOT EXISTS fileblocks_fileid on fileblocks (fileid, idx);\n"
     "CREATE INDEX IF NOT EXISTS fileblocks_blockid on fileblocks (blockid);",
     kForeignKeysOn},
    // Removable configurations. Every configuration needs an external id now; one carried over from backup jobs
    // without it takes its legacy GUID (the job's id at the account service), else its own id.
    {16, kForeignKeysOff,
     "CREATE TABLE IF NOT EXISTS backupconfigurations_new (backupconfigurationid INTEGER PRIMARY KEY "
     "AUTOINCREMENT, legacyguid TEXT, externalid INTEGER not null, cleanupdays INTEGER not null, "
     "removed INTEGER not NULL default 0);\n"
     "INSERT INTO backupconfigurations_new(backupconfigurationid, legacyguid, externalid, cleanupdays) "
     "SELECT backupconfigurationid, legacyguid, COALESCE(externalid, legacyguid, backupconfigurationid), "
     "cleanupdays from backupconfigurations;\n"
     "DROP TABLE backupconfigurations;\n"
     "ALTER TABLE backupconfigurations_new RENAME TO backupconfigurations;",
     kForeignKeysOn},
    {17, "", "REINDEX;", ""},
    // Validation flags.
    {18, kForeignKeysOff,
     "ALTER TABLE bundles ADD COLUMN notvalidflag integer default 0;\n"
     "ALTER TABLE blocks ADD COLUMN notvalidflag integer default 0;\n"
     "ALTER TABLE files ADD COLUMN notvalidflag integer default 0;",
     kForeignKeysOn},
    // Backup configuration ids become text.
    {19, "PRAGMA journal_mode = DELETE;\nPRAGMA foreign_keys=OFF;",
     "DROP INDEX files_directory;\n"
     "DROP INDEX files_device;\n"
     "DROP INDEX files_filename;\n"
     "ALTER TABLE files RENAME TO tmpfiles;\n"
     "CREATE TABLE files (fileid INTEGER PRIMARY KEY, directoryid INTEGER not null, "
     "filename TEXT not null COLLATE BINARY, metadata TEXT null COLLATE BINARY, size INTEGER not null, "
     "dataoffset INTEGER not null, type INTEGER not null, lastmodified INTEGER not null, "
     "addedinsnapshotid INTEGER not null, lastsnapshotid INTEGER not null, cleanupindex INTEGER not null, "
     "backupconfigurationid TEXT not null, deviceid INTEGER not null, devicefileid INTEGER not null, "
     "blockdata BLOB, digest TEXT, notvalidflag INTEGER default 0, "
     "FOREIGN KEY(directoryid) REFERENCES directories(directoryid), "
     "FOREIGN KEY(addedinsnapshotid) REFERENCES snapshots(snapshotid), "
     "FOREIGN KEY(backupconfigurationid) REFERENCES backupconfigurations(backupconfigurationid), "
     "CONSTRAINT unique_constraint UNIQUE (filename, directoryid, addedinsnapshotid, lastsnapshotid, "
     "backupconfigurationid));\n"
     "INSERT INTO files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
     "addedinsnapshotid, lastsnapshotid, cleanupindex, backupconfigurationid, deviceid, devicefileid, blockdata, "
     "digest, notvalidflag) SELECT fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
     "addedinsnapshotid, lastsnapshotid, cleanupindex, CAST(backupconfigurationid AS TEXT), deviceid, "
     "devicefileid, blockdata, digest, notvalidflag FROM tmpfiles;\n"
     "DROP TABLE tmpfiles;\n"
     "CREATE INDEX files_directory on files (directoryid);\n"
     "CREATE INDEX files_device on files (deviceid, devicefileid);\n"
     "CREATE INDEX files_filename on files (filename);\n"
     "ALTER TABLE snapshots RENAME TO tmpsnapshots;\n"
     "CREATE TABLE snapshots (snapshotid INTEGER PRIMARY KEY AUTOINCREMENT, startdate INTEGER not null, "
     "state INTEGER not null, cleanupindex INTEGER null, backupconfigurationid TEXT not null);\n"
     "INSERT INTO snapshots (snapshotid, startdate, state, cleanupindex, backupconfigurationid) "
     "SELECT snapshotid, startdate, state, cleanupindex, CAST(backupconfigurationid AS TEXT) FROM tmpsnapshots;\n"
     "DROP TABLE tmpsnapshots;\n"
     "ALTER TABLE backupconfigurations RENAME TO tmpbkupconfs;\n"
     "CREATE TABLE backupconfigurations (backupconfigurationid TEXT PRIMARY KEY, legacyguid TEXT, "
     "externalid INTEGER not null, cleanupdays INTEGER not null, removed INTEGER not null default 0);\n"
     "INSERT INTO backupconfigurations (backupconfigurationid, legacyguid, externalid, cleanupdays, removed) "
     "SELECT CAST(backupconfigurationid AS TEXT), legacyguid, externalid, cleanupdays, removed FROM tmpbkupconfs;\n"
     "DROP TABLE tmpbkupconfs;",
     "PRAGMA foreign_keys=ON;\nPRAGMA journal_mode = WAL;"},
    // The change stamp of a file version (both times in nanoseconds); the rows already there keep NULL, which
    // the next backup fills in for each file it finds unchanged.
    {20, "", "ALTER TABLE files ADD COLUMN mtimens integer;\nALTER TABLE files ADD COLUMN ctimens integer;", ""},
};

// Searches by from and not by position, so the index in kSteps carries no meaning and the order of
// the entries is for the reader. If two entries had the same from, the first would win and the
// second would never run.
const UpgradeStep* FindStep(int from) {
  // The reference matters: the address of the element is returned below, and a loop variable taken
  // by value would be gone once the function returns.
  for (const UpgradeStep& step : kSteps) {
    if (step.from == from) {
      // Points into the constant table, which lives as long as the program, so the caller neither
      // frees it nor has to copy it.
      return &step;
    }
  }
  // Null is the normal end of the upgrade, not an error. It comes for 21, the version after the
  // last step, and likewise for a number below 6 or above 21.
  return nullptr;
}

}  // namespace

// Expects the version that the file's tables really have, because steps such as 9, which adds a
// column, fail when run on tables that already contain their change. The connection must already
// know the SQL function Int64PairToHex, which step 14 calls and SQLite does not provide. A version
// without a step returns normally with the tables untouched, so a normal return alone does not
// prove that the file is at 21. On failure the exception reaches the caller, and the steps
// committed before it remain.
void VaultDb::UpgradeSchema(int fromVersion) {
  ZEL_TRACE();
  // Fetched ahead of the loop for the handler below, which talks to SQLite directly; the regular
  // path goes through the Exec helpers.
  sqlite3* db = GetConnection();
  // Set once for all steps, as it is a setting of the connection and not of the file. It is
  // switched outside the try block, so the handler only deals with failures that come after it.
  Exec("PRAGMA legacy_alter_table=ON;");
  try {
    // The condition looks up the step anew on each pass, and a null pointer ends the loop.
    // Starting from 18, the passes run steps 18, 19 and 20; then FindStep(21) returns null. The
    // increment matches the version + 1 written in the step's transaction, so the counter and the
    // file stay in agreement.
    for (int version = fromVersion; const UpgradeStep* step = FindStep(version); ++version) {
      // Has to be counted before step 16 runs: its new table declares externalid not null and
      // fills the gaps, so afterwards the affected rows can no longer be told apart. Files that
      // pass through step 12 in the same run are covered too, since that step inserts NULL as
      // externalid for every job it carries over. Three backup jobs at version 12 therefore give a
      // count of 3 here.
      if (version == 16) {
        int rows = 0;
        int columns = 0;
        // The result follows the layout of sqlite3_get_table: the column names come first, then
        // the values row by row, all as text, and the row count leaves out the names.
        char** table = GetTable("select count(*) from backupconfigurations where externalid is null;", rows, columns);
        // With one column, table[0] is the heading and table[1] the count. The shape and the
        // pointer are tested before the read, and any other result counts as 0, which merely drops
        // the warning; the step itself does not depend on this number.
        const int missing = rows == 1 && columns == 1 && table[1] != nullptr ? std::atoi(table[1]) : 0;
        // The number has been converted to an int by now, so nothing refers to the table's strings
        // after this call.
        FreeTable(table);
        // The log entry is written before the step has committed, so it appears again if the step
        // fails and a later call repeats it. The replacement itself happens in the step's
        // COALESCE: a row with no externalid, the legacyguid 'a-b' and id 3 gets 'a-b', and with
        // no legacyguid either it gets 3.
        if (missing > 0) {
          ZEL_LOG_WARN("Backup configurations without an external id take their legacy GUID as external id {count="
                       << missing << "}");
        }
      }
      // Must come before the transaction opens: SQLite silently ignores a change of foreign_keys
      // inside one, and the body would then run with enforcement still on.
      Exec(step->before);
      ExecInTransaction(std::string(step->body) + "\nPRAGMA user_version = " + std::to_string(version + 1) + ";");
      // Runs after each step and not once at the end, so the next step starts from the usual
      // settings. Step 17, for instance, runs with foreign keys on again after step 16 had them
      // off.
      Exec(step->after);
    }
  } catch (...) {
    // The connection goes back to its settings; the failed step's tables were rolled back with its version.
    sqlite3_exec(db, "PRAGMA foreign_keys=ON; PRAGMA legacy_alter_table=OFF;", nullptr, nullptr, nullptr);
    throw;
  }
  // The counterpart of the handler's reset for the successful path, also taken when no step ran.
  // Without it, later renames on this connection would still leave the references in other tables
  // unchanged.
  Exec("PRAGMA legacy_alter_table=OFF;");
}

}  // namespace zel
