#pragma once

// The level of the program logger (Log.h), read and set as a small code, and saved and put back whole.
//
// Codes: 0 FATAL, 1 ERROR, 2 WARN, 3 INFO, 4 DEBUG, 5 TRACE, 6 ALL; 7 any other level (OFF, a level of a
// configuration's own) or none. Setting a code outside 0-6 changes nothing.
//
// A saved level is the level object itself, so a level that has no code (OFF) survives a save and restore.
// Any thread; a read followed by a set is not atomic against another thread's change.

#include <memory>

namespace zel {

int GetProgramLogLevelCode();
void SetProgramLogLevelCode(int code);

// The program logger's own level as it is now (empty when it has none).
class SavedLogLevel {
 public:
  SavedLogLevel() = default;

 private:
  friend SavedLogLevel SaveProgramLogLevel();
  friend void RestoreProgramLogLevel(const SavedLogLevel& saved);
  std::shared_ptr<const void> mLevel;  // a log4cxx level
};

SavedLogLevel SaveProgramLogLevel();
void RestoreProgramLogLevel(const SavedLogLevel& saved);

}  // namespace zel
