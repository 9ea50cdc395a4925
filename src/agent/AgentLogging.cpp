/*
 * Translates between the program logger's level and a small code by position in one table: reading
 * searches it for the level's value, setting indexes it with the code. Both directions agree only
 * while the table's order matches the code constants in the class.
 */
#include "agent/AgentLogging.h"

#include "foundation/Log.h"

#include <array>

namespace zel {

namespace {

// log4cxx's value of the level of each code, in code order.
constexpr std::array<int, 7> kLevelOfCode = {
    static_cast<int>(LogLevel::Fatal),
    static_cast<int>(LogLevel::Error),
    static_cast<int>(LogLevel::Warn),
    static_cast<int>(LogLevel::Info),
    static_cast<int>(LogLevel::Debug),
    static_cast<int>(LogLevel::Trace),
    kLogLevelAll,
};

}  // namespace

int AgentLogging::GetLogLevel() {
  const ProgramLogLevel level = GetProgramLogLevel();
  if (level) {
    for (std::size_t code = 0; code < kLevelOfCode.size(); ++code) {
      if (kLevelOfCode[code] == *level) {
        return static_cast<int>(code);
      }
    }
  }
  return kNone;
}

int AgentLogging::SetLogLevel(int code) {
  const int previous = GetLogLevel();
  // The range check also guards the table index: code 7 would read one past the last entry.
  if (code >= kFatal && code <= kAll) {
    SetProgramLogLevel(kLevelOfCode[static_cast<std::size_t>(code)]);
  }
  return previous;
}

ProgramLogLevel AgentLogging::SaveLogLevel() {
  return GetProgramLogLevel();
}

void AgentLogging::RestoreLogLevel(const ProgramLogLevel& level) {
  SetProgramLogLevel(level);
}

bool AgentLogging::IsMoreVerboseThanInfo() {
  const ProgramLogLevel level = GetProgramLogLevel();
  // log4cxx gives finer levels smaller numbers (DEBUG 10000, INFO 20000), hence the less-than.
  return level && *level < static_cast<int>(LogLevel::Info);
}

}  // namespace zel
