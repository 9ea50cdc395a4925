/*
 * Translates the program logger's level to and from small codes through one table, and saves or
 * restores the level object itself. Each call looks up the program logger afresh, so a restore
 * applies to whichever logger is bound by then.
 */
#include "foundation/LogLevels.h"

#include "foundation/LogBackend.h"

#include <log4cxx/level.h>

#include <array>

namespace zel {
namespace {

const log4cxx::LoggerPtr& ProgramLogger() {
  return Log4cxxLogger(GetProgramLogger());
}

// The levels of codes 0 to 6.
std::array<log4cxx::LevelPtr, 7> CodedLevels() {
  // The position is the code, for reading and setting alike.
  return {log4cxx::Level::getFatal(), log4cxx::Level::getError(), log4cxx::Level::getWarn(), log4cxx::Level::getInfo(),
          log4cxx::Level::getDebug(), log4cxx::Level::getTrace(), log4cxx::Level::getAll()};
}

// Equals the table's size, so it also serves as the setter's exclusive upper bound.
constexpr int kNoCode = 7;

}  // namespace

int GetProgramLogLevelCode() {
  const log4cxx::LevelPtr level = ProgramLogger()->getLevel();
  if (!level) {
    return kNoCode;
  }
  const std::array<log4cxx::LevelPtr, 7> levels = CodedLevels();
  for (int code = 0; code < static_cast<int>(levels.size()); ++code) {
    if (level->equals(levels[code])) {
      return code;
    }
  }
  return kNoCode;
}

void SetProgramLogLevelCode(int code) {
  if (code < 0 || code >= kNoCode) {
    return;
  }
  ProgramLogger()->setLevel(CodedLevels()[code]);
}

SavedLogLevel SaveProgramLogLevel() {
  SavedLogLevel saved;
  saved.mLevel = ProgramLogger()->getLevel();
  return saved;
}

void RestoreProgramLogLevel(const SavedLogLevel& saved) {
  // mLevel was filled from a LevelPtr, which makes the cast back from void valid.
  ProgramLogger()->setLevel(
      std::const_pointer_cast<log4cxx::Level>(std::static_pointer_cast<const log4cxx::Level>(saved.mLevel)));
}

}  // namespace zel
