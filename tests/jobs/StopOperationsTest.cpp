// Stopping jobs: each stop request cancels exactly the job it names (not one whose identifier merely begins the
// same way), whether it was started by hand or by its schedule, and publishes the stopped state in every case.

#include "jobs/BackupManager.h"

#include "ManagerTestSupport.h"
#include "jobs/JobNames.h"

#include <gtest/gtest.h>
#include <boost/regex.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zel::test {
namespace {

using nlohmann::json;

// Sends start and stop requests straight to the backup manager's handlers and checks which queued
// jobs are left. The fixture's world keeps the job group occupied, so started jobs stay queued and
// can be listed, while a stop runs as a pool task outside that group and ends in a stopped event.
// A test therefore starts its jobs, sends the stop, waits for the event and only then reads the
// waiting list. Identifiers go in as numbers or strings and come out as strings.
const std::string kUri = "https://storage.test/v1/acct/vol-b";

class StopOperationsTest : public ::testing::Test {
 protected:
  StopOperationsTest() {
    // Loaded before a test first calls Manager(), which builds the manager on that call. No backup
    // configuration is listed, and the tests' jobs are queued all the same.
    mWorld.Configure(json{
        {"Volumes", {{{"Uri", kUri}, {"EncryptionEnabled", false}, {"NetworkDrives", ""}, {"BackupVaultId", "v"}}}},
        {"BackupConfigurations",
         json::array()}}.dump());
  }

  // The identifier is JSON so that a test can send 1 or "1"; a stop must find the job whichever
  // form either request used.
  void StartRestore(const json& restoreId) {
    mWorld.Manager().OnStartRestore(ManagerWorld::Event(
        "StartRestore",
        {{"RestoreId", restoreId},
         {"RestoreBackupConfigurationId", "cfg"},
         {"RestoreFromSnapshotId", 3},
         {"OverwriteFiles", false},
         {"Destination", ""},
         {"Inclusions", json::array()},
         {"Exclusions", json::array()},
         {"VolumeSource",
          {{"Uri", kUri}, {"EncryptionEnabled", false}, {"BackupVaultId", "v"}, {"Password", nullptr}}}}));
  }
  void StartCleanup(const json& cleanupId) {
    mWorld.Manager().OnStartCleanup(ManagerWorld::Event(
        "StartCleanup",
        {{"CleanupId", cleanupId},
         {"DeepValidation", nullptr},
         {"VolumeSource",
          {{"Uri", kUri}, {"EncryptionEnabled", false}, {"BackupVaultId", "v"}, {"Password", nullptr}}}}));
  }
  void StartBackup(const json& backupId, const json& configurationId) {
    mWorld.Manager().OnStartBackup(
        ManagerWorld::Event("StartBackup", {{"BackupId", backupId}, {"BackupConfigurationId", configurationId}}));
  }

  // The names of the stop tasks the manager queued.
  std::vector<std::string> StopTasks() {
    std::vector<std::string> names;
    // The record only grows: a stop task stays in it after it has run, so the result does not
    // depend on timing.
    for (const QueuedTask& task : mWorld.Queued()) {
      if (task.name.rfind("Cancel ", 0) == 0) {
        names.push_back(task.name);
        // In the job group a stop would wait behind the very jobs it has to cancel.
        EXPECT_EQ(task.group, "");
      }
    }
    return names;
  }

  ManagerWorld mWorld;
};

// Checks the form and not the value: whole seconds directly followed by Z, so a fraction of a
// second would fail.
void ExpectStoppedTime(const std::string& event) {
  EXPECT_TRUE(boost::regex_search(event, boost::regex(R"("StoppedTime":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ")"))) << event;
}

TEST_F(StopOperationsTest, StoppingRestore1LeavesRestore12) {
  StartRestore(1);
  StartRestore("12");
  mWorld.Manager().OnStopRestore(
      ManagerWorld::Event("StopRestore", {{"RestoreId", "1"}, {"BackupConfigurationId", "cfg"}}));
  // The stop works on a pool thread; listing the tasks before its event arrives could still find
  // restore 1.
  const std::string stopped = mWorld.WaitForEvent("RestoreStopped");
  EXPECT_NE(stopped.find(R"("BackupConfigurationId":"cfg","RestoreId":"1")"), std::string::npos) << stopped;
  ExpectStoppedTime(stopped);
  EXPECT_EQ(mWorld.Waiting("Restore restore_id="),
            std::vector<std::string>{"Restore restore_id=12 with configuration_id = cfg, snapshot_id = 3"});
  EXPECT_EQ(StopTasks(), std::vector<std::string>{"Cancel restore for restore ID 1"});
}

TEST_F(StopOperationsTest, StoppingCleanup4LeavesCleanup42) {
  StartCleanup(42);
  StartCleanup(4);
  mWorld.Manager().OnStopCleanup(ManagerWorld::Event("StopCleanup", {{"CleanupId", 4}}));
  EXPECT_EQ(mWorld.WaitForEvent("CleanupStopped"), R"(CleanupStopped {"CleanupId":"4"})");
  // The trailing space belongs to the task name: Waiting cuts the line at its last " (", which
  // leaves that space in place.
  EXPECT_EQ(mWorld.Waiting(CLEANUP_TASK_PREFIX), std::vector<std::string>{"Cleanup cleanupid=42 "});
  EXPECT_EQ(StopTasks(), std::vector<std::string>{"Cancel cleanup for cleanup ID 4"});
}

TEST_F(StopOperationsTest, AStopBackupFindsTheManualOrScheduledBackupOfItsConfigurationOnly) {
  StartBackup("7", 4);
  StartBackup(7, 42);
  // A backup its schedule started, as the scheduled-backup queuer names it.
  mWorld.mPool.Queue(new Task(
      ScheduledBackupTaskName("8", "4"), JOB_TASK_GROUP, [] {}, GetImmediateSchedule()));

  // Each survivor shares one identifier with this stop: 7/42 has its backup ID, 8/4 its
  // configuration. Only the pair 7/4 may match.
  mWorld.Manager().OnStopBackup(ManagerWorld::Event("StopBackup", {{"BackupId", 7}, {"BackupConfigurationId", "4"}}));
  const std::string stopped = mWorld.WaitForEvent("BackupStopped");
  EXPECT_NE(stopped.find(R"("BackupConfigurationId":"4","BackupId":"7")"), std::string::npos) << stopped;
  ExpectStoppedTime(stopped);
  EXPECT_EQ(mWorld.Waiting(" backup with backup_id = "),
            (std::vector<std::string>{"Manual backup with backup_id = 7 configuration_id = 42 ",
                                      "Scheduled backup with backup_id = 8 configuration_id = 4 "}));

  mWorld.Manager().OnStopBackup(ManagerWorld::Event("StopBackup", {{"BackupId", "8"}, {"BackupConfigurationId", 4}}));
  // The prefix includes the ID because recorded events are never cleared: "BackupStopped" alone
  // would match the first stop's event and return at once.
  mWorld.WaitForEvent(R"(BackupStopped {"BackupConfigurationId":"4","BackupId":"8")");
  EXPECT_EQ(mWorld.Waiting(" backup with backup_id = "),
            std::vector<std::string>{"Manual backup with backup_id = 7 configuration_id = 42 "});
  EXPECT_EQ(StopTasks(), (std::vector<std::string>{"Cancel backup for backup ID 7 external config ID 4",
                                                   "Cancel backup for backup ID 8 external config ID 4"}));
}

TEST_F(StopOperationsTest, AStopForNothingQueuedStillPublishesTheStoppedState) {
  mWorld.Manager().OnStopRestore(ManagerWorld::Event("StopRestore", {{"RestoreId", 99}, {"BackupConfigurationId", 5}}));
  const std::string stopped = mWorld.WaitForEvent("RestoreStopped");
  EXPECT_NE(stopped.find(R"("BackupConfigurationId":"5","RestoreId":"99")"), std::string::npos) << stopped;
}

TEST_F(StopOperationsTest, AMalformedStopQueuesNoStop) {
  // One defect for each request: a missing configuration ID, a boolean as the ID, and a misspelt
  // key.
  mWorld.Manager().OnStopBackup(ManagerWorld::Event("StopBackup", {{"BackupId", 7}}));
  mWorld.Manager().OnStopRestore(
      ManagerWorld::Event("StopRestore", {{"RestoreId", true}, {"BackupConfigurationId", 5}}));
  mWorld.Manager().OnStopCleanup(ManagerWorld::Event("StopCleanup", {{"Cleanup", 4}}));
  // Both checks are needed: a stop publishes from its own task, so an empty event list alone could
  // mean that the event is still to come.
  EXPECT_TRUE(StopTasks().empty());
  EXPECT_TRUE(mWorld.Events().empty());
}

}  // namespace
}  // namespace zel::test
