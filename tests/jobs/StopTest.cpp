// Stops: the stopped events of the three kinds of kill actions; which tasks a stop key cancels on a real pool (a
// job of another id whose id begins with the same text is left alone); a running backup stopped as the backup
// manager stops it.

#include "JobsTestSupport.h"

#include "jobs/Backup.h"
#include "jobs/BackupTaskKillerActions.h"
#include "jobs/CleanupTaskKillerActions.h"
#include "jobs/JobNames.h"
#include "jobs/RestoreTaskKillerActions.h"
#include "support/LogCapture.h"
#include "tasks/StopOperation.h"
#include "tasks/Task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>

#include <string>
#include <vector>

namespace zel {
namespace {

using test::JobsWorld;
using test::LogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tests stopping at three levels: the kill actions that publish the stopped event, the stop keys
// that select tasks by name, and a stop that meets a running backup. In most tests a StopOperation
// gets the taskmaster, a key and the kill actions, and is called on the test's own thread, so the
// test decides what the jobs are doing at that moment. Gates hold jobs in place meanwhile, and
// events are read only after the recorder has settled or seen the number expected.
boost::posix_time::ptime FixedTime() {
  return boost::posix_time::time_from_string("2024-03-01 12:00:05.750");
}

TEST(KillActionsTest, EachKindPublishesItsStoppedEventAfterTheCancellationEvenWhenNothingMatched) {
  JobsWorld world;
  LogCapture log;
  // Nothing is queued in this world, so no key finds a task and the events come from the actions
  // alone.
  const auto stop = [&world](const std::string& key, boost::shared_ptr<TaskKillerActions> actions) {
    StopOperation operation(&world.mTaskmaster, key, std::move(actions));
    operation();
  };
  stop(BackupStopKey("7", "17"),
       boost::make_shared<BackupTaskKillerActions>("7", "17", &world.mDispatcher, &FixedTime));
  stop(RestoreStopKey("9"), boost::make_shared<RestoreTaskKillerActions>("9", "17", &world.mDispatcher, &FixedTime));
  stop(CleanupStopKey("3"), boost::make_shared<CleanupTaskKillerActions>("3", &world.mDispatcher));
  ASSERT_TRUE(world.mEvents.Settle());

  // The clock's 12:00:05.750 appears as 12:00:05Z: the fraction is cut, not rounded up to 06. The
  // cleanup actions take no clock, and their event has no time.
  EXPECT_THAT(
      world.mEvents.Events(),
      ElementsAre(
          R"(BackupStopped {"BackupConfigurationId":"17","BackupId":"7","StoppedTime":"2024-03-01 12:00:05Z"})",
          R"(RestoreStopped {"BackupConfigurationId":"17","RestoreId":"9","StoppedTime":"2024-03-01 12:00:05Z"})",
          R"(CleanupStopped {"CleanupId":"3"})"));
  const std::vector<std::string> info = log.Messages("INFO");
  // The whole line is compared, punctuation included: the backup's has no comma before "time", the
  // restore's has one.
  EXPECT_THAT(info, Contains("Backup: Publishing state {event_name=BackupStopped, backup_id=7, backup_config_id=17 "
                             "time=2024-03-01 12:00:05Z}"));
  EXPECT_THAT(info, Contains("Restore: Publishing state {event_name=RestoreStopped, restore_id=9, "
                             "backup_config_id=17, time=2024-03-01 12:00:05Z}"));
}

TEST(KillActionsTest, WithoutAClockTheStoppedTimeIsTheCurrentUtcSecond) {
  JobsWorld world;
  // The bounds are in whole seconds like the published time. With a finer clock, a start at 05.9
  // would lie after a stop published as 05, and the first comparison would fail.
  const boost::posix_time::ptime before = boost::posix_time::second_clock::universal_time();
  BackupTaskKillerActions actions("7", "17", &world.mDispatcher);
  // Called directly, without a StopOperation, since only the default clock is under test.
  actions.PostPublishActions();
  const boost::posix_time::ptime after = boost::posix_time::second_clock::universal_time();
  ASSERT_TRUE(world.mEvents.WaitFor(1));
  // sizeof counts the terminating null: 13 letters and 1 make 14, which skips the name and the
  // space after it, so parsing starts at the brace.
  const nlohmann::json payload = nlohmann::json::parse(world.mEvents.Events()[0].substr(sizeof("BackupStopped")));
  const std::string stoppedTime = payload["StoppedTime"];
  // Ten characters of date, a space, eight of time and the Z make 20; the first 19 are what is
  // parsed as a time below.
  ASSERT_EQ(stoppedTime.size(), 20u);
  EXPECT_EQ(stoppedTime.back(), 'Z');
  const boost::posix_time::ptime stopped = boost::posix_time::time_from_string(stoppedTime.substr(0, 19));
  EXPECT_LE(before, stopped);
  EXPECT_LE(stopped, after);
}

// On a running pool, a stop removes the queued job its key names and leaves a queued job whose identifier only
// begins with the same text.
TEST(StopKeyTest, AStopCancelsItsOwnJobAndNotOneWhoseIdBeginsTheSame) {
  // The target must be cancelled by the key; the near miss differs from it only in an identifier
  // that goes on after the same first digit.
  struct Row {
    const char* name;
    std::string key;
    std::string target;
    std::string nearMiss;
  };
  const Row rows[] = {
      {"restore 1, not restore 12", RestoreStopKey("1"), RestoreTaskName("1", "17", 5), RestoreTaskName("12", "17", 5)},
      {"cleanup 1, not cleanup 12", CleanupStopKey("1"), CleanupTaskName("1"), CleanupTaskName("12")},
      {"backup of configuration 4, not 42", BackupStopKey("7", "4"), ManualBackupTaskName("7", "4"),
       ManualBackupTaskName("7", "42")},
      {"scheduled backup 7, not 70", BackupStopKey("7", "4"), ScheduledBackupTaskName("7", "4"),
       ScheduledBackupTaskName("70", "4")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JobsWorld world;
    boost::mutex mutex;
    std::vector<std::string> ran;
    const auto job = [&](const std::string& name) {
      // The name is copied into the job, which runs later on a pool thread; the mutex and the list
      // are shared by reference.
      return [&, name] {
        boost::lock_guard<boost::mutex> lock(mutex);
        ran.push_back(name);
      };
    };
    // The group is held while the stop runs, so both jobs are still queued.
    test::Gate group;
    test::Gate nearMissRan;
    world.mTaskmaster.Queue(new Task(
        "holder", JOB_TASK_GROUP, [&group] { group.Wait(); }, GetImmediateSchedule()));
    world.mTaskmaster.Queue(new Task(row.target, JOB_TASK_GROUP, job(row.target), GetImmediateSchedule()));
    world.mTaskmaster.Queue(new Task(
        row.nearMiss, JOB_TASK_GROUP,
        [&, run = job(row.nearMiss)] {
          run();
          nearMissRan.Open();
        },
        GetImmediateSchedule()));
    // The holder is now inside its wait, so neither job behind it can have started.
    ASSERT_TRUE(group.WaitForArrivals(1));

    // Cleanup actions serve every row, because the key alone selects the tasks and the event
    // published is not looked at.
    StopOperation stop(&world.mTaskmaster, row.key,
                       boost::make_shared<CleanupTaskKillerActions>("x", &world.mDispatcher));
    stop();
    // Opened only after the stop has returned; any earlier, the target could run before it was
    // cancelled.
    group.Open();
    // The target was queued first: had it survived, it would have run before the near miss.
    ASSERT_TRUE(nearMissRan.Wait());
    boost::lock_guard<boost::mutex> lock(mutex);
    EXPECT_THAT(ran, ElementsAre(row.nearMiss));
  }
}

TEST(RunningJobStopTest, ARunningBackupStoppedAsTheManagerStopsItPublishesStoppedTwiceAndNeverFailed) {
  JobsWorld world;
  test::WriteFile(world.mTree / "a.bin", std::string(300000, 'a'));
  world.LoadConfiguration();
  test::Gate progress;
  // The test never opens this gate, so the backup is still in progress when the stop reaches it.
  world.mOnProgress = [&progress] { progress.Wait(); };
  Backup backup("7", test::kConfigurationId, "request-1", Path(world.CacheFolder().string()), Path());
  backup.SetServices(world.Services());
  world.mTaskmaster.Queue(
      new Task(ManualBackupTaskName("7", test::kConfigurationId), JOB_TASK_GROUP, backup, GetImmediateSchedule()));
  // Without this wait the stop could find the task still queued, and the backup would never run to
  // publish its own event.
  ASSERT_TRUE(progress.WaitForArrivals(1));

  StopOperation stop(
      &world.mTaskmaster, BackupStopKey("7", test::kConfigurationId),
      boost::make_shared<BackupTaskKillerActions>("7", test::kConfigurationId, &world.mDispatcher, &FixedTime));
  stop();
  ASSERT_TRUE(world.mEvents.Settle());

  // The two may come in either order: the job's own, and the stop's with the time.
  EXPECT_THAT(
      world.mEvents.Events(),
      ::testing::UnorderedElementsAre(
          R"(BackupStopped {"BackupConfigurationId":"17","BackupId":"7"})",
          R"(BackupStopped {"BackupConfigurationId":"17","BackupId":"7","StoppedTime":"2024-03-01 12:00:05Z"})"));
  // Two events but a single report. Its state is 5, unlike the 4 that RestoreJobTest expects of a
  // stopped restore.
  const std::vector<nlohmann::json> reports = world.Reports(R"(/v1\.0/backup/report)");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["CurrentState"], 5);
}

}  // namespace
}  // namespace zel
