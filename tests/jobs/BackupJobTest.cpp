// The backup job end to end over local storage and the fake account service: the outcome of every path (the
// report sent and the final state published), an id obtained from the account service, the lock held elsewhere,
// a stop during the run, a report that cannot be sent, an encrypted volume; the reason-code bands.

#include "JobsTestSupport.h"

#include "archive/DbDeltaUploader.h"
#include "archive/VaultDbManager.h"
#include "jobs/Backup.h"
#include "jobs/Restore.h"
#include "os/DotLock.h"
#include "support/LogCapture.h"
#include "vaultdb/VaultDbTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zel {
namespace {

using test::JobsWorld;
using test::LogCapture;
using test::ReadFile;
using test::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kReportPath = R"(/v1\.0/backup/report)";

TEST(ReasonCodeTest, BandsOfTheNewestFrame) {
  struct Row {
    std::int32_t code;
    std::int32_t reason;
  };
  const Row rows[] = {{1000, 500}, {1001, 500}, {1005, 500}, {1999, 500}, {2000, 502}, {2001, 502},
                      {3039, 502}, {3048, 502}, {3999, 502}, {4000, 501}, {4016, 501}, {5001, 501},
                      {5999, 501}, {6000, 500}, {9001, 500}, {9014, 500}, {0, 500},    {-1, 500}};
  for (const Row& row : rows) {
    EXPECT_EQ(ReasonCodeForError(row.code), row.reason) << row.code;
  }
}

class BackupJobTest : public ::testing::Test {
 public:
  Backup MakeJob(const std::string& backupId = "b-1", const std::string& configurationId = test::kConfigurationId) {
    Backup job(backupId, configurationId, "request-1", Path(mWorld->CacheFolder().string()),
               Path((mWorld->CacheFolder() / "vss").string()));
    job.SetServices(mWorld->Services());
    return job;
  }
  // Runs the job on the test thread and waits until its events are delivered.
  void Run(Backup job) {
    job();
    ASSERT_TRUE(mWorld->mEvents.Settle());
  }
  std::vector<nlohmann::json> Reports() { return mWorld->Reports(kReportPath); }

  std::unique_ptr<JobsWorld> mWorld = std::make_unique<JobsWorld>();
};

TEST_F(BackupJobTest, OutcomeOfEveryPathInTheReportAndTheFinalState) {
  const std::string missingSelection =
      "One or more top-level folders and/or files selected for backup were missing and could not be backed up.";
  struct Row {
    const char* name;
    std::function<void(JobsWorld&, BackupJobTest&)> setUp;
    std::string configurationId;
    int state;
    int reason;
    std::string diagnostics;  // exact, or with the suffix of diagnosticsSuffix
    bool diagnosticsSuffix;
    const char* event;
    bool snapshot;  // a snapshot id of 1 or more in the report
  };
  const Row rows[] = {
      {"completed",
       [](JobsWorld& world, BackupJobTest&) {
         WriteFile(world.mTree / "a.txt", "alpha");
         WriteFile(world.mTree / "sub" / "b.txt", "beta");
         world.LoadConfiguration();
       },
       test::kConfigurationId, 6, 200, "No errors", false, "BackupCompleted", true},
      {"files read and one failed",
       [](JobsWorld& world, BackupJobTest&) {
         WriteFile(world.mTree / "a.txt", "alpha");
         WriteFile(world.mTree / "locked.txt", "locked");
         world.mLocalFs->mBeforeOpen = [](const Path& path) {
           if (path.GetLeaf() == "locked.txt") {
             throw Exception("test", "test", 0, ExCode::AccessDenied, std::string("Permission denied"));
           }
         };
         world.LoadConfiguration();
       },
       test::kConfigurationId, 6, 200, "No errors", false, "BackupCompletedWithErrors", true},
      {"nothing changed since the last run",
       [](JobsWorld& world, BackupJobTest& test) {
         WriteFile(world.mTree / "a.txt", "alpha");
         world.LoadConfiguration();
         test.Run(test.MakeJob("b-0"));
         world.mFake.ClearRequests();
       },
       test::kConfigurationId, 6, 200, "No errors", false, "BackupCompleted", true},
      {"nothing read and a selection missing",
       [](JobsWorld& world, BackupJobTest&) {
         world.LoadConfiguration(nullptr, nlohmann::json::array({world.BackupConfiguration(
                                              test::kConfigurationId, {(world.mTree / "gone").string()})}));
       },
       test::kConfigurationId, 6, 400, missingSelection + "\nSome files could not be backed up. Partial list follows.",
       false, "BackupCompletedWithErrors", true},
      // The days are of no use while old versions are kept for ever; the server then sends -1.
      {"retention negative while old versions are kept for ever",
       [](JobsWorld& world, BackupJobTest&) {
         WriteFile(world.mTree / "a.txt", "alpha");
         nlohmann::json configuration = world.BackupConfiguration(test::kConfigurationId);
         configuration["DaysToKeepOldFileVersions"] = -1;
         configuration["KeepOldFileVersionsIndefinitely"] = true;
         world.LoadConfiguration(nullptr, nlohmann::json::array({configuration}));
       },
       test::kConfigurationId, 6, 200, "No errors", false, "BackupCompleted", true},
      {"configuration missing", [](JobsWorld& world, BackupJobTest&) { world.LoadConfiguration(); }, "99", 7, 500,
       "Backup configuration not found (99) Error during backup initialization.", true, "BackupFailed", false},
      {"volume missing", [](JobsWorld& world, BackupJobTest&) { world.LoadConfiguration(nlohmann::json::array()); },
       test::kConfigurationId, 7, 502, "Volume not found! Error during backup initialization.", true, "BackupFailed",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mWorld.reset();
    mWorld = std::make_unique<JobsWorld>();
    JobsWorld& world = *mWorld;
    row.setUp(world, *this);
    const std::size_t eventsBefore = world.mEvents.Events().size();

    Run(MakeJob("b-1", row.configurationId));

    const std::vector<nlohmann::json> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    const nlohmann::json& report = reports[0];
    EXPECT_EQ(report["CurrentState"], row.state);
    EXPECT_EQ(report["Errors"]["ReasonCode"], row.reason);
    const std::string diagnostics = report["Errors"]["Diagnostics"];
    if (row.diagnosticsSuffix) {
      EXPECT_THAT(diagnostics, ::testing::EndsWith(row.diagnostics));
    } else {
      EXPECT_EQ(diagnostics, row.diagnostics);
    }
    EXPECT_EQ(report["BackupId"], "b-1");
    if (row.snapshot) {
      EXPECT_GE(report["SnapshotId"].get<std::int64_t>(), 1);
    } else {
      EXPECT_EQ(report["SnapshotId"], -1);
    }
    const std::vector<std::string> events = world.mEvents.Events();
    ASSERT_EQ(events.size(), eventsBefore + 1);
    EXPECT_EQ(events.back(), std::string(row.event) + R"( {"BackupConfigurationId":")" + row.configurationId +
                                 R"(","BackupId":"b-1"})");
  }
}

// A negative retention is refused and the backup runs all the same, under the retention the vault holds for the
// configuration: a WARN names the refused value and the report says it was refused. That is the longer of the
// last valid one a backup ran under and the one the last cleanup stored (which only a cleanup writes): a retention
// raised by the user since the last cleanup is not undercut by the one before it. A configuration backed up for
// the first time has none stored yet: every version is kept until a valid value arrives.
TEST_F(BackupJobTest, ARefusedRetentionKeepsTheBackupRunningUnderTheStoredOne) {
  const std::string refusal =
      "Retention refused: a negative number of days {field_name=DaysToKeepOldFileVersions, value=-3}";
  constexpr int kForever = -1;  // KeepOldFileVersionsIndefinitely
  const struct {
    const char* name;
    std::vector<int> earlierRuns;  // the valid retention of each backup before the refused one
    int daysUsed;                  // 0: every version kept
    const char* cleanupDays;       // as stored by the first run (no cleanup runs here)
  } rows[] = {
      {"nothing stored yet", {}, 0, "0"},
      {"a retention of 30 days stored by an earlier run", {30}, 30, "30"},
      {"raised from 30 to 365 days by a backup since", {30, 365}, 365, "30"},
      {"lowered from 365 to 30 days by a backup since: the longer one", {365, 30}, 365, "365"},
      {"old versions kept for ever by the last backup", {30, kForever}, 0, "30"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mWorld.reset();
    mWorld = std::make_unique<JobsWorld>();
    int run = 0;
    for (const int days : row.earlierRuns) {
      WriteFile(mWorld->mTree / "a.txt", "alpha " + std::to_string(run));
      nlohmann::json configuration = mWorld->BackupConfiguration(test::kConfigurationId);
      configuration["KeepOldFileVersionsIndefinitely"] = days == kForever;
      configuration["DaysToKeepOldFileVersions"] = days;
      mWorld->LoadConfiguration(nullptr, nlohmann::json::array({configuration}));
      Run(MakeJob("b-0" + std::to_string(run++)));
    }
    mWorld->mFake.ClearRequests();
    WriteFile(mWorld->mTree / "a.txt", "alpha, changed");
    nlohmann::json configuration = mWorld->BackupConfiguration(test::kConfigurationId);
    configuration["DaysToKeepOldFileVersions"] = -3;
    mWorld->LoadConfiguration(nullptr, nlohmann::json::array({configuration}));
    LogCapture log;
    Run(MakeJob("b-1"));

    const std::vector<nlohmann::json> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["CurrentState"], 6);
    EXPECT_EQ(reports[0]["Errors"]["ReasonCode"], 200);
    const std::string kept = row.daysUsed != 0
                                 ? "the stored retention of " + std::to_string(row.daysUsed) + " days is used"
                                 : "every version is kept until a valid retention arrives";
    EXPECT_EQ(reports[0]["Errors"]["Diagnostics"], refusal + ": " + kept);
    EXPECT_THAT(log.Messages("WARN"), Contains(HasSubstr(refusal)));
    EXPECT_THAT(mWorld->mEvents.Events().back(), HasSubstr("BackupCompleted "));

    test::RawDb db(mWorld->DbFile().string());
    const std::string snapshot = std::to_string(reports[0]["SnapshotId"].get<std::int64_t>());
    EXPECT_EQ(db.Value("select cleanupdays from backupconfigurations"), row.cleanupDays);
    // The run's cleanup index: when the versions it retires expire.
    const std::string expected = row.daysUsed != 0 ? "(startdate + " + std::to_string(row.daysUsed) +
                                                         "*86400 + (select intvalue from keyvalues where "
                                                         "key='cleanupoffset')) / 604800"
                                                   : "1999999999";
    EXPECT_EQ(db.Value("select cleanupindex = " + expected + " from snapshots where snapshotid=" + snapshot), "1");
    EXPECT_EQ(db.Value("select count(*) from files where filename='a.txt' and lastsnapshotid=2000000000"), "1");
  }
}

TEST_F(BackupJobTest, AJobWithoutIdObtainsOneFromTheAccountServiceAndUsesItThroughout) {
  WriteFile(mWorld->mTree / "a.txt", "alpha");
  mWorld->LoadConfiguration();
  mWorld->mFake.Script("PUT", R"(/v1\.0/backup/startscheduled)", test::FakeAnswer{200, "5150", "text/plain", {}});
  LogCapture log;
  Run(MakeJob(INVALID_BACKUP_ID));

  const std::vector<test::FakeRequest> idRequests = mWorld->mFake.Requests("PUT", R"(/v1\.0/backup/startscheduled)");
  ASSERT_EQ(idRequests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(idRequests[0].body)["BackupConfigurationId"], 17);
  const std::vector<nlohmann::json> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["BackupId"], "5150");
  EXPECT_EQ(reports[0]["BackupConfigurationId"], 17);
  EXPECT_THAT(mWorld->mEvents.Events(),
              ElementsAre(R"(BackupCompleted {"BackupConfigurationId":"17","BackupId":"5150"})"));
  EXPECT_THAT(log.Messages("INFO"), Contains("BEGIN: Backup (5150) for configuration ID 17"));
  EXPECT_THAT(log.Messages("INFO"), Contains("STAGE: END Backup (5150) for configuration ID 17"));
}

TEST_F(BackupJobTest, ARefusedIdRequestFailsTheRunWithAReportWithoutId) {
  mWorld->LoadConfiguration();
  mWorld->mFake.Script("PUT", R"(/v1\.0/backup/startscheduled)", test::FakeAnswer::Status(503));
  Run(MakeJob(INVALID_BACKUP_ID));

  const std::vector<nlohmann::json> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["BackupId"], "");
  EXPECT_EQ(reports[0]["CurrentState"], 7);
  EXPECT_THAT(mWorld->mEvents.Channels(), ElementsAre("BackupFailed"));
}

TEST_F(BackupJobTest, WithTheLockHeldElsewhereNothingRunsNoReportIsSentAndOnlyBackupFailedIsPublished) {
  WriteFile(mWorld->mTree / "a.txt", "alpha");
  mWorld->LoadConfiguration();
  DotLock other(Path((mWorld->CacheFolder() / "backup-running.lock").string()));
  ASSERT_TRUE(other.try_lock());
  LogCapture log;
  Run(MakeJob());

  EXPECT_TRUE(Reports().empty());
  EXPECT_THAT(mWorld->mEvents.Events(), ElementsAre(R"(BackupFailed {"BackupConfigurationId":"17","BackupId":"b-1"})"));
  EXPECT_FALSE(std::filesystem::exists(mWorld->DbFile()));
  EXPECT_THAT(log.Messages("INFO"), Not(Contains(HasSubstr("STAGE: END Backup"))));
  EXPECT_THAT(log.Messages("INFO"), Contains("STAGE: ENDING BACKUP"));
  const std::vector<std::string> warnings = log.Messages("WARN");
  EXPECT_THAT(warnings, Contains(HasSubstr("Ex Code(3048)")));

  // A lock file left behind does not block once its holder is gone.
  other.unlock();
  Run(MakeJob("b-2"));
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(mWorld->mEvents.Channels().back(), "BackupCompleted");
}

TEST_F(BackupJobTest, AStopDuringTheRunReportsStateFiveRollsBackAndLetsTheInterruptionOut) {
  WriteFile(mWorld->mTree / "a.bin", std::string(300000, 'a'));
  mWorld->LoadConfiguration();
  test::Gate progress;
  mWorld->mOnProgress = [&progress] { progress.Wait(); };  // the engine's thread stops here, after the snapshot began

  bool interrupted = false;
  boost::thread runner([&] {
    Backup job = MakeJob();
    try {
      job();
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  ASSERT_TRUE(progress.WaitForArrivals(1));
  runner.interrupt();
  runner.join();
  ASSERT_TRUE(mWorld->mEvents.Settle());

  EXPECT_TRUE(interrupted);
  const std::vector<nlohmann::json> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["CurrentState"], 5);
  EXPECT_EQ(reports[0]["Errors"]["Diagnostics"], "Cancelled externally");
  EXPECT_EQ(reports[0]["Errors"]["ReasonCode"], 200);
  EXPECT_EQ(reports[0]["SnapshotId"], 1);
  // Stopped, and not failed on top of it.
  EXPECT_THAT(mWorld->mEvents.Events(),
              ElementsAre(R"(BackupStopped {"BackupConfigurationId":"17","BackupId":"b-1"})"));
  test::RawDb vault(mWorld->DbFile().string());
  EXPECT_EQ(vault.Rows("select state from snapshots where snapshotid=1"), std::vector<std::string>{"3"});
  EXPECT_EQ(vault.Rows("select count(*) from files"), std::vector<std::string>{"0"});
}

// The delta transfer of the vault-database archive, standing in for a slow upload: it waits at the gate while one
// is set (a stop ends the wait), then fails, so that the whole archive is sent instead.
class GatedDeltaUploader : public DbDeltaUploader {
 public:
  explicit GatedDeltaUploader(test::Gate* const& gate) : mGate(gate) {}
  void Upload(const Path&, const Path&, const Path&, DbUploadInfo&) override {
    if (mGate != nullptr) {
      mGate->Wait();
    }
    throw Exception("test", "test", 0, ExCode::HttpRequestFailed, std::string("no data service here"));
  }

 private:
  test::Gate* const& mGate;
};

TEST_F(BackupJobTest, AStopWhileTheVaultDatabaseIsUploadedKeepsTheCompletedSnapshotRestorable) {
  // The volume names a data service, so that the second run's archive goes through the delta transfer.
  nlohmann::json volume = JobsWorld::Volume();
  volume["DataServicesDomain"] = "https://data.example.test";
  mWorld->LoadConfiguration(nlohmann::json::array({volume}));
  test::Gate* gate = nullptr;
  JobServices services = mWorld->Services();
  services.prepareVaultDbManager = [&gate](VaultDbManager& manager, const VolumeConfig&) {
    manager.SetDeltaUploader(std::make_unique<GatedDeltaUploader>(gate));
  };
  const auto makeJob = [&](const std::string& backupId) {
    Backup job(backupId, test::kConfigurationId, "request-1", Path(mWorld->CacheFolder().string()),
               Path((mWorld->CacheFolder() / "vss").string()));
    job.SetServices(services);
    return job;
  };
  WriteFile(mWorld->mTree / "a.txt", "alpha");
  WriteFile(mWorld->mTree / "b.txt", "beta");
  Run(makeJob("b-0"));
  ASSERT_THAT(mWorld->mEvents.Channels(), ElementsAre("BackupCompleted"));

  // Snapshot 2 changes a.txt and adds c.txt; the run is stopped once the snapshot is complete and its database is
  // on its way to storage.
  WriteFile(mWorld->mTree / "a.txt", "alpha, second version");
  WriteFile(mWorld->mTree / "c.txt", "gamma");
  test::Gate upload;
  gate = &upload;
  bool interrupted = false;
  boost::thread runner([&] {
    Backup job = makeJob("b-1");
    try {
      job();
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  ASSERT_TRUE(upload.WaitForArrivals(1));
  runner.interrupt();
  runner.join();
  gate = nullptr;
  ASSERT_TRUE(mWorld->mEvents.Settle());

  EXPECT_TRUE(interrupted);
  std::vector<nlohmann::json> reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["CurrentState"], 5);
  EXPECT_EQ(reports[1]["SnapshotId"], 2);
  EXPECT_EQ(mWorld->mEvents.Channels().back(), "BackupStopped");
  {
    // Complete, with its versions current: nothing for a cleanup to take.
    test::RawDb vault(mWorld->DbFile().string());
    EXPECT_EQ(vault.Rows("select state from snapshots where snapshotid = 2"), std::vector<std::string>{"1"});
    EXPECT_EQ(vault.Rows("select filename, addedinsnapshotid from files where lastsnapshotid = 2000000000 and "
                         "filename like '_.txt' order by filename"),
              (std::vector<std::string>{"a.txt|2", "b.txt|1", "c.txt|2"}));
  }

  // The snapshot restores with its own content.
  test::TreeFolder destination("restored");
  Restore restore("r-1", test::kConfigurationId, 2, destination.Get().string(), true,
                  boost::make_shared<FsFilterList>(), boost::make_shared<FsFilterList>(), "request-2",
                  mWorld->VolumeFromRequest(volume), SecureString(), Path(mWorld->CacheFolder().string()));
  restore.SetServices(services);
  restore();
  ASSERT_TRUE(mWorld->mEvents.Settle());
  EXPECT_EQ(mWorld->mEvents.Channels().back(), "RestoreCompleted");
  const std::filesystem::path restored = destination.Get() / mWorld->mTree.Get().relative_path();
  EXPECT_EQ(ReadFile(restored / "a.txt"), "alpha, second version");
  EXPECT_EQ(ReadFile(restored / "c.txt"), "gamma");

  // The next backup sends the database that the stop held back, with snapshot 2 in it.
  Run(makeJob("b-2"));
  EXPECT_EQ(mWorld->mEvents.Channels().back(), "BackupCompleted");
  EXPECT_TRUE(
      std::filesystem::exists(mWorld->StorageFolder() / "BACKUPS" / "v2.0" / test::kVaultId / "DB" / "0000000003"));
  test::RawDb vault(mWorld->DbFile().string());
  EXPECT_EQ(vault.Rows("select snapshotid, state from snapshots order by snapshotid"),
            (std::vector<std::string>{"1|1", "2|1", "3|1"}));
}

TEST_F(BackupJobTest, AReportThatCannotBeSentStillPublishesTheFinalState) {
  WriteFile(mWorld->mTree / "a.txt", "alpha");
  mWorld->LoadConfiguration();
  mWorld->mFake.Script("PUT", kReportPath, test::FakeAnswer::Status(500));
  LogCapture log;
  Run(MakeJob());

  EXPECT_EQ(mWorld->mFake.Requests("PUT", kReportPath).size(), 1u);
  EXPECT_THAT(mWorld->mEvents.Channels(), ElementsAre("BackupCompleted"));
  EXPECT_THAT(log.Messages("ERROR"), Contains("Error occurred while submitting backup report"));
  EXPECT_THAT(log.Messages("INFO"), Contains("STAGE: ENDING BACKUP"));
}

TEST_F(BackupJobTest, AnEncryptedVolumeIsBackedUpWithItsMasterKey) {
  WriteFile(mWorld->mTree / "a.txt", std::string(5000, 'x'));
  mWorld->mConfiguration.SetVolumeEncryptionPassword(test::kVolumeUri, CleanString("volume secret"));
  mWorld->LoadConfiguration(nlohmann::json::array({JobsWorld::Volume(true)}));
  LogCapture log;
  Run(MakeJob());

  EXPECT_THAT(mWorld->mEvents.Channels(), ElementsAre("BackupCompleted"));
  EXPECT_TRUE(std::filesystem::exists(mWorld->StorageFolder() / "0.do-not-delete.volume" / "encryption.key"));
  EXPECT_THAT(log.Messages("TRACE"), Contains(HasSubstr("volume manager fs label: ")));
  EXPECT_THAT(log.Messages("TRACE"), Contains("encrypt data: true"));
}

}  // namespace
}  // namespace zel
