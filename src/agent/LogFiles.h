#pragma once

// The agent's log files are private to its user: the log folder 0700, "stowagent.log" and its rotations 0600. Files
// the agent makes after its start are private anyway (AgentFiles.h); this also covers a log opened before the start
// (by the logging stand-up) and folders and files left by an earlier run.
//
// Threads: any. Never throws: what cannot be changed is logged at WARN and left as it is.

namespace zel {

class Path;

// Sets the folder to 0700 and every agent log file in it (IsAgentLogFile) that is a regular file to 0600. Links are
// not followed; a missing folder changes nothing.
void MakeLogFilesPrivate(const Path& logDirectory);

}  // namespace zel
