#pragma once

// Small helpers the program's actions share. Main thread; no state.

#include <string>

namespace zel {

class Path;

// The name of the variable that makes the data folder the all-users one.
inline constexpr char kUseCommonDataVariable[] = "ZEL_USE_COMMON_DATA";

// True when the path names an existing file-system entry (a dangling link counts as absent); false also when the
// question cannot be answered.
bool PathExists(const Path& path);

// Makes the folder and its missing parents, each new one with mode 0700 (the agent's folders hold its
// registration and logs). A folder that exists is left as it is. Throws std::filesystem::filesystem_error.
void CreateFolders(const Path& folder);

// The value of ZEL_USE_COMMON_DATA, or "false" when it is not set.
std::string CommonDataVariableText();

}  // namespace zel
