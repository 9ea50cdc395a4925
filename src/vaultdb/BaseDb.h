#pragma once

// BaseDb: one SQLite connection to one database file, with a registry of prepared statements addressed by small
// integer ids. A derived class supplies its SQL functions, connection settings, tables and statement texts
// through four virtual steps that Open runs in a fixed order; every query afterwards borrows a compiled statement
// by id (SqlStatement.h) instead of preparing SQL again.
//
// Errors: every SQLite failure is zel::Exception 5004 with SQLite's extended result code and message in the text;
// a statement id outside the registry is 5007; misuse (opening twice, a registry id out of range, using a closed
// object) is a failed check, 9001. The maintenance operations (Vacuum, Analyze, IntegrityCheck, Reindex,
// SetJournalMode) answer false instead of throwing. No busy time-out is set: a lock held by another connection
// fails at once (5004 with SQLITE_BUSY), and a retry may help once that connection lets go.
//
// Threads: no lock of its own. One object must be used by one thread at a time (the derived class serialises its
// queries); Interrupt alone may be called from any thread. Never copied.

#include "foundation/Path.h"

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// Journal modes a connection can be switched to.
namespace SQLiteJournalMode {
enum Type : int {
  Truncate = 0,
  Delete = 1,
  Wal = 2,
};
}  // namespace SQLiteJournalMode

class BaseDb {
 public:
  BaseDb();
  // Closes the database; logs and swallows whatever that throws.
  virtual ~BaseDb();

  BaseDb(const BaseDb&) = delete;
  BaseDb& operator=(const BaseDb&) = delete;

  // Opens (creating when missing) the database file read-write and runs, in this order, BindFunctions,
  // SetDatabasePragmas, CreateDatabaseTables, RegisterSQLStatements and CompileSQLStatements. A zel::Exception
  // from those steps is logged at WARN, the database is closed and the exception rethrown with a 9014 frame.
  // Throws 9001 when already open (the open connection stays usable) and 5004 when SQLite cannot open the file
  // (the object stays closed and may be opened again).
  virtual void Open(const zel::Path& path);
  bool IsOpen() const { return mIsOpen; }
  // Leaves the file in rollback-journal (DELETE) mode: finalizes every statement, rolls back a transaction left
  // open, copies the write-ahead log into the file and cuts it to nothing (a truncating checkpoint), switches the
  // journal mode and closes the connection. A checkpoint that fails (a reader of an older state, a full drive) is
  // logged at INFO, a switch that fails (another connection still has the file open) at WARN, and the close goes on:
  // the log then keeps what was not copied, and the next opening reads it. Does nothing when not open. Throws 5004
  // when SQLite refuses to close the connection; the object is closed all the same.
  void Close();
  // Whether the last Close left every commit in the database file itself: the switch to rollback-journal mode took
  // (SQLite copies the log in and removes it) or, failing that, the truncating checkpoint copied the whole log in
  // (EmptyLog true). False when neither did (the log keeps commits the file lacks: a copy of the file alone is not the
  // database) and before any Close.
  bool ClosedWhole() const { return mClosedWhole; }

  // "BEGIN;", "COMMIT;" and "ROLLBACK;" on the connection's own statements. Not nested: a second begin, and a
  // commit or rollback without a transaction, fail with 5004 (logged at WARN, 9014 frame). 9001 when not open.
  void BeginTransaction();
  void CommitTransaction();
  void RollbackTransaction();
  // Whether the connection's last failure was a full drive: SQLITE_FULL, or an I/O error whose system call failed
  // with ENOSPC. Asked right after the failure, before anything else runs on the connection (a later statement's
  // result replaces it). False when not open.
  bool LastFailureWasDiskFull();
  // A savepoint inside the open transaction, on the connection's own statements: begin it, release it (its changes
  // join the transaction), or undo its changes and release it (the transaction stays open). Each one at a time,
  // not nested; 5004 on an SQLite error, 9001 when not open.
  void BeginSavepoint();
  void ReleaseSavepoint();
  void RollbackToSavepoint();

  // True when the connection is now in the mode. False without a connection (logged at INFO), on an SQLite error
  // and when SQLite keeps another mode (a transaction is open, another connection holds the file).
  bool SetJournalMode(SQLiteJournalMode::Type mode);

  // Maintenance. Each answers false without a connection (INFO "database is not open") and on any SQLite error;
  // none throws.
  bool Vacuum();
  bool Analyze();
  // True only when the check ran and reported the single row "ok"; quick runs "PRAGMA quick_check".
  bool IntegrityCheck(bool quick);
  // Rebuilds every index; logs WARN "reindex duration: N" when that took more than 300 seconds.
  bool Reindex();
  // Copies the write-ahead log into the file and cuts it to nothing (a truncating checkpoint, as Close runs). True
  // also when every frame was copied but the cut was refused (a reader of the latest state; logged at INFO): the
  // file then holds every commit, the log nothing it lacks. False, logged at INFO, when SQLite could not copy the
  // log whole (a reader of an older state, a transaction open on the connection, a full drive), and then the log
  // keeps what was not copied; true also in a journal mode without a log.
  bool EmptyLog();
  // Makes the statement running on the connection (in any thread) fail with 5004 (SQLITE_INTERRUPT). Safe from
  // any thread while the object is open.
  void Interrupt();
  // How long the connection waits for a lock another connection holds before the statement (or the close's
  // checkpoint) gives up; a derived class's connection settings set it at every open. Logged at INFO without a
  // connection.
  void SetBusyTimeout(int milliseconds);
  // Replaces SQLite's ASCII-only "NOCASE" collation on this connection by a Unicode-aware one (canonical
  // equivalence and case folding), for UTF-8 and for UTF-16 text. Call after Open; 9001 when SQLite refuses.
  void SetupUnicodeCollation();

 protected:
  // Open's steps, in the order Open calls them: BindFunctions, SetDatabasePragmas, CreateDatabaseTables,
  // RegisterSQLStatements.
  virtual void BindFunctions() {}
  virtual void RegisterSQLStatements() = 0;
  virtual void SetDatabasePragmas() = 0;
  virtual void CreateDatabaseTables() = 0;

  // The registry. SetStatementCount gives it count empty slots (ids 0 to count - 1), dropping every earlier text;
  // RegisterSQL stores the text of one id (9001 when the id is outside the registry) and, on an open connection,
  // compiles it at once (5004 when SQLite cannot, the id keeping its previous statement). A text may hold several
  // statements: all of them are compiled, in order (GetStatementSequence).
  void SetStatementCount(int count);
  void RegisterSQL(int index, const std::string& sql);
  void CompileSQLStatements();
  void CompileStatement(int i);
  void FinalizeStatements();
  // The first compiled statement of an id; null for an id never registered. 9001 when not open, 5007 for an id
  // outside the registry (negative ones included).
  sqlite3_stmt* GetStatement(int index);
  // Every compiled statement of an id's text, in order; empty for an id never registered. Same checks.
  std::vector<sqlite3_stmt*> GetStatementSequence(int index);
  // Number of slots of the registry.
  int GetStatementCount() const { return static_cast<int>(mSqlStatements.size()); }

  // Runs a script of one or more statements; stops at the first failing one (the earlier ones stay applied), logs
  // it at ERROR, pauses 500 ms (an interruption point) and throws 5004.
  void Exec(const std::string& sql);
  // Exec of the script between "BEGIN;" and "COMMIT;": all of it takes effect or none. On a failure the
  // transaction is rolled back before the 5004 leaves.
  void ExecInTransaction(const std::string& sql);
  // sqlite3_get_table: the first columns entries are the column names, then rows * columns values (null for
  // NULL). Release with FreeTable. 5004 on an SQLite error.
  char** GetTable(const std::string& sql, int& rows, int& columns);
  void FreeTable(char** table);

  // Read the connection; only while open.
  std::int64_t GetLastInsertRowId();
  int GetChangedRowcount();
  int GetErrorCode();
  std::string GetErrorMessage();
  // True while a transaction is open on the connection.
  bool InTransaction();

  sqlite3* GetConnection() const { return mDb; }
  const zel::Path& GetPath() const { return mPath; }

 private:
  // The compiled statements of an id, where the registry keeps them; GetStatement's checks.
  const std::vector<sqlite3_stmt*>& StatementsAt(int index) const;
  // Compiles every statement of the text; on failure finalizes what it compiled and throws 5004.
  std::vector<sqlite3_stmt*> PrepareAll(const std::string& sql);
  void RunTransactionStatement(sqlite3_stmt* statement);
  void CloseConnection();

  sqlite3* mDb;
  bool mIsOpen;
  bool mClosedWhole = false;
  zel::Path mPath;
  sqlite3_stmt* mBeginTransactionStatement;
  sqlite3_stmt* mCommitTransactionStatement;
  sqlite3_stmt* mRollbackTransactionStatement;
  sqlite3_stmt* mSavepointStatement;
  sqlite3_stmt* mReleaseSavepointStatement;
  sqlite3_stmt* mRollbackToSavepointStatement;
  // Index = statement id; an empty text means the id was never registered. mStatements holds the compiled
  // statements of each text in order (empty when there are none); same length as mSqlStatements.
  std::vector<std::string> mSqlStatements;
  std::vector<std::vector<sqlite3_stmt*>> mStatements;
};

// The collation function behind SetupUnicodeCollation: context 1 compares UTF-8 texts, any other context
// native-order UTF-16 texts; lengths are in bytes. Negative, zero or positive as text1 sorts before, equal to or
// after text2, ignoring case.
int UnicodeNoCaseCompare(void* context, int length1, const void* text1, int length2, const void* text2);
