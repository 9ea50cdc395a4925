// The scheduled-backup queuer: a due schedule becomes a queued backup under the scheduled name with the id the
// account service gave; failures to obtain an id queue nothing and carry the queuer's frame.

#include "JobsTestSupport.h"

#include "jobs/BackupQueuer.h"
#include "jobs/JobNames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace zel {
namespace {

using test::FakeAnswer;
using test::JobsWorld;
using test::WriteFile;
using ::testing::ElementsAre;

// Calls the queuer directly with a scripted answer to the id request and follows the result
// through the task list, the events and the report. On success the id from the answer must turn up
// in the task name, in both events and in the report. On failure the thrown error must hold the
// queuer's code outside and the cause inside, and no task may appear.
constexpr const char* kIdPath = R"(/v1\.0/backup/startscheduled)";

class BackupQueuerTest : public ::testing::Test {
 protected:
  BackupQueuer MakeQueuer() {
    BackupQueuer queuer(test::kConfigurationId, Path(mWorld.CacheFolder().string()),
                        Path((mWorld.CacheFolder() / "vss").string()));
    queuer.SetServices(mWorld.Services());
    return queuer;
  }

  JobsWorld mWorld;
};

TEST_F(BackupQueuerTest, QueuesTheBackupUnderTheScheduledNameWithTheObtainedIdAndAnnouncesIt) {
  WriteFile(mWorld.mTree / "a.txt", "alpha");
  mWorld.LoadConfiguration();
  mWorld.mFake.Script("PUT", kIdPath, FakeAnswer{200, "777", "text/plain", {}});
  test::Gate progress;
  // The gate holds the backup at its progress call, so its task still exists when the name is
  // looked up. Without it the backup could finish before the check.
  mWorld.mOnProgress = [&progress] { progress.Wait(); };

  BackupQueuer queuer = MakeQueuer();
  queuer();
  ASSERT_TRUE(progress.WaitForArrivals(1));
  EXPECT_TRUE(mWorld.mTaskmaster.HasTaskContaining(ScheduledBackupTaskName("777", test::kConfigurationId)));
  // The gate has to open before the wait for two events, because BackupCompleted comes only after
  // the held backup goes on.
  progress.Open();
  ASSERT_TRUE(mWorld.mEvents.WaitFor(2));

  EXPECT_THAT(mWorld.mEvents.Events(),
              ElementsAre(R"(BackupQueued {"BackupConfigurationId":"17","BackupId":"777"})",
                          R"(BackupCompleted {"BackupConfigurationId":"17","BackupId":"777"})"));
  // The backup ran with the queuer's id: it asked for none of its own.
  EXPECT_EQ(mWorld.mFake.Requests("PUT", kIdPath).size(), 1u);
  ASSERT_EQ(mWorld.Reports(R"(/v1\.0/backup/report)").size(), 1u);
  EXPECT_EQ(mWorld.Reports(R"(/v1\.0/backup/report)")[0]["BackupId"], "777");
}

TEST_F(BackupQueuerTest, WithoutAnIdNothingIsQueuedOrAnnouncedAndTheFailureCarriesTheQueuersFrame) {
  struct Row {
    const char* name;
    FakeAnswer answer;
    ExCode::Type originating;
  };
  const Row rows[] = {
      {"empty id", FakeAnswer{200, "", "text/plain", {}}, ExCode::AssertFailed},
      {"refused", FakeAnswer::Status(500), ExCode::RequestRefused},
  };
  mWorld.LoadConfiguration();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mWorld.mFake.Script("PUT", kIdPath, row.answer);
    BackupQueuer queuer = MakeQueuer();
    const Exception error = test::ThrownError([&] { queuer(); });
    EXPECT_EQ(error.GetErrorCode(), ExCode::ScheduledBackup);
    EXPECT_EQ(error.GetDescription(), "Failed to queue a scheduled backup");
    // The outer code and text are the same in both rows, so the originating code tells them apart:
    // an empty body fails an assertion although the status is 200, while a 500 is a refused
    // request.
    EXPECT_EQ(error.GetOriginatingErrorCode(), row.originating);
    if (row.originating == ExCode::AssertFailed) {
      EXPECT_EQ(error.GetOriginatingDescription(), "zel::INVALID_BACKUP_ID");
    }
  }
  // One wait after the loop covers both rows, so an event from either would show up in the check
  // below.
  ASSERT_TRUE(mWorld.mEvents.Settle());
  EXPECT_TRUE(mWorld.mEvents.Events().empty());
  EXPECT_FALSE(mWorld.mTaskmaster.HasTaskContaining("backup with backup_id"));
}

}  // namespace
}  // namespace zel
