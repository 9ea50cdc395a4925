#pragma once

// What SQLite says of a database file's bytes, asked with a connection of its own that waits for no lock and
// creates nothing. Damaged only for SQLite's own verdict: "not a database", "malformed", or a quick check that ran
// and reported damage. Unknown when the look itself failed (a lock another process holds, an I/O error, a full
// disk, no free handle, a missing file): that says nothing about the bytes. Never throws; logs its verdict at
// INFO. Any thread.

#include "foundation/Path.h"

namespace zel {

enum class DatabaseFileState { Sound, Damaged, Unknown };

DatabaseFileState InspectDatabaseFile(const Path& path);

// Whether an SQLite result code (primary or extended) names a cause that may be gone on the next try and says
// nothing of the file: a lock (BUSY, LOCKED, PROTOCOL), an I/O error (IOERR and all its kinds), a full disk, a
// file or handle that cannot be had (CANTOPEN, NOMEM), a lack of rights (PERM, READONLY), an interruption. Any
// other failure (OK included: nothing of SQLite's failed) comes back on every try with the same file.
bool IsPassingDatabaseFailure(int sqliteCode);

}  // namespace zel
