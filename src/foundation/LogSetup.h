#pragma once

// Configuring log4cxx from the agent's configuration files, resetting it to silence, and recognising the
// agent's own log files and the first lines of its log records.
//
// The configuration calls rebind the process-wide program logger (Log.h) to the root logger; they may run at
// any time on any thread while others log: the rebinding is atomic, so a thread that logs meanwhile uses the
// old or the new logger. They report nothing themselves: errors in a configuration file are reported by
// log4cxx's own internal logging. The recognisers are thread-safe and keep only their compiled patterns.

#include <climits>
#include <optional>
#include <string>

namespace zel {

class Path;

// Applies the XML configuration file (log4j format) and binds the program logger to the root logger.
void ConfigureLoggingFromXml(const Path& file);

// Writes xml to file (overwriting; a failed write is not reported), then ConfigureLoggingFromXml(file).
void ConfigureLoggingFromXmlText(const std::string& xml, const Path& file);

// Applies a configuration file in log4cxx's properties format and binds the program logger to the root logger.
void ConfigureLoggingFromProperties(const Path& file);

// Silences logging until a configuration is applied again: every logger's appenders are closed and removed and
// every level set by a configuration is forgotten, then log4cxx's basic console configuration is applied, the
// program logger is bound to the root logger and the root level set to OFF.
void ResetLogging();

// The level set on the program logger, as log4cxx's integer value of it (the LogLevel values, and the two below),
// or none when the logger has no level of its own. Read and given back whole, it keeps a level that the level
// codes of the agent cannot name (OFF).
using ProgramLogLevel = std::optional<int>;
inline constexpr int kLogLevelOff = INT_MAX;
inline constexpr int kLogLevelAll = INT_MIN;
ProgramLogLevel GetProgramLogLevel();
// Gives the program logger the level of that value (none: no level of its own, so it inherits). A value that is
// not one of log4cxx's levels changes nothing and gives false.
bool SetProgramLogLevel(const ProgramLogLevel& level);

// True when the path's leaf matches the log-file pattern "^stowagent.log(.[1-9]|.1[0-2])?" as a whole: the
// agent log and its rotations 1 to 12. The dots are not escaped; each matches any character.
bool IsAgentLogFile(const Path& path);

// True when the line as a whole matches the opening of a record in the agent's layout: "[", a date of the years
// 2000 to 2099, a space, a time, then "|".
bool IsAgentLogLine(const std::string& line);

}  // namespace zel
