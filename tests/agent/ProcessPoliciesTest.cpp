// The single-instance and thread-pool policies: one agent per machine (a second start fails at the second row and
// leaves the first agent alone; a new start succeeds once the first has stopped), and the pool's size per
// processor count.

#include "AgentTestSupport.h"
#include "agent/Agent.h"
#include "agent/SingleAppInstance.h"
#include "agent/SingleInstancePolicy.h"
#include "agent/TaskmasterPolicy.h"
#include "support/LogCapture.h"
#include "tasks/Taskmaster.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace zel::test {
namespace {

// Takes one lock folder through four policies in turn: the first gets the lock, the second and
// third are refused while it is held, and the fourth gets it after the first's TearDown.
TEST(SingleInstancePolicyTest, OnlyOneHolderAtATimeAndTheLockEndsWithTheTearDown) {
  TempFolder folder("agent");
  const Path lockFolder((folder.Get() / "instance").string());
  LogCapture capture;

  SingleInstancePolicy first(lockFolder);
  ASSERT_TRUE(first.SetUp());
  EXPECT_EQ(capture.Messages("INFO").back(), "singleton policy");
  // The test never creates the "instance" folder, so this also shows that SetUp made it along with
  // the lock file.
  EXPECT_TRUE(stdfs::exists(folder.Get() / "instance" / SingleAppInstance::kLockFileName));

  {
    // The inner scope destroys the refused policy before the third one tries, so a refused policy
    // that dropped the holder's lock on its way out would be noticed below.
    SingleInstancePolicy second(lockFolder);
    EXPECT_FALSE(second.SetUp());
    const std::vector<std::string> errors = capture.Messages("ERROR");
    // Must stop the test here: with fewer than two messages, size() - 2 would wrap round, as the
    // size is unsigned.
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[errors.size() - 2], "stowagent is already running. Shutting down to avoid conflicts.");
    EXPECT_EQ(errors.back(), "Failed to set up single instance checking");
  }
  // The refused policy is gone; the holder still holds.
  SingleInstancePolicy third(lockFolder);
  EXPECT_FALSE(third.SetUp());

  first.TearDown();
  // The first policy object still exists at this point, so it is TearDown and not destruction that
  // frees the lock.
  SingleInstancePolicy fourth(lockFolder);
  EXPECT_TRUE(fourth.SetUp());
}

TEST(SingleInstancePolicyTest, AFolderThatCannotBeMadeCountsAsAnotherAgent) {
  TempFolder folder("agent");
  // The temporary stream closes at the end of the statement, leaving a regular file where the
  // policy needs a folder.
  std::ofstream(folder.Get() / "instance") << "a file in the way";
  LogCapture capture;
  SingleInstancePolicy policy(Path((folder.Get() / "instance").string()));
  EXPECT_FALSE(policy.SetUp());
  const std::vector<std::string> errors = capture.Messages("ERROR");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("Cannot create folder"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1], "stowagent is already running. Shutting down to avoid conflicts.");
}

TEST(SingleInstancePolicyTest, ASecondAgentFailsAtTheSecondRowAndTheFirstRunsOn) {
  TempFolder folder("agent");
  Journal journal;
  AgentSettings settings;
  settings.mConfigurationDirectory = Path((folder.Get() / "config").string());
  settings.mLogDirectory = Path((folder.Get() / "config" / "log").string());
  settings.mCacheDirectory = settings.mConfigurationDirectory;
  settings.mSingleInstanceDirectory = Path((folder.Get() / "instance").string());
  // Builds a three-row chain per agent. The name is captured by copy because the factories run
  // after this call has returned; the journal is captured by reference and is declared before the
  // agents, so it outlives them.
  const auto chain = [&journal](const std::string& agentName) {
    return [&journal, agentName](Agent& agent) {
      return Agent::PolicyChain{
          [&journal, agentName] { return std::make_unique<RecordingPolicy>("Log Handling", journal); },
          [&agent] { return std::make_unique<SingleInstancePolicy>(agent.GetSettings().mSingleInstanceDirectory); },
          [&journal, agentName] { return std::make_unique<RecordingPolicy>(agentName + " third", journal); },
      };
    };
  };

  Agent first(settings, chain("first"));
  ASSERT_TRUE(first.Start());
  {
    LogCapture capture;
    Agent second(settings, chain("second"));
    EXPECT_FALSE(second.Start());
    EXPECT_TRUE(second.IsShutDown());
    // Only the first row is torn down: the second failed in its own set-up, and the third was
    // never reached.
    EXPECT_EQ(capture.Messages("INFO"),
              (std::vector<std::string>{"Setting up log handling", "Setting up single instance checking",
                                        "Tearing down log handling..."}));
    const std::vector<std::string> errors = capture.Messages("ERROR");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Failed to set up single instance checking");
  }
  EXPECT_FALSE(first.IsShutDown());
  // The names come in reverse order of set-up, the latest policy first.
  EXPECT_EQ(first.GetPolicyNames(),
            (std::vector<std::string>{"first third", "Single Instance Checking", "Log Handling"}));

  first.Stop();
  Agent third(settings, chain("third"));
  EXPECT_TRUE(third.Start());
}

TEST(TaskmasterPolicyTest, ThePoolGetsFiveWorkersMoreThanTheBundleUploads) {
  struct Row {
    unsigned processors;
    int configured;
    int started;
  };
  // The configured sizes fit half the processors, rounded up, plus five, with a ceiling of nine: 3
  // gives 2 + 5 = 7, while 9 would give 10 and stays at 9. An unknown count, 0, also gives 9. The
  // started count differs only in the last two rows, where 10 and 64 processors both start 10
  // threads.
  const Row rows[] = {{0, 9, 9}, {1, 6, 6}, {2, 6, 6}, {3, 7, 7},   {4, 7, 7},  {5, 8, 8},
                      {6, 8, 8}, {7, 9, 9}, {9, 9, 9}, {10, 9, 10}, {64, 9, 10}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.processors);
    Taskmaster::Seams seams;
    seams.logicalProcessors = row.processors == 0 ? 1 : row.processors;  // 0 would ask this machine
    Taskmaster pool(seams);
    LogCapture capture;
    // The policy gets the row's raw count, 0 included, while the pool's own count was set through
    // the seams.
    TaskmasterPolicy policy(pool, row.processors);
    ASSERT_TRUE(policy.SetUp());
    EXPECT_EQ(pool.GetState(), Taskmaster::State::Running);
    EXPECT_EQ(pool.GetNumThreads(), row.configured);
    const std::string threads = pool.ListThreads();
    // Counts started threads by newlines, which relies on the listing having one line per thread.
    EXPECT_EQ(static_cast<int>(std::count(threads.begin(), threads.end(), '\n')), row.started);
    const std::vector<std::string> infos = capture.Messages("INFO");
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Taskmaster initialized {num_threads=" + std::to_string(row.configured) + "}"),
              infos.end());
    EXPECT_EQ(infos.back(), "taskmaster policy");

    policy.TearDown();
    EXPECT_EQ(pool.GetState(), Taskmaster::State::ShutDown);
  }
}

}  // namespace
}  // namespace zel::test
