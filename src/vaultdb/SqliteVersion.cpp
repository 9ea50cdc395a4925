/*
 * Copies SQLite's run-time version text into a string the caller owns.
 */
#include "vaultdb/SqliteVersion.h"

#include <sqlite3.h>

namespace zel {

std::string SqliteLibraryVersion() {
  return sqlite3_libversion();
}

}  // namespace zel
