/*
 * Checks how the agent's numeric log codes map to the program logger's levels and back. Both sides
 * act on one process-wide level, so the fixture saves it when it is constructed and puts it back
 * after the test body.
 */
#include "agent/AgentLogging.h"
#include "foundation/Log.h"
#include "foundation/LogSetup.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

// Puts the program logger's level back after each test.
class AgentLoggingTest : public ::testing::Test {
 protected:
  void TearDown() override { SetProgramLogLevel(mSaved); }

  ProgramLogLevel mSaved = GetProgramLogLevel();
};

TEST_F(AgentLoggingTest, CodesOfEveryLevel) {
  const struct {
    int code;
    int level;
    bool moreThanInfo;
  } rows[] = {
      {0, static_cast<int>(LogLevel::Fatal), false},
      {1, static_cast<int>(LogLevel::Error), false},
      {2, static_cast<int>(LogLevel::Warn), false},
      {3, static_cast<int>(LogLevel::Info), false},
      {4, static_cast<int>(LogLevel::Debug), true},
      {5, static_cast<int>(LogLevel::Trace), true},
      {6, kLogLevelAll, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    // Starting from off shows that the call itself set the level. It is also why kNone comes back:
    // a successful SetLogLevel returns the code that was in force before it.
    SetProgramLogLevel(kLogLevelOff);
    EXPECT_EQ(AgentLogging::SetLogLevel(row.code), AgentLogging::kNone);
    EXPECT_EQ(GetProgramLogLevel(), row.level);
    EXPECT_EQ(AgentLogging::GetLogLevel(), row.code);
    EXPECT_EQ(AgentLogging::IsMoreVerboseThanInfo(), row.moreThanInfo);
  }
  // Codes outside 0 to 6 change nothing and report the current code.
  for (int code : {7, -1, 42}) {
    // The last row above left code 6 in force, hence kAll.
    EXPECT_EQ(AgentLogging::SetLogLevel(code), AgentLogging::kAll);
    EXPECT_EQ(GetProgramLogLevel(), kLogLevelAll);
  }
}

TEST_F(AgentLoggingTest, OffIsQuieterThanInfoAndSurvivesASaveAndRestore) {
  SetProgramLogLevel(kLogLevelOff);
  EXPECT_EQ(AgentLogging::GetLogLevel(), AgentLogging::kNone);
  EXPECT_FALSE(AgentLogging::IsMoreVerboseThanInfo());

  const ProgramLogLevel saved = AgentLogging::SaveLogLevel();
  // Debug gives the restore something to undo. The fatal check below tells off apart from code 0,
  // which still logs fatal lines.
  AgentLogging::SetLogLevel(AgentLogging::kDebug);
  AgentLogging::RestoreLogLevel(saved);
  EXPECT_EQ(GetProgramLogLevel(), kLogLevelOff);
  EXPECT_FALSE(zelLogger()->isFatalEnabled());

  // A value that is no level changes nothing.
  EXPECT_FALSE(SetProgramLogLevel(12345));
  EXPECT_EQ(GetProgramLogLevel(), kLogLevelOff);
}

}  // namespace
}  // namespace zel
