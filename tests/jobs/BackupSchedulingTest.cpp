// The backup schedulers: which configurations get one after a configuration load, in either API version, and that
// reschedules never leave two schedulers for one configuration.

#include "jobs/BackupManager.h"

#include "ManagerTestSupport.h"
#include "jobs/BackupQueuer.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zel::test {
namespace {

using nlohmann::json;

// Loads configuration documents built by small JSON helpers into a manager world, calls the
// rescheduling handler directly and reads the waiting tasks back by their name prefix. The helpers
// nest, so a test spells out just the fields it varies, and the default start lies in the past,
// which puts a schedule in force. The handler works on what is loaded at the moment of the call,
// so the world is set up first and the handler called after it.
json Schedule(const std::string& frequency, const std::string& start = "2020-01-01 00:00:00") {
  return {{"Start", start},
          {"End", ""},
          {"Frequency", frequency},
          {"DayOfWeek", "Monday"},
          {"TimeOfDay", "10:00:00"},
          {"HourlyInterval", "1"},
          {"InitialScheduledTime", ""}};
}

// Carries both kinds of schedule: Schedules for the frequency kind and times for the run times
// listed under API version 2. A test fills one and leaves the other an empty array.
json Configuration(const std::string& id, bool enabled, const json& schedules, const json& times = json::array()) {
  return {{"Id", id},   {"IsEnabled", enabled},   {"VolumeUri", "https://storage.test/v1/acct/vol"},
          {"Name", id}, {"Schedules", schedules}, {"times", times}};
}

std::string Document(const json& configurations) {
  return json{{"BackupConfigurations", configurations}}.dump();
}

// The prefix stops just before the id, so the returned names end in the configuration ids and can
// be compared whole.
std::vector<std::string> Schedulers(ManagerWorld& world) {
  return world.Waiting("Backup scheduler for backup_config_id = ");
}

TEST(BackupSchedulingTest, FrequencySchedulesGetASchedulerPerEnabledScheduledConfiguration) {
  ManagerWorld world;
  // Five configurations give two schedulers. The disabled and the manual one are left out without
  // the warning counted below, and the one whose start is still ahead is left out with it. The
  // quoted id must reach the task name unescaped.
  world.Configure(Document({
      Configuration("daily", true, json::array({Schedule("Daily")})),
      Configuration("disabled", false, json::array({Schedule("Daily")})),
      Configuration("manual", true, json::array({Schedule("Manually")})),
      Configuration("not yet in force", true, json::array({Schedule("Daily", "2030-01-01 00:00:00")})),
      Configuration("\"quoted\"", true, json::array({Schedule("Weekly")})),
  }));
  const LogCapture capture;
  // The event body is an empty object, so the configurations can come only from what was loaded
  // before, not from the event.
  world.Manager().OnRescheduleBackups(ManagerWorld::Event("ConfigurationLoaded", json::object()));
  EXPECT_EQ(Schedulers(world), (std::vector<std::string>{"Backup scheduler for backup_config_id = daily",
                                                         "Backup scheduler for backup_config_id = \"quoted\""}));
  // Only the configuration whose schedule cannot be resolved is logged.
  std::size_t warnings = 0;
  for (const std::string& message : capture.Messages("WARN")) {
    warnings += message.find("could not find schedule for the current time") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(warnings, 1u);

  const std::vector<QueuedTask> queued = world.Queued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].group, "Scheduled Backup Operations");
  // target gives null unless the stored callable is exactly a BackupQueuer, so this checks the
  // kind of work queued and opens the way to its id.
  const BackupQueuer* queuer = queued[0].work.target<BackupQueuer>();
  ASSERT_NE(queuer, nullptr);
  EXPECT_EQ(queuer->GetBackupConfigurationId(), "daily");
}

TEST(BackupSchedulingTest, ApiVersion2SchedulesFollowTheListedRunTimes) {
  ManagerWorld world;
  // Schedules is empty in all three, so a scheduler can come only from times. The enabled
  // configuration without times gets none, and neither does the disabled one that has a time
  // listed.
  world.Configure(Document({
                      Configuration("listed", true, json::array(), {"2024-03-05T10:00:00Z", "2024-03-06T10:00:00Z"}),
                      Configuration("no times", true, json::array(), json::array()),
                      Configuration("disabled", false, json::array(), {"2024-03-05T10:00:00Z"}),
                  }),
                  2);
  world.Manager().OnRescheduleBackups(ManagerWorld::Event("ConfigurationLoaded", json::object()));
  EXPECT_EQ(Schedulers(world), std::vector<std::string>{"Backup scheduler for backup_config_id = listed"});
}

TEST(BackupSchedulingTest, EachReschedulingReplacesTheSchedulers) {
  ManagerWorld world;
  world.Configure(Document({Configuration("a", true, json::array({Schedule("Daily")})),
                            Configuration("b", true, json::array({Schedule("Daily")}))}));
  world.Manager().OnRescheduleBackups(ManagerWorld::Event("ConfigurationLoaded", json::object()));
  world.Manager().OnRescheduleBackups(ManagerWorld::Event("ConfigurationLoaded", json::object()));
  // If the second call only added schedulers, there would be 2 + 2 = 4. A count of 2 shows that
  // the earlier ones were taken away.
  EXPECT_EQ(Schedulers(world).size(), 2u);

  // A document with no BackupConfigurations entry at all must also clear the old schedulers, not
  // leave them waiting for configurations that are gone.
  ASSERT_TRUE(world.Holder().LoadConfiguration(json{{"Volumes", json::array()}}.dump()));
  world.Manager().OnRescheduleBackups(ManagerWorld::Event("ConfigurationLoaded", json::object()));
  EXPECT_TRUE(Schedulers(world).empty());
}

TEST(BackupSchedulingTest, ReschedulesAtTheSameTimeNeverDuplicateASchedulerOfOneConfiguration) {
  ManagerWorld world;
  world.Configure(Document({Configuration("a", true, json::array({Schedule("Daily")})),
                            Configuration("b", true, json::array({Schedule("Daily")})),
                            Configuration("c", true, json::array({Schedule("Weekly")}))}));
  BackupManager& manager = world.Manager();
  for (int round = 0; round < 10; ++round) {
    // The threads spin on this flag until all three exist, so that their calls start close
    // together and are likely to overlap. They hold it by reference, so they must be joined before
    // the round ends.
    std::atomic<bool> go{false};
    std::vector<std::thread> loads;
    for (int i = 0; i < 3; ++i) {
      loads.emplace_back([&] {
        while (!go) {
          std::this_thread::yield();
        }
        manager.OnRescheduleBackups(ManagerWorld::Event("ConfigurationLoaded", json::object()));
      });
    }
    go = true;
    for (std::thread& load : loads) {
      load.join();
    }
    // Three configurations must give 3 however the calls interleave; 9 would mean that each of the
    // three calls had left its own set. The count is read after the joins, when no reschedule is
    // still under way.
    ASSERT_EQ(Schedulers(world).size(), 3u) << "round " << round;
  }
}

TEST(BackupSchedulingTest, WithoutBootstrapSettingsNoSchedulerIsBuilt) {
  ManagerWorld world;
  // The holder is loaded directly, without Configure, so the configuration is there but the
  // bootstrap settings are not. Its schedule is enabled and in force, which leaves the missing
  // settings as the one reason for the empty result.
  ASSERT_TRUE(world.Holder().LoadConfiguration(Document({Configuration("a", true, json::array({Schedule("Daily")}))})));
  const LogCapture capture;
  world.Manager().OnRescheduleBackups(ManagerWorld::Event("ConfigurationLoaded", json::object()));
  EXPECT_TRUE(Schedulers(world).empty());
  EXPECT_FALSE(capture.Messages("ERROR").empty());
}

}  // namespace
}  // namespace zel::test
