#pragma once

// SqlStatement: the scoped use of one prepared statement of a BaseDb registry. It resets the statement when made
// and again when destroyed, so the next user finds it ready; it does not own the statement.
//
// Bindings belong to the prepared statement and survive every reset: a parameter that one use leaves unbound
// keeps the value of the previous use (NULL when the statement was never bound since it was compiled). Callers
// that rely on that say so; callers that want NULL bind it (BindNull).
//
// Parameters are addressed by their full name as the SQL writes it ("@snapshotid"). A name the statement does not
// hold binds nothing; debug builds (kChecksParameterNames) fail such a bind with 9001, so that a misspelt name
// is caught in development instead of silently leaving the previous value in place.
//
// Columns are addressed by their 0-based position; each reader returns the caller's default for SQL NULL and for
// a position outside the row. Text and blob pointers stay valid until the next Step, Reset or the end of the
// scope.
//
// Threads: none of its own; used under the lock of the object that owns the registry.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct sqlite3_stmt;

namespace SqlStepResult {
enum Type : int {
  Done = 0,
  Row = 1,
};
}  // namespace SqlStepResult

class SqlStatement {
 public:
#ifdef NDEBUG
  static constexpr bool kChecksParameterNames = false;
#else
  static constexpr bool kChecksParameterNames = true;
#endif

  explicit SqlStatement(sqlite3_stmt* statement);
  ~SqlStatement();

  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  // sqlite3_reset's result.
  int Reset();
  // One step: Row or Done. Any other result throws 5004 "Database request failed [code]: errno(n), message"
  // (extended result code; SQLITE_BUSY when another connection holds a lock: a retry may help then).
  SqlStepResult::Type Step();

  // Text is copied by SQLite (the string may go before the step). The uint64 form stores the same 64 bits (a value
  // above the int64 range reads back negative). Blobs are copied too. A text or blob above 2147483647 bytes throws
  // boost::numeric::positive_overflow before anything is bound. Other SQLite refusals (a statement stepped and not
  // reset) are ignored.
  void Bind(const std::string& name, const std::string& value);
  void Bind(const std::string& name, std::int64_t value);
  void Bind(const std::string& name, std::uint64_t value);
  void Bind(const std::string& name, int value);
  void Bind(const std::string& name, const void* data, std::size_t size);
  void BindNull(const std::string& name);
  // The value when present, else NULL.
  void BindOrNull(const std::string& name, const std::optional<std::int64_t>& value);
  // True when the statement holds the parameter.
  bool HasParameter(const std::string& name) const;

  int GetInt(int column, int defaultValue);
  std::int64_t GetInt64(int column, std::int64_t defaultValue);
  // UTF-8 text, zero-terminated; the default pointer itself for NULL.
  const char* GetText(int column, const char* defaultValue);
  const void* GetBlob(int column, const void* defaultValue);
  // Byte length of the value (of its UTF-8 text for a text value).
  int GetBytes(int column, int defaultValue);
  // The value is NULL (so is a column the row does not have).
  bool IsNull(int column);

  sqlite3_stmt* Get() const {
    return mStatement;
  }

 private:
  // The position of the name; 0 when the statement lacks it (9001 in debug builds).
  int Position(const std::string& name);

  sqlite3_stmt* mStatement;
};
