#include "vaultdb/BaseDb.h"

#include "foundation/Checks.h"
#include "foundation/Sleep.h"
#include "vaultdb/SqlStatement.h"

#include <sqlite3.h>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <cctype>
#include <cerrno>
#include <exception>
#include <utility>

namespace {

const char* JournalModeName(SQLiteJournalMode::Type mode) {
  switch (mode) {
    case SQLiteJournalMode::Truncate:
      return "TRUNCATE";
    case SQLiteJournalMode::Delete:
      return "DELETE";
    case SQLiteJournalMode::Wal:
      return "WAL";
  }
  return "";
}

// Clearing the list afterwards keeps a second call from finalizing the same pointers again; null
// entries do no harm.
void FinalizeAll(std::vector<sqlite3_stmt*>& statements) {
  for (sqlite3_stmt* statement : statements) {
    sqlite3_finalize(statement);
  }
  statements.clear();
}

// Lets PrepareAll stop at trailing white space. The cast matters because isspace is undefined for
// negative char values, which UTF-8 bytes can be.
bool IsBlank(const char* text) {
  for (; *text != '\0'; ++text) {
    if (!std::isspace(static_cast<unsigned char>(*text))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The statement pointers must start as null, since CompileSQLStatements finalizes whatever they
// hold before preparing anew.
BaseDb::BaseDb()
    : mDb(nullptr),
      mIsOpen(false),
      mPath(""),
      mBeginTransactionStatement(nullptr),
      mCommitTransactionStatement(nullptr),
      mRollbackTransactionStatement(nullptr),
      mSavepointStatement(nullptr),
      mReleaseSavepointStatement(nullptr),
      mRollbackToSavepointStatement(nullptr) {}

// Nothing may escape a destructor, so a failure of Close ends in the log.
BaseDb::~BaseDb() {
  try {
    Close();
  } catch (const zel::Exception& e) {
    ZEL_LOG_ERROR("Exception: " << e.GetDescription());
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: " << e.what());
  } catch (...) {
    ZEL_LOG_ERROR("Exception destructing BaseDb");
  }
}

// Throws when already open, when the file cannot be opened, or when a later step fails; in the
// last case the database is closed again before the exception goes on.
void BaseDb::Open(const zel::Path& path) {
  ZEL_LOG_DEBUG("Opening local database: " << path.GetText());
  ZEL_LOG_DEBUG("DB engine memory usage before open: {current = " << sqlite3_memory_used() << ", highwater = "
                                                                  << sqlite3_memory_highwater(0) << "}");
  ZEL_ASSERT(!mIsOpen);  // before the path changes: the open connection keeps its own
  mPath = path;

  // Creates a missing file. The full mutex makes SQLite serialise calls on this handle, but it
  // does not guard the members of this class.
  const int result =
      sqlite3_open_v2(path.c_str(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (result != SQLITE_OK) {
    // The handle is null only when SQLite could not allocate it, and then the text comes from the
    // code. The copy is taken before the handle that owns the message is released.
    const std::string message = mDb != nullptr ? sqlite3_errmsg(mDb) : sqlite3_errstr(result);
    // The handle of a failed open serves nothing but its message: release it now, so that Close stays silent and
    // a later Open starts clean.
    sqlite3_close_v2(mDb);
    mDb = nullptr;
    ZEL_THROW(zel::ExCode::Database,
              "Failed to open database file " + path.GetText() + ": " + message + " (" + std::to_string(result) + ")");
  }
  // From here on result codes carry detail above the low byte, which is why LastFailureWasDiskFull
  // masks them.
  sqlite3_extended_result_codes(mDb, 1);
  // Set before the steps below, because Close returns at once while this is false and would leave
  // a failed opening connected.
  mIsOpen = true;

  try {
    ZEL_LOG_DEBUG("DB: Calling BindFunctions()");
    // The order matters: SQLite resolves functions, collations and table names while preparing, so
    // they must exist before the SQL that uses them is compiled.
    BindFunctions();
    ZEL_LOG_DEBUG("DB: Calling SetDatabasePragmas()");
    SetDatabasePragmas();
    ZEL_LOG_DEBUG("DB: Calling CreateDatabaseTables()");
    CreateDatabaseTables();
    ZEL_LOG_DEBUG("DB: Calling RegisterSQLStatements()");
    RegisterSQLStatements();
    ZEL_LOG_DEBUG("DB: Calling CompileSQLStatements()");
    CompileSQLStatements();
  } catch (zel::Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    // An opening that failed (often on a lock another process holds) closes without waiting for that lock again.
    sqlite3_busy_timeout(mDb, 0);
    try {
      Close();
    } catch (const std::exception& closeError) {
      ZEL_LOG_WARN("Closing after a failed open failed too: " << closeError.what());
    }
    e.AddStackFrame(boost::make_shared<zel::StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__,
                                                            zel::ExCode::Rethrown, std::string()));
    throw;
  } catch (...) {
    // An interruption (or any other failure) must not leave a half-built registry on an open connection.
    try {
      Close();
    } catch (const std::exception& closeError) {
      ZEL_LOG_WARN("Closing after a failed open failed too: " << closeError.what());
    }
    throw;
  }

  ZEL_LOG_DEBUG("DB engine memory usage after open: {current = " << sqlite3_memory_used() << ", highwater = "
                                                                 << sqlite3_memory_highwater(0) << "}");
}

// Does nothing when not open. An exception still leaves mIsOpen false, so a second call returns at
// once.
void BaseDb::Close() {
  if (!mIsOpen) {
    return;
  }
  ZEL_LOG_INFO("DB engine memory usage just before close: {current = " << sqlite3_memory_used() << ", highwater = "
                                                                       << sqlite3_memory_highwater(0) << "}");
  try {
    // The journal mode cannot change while a statement is active or a transaction is open, so every statement
    // goes first and an unfinished transaction is rolled back (closing would discard it anyway).
    FinalizeStatements();
    if (InTransaction()) {
      ZEL_LOG_WARN("Closing local database with an open transaction, rolling it back: " << mPath.GetText());
      sqlite3_exec(mDb, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    // The log goes into the file and is cut to nothing first: the switch below cannot happen while another
    // connection has the file open, and a log left whole would keep its room on the drive until a later opening.
    mClosedWhole = false;
    // A failure here or in the mode switches below is not fatal; the results only decide the
    // warning and mClosedWhole.
    const bool logEmptied = EmptyLog();
    SetJournalMode(SQLiteJournalMode::Truncate);
    bool deleteMode = SetJournalMode(SQLiteJournalMode::Delete);
    ZEL_LOG_INFO("Closing local database: " << mPath.GetText());
    if (!deleteMode) {
      deleteMode = SetJournalMode(SQLiteJournalMode::Delete);
    }
    if (!deleteMode) {
      ZEL_LOG_WARN("Local database stays in write-ahead-log mode {path="
                   << mPath.GetText() << ", error=" << sqlite3_errmsg(mDb)
                   << ", log=" << (logEmptied ? "emptied into the file" : "holds commits the file lacks") << "}");
    }
    // True when the file alone holds every commit: either the connection left write-ahead logging,
    // or each log frame was copied. It was set to false above, so an exception on the way leaves
    // it false.
    mClosedWhole = deleteMode || logEmptied;
    // Cleared before the handle goes, since CloseConnection can throw.
    mIsOpen = false;
    CloseConnection();
  } catch (const zel::Exception& e) {
    mIsOpen = false;
    ZEL_LOG_ERROR("Exception: " << mPath.GetText() << ": " << e.GetDescription());
    throw;
  } catch (const std::exception& e) {
    mIsOpen = false;
    ZEL_LOG_ERROR("Exception: " << mPath.GetText() << ": " << e.what());
    throw;
  }
  ZEL_LOG_INFO("DB engine memory usage after close: {current = " << sqlite3_memory_used() << ", highwater = "
                                                                 << sqlite3_memory_highwater(0) << "}");
}

// True when the file lacks nothing that is in the log, even if the log was not cut. With 12 frames
// and 12 copied a refused cut still gives true; with 7 copied it gives false. A database not in
// write-ahead-log mode has nothing to copy, and SQLite reports success.
bool BaseDb::EmptyLog() {
  if (mDb == nullptr) {
    ZEL_LOG_INFO("database is not open");
    return false;
  }
  int logFrames = 0;
  int copiedFrames = 0;
  const int result = sqlite3_wal_checkpoint_v2(mDb, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &copiedFrames);
  if (result == SQLITE_OK) {
    return true;
  }
  // Every frame copied, only the cut refused (a reader of the latest state still holds the log): the file holds
  // every commit, and the log nothing the file lacks. The counts are -1 when the checkpoint could not run at all.
  const bool allCopied = logFrames >= 0 && copiedFrames == logFrames;
  ZEL_LOG_INFO("Local database log not " << (allCopied ? "cut, every frame copied into the file" : "emptied")
                                         << " {path=" << mPath.GetText() << ", error=" << sqlite3_errmsg(mDb)
                                         << ", frames=" << logFrames << ", copied=" << copiedFrames << "}");
  return allCopied;
}

// The member is emptied first, so it is null even when this throws. Asking for the first statement
// each time ends the loop, because each finalize removes the one just found.
void BaseDb::CloseConnection() {
  sqlite3* db = std::exchange(mDb, nullptr);
  // Statements nobody registered would keep the connection alive as a zombie: name them, then let them go.
  while (sqlite3_stmt* stray = sqlite3_next_stmt(db, nullptr)) {
    ZEL_LOG_ERROR("Unfinalized statement at close: " << sqlite3_sql(stray));
    sqlite3_finalize(stray);
  }
  // The error text comes from the code, as the handle must not be used any more.
  const int result = sqlite3_close_v2(db);
  if (result != SQLITE_OK) {
    ZEL_THROW(zel::ExCode::Database, boost::format("Failed to close database file %s: %s (%d)") % mPath.GetText() %
                                         sqlite3_errstr(result) % result);
  }
}

// Discards every registered text and compiled statement, so it belongs before the RegisterSQL
// calls. Both lists get the same size, which CompileStatement relies on.
void BaseDb::SetStatementCount(int count) {
  for (auto& statements : mStatements) {
    FinalizeAll(statements);
  }
  mStatements.assign(static_cast<std::size_t>(count), {});
  mSqlStatements.assign(static_cast<std::size_t>(count), std::string());
}

// With a connection the SQL is compiled at once, and a mistake in it throws here; without one the
// text waits for CompileSQLStatements. A negative index becomes a huge unsigned value and fails
// the assertion.
void BaseDb::RegisterSQL(int index, const std::string& sql) {
  ZEL_ASSERT(mSqlStatements.size() > (size_t)index);
  mSqlStatements[static_cast<std::size_t>(index)] = sql;
  if (mDb != nullptr) {
    CompileStatement(index);
  } else {
    ZEL_LOG_INFO("database is not open");
  }
}

// Compiles each statement of the text without running any, so a statement cannot use a table that
// an earlier one in the same text creates. For "DELETE FROM a; DELETE FROM b;" the first pass
// leaves the tail at the second DELETE, and the result holds two statements. The caller owns them.
std::vector<sqlite3_stmt*> BaseDb::PrepareAll(const std::string& sql) {
  std::vector<sqlite3_stmt*> compiled;
  const char* next = sql.c_str();
  while (*next != '\0' && !IsBlank(next)) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int result = sqlite3_prepare_v2(mDb, next, -1, &statement, &tail);
    if (result != SQLITE_OK) {
      // Copied first, since the message belongs to the connection and later calls may overwrite
      // it.
      const std::string message = sqlite3_errmsg(mDb);
      FinalizeAll(compiled);
      ZEL_THROW(zel::ExCode::Database, boost::format("Error preparing statement: %s (%s)") % message % sql);
    }
    if (statement != nullptr) {  // null for a comment or a lone semicolon
      compiled.push_back(statement);
    }
    next = tail;
  }
  return compiled;
}

// The new statements are compiled before the old ones are released, so a failure leaves the old
// ones in place. After success, pointers handed out earlier for this index are dangling.
void BaseDb::CompileStatement(int i) {
  ZEL_ASSERT(mSqlStatements.size() > static_cast<size_t>(i));
  std::vector<sqlite3_stmt*> compiled = PrepareAll(mSqlStatements[static_cast<std::size_t>(i)]);
  std::swap(mStatements[static_cast<std::size_t>(i)], compiled);
  FinalizeAll(compiled);
}

void BaseDb::CompileSQLStatements() {
  for (int i = 0; i < static_cast<int>(mSqlStatements.size()); ++i) {
    CompileStatement(i);
  }
  for (auto [member, sql] :
       {std::pair{&mBeginTransactionStatement, "BEGIN;"}, std::pair{&mCommitTransactionStatement, "COMMIT;"},
        std::pair{&mRollbackTransactionStatement, "ROLLBACK;"},
        std::pair{&mSavepointStatement, "SAVEPOINT write_step;"},
        std::pair{&mReleaseSavepointStatement, "RELEASE write_step;"},
        std::pair{&mRollbackToSavepointStatement, "ROLLBACK TO write_step;"}}) {
    // Finalizing first lets this method run more than once without leaking the earlier statement.
    sqlite3_finalize(*member);
    *member = nullptr;
    sqlite3_prepare_v2(mDb, sql, -1, member, nullptr);
  }
}

// The SQL texts go too, so the next Open has to register them again. Every pointer obtained from
// GetStatement is invalid afterwards.
void BaseDb::FinalizeStatements() {
  for (auto& statements : mStatements) {
    FinalizeAll(statements);
  }
  mStatements.clear();
  mSqlStatements.clear();
  for (sqlite3_stmt** member :
       {&mBeginTransactionStatement, &mCommitTransactionStatement, &mRollbackTransactionStatement, &mSavepointStatement,
        &mReleaseSavepointStatement, &mRollbackToSavepointStatement}) {
    sqlite3_finalize(*member);
    *member = nullptr;
  }
}

// Gives the first statement of the entry, or null when its SQL is empty or only a comment. The
// registry keeps ownership, so callers must not finalize it.
sqlite3_stmt* BaseDb::GetStatement(int index) {
  // Looked at in place: a search asks for a statement several times per entry it finds.
  const std::vector<sqlite3_stmt*>& sequence = StatementsAt(index);
  return sequence.empty() ? nullptr : sequence.front();
}

// The list is a copy, but its pointers still belong to the registry.
std::vector<sqlite3_stmt*> BaseDb::GetStatementSequence(int index) {
  return StatementsAt(index);
}

// Valid indexes run from 0 to the registered count less one. The reference lasts only until the
// registry is resized or cleared.
const std::vector<sqlite3_stmt*>& BaseDb::StatementsAt(int index) const {
  ZEL_ASSERT(mIsOpen);
  if (index < 0 || static_cast<std::size_t>(index) >= mStatements.size()) {
    ZEL_LOG_ERROR("DB: Statement index out of range: index " << index << " sql size " << mStatements.size());
    ZEL_THROW(zel::ExCode::MalformedData, "DB: Statement index out of range");
  }
  return mStatements[static_cast<std::size_t>(index)];
}

// Runs the statements in turn, dropping any rows, and stops at the first failure. What earlier
// statements did stays unless a transaction surrounds them; ExecInTransaction provides one.
void BaseDb::Exec(const std::string& sql) {
  const int result = sqlite3_exec(mDb, sql.c_str(), nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) {
    const std::string text =
        (boost::format("SQL Execute failed (%d): %s [%s]") % result % sqlite3_errmsg(mDb) % sql).str();
    ZEL_LOG_ERROR(text);
    // Blocks the calling thread on each failure, which also slows a caller that retries at once.
    zel::SleepMilliseconds(500);
    ZEL_THROW(zel::ExCode::Database, text);
  }
}

// The SQL must end its last statement with a semicolon, or COMMIT would be read as part of it, and
// must not begin or end a transaction itself. The newline before COMMIT keeps a closing line
// comment from swallowing it.
void BaseDb::ExecInTransaction(const std::string& sql) {
  ZEL_ASSERT(!InTransaction());  // the rollback below must never take a caller's transaction with it
  try {
    Exec("BEGIN;\n" + sql + "\nCOMMIT;");
  } catch (...) {
    // SQLite rolls back by itself on some errors, such as a full disk, and then no transaction is
    // left to undo.
    if (InTransaction()) {
      sqlite3_exec(mDb, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    throw;
  }
}

// The array starts with the column names, followed by the rows; SQL NULL is a null pointer. With 2
// rows and 3 columns it has 9 entries, and row 1, column 2, counted from zero, is at (1 + 1) * 3 +
// 2 = 8. The caller releases it with FreeTable.
char** BaseDb::GetTable(const std::string& sql, int& rows, int& columns) {
  char** table = nullptr;
  const int result = sqlite3_get_table(mDb, sql.c_str(), &table, &rows, &columns, nullptr);
  if (result != SQLITE_OK) {
    sqlite3_free_table(table);
    ZEL_THROW(zel::ExCode::Database,
              boost::format("Get table failed (%d): %s [%s]") % result % sqlite3_errmsg(mDb) % sql);
  }
  return table;
}

void BaseDb::FreeTable(char** table) {
  sqlite3_free_table(table);
}

// Kept per connection: an insert by another thread through the same object changes it. It is 0
// before the first insert.
std::int64_t BaseDb::GetLastInsertRowId() {
  return sqlite3_last_insert_rowid(mDb);
}

// Counts the latest INSERT, UPDATE or DELETE only; other statements leave the number as it was.
int BaseDb::GetChangedRowcount() {
  return sqlite3_changes(mDb);
}

int BaseDb::GetErrorCode() {
  return sqlite3_errcode(mDb);
}

std::string BaseDb::GetErrorMessage() {
  return sqlite3_errmsg(mDb);
}

// Ask right after the failure, since a later call on the connection replaces the codes. The mask
// reduces an extended code to its primary one: SQLITE_IOERR_WRITE, 778, becomes 10, SQLITE_IOERR.
// An I/O error counts only when the system reported that no space was left.
bool BaseDb::LastFailureWasDiskFull() {
  if (mDb == nullptr) {
    return false;
  }
  const int code = sqlite3_extended_errcode(mDb) & 0xff;
  return code == SQLITE_FULL || (code == SQLITE_IOERR && sqlite3_system_errno(mDb) == ENOSPC);
}

// SQLite turns autocommit off for BEGIN and also for a savepoint opened outside a transaction.
bool BaseDb::InTransaction() {
  return mDb != nullptr && sqlite3_get_autocommit(mDb) == 0;
}

void BaseDb::RunTransactionStatement(sqlite3_stmt* statement) {
  SqlStatement scoped(statement);
  scoped.Step();
}

// A plain BEGIN takes no file lock yet, so a busy database shows up at the first read or write. It
// fails inside an open transaction.
void BaseDb::BeginTransaction() {
  ZEL_ASSERT(mIsOpen);
  try {
    RunTransactionStatement(mBeginTransactionStatement);
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

// A commit refused because the database is busy leaves the transaction open, so the caller has to
// retry or roll back.
void BaseDb::CommitTransaction() {
  ZEL_ASSERT(mIsOpen);
  try {
    RunTransactionStatement(mCommitTransactionStatement);
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

// Fails when no transaction is open, as after SQLite has rolled back by itself; InTransaction
// tells.
void BaseDb::RollbackTransaction() {
  ZEL_ASSERT(mIsOpen);
  try {
    RunTransactionStatement(mRollbackTransactionStatement);
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

// Savepoints share one name yet can be nested, since SQLite picks the newest match.
void BaseDb::BeginSavepoint() {
  ZEL_ASSERT(mIsOpen);
  try {
    RunTransactionStatement(mSavepointStatement);
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

// Inside a transaction this only merges the step into it; for an outermost savepoint without BEGIN
// it commits.
void BaseDb::ReleaseSavepoint() {
  ZEL_ASSERT(mIsOpen);
  try {
    RunTransactionStatement(mReleaseSavepointStatement);
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

void BaseDb::RollbackToSavepoint() {
  ZEL_ASSERT(mIsOpen);
  try {
    RunTransactionStatement(mRollbackToSavepointStatement);
    // ROLLBACK TO undoes the changes but keeps the savepoint on the stack, so it must be released
    // as well.
    RunTransactionStatement(mReleaseSavepointStatement);
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

// True only if the connection is in the wanted mode afterwards. Asking for WAL and getting "wal"
// succeeds; getting "delete" gives false.
bool BaseDb::SetJournalMode(SQLiteJournalMode::Type mode) {
  if (mDb == nullptr) {
    ZEL_LOG_INFO("database is not open");
    return false;
  }
  const std::string wanted = JournalModeName(mode);
  // The pragma answers with the mode the connection is in afterwards; SQLite keeps the old one without an error
  // in some cases, so the answer is what counts.
  std::string answer;
  auto keepAnswer = [](void* out, int columns, char** values, char**) {
    if (columns > 0 && values[0] != nullptr) {
      *static_cast<std::string*>(out) = values[0];
    }
    return 0;
  };
  const std::string sql = "PRAGMA journal_mode = " + wanted;
  if (sqlite3_exec(mDb, sql.c_str(), keepAnswer, &answer, nullptr) != SQLITE_OK) {
    return false;
  }
  // Equal lengths also keep the index into the wanted name within range below.
  if (answer.size() != wanted.size()) {
    return false;
  }
  for (std::size_t i = 0; i < answer.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(answer[i])) != wanted[i]) {
      return false;
    }
  }
  return true;
}
