#pragma once

// zel::AgentLogging: the level of the program logger as a small code, as the log-handling policy and the start
// banner read and change it.
//
//   0 FATAL, 1 ERROR, 2 WARN, 3 INFO, 4 DEBUG, 5 TRACE, 6 ALL, 7 none of these (OFF, or no level)
//
// Code 7 cannot be set back, so code that saves a level to restore it later saves the level itself
// (SaveLogLevel / RestoreLogLevel), which keeps OFF as OFF.
//
// Threads: any; no lock of its own. A read followed by a set is not atomic against another thread's change.

#include "foundation/LogSetup.h"

namespace zel {

class AgentLogging {
 public:
  static constexpr int kFatal = 0;
  static constexpr int kError = 1;
  static constexpr int kWarn = 2;
  static constexpr int kInfo = 3;
  static constexpr int kDebug = 4;
  static constexpr int kTrace = 5;
  static constexpr int kAll = 6;
  static constexpr int kNone = 7;

  AgentLogging() = delete;

  // The code of the program logger's level; 7 when it is none of 0 to 6.
  static int GetLogLevel();
  // Reads the current code, then sets the level of the given code when it is 0 to 6 (any other code changes
  // nothing). Returns the code read first.
  static int SetLogLevel(int code);

  // The program logger's level whole, and putting it back.
  static ProgramLogLevel SaveLogLevel();
  static void RestoreLogLevel(const ProgramLogLevel& level);

  // Whether the program logger's own level lets through more than INFO (DEBUG, TRACE, ALL). OFF and a missing
  // level do not.
  static bool IsMoreVerboseThanInfo();
};

}  // namespace zel
