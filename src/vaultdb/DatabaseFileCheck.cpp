/*
 * Judges a database file by opening it on a short-lived connection of its own and running SQLite's
 * quick check. The first result row or the error code decides between sound and damaged; other
 * failures, such as a lock, leave the state unknown.
 */
#include "vaultdb/DatabaseFileCheck.h"

#include "foundation/Checks.h"

#include <sqlite3.h>

#include <string>

namespace zel {

DatabaseFileState InspectDatabaseFile(const Path& path) {
  ZEL_TRACE();
  sqlite3* connection = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file fails to open and stays Unknown instead of being
  // created empty.
  int result = sqlite3_open_v2(path.ToString().c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr);
  DatabaseFileState state = DatabaseFileState::Unknown;
  std::string verdict;
  if (result == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    result = sqlite3_prepare_v2(connection, "PRAGMA quick_check;", -1, &statement, nullptr);
    if (result == SQLITE_OK) {
      result = sqlite3_step(statement);
      if (result == SQLITE_ROW || result == SQLITE_DONE) {
        const unsigned char* text = result == SQLITE_ROW ? sqlite3_column_text(statement, 0) : nullptr;
        // Only the first row is read; no row or a null text counts as "ok".
        verdict = text != nullptr ? reinterpret_cast<const char*>(text) : "ok";
        state = verdict == "ok" ? DatabaseFileState::Sound : DatabaseFileState::Damaged;
        result = SQLITE_OK;
      }
    }
    sqlite3_finalize(statement);
  }
  // Read before the close, which frees the connection's message.
  const std::string message = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(result);
  sqlite3_close_v2(connection);
  // The low byte is the primary code: 267 (SQLITE_CORRUPT_VTAB) gives 11, SQLITE_CORRUPT.
  const int primary = result & 0xff;
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) {
    state = DatabaseFileState::Damaged;
  }
  const char* name = state == DatabaseFileState::Sound     ? "sound"
                     : state == DatabaseFileState::Damaged ? "damaged"
                                                           : "unknown";
  ZEL_LOG_INFO("Database file inspected {path=" << path << ", state=" << name << ", result=" << result
                                                << ", message=" << message << ", check=" << verdict << "}");
  return state;
}

}  // namespace zel
