/*
 * Wraps SQLite's C calls for one prepared statement, so that callers bind by name, step and read
 * columns without handling result codes. The binds reach SQLite's numeric index through Position,
 * and the column readers ask IsNull before they convert anything. Step is where a failure reported
 * by SQLite becomes an exception. The order is bind, step, then read while the last step gave Row;
 * a new round of binds needs Reset first.
 */
#include "vaultdb/SqlStatement.h"

#include "foundation/Checks.h"

#include <sqlite3.h>
#include <boost/format.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include <cerrno>

SqlStatement::SqlStatement(sqlite3_stmt* statement) : mStatement(statement) {
  sqlite3_reset(mStatement);
}

SqlStatement::~SqlStatement() {
  // The result is dropped: after a failed step sqlite3_reset only repeats that step's error, which
  // Step has already thrown.
  sqlite3_reset(mStatement);
}

int SqlStatement::Reset() {
  return sqlite3_reset(mStatement);
}

SqlStepResult::Type SqlStatement::Step() {
  const int result = sqlite3_step(mStatement);
  if (result == SQLITE_DONE) {
    return SqlStepResult::Done;
  }
  if (result == SQLITE_ROW) {
    return SqlStepResult::Row;
  }
  // Taken before any further call, which could overwrite errno.
  const int error = errno;
  sqlite3* db = sqlite3_db_handle(mStatement);
  // Without a statement there is no connection to ask; the result code's own text says what went wrong.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result);
  ZEL_THROW(zel::ExCode::Database,
            boost::format("Database request failed [%d]: errno(%d), %s") % result % error % message);
}

int SqlStatement::Position(const std::string& name) {
  // SQLite numbers parameters from 1, so 0 can only mean that the name is absent. Without the
  // check below, 0 goes on to the bind call, which refuses it and changes nothing.
  const int position = sqlite3_bind_parameter_index(mStatement, name.c_str());
  if constexpr (kChecksParameterNames) {
    if (position == 0) {
      const char* sql = mStatement != nullptr ? sqlite3_sql(mStatement) : "(no statement)";
      ZEL_LOG_ERROR("SQL parameter not in statement {name=" << name << ", sql=" << sql << "}");
      ZEL_THROW(zel::ExCode::AssertFailed, "SQL parameter not in statement: " + name);
    }
  }
  return position;
}

bool SqlStatement::HasParameter(const std::string& name) const {
  return sqlite3_bind_parameter_index(mStatement, name.c_str()) != 0;
}

void SqlStatement::Bind(const std::string& name, const std::string& value) {
  const int size = boost::numeric_cast<int>(value.size());
  // An empty string is bound as empty text, not as NULL, because data() is never null.
  sqlite3_bind_text(mStatement, Position(name), value.data(), size, SQLITE_TRANSIENT);
}

void SqlStatement::Bind(const std::string& name, std::int64_t value) {
  sqlite3_bind_int64(mStatement, Position(name), value);
}

void SqlStatement::Bind(const std::string& name, std::uint64_t value) {
  // For example, 18446744073709551615 is stored as -1; casting the value read back to uint64
  // restores it.
  sqlite3_bind_int64(mStatement, Position(name), static_cast<sqlite3_int64>(value));
}

void SqlStatement::Bind(const std::string& name, int value) {
  sqlite3_bind_int(mStatement, Position(name), value);
}

void SqlStatement::Bind(const std::string& name, const void* data, std::size_t size) {
  const int length = boost::numeric_cast<int>(size);
  // Copied: the caller's buffer is free to change or go before the statement is stepped.
  sqlite3_bind_blob(mStatement, Position(name), data, length, SQLITE_TRANSIENT);
}

void SqlStatement::BindNull(const std::string& name) {
  sqlite3_bind_null(mStatement, Position(name));
}

void SqlStatement::BindOrNull(const std::string& name, const std::optional<std::int64_t>& value) {
  if (value) {
    Bind(name, *value);
  } else {
    BindNull(name);
  }
}

bool SqlStatement::IsNull(int column) {
  return sqlite3_column_type(mStatement, column) == SQLITE_NULL;
}

int SqlStatement::GetInt(int column, int defaultValue) {
  // An integer beyond 32 bits keeps only its low 32 bits here: 4294967297 reads as 1. GetInt64
  // reads it whole.
  return IsNull(column) ? defaultValue : sqlite3_column_int(mStatement, column);
}

std::int64_t SqlStatement::GetInt64(int column, std::int64_t defaultValue) {
  return IsNull(column) ? defaultValue : sqlite3_column_int64(mStatement, column);
}

const char* SqlStatement::GetText(int column, const char* defaultValue) {
  if (IsNull(column)) {
    return defaultValue;
  }
  return reinterpret_cast<const char*>(sqlite3_column_text(mStatement, column));
}

const void* SqlStatement::GetBlob(int column, const void* defaultValue) {
  // A blob of zero length is not NULL, yet SQLite gives a null pointer for it, whatever the
  // default.
  return IsNull(column) ? defaultValue : sqlite3_column_blob(mStatement, column);
}

int SqlStatement::GetBytes(int column, int defaultValue) {
  return IsNull(column) ? defaultValue : sqlite3_column_bytes(mStatement, column);
}
