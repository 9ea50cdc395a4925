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

}  // namespace zel
