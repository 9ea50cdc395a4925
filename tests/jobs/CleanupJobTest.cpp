// The cleanup job end to end over a vault the backup job made in local storage: the outcome of every path (the
// report, then the final state), checks that fail before the run, the lock held elsewhere, a report that cannot be
// sent, a stop during the run.

#include "JobsTestSupport.h"

#include "jobs/Backup.h"
#include "jobs/Cleanup.h"
#include "os/DotLock.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zel {
namespace {

using test::JobsWorld;
using test::LogCapture;
using test::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the cleanup job over a vault that a real backup has just filled, then compares the
// published events, the reports sent and the log. BackUp has to come first, because the other
// helpers work through the world it creates and the pointer is null until then. MakeCleanup fits a
// job to that world, and Run calls it and waits for its events before the results are read. The
// tests vary the storage, the configurations, the id, the lock or the service's answer, so that
// each outcome has its own cause.
constexpr const char* kCleanupReportPath = R"(/v1\.0/cleanup/report)";

class CleanupJobTest : public ::testing::Test {
 public:
  // A world whose tree is backed up as snapshot 1.
  void BackUp() {
    // One world at a time: a world sets the process's environment for its life.
    mWorld.reset();
    // Assigning without the reset would build the new world while the old one still lived, and the
    // old one's end could then disturb the environment just set.
    mWorld = std::make_unique<JobsWorld>();
    WriteFile(mWorld->mTree / "a.txt", std::string(40000, 'a'));
    WriteFile(mWorld->mTree / "b.txt", std::string(40000, 'b'));
    mWorld->LoadConfiguration();
    Backup backup("b-1", test::kConfigurationId, "", Path(mWorld->CacheFolder().string()), Path());
    backup.SetServices(mWorld->Services());
    backup();
    ASSERT_TRUE(mWorld->mEvents.Settle());
    // This event stays in the list, and CleanupEvents counts on it being the first and the only
    // one from the backup.
    ASSERT_THAT(mWorld->mEvents.Channels(), ElementsAre("BackupCompleted"));
    // Drops the backup's own requests, so that later counts hold only what the cleanup sent.
    mWorld->mFake.ClearRequests();
  }

  // A cleanup of the volume with the configurations given (by default the one that backs it up).
  Cleanup MakeCleanup(const std::string& cleanupId, bool deepValidation = false,
                      std::function<std::vector<BackupConfig>(JobsWorld&)> configurations = {}) {
    std::vector<BackupConfig> configs;
    // An empty function selects the default. A test that wants no configurations at all must pass
    // a function that returns an empty vector.
    if (configurations) {
      configs = configurations(*mWorld);
    } else {
      configs.emplace_back(test::kConfigurationId, mWorld->mConfiguration);
    }
    Cleanup cleanup(cleanupId, mWorld->VolumeFromRequest(JobsWorld::Volume()), SecureString(), configs,
                    Path(mWorld->CacheFolder().string()), deepValidation);
    cleanup.SetServices(mWorld->Services());
    return cleanup;
  }
  // A failed ASSERT here returns from Run only, so the calling test still goes on to its own
  // checks.
  void Run(Cleanup cleanup) {
    cleanup();
    ASSERT_TRUE(mWorld->mEvents.Settle());
  }
  // The events after the backup.
  std::vector<std::string> CleanupEvents() {
    std::vector<std::string> events = mWorld->mEvents.Events();
    // Removes the backup's event. Erasing at begin() of an empty vector is undefined, so this may
    // be called only after BackUp has succeeded.
    events.erase(events.begin());
    return events;
  }
  std::vector<nlohmann::json> Reports() const { return mWorld->Reports(kCleanupReportPath); }

  std::unique_ptr<JobsWorld> mWorld;
};

TEST_F(CleanupJobTest, OutcomeOfEveryPathInTheReportAndTheFinalState) {
  // The errors field is a lower bound on the report's list, and firstErrorType is compared only
  // when errors is above 0. State 4 goes with both completed events, so it takes the event name
  // and the error list to tell a clean run from one with errors.
  struct Row {
    const char* name;
    std::function<void(JobsWorld&)> setUp;
    bool deepValidation;
    std::function<std::vector<BackupConfig>(JobsWorld&)> configurations;
    const char* event;
    int state;
    int reason;
    std::size_t errors;
    int firstErrorType;
  };
  const Row rows[] = {
      {"clean", [](JobsWorld&) {}, false, {}, "CleanupCompleted", 4, 200, 0, 0},
      {"a bundle missing in storage",
       [](JobsWorld& world) {
         // Empties the bundle folder after the backup. With deep validation on, the loss is
         // reported as error type 108, yet the run still completes with state 4 and reason 200.
         const std::filesystem::path bundles = world.StorageFolder() / "BACKUPS" / "v2.0" / test::kVaultId / "BUNDLES";
         for (const auto& entry : std::filesystem::directory_iterator(bundles)) {
           std::filesystem::remove(entry.path());
         }
       },
       true,
       {},
       "CleanupCompletedWithErrors",
       4,
       200,
       1,
       108},
      // The engine refuses to clean a vault no configuration backs up.
      {"failure inside the engine", [](JobsWorld&) {}, false, [](JobsWorld&) { return std::vector<BackupConfig>(); },
       "CleanupFailed", 5, 500, 1, 101},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs a fresh vault, because the second one deletes the bundles and would spoil the
    // vault for the row after it.
    BackUp();
    row.setUp(*mWorld);
    Run(MakeCleanup("c-1", row.deepValidation, row.configurations));

    // The in-progress event is expected even in the failing row, because the engine's refusal
    // comes after the run has been announced.
    EXPECT_THAT(CleanupEvents(), ElementsAre(R"(CleanupInProgress {"CleanupId":"c-1"})",
                                             std::string(row.event) + R"( {"CleanupId":"c-1"})"));
    const std::vector<nlohmann::json> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["CleanupReportId"], "c-1");
    EXPECT_EQ(reports[0]["CleanupStateId"], row.state);
    EXPECT_EQ(reports[0]["Reason"], "successful");
    EXPECT_EQ(reports[0]["Errors"]["ReasonCode"], row.reason);
    ASSERT_GE(reports[0]["Errors"]["List"].size(), row.errors);
    if (row.errors > 0) {
      EXPECT_EQ(reports[0]["Errors"]["List"][0]["ErrorType"], row.firstErrorType);
    }
    if (row.state == 5) {
      // The failure's text is the error's path and the diagnostics.
      EXPECT_EQ(reports[0]["Errors"]["List"].size(), 1u);
      EXPECT_EQ(reports[0]["Errors"]["Diagnostics"], reports[0]["Errors"]["List"][0]["Path"]);
    }
  }
}

TEST_F(CleanupJobTest, ChecksBeforeTheRunAndTheLockEndItWithCleanupFailedAndNoReport) {
  struct Row {
    const char* name;
    std::string cleanupId;
    bool holdLock;
    bool otherVolume;
    std::string originating;
  };
  const Row rows[] = {
      {"a configuration of another volume", "c-1", false, true, "config.VolumeUri() == mVolumeConfig.Uri()"},
      {"no cleanup id", INVALID_CLEANUP_ID, false, false, "mCleanupId != INVALID_CLEANUP_ID"},
      {"the lock held elsewhere", "c-1", true, false, "Failed to lock."},
  };
  // One backup serves all the rows, since each of them ends at a check or at the lock, before the
  // run is announced.
  BackUp();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // This is the file the job itself tries to lock, so holding it here makes the job end with
    // "Failed to lock."
    DotLock other(Path((mWorld->CacheFolder() / "backup-running.lock").string()));
    if (row.holdLock) {
      ASSERT_TRUE(other.try_lock());
    }
    // The configuration passes through JSON text because BackupConfig is built from a property
    // tree. In the rows that do not change VolumeUri the volume check passes, so the missing id or
    // the held lock is what ends the job.
    const auto configurations = [&row](JobsWorld& world) {
      nlohmann::json entry = world.BackupConfiguration("18");
      if (row.otherVolume) {
        entry["VolumeUri"] = "swift://storage.example.test/v1/account/volume2";
      }
      std::istringstream text(entry.dump());
      boost::property_tree::ptree tree;
      boost::property_tree::read_json(text, tree);
      return std::vector<BackupConfig>{BackupConfig(tree)};
    };
    LogCapture log;
    Run(MakeCleanup(row.cleanupId, false, configurations));

    // Events of earlier rows are still in the list, so only the last one belongs to this row.
    EXPECT_EQ(mWorld->mEvents.Events().back(), R"(CleanupFailed {"CleanupId":")" + row.cleanupId + R"("})");
    EXPECT_THAT(mWorld->mEvents.Channels(), Not(Contains("CleanupInProgress")));
    EXPECT_TRUE(Reports().empty());
    EXPECT_THAT(log.Messages("ERROR"), Contains(HasSubstr("Error performing cleanup operation: ")));
    EXPECT_THAT(log.Messages("ERROR"), Contains(HasSubstr(row.originating)));
    EXPECT_THAT(log.Messages("INFO"), Contains("STAGE: ENDING CLEANUP"));
  }
}

TEST_F(CleanupJobTest, AReportThatCannotBeSentStillPublishesTheFinalState) {
  BackUp();
  mWorld->mFake.Script("PUT", kCleanupReportPath, test::FakeAnswer::Status(500));
  LogCapture log;
  Run(MakeCleanup("c-1"));

  // A count of 1 shows that the refused report is not sent again.
  EXPECT_EQ(mWorld->mFake.Requests("PUT", kCleanupReportPath).size(), 1u);
  EXPECT_THAT(CleanupEvents(),
              ElementsAre(R"(CleanupInProgress {"CleanupId":"c-1"})", R"(CleanupCompleted {"CleanupId":"c-1"})"));
  EXPECT_THAT(log.Messages("ERROR"), Contains(HasSubstr("Error submitting cleanup report: ")));
}

TEST_F(CleanupJobTest, AStopDuringTheRunIsReportedAsStoppedAndTheTaskEndsNormally) {
  BackUp();
  test::Gate clock;
  JobServices services = mWorld->Services();
  // The engine reads the clock on its own thread as it opens the vault; the stop lands there.
  services.adjustCleanupEngine = [&clock](VaultCleanupEngine::Seams& seams) {
    // Nothing in the test opens this gate, so the run cannot finish by itself and can end only
    // through the stop.
    seams.now = [&clock] {
      clock.Wait();
      return static_cast<std::int64_t>(std::time(nullptr));
    };
  };
  LogCapture log;
  // The runner writes this and the test reads it after join(), so a plain bool is enough. It stays
  // false when the job handles the interruption itself.
  bool interrupted = false;
  boost::thread runner([&] {
    Cleanup cleanup = MakeCleanup("c-1");
    // MakeCleanup has already set the world's plain services; this second call replaces them with
    // the copy that carries the clock seam.
    cleanup.SetServices(services);
    try {
      cleanup();
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  // The stop must wait for this arrival. Sent earlier, it could hit the job before the engine had
  // started, and the test would cover another path.
  ASSERT_TRUE(clock.WaitForArrivals(1));
  runner.interrupt();
  runner.join();
  ASSERT_TRUE(mWorld->mEvents.Settle());

  EXPECT_FALSE(interrupted);
  EXPECT_THAT(CleanupEvents(),
              ElementsAre(R"(CleanupInProgress {"CleanupId":"c-1"})", R"(CleanupStopped {"CleanupId":"c-1"})"));
  const std::vector<nlohmann::json> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["CleanupStateId"], 6);
  ASSERT_EQ(reports[0]["Errors"]["List"].size(), 1u);
  // The report says "cancelled" and the log line below "canceled". Both texts are compared
  // exactly, so a change to either spelling fails the test.
  EXPECT_EQ(reports[0]["Errors"]["List"][0]["Path"], "cancelled externally");
  EXPECT_THAT(log.Messages("ERROR"), Contains("Exception: canceled externally"));
  EXPECT_THAT(log.Messages("INFO"), Contains("STAGE: ENDING CLEANUP"));
}

}  // namespace
}  // namespace zel
