#pragma once

// The version text of the linked SQLite library ("3.40.1"), for the program's dependency list. Any thread.

#include <string>

namespace zel {

std::string SqliteLibraryVersion();

}  // namespace zel
