/*
 * Checks how named durations are added up while a monitor lives and logged when it ends. Static
 * Record calls and finished timers feed the same totals, and the end of the monitor writes one
 * INFO line per name with the summed duration and the number of incidents. Those totals are shared
 * between threads, so a second monitor has to wait until the first is gone. The tests therefore
 * end a monitor first and read the captured log afterwards.
 */
#include "os/MetricsMonitor.h"
#include "os/MetricsTimer.h"

#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zel {
namespace {

using test::LogCapture;
using Lines = std::vector<std::string>;

// One case: the measurements in the order they are recorded, and the log lines in the order they
// must appear.
struct SumsRow {
  std::string name;
  std::vector<std::pair<std::string, std::uint64_t>> records;
  Lines expected;
};

TEST(MetricsMonitorTest, SumsPerNameAndLogsInByteOrder) {
  // Repeated names add up: 5 and 7 become duration 12 with 2 incidents. A duration of 0 still
  // counts as an incident, so "CPU Throttling" with 0 and 950 also shows 2.
  const std::vector<SumsRow> rows = {
      {"no measurements log nothing", {}, {}},
      {"one name twice", {{"File Reads", 5}, {"File Reads", 7}}, {"Metric: File Reads duration: 12 incidents: 2"}},
      {"names in byte order",
       {{"Entire Backup", 30}, {"CPU Throttling", 0}, {"Bundle Uploads", 4}, {"CPU Throttling", 950}},
       {"Metric: Bundle Uploads duration: 4 incidents: 1", "Metric: CPU Throttling duration: 950 incidents: 2",
        "Metric: Entire Backup duration: 30 incidents: 1"}},
      {"upper case before lower case",
       {{"b", 1}, {"B", 2}},
       {"Metric: B duration: 2 incidents: 1", "Metric: b duration: 1 incidents: 1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared outside the inner block so that it outlives the monitor and catches the lines
    // written at its end.
    LogCapture capture;
    {
      MetricsMonitor monitor("ConductBackup");
      for (const auto& [metric, milliseconds] : row.records) {
        MetricsMonitor::Record(metric, milliseconds);
      }
      EXPECT_TRUE(capture.Messages("INFO").empty()) << "logged before the monitor ended";
    }
    EXPECT_EQ(capture.Messages("INFO"), row.expected);
  }
}

TEST(MetricsMonitorTest, CountsOnlyWhileAMonitorLives) {
  LogCapture capture;
  MetricsMonitor::Record("Before", 3);
  {
    MetricsMonitor first("ConductBackup");
    MetricsMonitor::Record("First", 1);
  }
  // Measurements taken with no monitor alive are dropped, not kept for the next one, so neither
  // "Before" nor "Between" appears in the log.
  MetricsMonitor::Record("Between", 5);
  {
    MetricsMonitor second("ConductRestore");
    MetricsMonitor::Record("Second", 2);
  }
  EXPECT_EQ(capture.Messages("INFO"),
            (Lines{"Metric: First duration: 1 incidents: 1", "Metric: Second duration: 2 incidents: 1"}));
}

// A monitor on another thread must wait for the living one; if it started early it would empty the first one's
// totals and interleave its own.
TEST(MetricsMonitorTest, MonitorsOnOtherThreadsRunOneAfterTheOther) {
  LogCapture capture;
  // Held in an optional so that the test can end it at a chosen moment with reset.
  std::optional<MetricsMonitor> first(std::in_place, "ConductBackup");
  std::latch starting(1);
  std::atomic<bool> secondStarted{false};
  std::thread other([&] {
    starting.count_down();
    MetricsMonitor second("StartCleanup");
    secondStarted = true;
    MetricsMonitor::Record("Second", 2);
  });
  // Makes sure the other thread is running before the first monitor records and the flag is read.
  starting.wait();
  MetricsMonitor::Record("First", 1);
  // The flag is set only after the second constructor returns, so it stays false as long as that
  // constructor waits.
  EXPECT_FALSE(secondStarted);
  // Must come before the join: the other thread waits for this monitor to end, and joining first
  // would block both for good.
  first.reset();
  other.join();
  EXPECT_TRUE(secondStarted);
  EXPECT_EQ(capture.Messages("INFO"),
            (Lines{"Metric: First duration: 1 incidents: 1", "Metric: Second duration: 2 incidents: 1"}));
}

// A timer is counted when it ends: started idle and ended during a monitor it counts; started during a monitor
// and ended after it, it is lost.
TEST(MetricsTimerTest, CountsOnlyWhenItEndsDuringAMonitor) {
  LogCapture capture;
  { MetricsTimer idle("Idle"); }
  auto early = std::make_optional<MetricsTimer>("Started Idle");
  // Declared before the monitor's block so that the timer started inside can outlive the monitor.
  std::optional<MetricsTimer> late;
  {
    MetricsMonitor monitor("ConductBackup");
    early.reset();
    late.emplace("Ended Idle");
    { MetricsTimer inner("Inner"); }
    { MetricsTimer inner("Inner"); }
  }
  late.reset();
  const Lines lines = capture.Messages("INFO");
  // Exactly two lines: "Idle" ended before the monitor began and "Ended Idle" after it was gone.
  ASSERT_EQ(lines.size(), 2U) << ::testing::PrintToString(lines);
  // Durations come from the real steady clock: only their form is fixed.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("Metric: Inner duration: [0-9]+ incidents: 2"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("Metric: Started Idle duration: [0-9]+ incidents: 1"));
}

}  // namespace
}  // namespace zel
