// The agent's policy chain: set-up in order, tear-down newest first, a failure at any row undoing only the rows
// before it, the shutdown flag, the folders made at start and the log lines of every step.

#include "agent/Agent.h"
#include "agent/AgentPolicy.h"
#include "foundation/Exception.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/thread/exceptions.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace zel::test {
namespace {

namespace stdfs = std::filesystem;

// How a test policy's set-up ends.
enum class Outcome { Succeed, ReturnFalse, ThrowZel, ThrowStd, Interrupt };

// What happened to the test policies, in order: "make:<name>", "setup:<name>", "teardown:<name>",
// "delete:<name>".
using Journal = std::vector<std::string>;

class JournalPolicy : public AgentPolicy {
 public:
  JournalPolicy(std::string name, Journal& journal, Outcome outcome, bool throwOnTeardown = false)
      : AgentPolicy(name), mJournal(journal), mOutcome(outcome), mThrowOnTeardown(throwOnTeardown) {
    mJournal.push_back("make:" + GetName());
  }
  ~JournalPolicy() override { mJournal.push_back("delete:" + GetName()); }

  bool PerformSetup() override {
    mJournal.push_back("setup:" + GetName());
    switch (mOutcome) {
      case Outcome::Succeed:
        return true;
      case Outcome::ReturnFalse:
        return false;
      case Outcome::ThrowZel:
        throw Exception("here", "JournalPolicy::PerformSetup", 1, ExCode::LockFailed, std::string("lock is held"));
      case Outcome::ThrowStd:
        throw std::runtime_error("standard failure");
      case Outcome::Interrupt:
        throw boost::thread_interrupted();
    }
    return false;
  }
  void PerformTeardown() override {
    mJournal.push_back("teardown:" + GetName());
    if (mThrowOnTeardown) {
      throw std::runtime_error("teardown failure");
    }
  }

 private:
  Journal& mJournal;
  const Outcome mOutcome;
  const bool mThrowOnTeardown;
};

class AgentTest : public ::testing::Test {
 protected:
  AgentTest() : mRoot(stdfs::temp_directory_path() / ("agent-test-" + std::to_string(::getpid()))) {
    stdfs::remove_all(mRoot);
    mSettings.mConfigurationDirectory = Path((mRoot / "config").string());
    mSettings.mLogDirectory = Path((mRoot / "config" / "log").string());
    mSettings.mCacheDirectory = Path((mRoot / "cache").string());
    mSettings.mVssDirectory = Path((mRoot / "config" / "vss").string());
  }
  ~AgentTest() override { stdfs::remove_all(mRoot); }

  // A chain of test policies named "P1" ... "Pn" (P1 as "Log Handling" to show the lower-case log name); row
  // `failing` (1-based; 0 for none) ends as `outcome`, and row `factoryThrows` cannot even be made.
  Agent::ChainMaker Chain(int rows, int failing = 0, Outcome outcome = Outcome::ReturnFalse, int factoryThrows = 0,
                          int throwsOnTeardown = 0) {
    return [=, this](Agent&) {
      Agent::PolicyChain chain;
      for (int row = 1; row <= rows; ++row) {
        chain.push_back([=, this]() -> std::unique_ptr<AgentPolicy> {
          if (row == factoryThrows) {
            throw std::runtime_error("cannot make the policy");
          }
          const std::string name = row == 1 ? "Log Handling" : "P" + std::to_string(row);
          return std::make_unique<JournalPolicy>(name, mJournal, row == failing ? outcome : Outcome::Succeed,
                                                 row == throwsOnTeardown);
        });
      }
      return chain;
    };
  }

  // The journal's entries of one kind ("setup", "teardown", ...), names only.
  std::vector<std::string> Entries(const std::string& kind) const {
    std::vector<std::string> names;
    for (const std::string& entry : mJournal) {
      if (entry.rfind(kind + ":", 0) == 0) {
        names.push_back(entry.substr(kind.size() + 1));
      }
    }
    return names;
  }

  static std::vector<std::string> Names(int from, int to) {
    std::vector<std::string> names;
    for (int row = from; from <= to ? row <= to : row >= to; row += from <= to ? 1 : -1) {
      names.push_back(row == 1 ? "Log Handling" : "P" + std::to_string(row));
    }
    return names;
  }

  stdfs::path mRoot;
  AgentSettings mSettings;
  Journal mJournal;
};

TEST_F(AgentTest, StartSetsUpEveryRowInOrderAndStopTearsThemDownNewestFirst) {
  LogCapture capture;
  Agent agent(mSettings, Chain(13));
  ASSERT_TRUE(agent.Start());
  EXPECT_FALSE(agent.IsShutDown());
  EXPECT_EQ(Entries("setup"), Names(1, 13));
  EXPECT_EQ(agent.GetPolicyNames(), Names(13, 1));
  const std::vector<std::string> infos = capture.Messages("INFO");
  ASSERT_EQ(infos.size(), 13u);
  EXPECT_EQ(infos.front(), "Setting up log handling");
  EXPECT_EQ(infos.back(), "Setting up p13");
  EXPECT_TRUE(capture.Messages("ERROR").empty());

  agent.Stop();
  EXPECT_TRUE(agent.IsShutDown());
  EXPECT_EQ(Entries("teardown"), Names(13, 1));
  EXPECT_EQ(Entries("delete"), Names(13, 1));
  EXPECT_TRUE(agent.GetPolicyNames().empty());
  EXPECT_EQ(capture.Messages("INFO").back(), "Tearing down log handling...");

  // A second stop finds nothing to do and says nothing.
  const std::size_t logged = capture.Records().size();
  agent.Stop();
  EXPECT_TRUE(agent.IsShutDown());
  EXPECT_EQ(capture.Records().size(), logged);
}

TEST_F(AgentTest, AFailureAtRowKTearsDownOnlyTheRowsBeforeItNewestFirst) {
  struct Row {
    const char* name;
    int failing;
    Outcome outcome;
    const char* warning;  // the start of the WARN line, or empty for none
    const char* cause;    // what the agent tells of the failure
  };
  const Row rows[] = {
      {"first row returns false", 1, Outcome::ReturnFalse, "", "Failed to set up log handling"},
      {"second row returns false", 2, Outcome::ReturnFalse, "", "Failed to set up p2"},
      {"a middle row throws a zel::Exception", 6, Outcome::ThrowZel, "\n", "lock is held"},
      {"a middle row throws a standard exception", 8, Outcome::ThrowStd, "std::exception in ", "standard failure"},
      {"the last row fails", 13, Outcome::ReturnFalse, "", "Failed to set up p13"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mJournal.clear();
    LogCapture capture;
    Agent agent(mSettings, Chain(13, row.failing, row.outcome));
    EXPECT_FALSE(agent.Start());
    EXPECT_TRUE(agent.IsShutDown());
    EXPECT_TRUE(agent.GetPolicyNames().empty());
    EXPECT_EQ(agent.GetStartFailure(), row.cause);

    // Rows after k are never made; row k is deleted without a tear-down; the rows before it go newest first.
    EXPECT_EQ(Entries("make"), Names(1, row.failing));
    EXPECT_EQ(Entries("setup"), Names(1, row.failing));
    const std::vector<std::string> before = row.failing > 1 ? Names(row.failing - 1, 1) : std::vector<std::string>();
    EXPECT_EQ(Entries("teardown"), before);
    std::vector<std::string> deleted{row.failing == 1 ? "Log Handling" : "P" + std::to_string(row.failing)};
    deleted.insert(deleted.end(), before.begin(), before.end());
    EXPECT_EQ(Entries("delete"), deleted);

    const std::string failedName = row.failing == 1 ? "log handling" : "p" + std::to_string(row.failing);
    EXPECT_EQ(capture.Messages("ERROR"), std::vector<std::string>{"Failed to set up " + failedName});
    const std::vector<std::string> warnings = capture.Messages("WARN");
    if (*row.warning == '\0') {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].rfind(row.warning, 0), 0u) << warnings[0];
    }
    if (row.outcome == Outcome::ThrowZel) {
      EXPECT_NE(warnings[0].find("lock is held"), std::string::npos);
      EXPECT_EQ(warnings[0].back(), '\n');
    }
  }
}

TEST_F(AgentTest, APolicyThatCannotBeMadeFailsTheStartLikeAFailedSetUp) {
  LogCapture capture;
  Agent agent(mSettings, Chain(13, 0, Outcome::Succeed, 4));
  EXPECT_FALSE(agent.Start());
  EXPECT_TRUE(agent.IsShutDown());
  EXPECT_EQ(Entries("setup"), Names(1, 3));
  EXPECT_EQ(Entries("teardown"), Names(3, 1));
  ASSERT_EQ(capture.Messages("WARN").size(), 1u);
  EXPECT_NE(capture.Messages("WARN")[0].find("cannot make the policy"), std::string::npos);
}

TEST_F(AgentTest, ATearDownThatThrowsIsLoggedAndTheStopGoesOn) {
  LogCapture capture;
  Agent agent(mSettings, Chain(5, 0, Outcome::Succeed, 0, 3));
  ASSERT_TRUE(agent.Start());
  agent.Stop();
  EXPECT_EQ(Entries("teardown"), Names(5, 1));
  EXPECT_EQ(Entries("delete"), Names(5, 1));
  EXPECT_TRUE(agent.IsShutDown());
  ASSERT_EQ(capture.Messages("WARN").size(), 1u);
  EXPECT_NE(capture.Messages("WARN")[0].find("teardown failure"), std::string::npos);
}

TEST_F(AgentTest, AThreadInterruptionLeavesStartAndTheRestIsTornDownByStop) {
  Agent agent(mSettings, Chain(5, 3, Outcome::Interrupt));
  EXPECT_THROW(agent.Start(), boost::thread_interrupted);
  EXPECT_FALSE(agent.IsShutDown());
  EXPECT_EQ(agent.GetPolicyNames(), Names(2, 1));
  EXPECT_EQ(Entries("delete"), std::vector<std::string>{"P3"});
  agent.Stop();
  EXPECT_EQ(Entries("teardown"), Names(2, 1));
}

// The flag raised while the policies stand is the backend-services policy's answer to a refused sign-in: the agent
// says so, so that the process ends as after a refusal at start. A stop of its own is no refusal.
TEST_F(AgentTest, TheFlagRaisedWhileRunningTellsRefusedCredentials) {
  {
    Agent agent(mSettings, Chain(3));
    ASSERT_TRUE(agent.Start());
    agent.Stop();
    EXPECT_FALSE(agent.WereCredentialsRefused());
  }
  mJournal.clear();
  Agent agent(mSettings, Chain(3));
  ASSERT_TRUE(agent.Start());
  agent.GetShutdownFlag().store(true);
  EXPECT_TRUE(agent.IsShutDown());
  EXPECT_TRUE(agent.WereCredentialsRefused());
  agent.Stop();
  EXPECT_TRUE(agent.WereCredentialsRefused());
  EXPECT_EQ(Entries("teardown"), Names(3, 1));
}

// A stop raises the flag and the next start lowers it: the agent started again is not shut down, and the flag of
// the earlier stop, seen while the new policies stand, is no refusal of its credentials.
TEST_F(AgentTest, AStartAfterAStopLowersTheFlag) {
  Agent agent(mSettings, Chain(3));
  ASSERT_TRUE(agent.Start());
  agent.Stop();
  ASSERT_TRUE(agent.IsShutDown());
  ASSERT_TRUE(agent.Start());
  EXPECT_FALSE(agent.IsShutDown());
  EXPECT_FALSE(agent.WereCredentialsRefused());
  agent.Stop();
  EXPECT_FALSE(agent.WereCredentialsRefused());
}

TEST_F(AgentTest, StopOnAnAgentNeverStartedOnlyRaisesTheFlag) {
  LogCapture capture;
  {
    Agent agent(mSettings, Chain(3));
    agent.Stop();
    EXPECT_TRUE(agent.IsShutDown());
  }
  EXPECT_TRUE(capture.Records().empty());
  EXPECT_TRUE(mJournal.empty());
}

TEST_F(AgentTest, TheDestructorStopsTheAgent) {
  {
    Agent agent(mSettings, Chain(3));
    ASSERT_TRUE(agent.Start());
  }
  EXPECT_EQ(Entries("teardown"), Names(3, 1));
}

TEST_F(AgentTest, TheConfigurationLogAndCacheFoldersAreRequiredInThatOrder) {
  struct Row {
    const char* missing;
    AgentSettings settings;
  };
  AgentSettings noConfiguration = mSettings;
  noConfiguration.mConfigurationDirectory = Path();
  noConfiguration.mLogDirectory = Path();
  AgentSettings noLog = mSettings;
  noLog.mLogDirectory = Path();
  noLog.mCacheDirectory = Path();
  AgentSettings noCache = mSettings;
  noCache.mCacheDirectory = Path();
  const Row rows[] = {{"!mAgentSettings.mConfigurationDirectory.IsEmpty()", noConfiguration},
                      {"!mAgentSettings.mLogDirectory.IsEmpty()", noLog},
                      {"!mAgentSettings.mCacheDirectory.IsEmpty()", noCache}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.missing);
    LogCapture capture;
    const Exception error = ThrownError([&] { Agent agent(row.settings, Chain(1)); });
    EXPECT_EQ(error.GetErrorCode(), ExCode::AssertFailed);
    EXPECT_EQ(error.GetDescription(), row.missing);
    EXPECT_EQ(capture.Messages("ERROR"), std::vector<std::string>{std::string("Assert failed! ") + row.missing});
  }
  EXPECT_TRUE(mJournal.empty());
}

TEST_F(AgentTest, StartMakesThePrivateFoldersAndKeepsNewFilesPrivate) {
  Agent agent(mSettings, Chain(1));
  ASSERT_TRUE(agent.Start());
  for (const stdfs::path& folder : {mRoot / "config" / "log", mRoot / "cache"}) {
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0) << folder;
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
  }
  // Whatever mode a later creation asks for, the group and everyone else get nothing.
  const stdfs::path file = mRoot / "cache" / "later.txt";
  std::ofstream(file) << "x";
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(AgentTest, AFolderThatCannotBeMadeFailsTheStartBeforeAnyPolicy) {
  stdfs::create_directories(mRoot);
  std::ofstream(mRoot / "cache") << "a file in the way";
  LogCapture capture;
  Agent agent(mSettings, Chain(3));
  EXPECT_FALSE(agent.Start());
  EXPECT_TRUE(agent.IsShutDown());
  EXPECT_TRUE(mJournal.empty());
  ASSERT_EQ(capture.Messages("WARN").size(), 1u);
  EXPECT_NE(capture.Messages("WARN")[0].find("Cannot create folder"), std::string::npos);
}

}  // namespace
}  // namespace zel::test
