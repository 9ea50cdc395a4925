// The restore job end to end: a tree backed up by the backup job into local storage comes back through the restore
// job; the outcome of every path (final state, then the report); an encrypted volume with, without and with a
// wrong password; a storage host the configuration does not name; the lock held elsewhere; a stop during the run.

#include "JobsTestSupport.h"

#include "jobs/Backup.h"
#include "jobs/Cleanup.h"
#include "jobs/Restore.h"
#include "os/DotLock.h"
#include "support/ConnectionCounter.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <functional>
#include <memory>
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

constexpr const char* kRestoreReportPath = R"(/v1\.0/restore/report)";

class RestoreJobTest : public ::testing::Test {
 public:
  // A world whose tree ("a.txt", "sub/b.txt") is backed up as snapshot 1, the volume encrypted with the password
  // when one is given.
  void BackUp(const std::string& password = "") {
    // One world at a time: a world sets the process's environment for its life.
    mWorld.reset();
    mWorld = std::make_unique<JobsWorld>();
    WriteFile(mWorld->mTree / "a.txt", "alpha");
    WriteFile(mWorld->mTree / "sub" / "b.txt", std::string(70000, 'b'));
    if (!password.empty()) {
      mWorld->mConfiguration.SetVolumeEncryptionPassword(test::kVolumeUri, CleanString(password.c_str()));
    }
    mWorld->LoadConfiguration(nlohmann::json::array({JobsWorld::Volume(!password.empty())}));
    Backup backup("b-1", test::kConfigurationId, "", Path(mWorld->CacheFolder().string()), Path());
    backup.SetServices(mWorld->Services());
    backup();
    ASSERT_TRUE(mWorld->mEvents.Settle());
    ASSERT_THAT(mWorld->mEvents.Channels(), ElementsAre("BackupCompleted"));
    mWorld->mFake.ClearRequests();
    mDestination = std::make_unique<test::TreeFolder>("restored");
  }

  // A restore of snapshot 1; inclusions name files of the tree (none: the whole snapshot).
  Restore MakeRestore(const std::string& restoreId, const std::string& destination, const std::string& password = "",
                      nlohmann::json volume = nullptr, const std::vector<std::string>& files = {},
                      std::int64_t snapshotId = 1) {
    if (volume.is_null()) {
      volume = JobsWorld::Volume(!password.empty());
    }
    auto inclusions = boost::make_shared<FsFilterList>();
    for (const std::string& file : files) {
      inclusions->emplace_back((mWorld->mTree / file).string(), FsFilter::File);
    }
    Restore restore(restoreId, test::kConfigurationId, snapshotId, destination, true, inclusions,
                    boost::make_shared<FsFilterList>(), "request-5", mWorld->VolumeFromRequest(volume),
                    password.empty() ? SecureString() : SecureString(CleanString(password.c_str())),
                    Path(mWorld->CacheFolder().string()));
    restore.SetServices(mWorld->Services());
    return restore;
  }
  void Run(Restore restore) {
    restore();
    ASSERT_TRUE(mWorld->mEvents.Settle());
  }
  // Where a file of the tree comes back under the destination folder.
  std::filesystem::path Restored(const std::string& relative) const {
    return mDestination->Get() / mWorld->mTree.Get().relative_path() / relative;
  }
  std::vector<nlohmann::json> Reports() const { return mWorld->Reports(kRestoreReportPath); }

  std::unique_ptr<JobsWorld> mWorld;
  std::unique_ptr<test::TreeFolder> mDestination;
};

TEST_F(RestoreJobTest, OutcomeOfEveryPathInTheFinalStateAndTheReport) {
  // Fails the opens of the paths chosen (the restore writes a file under a scratch name in its folder).
  const auto failOpen = [](const std::function<bool(const std::string&)>& which) {
    return [which](const Path& path) {
      if (which(path.ToString())) {
        throw Exception("test", "test", 0, ExCode::AccessDenied, std::string("Permission denied"));
      }
    };
  };
  struct Row {
    const char* name;
    std::function<void(RestoreJobTest&)> setUp;
    std::function<std::string(RestoreJobTest&)> destination;
    nlohmann::json volume;
    const char* event;
    int state;
    int reason;
    std::string diagnostics;  // contained in the report's
    bool restoredAny;
    std::vector<std::string> files;  // the selection: the whole snapshot when empty
    std::int64_t snapshot = 1;
  };
  const auto intoDestination = [](RestoreJobTest& test) { return test.mDestination->Get().string(); };
  nlohmann::json elsewhere = JobsWorld::Volume();
  elsewhere["Uri"] = "swift://elsewhere.example/v1/account/volume1";
  const Row rows[] = {
      {"clean", [](RestoreJobTest&) {}, intoDestination, nullptr, "RestoreCompleted", 3, 200, "No errors", true, {}},
      {"one file failed, one restored",
       [failOpen](RestoreJobTest& test) {
         test.mWorld->mLocalFs->mBeforeOpen =
             failOpen([](const std::string& path) { return path.find("/sub/") == std::string::npos; });
       },
       intoDestination,
       nullptr,
       "RestoreCompletedWithErrors",
       3,
       400,
       "Some files may not have been restored",
       true,
       {}},
      {"the one file selected failed",
       [failOpen](RestoreJobTest& test) {
         test.mWorld->mLocalFs->mBeforeOpen = failOpen([](const std::string&) { return true; });
       },
       intoDestination,
       nullptr,
       "RestoreFailed",
       5,
       400,
       "Some files may not have been restored",
       false,
       {"a.txt"}},
      {"destination missing",
       [](RestoreJobTest&) {},
       [](RestoreJobTest& test) { return (test.mDestination->Get() / "missing").string(); },
       nullptr,
       "RestoreFailed",
       5,
       500,
       "does not exist.",
       false,
       {}},
      {"storage host not configured",
       [](RestoreJobTest&) {},
       intoDestination,
       elsewhere,
       "RestoreFailed",
       5,
       500,
       "Agent cannot restore from a volume not in the configuration "
       "{volume_uri=swift://elsewhere.example/v1/account/volume1}",
       false,
       {}},
      {"a snapshot the vault does not hold",
       [](RestoreJobTest&) {},
       intoDestination,
       nullptr,
       "RestoreFailed",
       5,
       500,
       "the vault holds no completed snapshot {snapshotid=9}",
       false,
       {},
       9},
      {"a cleanup run's id, which names no snapshot",
       [](RestoreJobTest& test) {
         Cleanup cleanup("c-1", test.mWorld->VolumeFromRequest(JobsWorld::Volume()), SecureString(),
                         {BackupConfig(test::kConfigurationId, test.mWorld->mConfiguration)},
                         Path(test.mWorld->CacheFolder().string()), false);
         cleanup.SetServices(test.mWorld->Services());
         cleanup();
         ASSERT_TRUE(test.mWorld->mEvents.Settle());
       },
       intoDestination,
       nullptr,
       "RestoreFailed",
       5,
       500,
       "the vault holds no completed snapshot {snapshotid=2}",
       false,
       {},
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BackUp();
    row.setUp(*this);
    const std::string destination = row.destination(*this);
    LogCapture log;
    Run(MakeRestore("r-1", destination, "", row.volume, row.files, row.snapshot));

    // Those of a cleanup a row ran before are not the restore's.
    std::vector<std::string> events = mWorld->mEvents.Events();
    std::erase_if(events, [](const std::string& event) { return event.starts_with("Cleanup"); });
    EXPECT_THAT(events, ElementsAre(R"(BackupCompleted {"BackupConfigurationId":"17","BackupId":"b-1"})",
                                    std::string(row.event) + R"( {"BackupConfigurationId":"17","RestoreId":"r-1"})"));
    const std::vector<nlohmann::json> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["RestoreId"], "r-1");
    EXPECT_EQ(reports[0]["CurrentState"], row.state);
    EXPECT_EQ(reports[0]["Errors"]["ReasonCode"], row.reason);
    EXPECT_THAT(reports[0]["Errors"]["Diagnostics"].get<std::string>(), HasSubstr(row.diagnostics));
    EXPECT_EQ(reports[0]["TotalFilesRestored"].get<int>() > 0, row.restoredAny);
    if (row.reason == 500) {
      // The failure of the whole job is one error record about the destination.
      ASSERT_EQ(reports[0]["Errors"]["List"].size(), 1u);
      EXPECT_EQ(reports[0]["Errors"]["List"][0]["Path"], destination);
    }
    if (row.state == 5) {
      EXPECT_FALSE(std::filesystem::exists(Restored("a.txt")));
    }
    if (row.state == 3 && row.reason == 200) {
      EXPECT_EQ(ReadFile(Restored("a.txt")), "alpha");
      EXPECT_EQ(ReadFile(Restored("sub/b.txt")), std::string(70000, 'b'));
      EXPECT_THAT(log.Messages("INFO"), Contains("No problems for ID: r-1"));
    }
    EXPECT_THAT(log.Messages("INFO"), Contains("STAGE: ENDING RESTORE"));
  }
}

// A configured storage host is not enough: a restore naming another account or container there, or a container
// whose name only begins with the configured one's, fails before anything is sent (the host's listener counts every
// connection). The configured volume does reach it.
TEST_F(RestoreJobTest, AnotherAccountOrContainerOnAConfiguredHostIsRefusedBeforeAnythingIsSent) {
  test::ConnectionCounter storage;
  mWorld = std::make_unique<JobsWorld>();
  mDestination = std::make_unique<test::TreeFolder>("restored");
  const std::string onHost = "zel://" + storage.Host() + "/v1/";
  nlohmann::json configured = JobsWorld::Volume();
  configured["Uri"] = onHost + "account/volume1";
  mWorld->LoadConfiguration(nlohmann::json::array({configured}));
  // The volumes are reached through the object store, as the agent reaches them.
  test::ScopedEnv objectStore("ZEL_DEBUG_LOCAL_STORAGE_PATH", std::nullopt);

  Run(MakeRestore("r-0", mDestination->Get().string(), "", configured));
  ASSERT_GT(storage.Connections(), 0u);
  for (const std::string& uri :
       {onHost + "account-2/volume1", onHost + "account/volume2", onHost + "account/volume10"}) {
    SCOPED_TRACE(uri);
    mWorld->mFake.ClearRequests();
    const std::size_t reached = storage.Connections();
    nlohmann::json volume = configured;
    volume["Uri"] = uri;
    Run(MakeRestore("r-1", mDestination->Get().string(), "", volume));
    EXPECT_EQ(storage.Connections(), reached);
    const std::vector<nlohmann::json> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["CurrentState"], 5);
    EXPECT_THAT(reports[0]["Errors"]["Diagnostics"].get<std::string>(),
                HasSubstr("Agent cannot restore from a volume not in the configuration {volume_uri=" + uri + "}"));
  }
}

TEST_F(RestoreJobTest, AnEncryptedVolumeNeedsItsPassword) {
  BackUp("volume secret");
  struct Row {
    const char* name;
    std::string password;
    const char* event;
    std::string diagnostics;
    int state;
  };
  const Row rows[] = {
      {"the password", "volume secret", "RestoreCompleted", "No errors", 3},
      {"no password", "", "RestoreFailed", "mVolumePassword.NotEmpty()", 5},
      // The master key does not open with it.
      {"a wrong password", "not the secret", "RestoreFailed", "Ex Code(5002)", 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mWorld->mFake.ClearRequests();
    const std::filesystem::path destination = mDestination->Get() / row.name;
    std::filesystem::create_directories(destination);
    // The request names the volume encrypted whatever password it brings.
    Run(MakeRestore("r-1", destination.string(), row.password, JobsWorld::Volume(true)));

    EXPECT_EQ(mWorld->mEvents.Channels().back(), row.event);
    const std::vector<nlohmann::json> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0]["Errors"]["Diagnostics"].get<std::string>(), HasSubstr(row.diagnostics));
    EXPECT_EQ(reports[0]["CurrentState"], row.state);
    if (row.password == "volume secret") {
      EXPECT_EQ(ReadFile(destination / mWorld->mTree.Get().relative_path() / "sub" / "b.txt"), std::string(70000, 'b'));
    }
  }
}

TEST_F(RestoreJobTest, WithTheLockHeldElsewhereNothingIsRestoredAndNoReportIsSent) {
  BackUp();
  DotLock other(Path((mWorld->CacheFolder() / "backup-running.lock").string()));
  ASSERT_TRUE(other.try_lock());
  Run(MakeRestore("r-1", mDestination->Get().string()));

  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(mWorld->mEvents.Events().back(), R"(RestoreFailed {"BackupConfigurationId":"17","RestoreId":"r-1"})");
  EXPECT_FALSE(std::filesystem::exists(Restored("a.txt")));
}

TEST_F(RestoreJobTest, AStopDuringTheRunPublishesStoppedReportsStateFourAndLetsTheInterruptionOut) {
  BackUp();
  test::Gate writing;
  mWorld->mLocalFs->mBeforeOpen = [&writing](const Path&) { writing.Wait(); };
  LogCapture log;
  bool interrupted = false;
  boost::thread runner([&] {
    Restore restore = MakeRestore("r-1", mDestination->Get().string());
    try {
      restore();
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  ASSERT_TRUE(writing.WaitForArrivals(1));
  runner.interrupt();
  // The file may be made on a content writer, which the stop does not cut short: the restore waits for it.
  writing.Open();
  runner.join();
  ASSERT_TRUE(mWorld->mEvents.Settle());

  EXPECT_TRUE(interrupted);
  EXPECT_THAT(mWorld->mEvents.Channels(), ElementsAre("BackupCompleted", "RestoreStopped"));
  const std::vector<nlohmann::json> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["CurrentState"], 4);
  EXPECT_EQ(reports[0]["Errors"]["Diagnostics"], "Stopped externally");
  EXPECT_THAT(log.Messages("INFO"), Not(Contains("STAGE: ENDING RESTORE")));
}

}  // namespace
}  // namespace zel
