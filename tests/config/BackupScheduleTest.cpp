/*
 * Checks how the next backup time is found, converted to the steady clock and searched for again
 * after a run. The first two tests give the static GetRunParameters one entry and a clock reading.
 * The others build whole BackupSchedule objects over the fixture's holder, whose document has to
 * be loaded first because the constructor already searches it. They then move the fixture's UTC
 * clock or load another document and call Reschedule. A search that fails in the constructor
 * throws; one that fails after a run disables the schedule for good and asks for one reload.
 */
#include "config/BackupSchedule.h"

#include "HolderTestSupport.h"
#include "config/BackupConfig.h"
#include "config/Configuration.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zel {
namespace {

namespace bpt = boost::posix_time;
namespace pt = boost::property_tree;

// The id the schedules are built with and the default id of Document; a document made with another
// id stands for a configuration that was removed.
const std::string kId = "cfg-1";
const std::string kNoFindMessage = "Could not find next run time, given the schedules in this config.";

bpt::ptime At(const std::string& text) {
  return bpt::time_from_string(text);
}

// One "Schedules" entry; every key present, as the account service sends them.
struct EntrySpec {
  // The defaults describe a usable entry, daily at 10:00 from the start of 2013 with no end, so a
  // test names only the members that matter to it.
  std::string frequency = "Daily";
  std::string dayOfWeek = "Monday";
  std::string timeOfDay = "10:00:00";
  // Kept as text, so that a row can also hold something that is not a number.
  std::string hourlyInterval = "1";
  std::string initialTime{};  // every member has an initializer, so designated initializers may leave any out
  std::string start = "2013-01-01 00:00:00";
  std::string end{};
};

// Writes all seven keys even where a value is empty. Tests of a missing key erase it from the
// returned tree.
pt::ptree Entry(const EntrySpec& spec) {
  pt::ptree entry;
  entry.put("Start", spec.start);
  entry.put("End", spec.end);
  entry.put("Frequency", spec.frequency);
  entry.put("DayOfWeek", spec.dayOfWeek);
  entry.put("TimeOfDay", spec.timeOfDay);
  entry.put("HourlyInterval", spec.hourlyInterval);
  entry.put("InitialScheduledTime", spec.initialTime);
  return entry;
}

std::string Document(const std::vector<pt::ptree>& entries, const std::string& id = kId) {
  pt::ptree schedules;
  for (const pt::ptree& entry : entries) {
    // A child with an empty key is how a property tree holds an array element. Pass at least one
    // entry: a node without children would be written as an empty string and not as an array.
    schedules.push_back({"", entry});
  }
  pt::ptree config;
  config.put("Id", id);
  config.add_child("Schedules", schedules);
  pt::ptree configurations;
  configurations.push_back({"", config});
  pt::ptree document;
  document.add_child("BackupConfigurations", configurations);
  std::ostringstream text;
  // The writer puts every value in quotes, numbers included, so the code under test has to convert
  // them from text.
  pt::write_json(text, document);
  return text.str();
}

// A holder of the test's own, an injected UTC clock and a counted reload.
class BackupScheduleTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE needs a function that returns void, and on failure it leaves this helper only, not
  // the test that called it.
  void Load(const std::string& document) { ASSERT_TRUE(mHolder.Get().LoadConfiguration(document)); }

  BackupScheduleSeams Seams() {
    BackupScheduleSeams seams;
    // Reads the member at each call, so a test moves the clock of an existing schedule by
    // assigning mUtcNow. The schedule must not outlive the fixture.
    seams.utcNow = [this] { return mUtcNow; };
    seams.holder = &mHolder.Get();
    // Counts the requests and loads nothing, so the holder's document changes only through Load.
    seams.reloadConfiguration = [this] { ++mReloads; };
    return seams;
  }

  test::TestHolder mHolder;
  // A Monday, one hour after the default entry's 10:00, so that entry's next run falls on the
  // following day.
  bpt::ptime mUtcNow = At("2013-05-06 11:00:00");
  int mReloads = 0;
  // Taken once and passed to each conversion, so results can be compared exactly, however long the
  // test runs.
  const ScheduleTime mSteadyNow = SteadyNow();
};

TEST(BackupScheduleRunParametersTest, NextRunTimesOfWeeklyDailyHourlyAndManualEntries) {
  // The next run is the first one at or after now: an entry due at 10:00 gives 10:00 at that very
  // second and the next day one second later. Hourly runs count from the initial time, so every
  // two hours from midnight gives 04:00 at 03:30. A weekly Monday entry read on Monday 6 May at
  // 11:00 moves to 13 May. An unknown day name lands on Saturday, 11 May.
  struct Row {
    const char* name;
    EntrySpec entry;
    const char* now;
    const char* next;
    bpt::time_duration interval;
    bool manual;
  };
  // 2013-05-05 is a Sunday, 2013-05-06 a Monday.
  const std::vector<Row> rows = {
      {"daily, before the time",
       {.frequency = "Daily"},
       "2013-05-06 09:00:00",
       "2013-05-06 10:00:00",
       bpt::hours(24),
       false},
      {"daily, at the time exactly",
       {.frequency = "Daily"},
       "2013-05-06 10:00:00",
       "2013-05-06 10:00:00",
       bpt::hours(24),
       false},
      {"daily, a second after",
       {.frequency = "Daily"},
       "2013-05-06 10:00:01",
       "2013-05-07 10:00:00",
       bpt::hours(24),
       false},
      {"weekly, the day itself after the time",
       {.frequency = "Weekly"},
       "2013-05-06 11:00:00",
       "2013-05-13 10:00:00",
       bpt::hours(168),
       false},
      {"weekly, the day before",
       {.frequency = "Weekly"},
       "2013-05-05 11:00:00",
       "2013-05-06 10:00:00",
       bpt::hours(168),
       false},
      {"weekly, the day itself before the time",
       {.frequency = "Weekly"},
       "2013-05-06 09:00:00",
       "2013-05-06 10:00:00",
       bpt::hours(168),
       false},
      {"weekly, unknown day acts as Saturday",
       {.frequency = "Weekly", .dayOfWeek = "Funday"},
       "2013-05-06 09:00:00",
       "2013-05-11 10:00:00",
       bpt::hours(168),
       false},
      {"hourly, between occurrences",
       {.frequency = "Hourly", .hourlyInterval = "2", .initialTime = "2013-05-06 00:00:00"},
       "2013-05-06 03:30:00",
       "2013-05-06 04:00:00",
       bpt::hours(2),
       false},
      {"hourly, on an occurrence",
       {.frequency = "Hourly", .hourlyInterval = "2", .initialTime = "2013-05-06 00:00:00"},
       "2013-05-06 04:00:00",
       "2013-05-06 04:00:00",
       bpt::hours(2),
       false},
      {"hourly, initial time ahead",
       {.frequency = "Hourly", .hourlyInterval = "2", .initialTime = "2013-05-07 00:00:00"},
       "2013-05-06 03:30:00",
       "2013-05-07 00:00:00",
       bpt::hours(2),
       false},
      {"manually", {.frequency = "Manually"}, "2013-05-06 03:30:00", "2013-05-06 03:30:00", bpt::hours(0), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bpt::time_duration interval;
    bpt::ptime next;
    // Starts as the opposite of the expected value, so an output that is never written fails the
    // row.
    bool manual = !row.manual;
    BackupSchedule::GetRunParameters(BackupConfig::Schedule(Entry(row.entry)), interval, next, manual, bpt::neg_infin,
                                     At(row.now));
    EXPECT_EQ(next, At(row.next));
    EXPECT_EQ(interval, row.interval);
    EXPECT_EQ(manual, row.manual);
  }
}

TEST(BackupScheduleRunParametersTest, UnusableEntriesFailWith4005AndLeaveTheOutputs) {
  struct Row {
    const char* name;
    EntrySpec entry;
    // The outer code is ScheduledBackup in every row; this one tells the cause. A failed number
    // conversion carries no ExCode of its own, so there both are the same.
    ExCode::Type originatingCode;
  };
  // The last row is a daily entry: its interval is converted, and can fail, although a daily run
  // has no use for it.
  const std::vector<Row> rows = {
      // An interval under one hour would divide by zero in the hourly arithmetic.
      {"hourly interval 0",
       {.frequency = "Hourly", .hourlyInterval = "0", .initialTime = "2013-05-06 00:00:00"},
       ExCode::NotImplemented},
      {"hourly interval negative",
       {.frequency = "Hourly", .hourlyInterval = "-2", .initialTime = "2013-05-06 00:00:00"},
       ExCode::NotImplemented},
      {"unknown frequency", {.frequency = "Fortnightly"}, ExCode::NotSupported},
      {"interval not a number", {.hourlyInterval = "two"}, ExCode::ScheduledBackup},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Values that no row would produce, so the checks after the throw show that none of the three
    // outputs was touched.
    bpt::time_duration interval = bpt::minutes(7);
    bpt::ptime next = At("2000-01-01 00:00:00");
    bool manual = true;
    const std::optional<Exception> error = test::CatchError([&] {
      BackupSchedule::GetRunParameters(BackupConfig::Schedule(Entry(row.entry)), interval, next, manual, bpt::neg_infin,
                                       At("2013-05-06 03:30:00"));
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetErrorCode(), ExCode::ScheduledBackup);
    EXPECT_EQ(error->GetOriginatingErrorCode(), row.originatingCode);
    EXPECT_EQ(interval, bpt::minutes(7));
    EXPECT_EQ(next, At("2000-01-01 00:00:00"));
    EXPECT_TRUE(manual);
  }
  // A key missing altogether.
  pt::ptree entry = Entry({});
  // The entry is daily and needs no day of the week, yet the missing key fails it, because the
  // keys are read whatever the frequency.
  entry.erase("DayOfWeek");
  bpt::time_duration interval;
  bpt::ptime next;
  bool manual = false;
  test::ExpectError(
      [&] {
        BackupSchedule::GetRunParameters(BackupConfig::Schedule(entry), interval, next, manual, bpt::neg_infin,
                                         At("2013-05-06 03:30:00"));
      },
      ExCode::ScheduledBackup);
}

TEST_F(BackupScheduleTest, RunsAtTheNextTimeOnTheSteadyClockAndSearchesAgainAfterEachRun) {
  Load(Document({Entry({.frequency = "Daily", .timeOfDay = "12:00:00"})}));
  BackupSchedule schedule(kId, Seams());
  EXPECT_EQ(schedule.GetNextRunTimeUtc(), At("2013-05-06 12:00:00"));
  EXPECT_EQ(schedule.GetInterval(), bpt::hours(24));
  // From 11:00 to 12:00 is one hour on the wall clock, added to the steady time passed in.
  EXPECT_EQ(schedule.GetNextRunTime(mSteadyNow), mSteadyNow + std::chrono::hours(1));

  // The conversion is made at every call: a wall clock set forward brings the run closer, and a time passed is due.
  mUtcNow = At("2013-05-06 11:59:59.5");
  EXPECT_EQ(schedule.GetNextRunTime(mSteadyNow), mSteadyNow + std::chrono::milliseconds(500));
  mUtcNow = At("2013-05-06 12:00:00.25");
  // A run that is a quarter of a second late gets a time before the steady now; it is not raised
  // to now.
  EXPECT_EQ(schedule.GetNextRunTime(mSteadyNow), mSteadyNow - std::chrono::milliseconds(250));

  // The run ends a little later; the next search finds tomorrow.
  mUtcNow = At("2013-05-06 12:05:00");
  EXPECT_TRUE(schedule.Reschedule());
  EXPECT_EQ(schedule.GetNextRunTimeUtc(), At("2013-05-07 12:00:00"));
  EXPECT_FALSE(schedule.IsDisabled());
  // Successful searches never ask for a reload.
  EXPECT_EQ(mReloads, 0);
}

TEST_F(BackupScheduleTest, FollowsTheEntryInForceNowAcrossAChangeOfEntries) {
  // The first entry holds until noon on 6 May and the second from then on. At 11:00 the first
  // one's 10:00 has passed, so its next run is 10:00 on 7 May, a time at which only the second is
  // in force.
  Load(Document({Entry({.frequency = "Daily", .timeOfDay = "10:00:00", .end = "2013-05-06 12:00:00"}),
                 Entry({.frequency = "Daily", .timeOfDay = "15:00:00", .start = "2013-05-06 12:00:00"})}));
  // The line looked for below is logged at DEBUG, so the capture has to be opened at that level,
  // and before the constructor runs its search.
  test::LogCapture log(log4cxx::Level::getDebug());
  BackupSchedule schedule(kId, Seams());
  // The entry in force now gives the time; the one in force then only has to exist.
  EXPECT_EQ(schedule.GetNextRunTimeUtc(), At("2013-05-07 10:00:00"));
  bool reported = false;
  for (const std::string& line : log.Messages("DEBUG")) {
    reported = reported || line ==
                               "BackupSchedule: Schedule with {external_backup_config_id = cfg-1, type = 2, "
                               "interval = 24:00:00, next_run_time = 2013-May-07 10:00:00, manual = no, "
                               "now = 2013-May-06 11:00:00}";
  }
  EXPECT_TRUE(reported);

  // Now the second entry is in force, and its 15:00 on the same day is still ahead.
  mUtcNow = At("2013-05-07 10:01:00");
  EXPECT_TRUE(schedule.Reschedule());
  EXPECT_EQ(schedule.GetNextRunTimeUtc(), At("2013-05-07 15:00:00"));
}

TEST_F(BackupScheduleTest, ManualEntryIsDueAtOnceAndRunsOnce) {
  Load(Document({Entry({.frequency = "Manually"})}));
  BackupSchedule schedule(kId, Seams());
  EXPECT_TRUE(schedule.IsManual());
  EXPECT_EQ(schedule.GetNextRunTime(mSteadyNow), mSteadyNow);
  // False with IsDisabled still false means that no run is left, as opposed to a search that
  // failed.
  EXPECT_FALSE(schedule.Reschedule());
  EXPECT_FALSE(schedule.IsDisabled());
  EXPECT_EQ(mReloads, 0);
}

TEST_F(BackupScheduleTest, RunTimesBeyondTheSteadyClockSaturateInsteadOfWrapping) {
  // A year-9000 anchor lies further ahead than the steady clock's nanoseconds reach.
  Load(Document({Entry({.frequency = "Hourly", .hourlyInterval = "2", .initialTime = "9000-01-01 00:00:00"})}));
  BackupSchedule schedule(kId, Seams());
  EXPECT_EQ(schedule.GetNextRunTimeUtc(), At("9000-01-01 00:00:00"));
  // Signed 64-bit nanoseconds cover about 292 years, and the anchor lies almost 7000 years ahead.
  EXPECT_EQ(schedule.GetNextRunTime(mSteadyNow), ScheduleTime::max());
  // The clock is now 999 years past the stored time, which overflows in the other direction.
  mUtcNow = At("9999-01-01 00:00:00");
  EXPECT_EQ(schedule.GetNextRunTime(mSteadyNow), ScheduleTime::min());
}

TEST_F(BackupScheduleTest, ConstructionFailsWith4002WhenNoFirstRunTimeCanBeFound) {
  pt::ptree withoutKey = Entry({});
  withoutKey.erase("TimeOfDay");
  struct Row {
    const char* name;
    std::string document;
  };
  // In the last row the clock reads 11:00, so the daily 10:00 entry would run on 7 May, but it
  // ended at noon on 6 May and nothing else is in force then. The hourly row without an initial
  // time has no anchor to count from.
  const std::vector<Row> rows = {
      {"unknown configuration id", Document({Entry({})}, "another-id")},
      {"hourly interval 0",
       Document({Entry({.frequency = "Hourly", .hourlyInterval = "0", .initialTime = "2013-05-06 00:00:00"})})},
      {"hourly without initial time", Document({Entry({.frequency = "Hourly", .hourlyInterval = "2"})})},
      {"unknown frequency", Document({Entry({.frequency = "Fortnightly"})})},
      {"a key missing", Document({withoutKey})},
      {"no entry in force now", Document({Entry({.start = "2013-06-01 00:00:00"})})},
      {"no entry in force at the next run", Document({Entry({.end = "2013-05-06 12:00:00"})})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Load(row.document);
    const std::optional<Exception> error = test::CatchError([&] { BackupSchedule schedule(kId, Seams()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetErrorCode(), ExCode::Rethrown);
    // Whatever the cause, the caller sees one and the same originating code and message.
    EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::NoNextRunTime);
    EXPECT_EQ(error->GetOriginatingDescription(), kNoFindMessage);
  }
  // The constructor reports its failure by throwing and leaves the reload alone, unlike
  // Reschedule.
  EXPECT_EQ(mReloads, 0);
}

TEST_F(BackupScheduleTest, FailedSearchAfterARunDisablesTheScheduleAndReloadsTheConfigurationOnce) {
  struct Row {
    const char* name;
    std::string laterDocument;
  };
  // In the last row the entry is still in force at 10:05, but its next run, 10:00 on 7 May, lies
  // past its end at 11:30 on 6 May.
  const std::vector<Row> rows = {
      {"hourly interval 0",
       Document({Entry({.frequency = "Hourly", .hourlyInterval = "0", .initialTime = "2013-05-06 00:00:00"})})},
      {"configuration removed", Document({Entry({})}, "another-id")},
      {"entries ended", Document({Entry({.end = "2013-05-06 11:30:00"})})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so the counter and the clock have to be set back for each of
    // them.
    mReloads = 0;
    mUtcNow = At("2013-05-06 09:00:00");
    Load(Document({Entry({})}));
    BackupSchedule schedule(kId, Seams());
    const ScheduleTime due = schedule.GetNextRunTime(mSteadyNow);

    Load(row.laterDocument);
    mUtcNow = At("2013-05-06 10:05:00");
    EXPECT_FALSE(schedule.Reschedule());
    EXPECT_TRUE(schedule.IsDisabled());
    EXPECT_EQ(mReloads, 1);
    // The last good time stays; there is no way back.
    EXPECT_EQ(schedule.GetNextRunTimeUtc(), At("2013-05-06 10:00:00"));
    // Back at the clock reading under which due was computed, the unchanged run time has to
    // convert to the same steady time.
    mUtcNow = At("2013-05-06 09:00:00");
    EXPECT_EQ(schedule.GetNextRunTime(mSteadyNow), due);
    // A good document is in place again, yet the disabled schedule stays disabled and asks for no
    // second reload.
    Load(Document({Entry({})}));
    EXPECT_FALSE(schedule.Reschedule());
    EXPECT_EQ(mReloads, 1);
  }
}

TEST_F(BackupScheduleTest, ReloadGoesToTheHolderByDefaultAndItsErrorsReachThePool) {
  Load(Document({Entry({})}));
  BackupScheduleSeams seams = Seams();
  // Without a function of its own the schedule falls back on the reload of the holder.
  seams.reloadConfiguration = nullptr;
  BackupSchedule schedule(kId, seams);
  // The id is gone from the document, so the search in Reschedule fails and takes the path that
  // reloads.
  Load(Document({Entry({})}, "another-id"));
  // This holder was never bootstrapped: its download refuses with its assertion, which passes on.
  const std::optional<Exception> error = test::CatchError([&] { schedule.Reschedule(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::AssertFailed);
  // The reload threw out of Reschedule, and the schedule is disabled all the same.
  EXPECT_TRUE(schedule.IsDisabled());
}

}  // namespace
}  // namespace zel
