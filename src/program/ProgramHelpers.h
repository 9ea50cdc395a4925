#pragma once

// Small helpers the program's actions share. Main thread; no state.

#include <functional>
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

// Runs a one-shot action (registration, fingerprint update) and returns its result. Logs where the configuration
// lives first. Every failure ends the action, never the process: its message goes to standard error after
// failurePrefix ("ERROR: Registration failed: ") and the result is false. A thread interruption passes through.
bool RunOneShotAction(const Path& configurationDirectory, const std::string& failurePrefix,
                      const std::function<bool()>& action);

}  // namespace zel
