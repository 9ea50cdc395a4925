/*
 * Drives a backup schedule made of listed UTC times without waiting for real time. A test loads a
 * JSON document into its own configuration holder, builds the schedule over the fixture's clock
 * and reload counter, then alternates GetNextRunTime and Reschedule while moving the clock by
 * hand. Reschedule works from the configuration loaded at that moment, so loading another document
 * between calls changes its answer. The expectations cover the steady-clock run time, the return
 * value that says whether the schedule goes on, and the number of reloads requested.
 */
#include "config/SpecifiedTimeBackupSchedule.h"

#include "HolderTestSupport.h"
#include "config/Configuration.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zel {
namespace {

namespace bpt = boost::posix_time;

// The id the schedules look up; a document built with another id stands for a configuration that
// is not found.
const std::string kSpecifiedId = "cfg-2";

bpt::ptime SpecifiedAt(const std::string& text) {
  return bpt::time_from_string(text);
}

// A document with one backup configuration; "times" left out when times is empty.
std::string Document(const std::optional<std::vector<std::string>>& times, bool enabled = true,
                     const std::string& id = kSpecifiedId) {
  // The text is joined without escaping, so ids and times must not contain quotes or backslashes.
  // An empty list still writes "times": [], which the schedule treats differently from an absent
  // key.
  std::string text =
      R"({"BackupConfigurations": [{"Id": ")" + id + R"(", "IsEnabled": )" + (enabled ? "true" : "false");
  if (times) {
    text += R"(, "times": [)";
    for (std::size_t i = 0; i < times->size(); ++i) {
      text += (i == 0 ? "\"" : ", \"") + (*times)[i] + "\"";
    }
    text += "]";
  }
  return text + "}]}";
}

// Counts whole messages equal to the line, not messages containing it.
long Count(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

// A holder of the test's own, an injected UTC clock and a counted reload.
class SpecifiedTimeBackupScheduleTest : public ::testing::Test {
 protected:
  void Load(const std::string& document) { ASSERT_TRUE(mHolder.Get().LoadConfiguration(document)); }

  // The lambdas capture the fixture, so assigning mUtcNow moves the clock of a schedule that
  // already exists. Schedules must not outlive the fixture; here they are locals of the test
  // bodies.
  BackupScheduleSeams Seams() {
    BackupScheduleSeams seams;
    seams.utcNow = [this] { return mUtcNow; };
    seams.holder = &mHolder.Get();
    seams.reloadConfiguration = [this] { ++mReloads; };
    return seams;
  }

  test::TestHolder mHolder;
  bpt::ptime mUtcNow = SpecifiedAt("2013-05-07 11:00:00");
  int mReloads = 0;
  // Read once per test and held still, so expected run times are exact sums.
  const ScheduleTime mSteadyNow = SteadyNow();
};

TEST_F(SpecifiedTimeBackupScheduleTest, RunsEachFutureTimeInAscendingOrderThenEndsWithOneReload) {
  struct Row {
    const char* name;
    std::vector<std::string> times;
    std::vector<std::string> runs;
  };
  // In the third row 09:00 is past, "not a time" is skipped, and the two spellings of 12:00 give
  // one run, because both are past once the clock reaches 12:00:01.
  const std::vector<Row> rows = {
      {"in order",
       {"2013-05-07T10:00:00Z", "2013-05-07T12:00:00Z", "2013-05-07T14:00:00Z"},
       {"2013-05-07 12:00:00", "2013-05-07 14:00:00"}},
      // Listed later first: unsorted, 12:00 would wait behind 16:00 and then be dropped as past.
      {"out of order",
       {"2013-05-07T16:00:00Z", "2013-05-07T12:00:00Z"},
       {"2013-05-07 12:00:00", "2013-05-07 16:00:00"}},
      {"unsorted with past, duplicate and unreadable times",
       {"2013-05-07T14:00:00Z", "2013-05-07T09:00:00Z", "not a time", "2013-05-07T12:00:00Z", "20130507T120000Z"},
       {"2013-05-07 12:00:00", "2013-05-07 14:00:00"}},
      {"a time equal to now is still ahead", {"2013-05-07T11:00:00Z"}, {"2013-05-07 11:00:00"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so the counter and the clock that the previous row moved are set
    // back first.
    mReloads = 0;
    mUtcNow = SpecifiedAt("2013-05-07 11:00:00");
    Load(Document(row.times));
    SpecifiedTimeBackupSchedule schedule(kSpecifiedId, Seams());
    for (std::size_t i = 0; i < row.runs.size(); ++i) {
      SCOPED_TRACE(row.runs[i]);
      const bpt::ptime run = SpecifiedAt(row.runs[i]);
      // The distance in UTC is carried over to the steady clock. In the first row 12:00 is 3600 s
      // ahead of 11:00; after that run the clock reads 12:00:01, so 14:00 is 7199 s ahead.
      EXPECT_EQ(schedule.GetNextRunTime(mSteadyNow),
                mSteadyNow + std::chrono::microseconds((run - mUtcNow).total_microseconds()));
      // The run takes a second; the refresh after it drops its time as past.
      mUtcNow = run + bpt::seconds(1);
      const bool last = i + 1 == row.runs.size();
      // Reschedule returns true while a time is left. After the last run it returns false and asks
      // for the reload, and the repeated call after the loop must not ask again.
      EXPECT_EQ(schedule.Reschedule(), !last);
      EXPECT_EQ(mReloads, last ? 1 : 0);
    }
    EXPECT_TRUE(schedule.IsDisabled());
    EXPECT_FALSE(schedule.Reschedule());
    EXPECT_EQ(mReloads, 1);
  }
}

TEST_F(SpecifiedTimeBackupScheduleTest, ConstructionFailsWith4002WhenTheScheduleCannotGoOn) {
  struct Row {
    const char* name;
    std::string document;
    bool outOfRunTimes;
  };
  // All three rows throw the same originating error; the flag marks the one that also logs running
  // out of times, as opposed to having no enabled configuration to read.
  const std::vector<Row> rows = {
      {"all times past", Document(std::vector<std::string>{"2013-05-07T10:00:00Z", "2013-05-06"}), true},
      {"configuration not enabled", Document(std::vector<std::string>{"2013-05-07T12:00:00Z"}, false), false},
      {"configuration not found", Document(std::vector<std::string>{"2013-05-07T12:00:00Z"}, true, "other"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Load(row.document);
    test::LogCapture log(log4cxx::Level::getError());
    const std::optional<Exception> error =
        test::CatchError([&] { SpecifiedTimeBackupSchedule schedule(kSpecifiedId, Seams()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetErrorCode(), ExCode::Rethrown);
    EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::NoNextRunTime);
    EXPECT_EQ(error->GetOriginatingDescription(), "Could not find next run time, given the schedules in this config.");
    EXPECT_EQ(Count(log.Messages("ERROR"), "Out of Run-Times - disabling"), row.outOfRunTimes ? 1 : 0);
  }
  // A failed construction requests no reload, unlike a schedule that ends after it was built.
  EXPECT_EQ(mReloads, 0);
}

// An empty list means a manual run: due at once, finished after one Reschedule, and no reload
// requested.
TEST_F(SpecifiedTimeBackupScheduleTest, EmptyListRunsOnDemandOnce) {
  Load(Document(std::vector<std::string>{}));
  SpecifiedTimeBackupSchedule schedule(kSpecifiedId, Seams());
  EXPECT_TRUE(schedule.IsManual());
  EXPECT_EQ(schedule.GetNextRunTime(mSteadyNow), mSteadyNow);
  EXPECT_FALSE(schedule.Reschedule());
  EXPECT_EQ(mReloads, 0);
}

TEST_F(SpecifiedTimeBackupScheduleTest, MissingTimesParkTheTaskAndSayItOnce) {
  Load(Document(std::nullopt));
  test::LogCapture log(log4cxx::Level::getError());
  SpecifiedTimeBackupSchedule schedule(kSpecifiedId, Seams());
  // Construction alone does not park the task; the first request for a run time does.
  EXPECT_FALSE(schedule.IsDisabled());
  // The pool asks at every scan; each answer is 12 hours on from that scan.
  for (int scan = 0; scan < 3; ++scan) {
    // Scans at 0, 1 and 2 s get answers 12 hours after their own time, so the run keeps moving
    // ahead, while the message is logged once.
    const ScheduleTime now = mSteadyNow + std::chrono::seconds(scan);
    EXPECT_EQ(schedule.GetNextRunTime(now), now + std::chrono::hours(12));
  }
  EXPECT_TRUE(schedule.IsParked());
  EXPECT_TRUE(schedule.IsDisabled());
  EXPECT_EQ(Count(log.Messages("ERROR"), "Out of Run-Times - scheduling for after next config reload"), 1);
  EXPECT_FALSE(schedule.Reschedule());
  EXPECT_EQ(mReloads, 0);
}

// The same conditions that make construction throw end an existing schedule quietly: Reschedule
// returns false and requests one reload.
TEST_F(SpecifiedTimeBackupScheduleTest, ConfigurationChangedAfterConstructionEndsTheScheduleWithOneReload) {
  struct Row {
    const char* name;
    std::string laterDocument;
  };
  const std::vector<std::string> times = {"2013-05-07T12:00:00Z", "2013-05-07T14:00:00Z"};
  const std::vector<Row> rows = {
      {"disabled", Document(times, false)},
      {"removed", Document(times, true, "other")},
      {"only past times", Document(std::vector<std::string>{"2013-05-07T12:00:00Z"})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mReloads = 0;
    mUtcNow = SpecifiedAt("2013-05-07 11:00:00");
    Load(Document(times));
    SpecifiedTimeBackupSchedule schedule(kSpecifiedId, Seams());
    Load(row.laterDocument);
    // One second past the first run. 14:00 from the first document would still be ahead, so the
    // end can come only from the later one.
    mUtcNow = SpecifiedAt("2013-05-07 12:00:01");
    EXPECT_FALSE(schedule.Reschedule());
    EXPECT_TRUE(schedule.IsDisabled());
    EXPECT_FALSE(schedule.Reschedule());
    EXPECT_EQ(mReloads, 1);
  }
}

}  // namespace
}  // namespace zel
