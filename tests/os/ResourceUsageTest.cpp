/*
 * Exercises a CPU throttle and the reader that feeds it. The governor takes its sampler, clock and
 * sleeper as callables, so the tests script the CPU times, move time by hand and note the rests it
 * asks for without sleeping. It compares neighbouring samples, so results depend on the order of
 * calls. The reader tests write small stat files into a temporary folder and compare the parsed
 * times with hand-summed ticks.
 */
#include "os/ResourceUsage.h"

#include "foundation/Exception.h"
#include "os/MetricsMonitor.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/thread/exceptions.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The upper limit is capped at 100 and the lower at 99, then an upper limit not above the lower
// becomes lower + 1. So (50, 120) gives 100 and 99, and (30, 40) gives 41 and 40.
TEST(CpuUsageTest, SetLimitsNormalises) {
  struct Row {
    std::uint8_t upper, lower, wantUpper, wantLower;
  };
  const std::vector<Row> rows = {
      {70, 5, 70, 5}, {150, 5, 100, 5}, {50, 120, 100, 99}, {30, 40, 41, 40}, {0, 0, 1, 0}, {100, 100, 100, 99},
  };
  CpuGovernor governor([] { return CpuTimes{}; }, [] { return Clock::time_point{}; }, [](std::uint16_t) {});
  EXPECT_EQ(governor.GetUpperLimit(), 95);
  EXPECT_EQ(governor.GetLowerLimit(), 5);
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "SetLimits(" << int(row.upper) << ", " << int(row.lower) << ")");
    governor.SetLimits(row.upper, row.lower);
    EXPECT_EQ(governor.GetUpperLimit(), row.wantUpper);
    EXPECT_EQ(governor.GetLowerLimit(), row.wantLower);
  }
  governor.ResetLimits();
  EXPECT_EQ(governor.GetUpperLimit(), 95);
  EXPECT_EQ(governor.GetLowerLimit(), 5);
}

// A governor over a scripted sampler, a clock the test moves and a sleeper that only notes the rests.
class CpuGovernorTest : public ::testing::Test {
 protected:
  CpuGovernorTest()
      : mGovernor([this] { return NextSample(); }, [this] { return mNow; },
                  [this](std::uint16_t ms) { mSleeps.push_back(ms); }) {}

  CpuTimes NextSample() {
    // An unscripted sample fails the test but still returns a value, because front() on an empty
    // deque is undefined behaviour.
    EXPECT_FALSE(mSamples.empty()) << "unexpected sample";
    if (mSamples.empty()) {
      return CpuTimes{};
    }
    const CpuTimes next = mSamples.front();
    mSamples.pop_front();
    return next;
  }

  // Queues the next sample: the last queued one with busy and total moved by the given amounts.
  void Grow(std::int64_t busy, std::int64_t total) {
    mQueued.busy += busy;
    mQueued.total += total;
    mSamples.push_back(mQueued);
  }

  Clock::time_point mNow{std::chrono::hours(1)};
  std::deque<CpuTimes> mSamples;
  CpuTimes mQueued{1000, 5000};
  std::vector<std::uint16_t> mSleeps;
  // Declared last, so the members that its callables use are built before it and destroyed after
  // it.
  CpuGovernor mGovernor;
};

// The sleep is the whole part of the summed rest times 10 ms: 20 + 20.5 = 40.5 sleeps 400 ms. The
// gated call must take its sample without adding to the rest. If it left the sample queued, later
// steps would measure the step before them, and the 69.9% step would see 70% and not reset.
TEST_F(CpuGovernorTest, RestsGrowWhileUsageStaysHighAndAtMostOnceASecond) {
  struct Step {
    const char* name;
    int afterMs;               // since the previous call
    std::int64_t busy, total;  // growth since the previous sample
    float wantRest;
    std::optional<std::uint16_t> wantSleep;
  };
  // Limits 70 and 5: each step above the limit adds its excess, a single rest is capped at 95 percent.
  const std::vector<Step> steps = {
      {"first call: no previous sample", 0, 900, 1000, 0, std::nullopt},
      {"90%: rest 20", 1001, 900, 1000, 20, 200},
      {"90.5%: the fraction accumulates, the rest is cut off", 1001, 905, 1000, 40.5F, 400},
      {"1000 ms after the last rest: gated", 1000, 900, 1000, 40.5F, std::nullopt},
      {"1001 ms after it: rests again", 1, 900, 1000, 60.5F, 600},
      {"80.5", 1001, 900, 1000, 80.5F, 800},
      {"over the cap: 95", 1001, 900, 1000, 95, 950},
      {"stays at the cap", 1001, 1000, 1000, 95, 950},
      {"exactly at the limit is too high", 1001, 700, 1000, 95, 950},
      {"below the limit resets", 1001, 699, 1000, 0, std::nullopt},
      {"an excess of 0 rests 0", 1001, 700, 1000, 0, 0},
      {"no time passed: 0%", 1001, 0, 0, 0, std::nullopt},
      {"counters went back: 0%, not a wrapped huge usage", 1001, -500, -1000, 0, std::nullopt},
  };
  mGovernor.SetLimits(70, 5);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    mNow += milliseconds(step.afterMs);
    Grow(step.busy, step.total);
    mSleeps.clear();
    EXPECT_FLOAT_EQ(mGovernor.Governor(), step.wantRest);
    // An empty wantSleep means that the sleeper is not called at all, unlike a call with 0 ms.
    if (step.wantSleep) {
      EXPECT_EQ(mSleeps, std::vector<std::uint16_t>{*step.wantSleep});
    } else {
      EXPECT_TRUE(mSleeps.empty());
    }
  }
}

// Usage is busy growth over total growth: from {100, 1000} to {600, 2000} it is 500 / 1000 = 50%.
// A zero sample must also drop the baseline, or the {100, 1000} after it would read 10%. The
// capped row grows busy by 1100 and total by 500, a raw 220%.
TEST_F(CpuGovernorTest, UsageIsTheBusyShareSinceThePreviousSample) {
  struct Row {
    const char* name;
    CpuTimes sample;
    double want;
  };
  const std::vector<Row> rows = {
      {"first sample", {100, 1000}, 0},
      {"half busy", {600, 2000}, 50},
      {"same total", {700, 2000}, 0},
      {"a failed read", {0, 0}, 0},
      {"after a failed read: first again", {100, 1000}, 0},
      {"busy beyond total is capped", {1200, 1500}, 100},
      {"busy went back", {1100, 2500}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mSamples.push_back(row.sample);
    EXPECT_DOUBLE_EQ(mGovernor.GetSysCpuUsage(), row.want);
  }
}

TEST_F(CpuGovernorTest, RestIsTimedAndInterruptible) {
  LogCapture capture;
  {
    MetricsMonitor monitor("ConductBackup");
    mGovernor.Rest(0);
    mGovernor.Rest(100);
    try {
      mGovernor.Rest(101);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.GetErrorCode(), ExCode::AssertFailed);
      EXPECT_EQ(e.GetDescription(), "rest_pct <= 100");
    }
    // An interruption of the sleep leaves through the governor; the rest still counts.
    CpuTimes grown{0, 0};
    // Usage here is 100% and each clock reading moves on by 1001 ms, so the gate is open. The
    // first call has no baseline and returns 0; the second one rests, and its sleeper throws.
    CpuGovernor interrupted(
        [&grown] {
          return CpuTimes{grown.busy += 100, grown.total += 100};
        },
        [this] { return mNow += milliseconds(1001); }, [](std::uint16_t) { throw boost::thread_interrupted(); });
    interrupted.SetLimits(1, 0);
    EXPECT_EQ(interrupted.Governor(), 0);
    EXPECT_THROW(interrupted.Governor(), boost::thread_interrupted);
  }
  // Rest(100) sleeps 100 * 10,000 microseconds = 1000 ms, and the refused 101 does not reach the
  // sleeper. The four incidents expected below take in that refused call beside the rests of 0 and
  // 100 and the interrupted one.
  EXPECT_EQ(mSleeps, (std::vector<std::uint16_t>{0, 1000}));
  EXPECT_THAT(capture.Messages("DEBUG"),
              ::testing::IsSupersetOf({"ten thousands of microseconds: 0", "ten thousands of microseconds: 100"}));
  const auto info = capture.Messages("INFO");
  ASSERT_EQ(info.size(), 1U) << ::testing::PrintToString(info);
  EXPECT_THAT(info[0], ::testing::MatchesRegex("Metric: CPU Throttling duration: [0-9]+ incidents: 4"));
}

// Callers that arrive together, all over the limit after the gate opened: exactly one of them rests.
TEST(CpuGovernorConcurrencyTest, OneRestPerSecondAcrossThreads) {
  // One call sets the baseline before the clock jumps 2000 ms and the threads start. Each sample
  // adds 100 busy of 100 total, so every thread sees 100% against a limit of 50. The threads all
  // read the same time, so once one has rested, the gate is what holds back the others.
  constexpr int kThreads = 8;
  std::atomic<int> inSampler{0};
  std::atomic<bool> overlapped{false};
  std::mutex samplesMutex;
  CpuTimes sample{0, 1};
  const Clock::time_point start{std::chrono::hours(1)};
  std::atomic<bool> later{false};
  std::atomic<int> rests{0};
  CpuGovernor governor(
      [&] {
        if (inSampler.fetch_add(1) != 0) {
          overlapped = true;
        }
        // Guards sample even when calls overlap, so an overlap shows up in the flag and not as a
        // data race.
        std::lock_guard<std::mutex> lock(samplesMutex);
        sample.busy += 100;
        sample.total += 100;
        inSampler.fetch_sub(1);
        return sample;
      },
      [&] { return later ? start + milliseconds(2000) : start; }, [&](std::uint16_t) { ++rests; });
  governor.SetLimits(50, 5);
  EXPECT_EQ(governor.Governor(), 0);
  later = true;
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      governor.Governor();
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(rests, 1);
  EXPECT_FALSE(overlapped);
}

class CpuTimesReaderTest : public ::testing::Test {
 protected:
  CpuTimesReaderTest() {
    std::string pattern = (fs::temp_directory_path() / "CpuTimesReaderTest.XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
    mFile = (mDir / "stat").string();
  }
  ~CpuTimesReaderTest() override {
    std::error_code ignored;
    fs::remove_all(mDir, ignored);
  }

  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next read. Truncating keeps the inode, which the reread test relies on.
  void Write(const std::string& text) const { std::ofstream(mFile, std::ios::binary | std::ios::trunc) << text; }

  // Clock ticks as the reader reports them.
  static std::uint64_t Units(std::uint64_t ticks) { return ticks * 10'000'000U / ::sysconf(_SC_CLK_TCK); }

  fs::path mDir;
  std::string mFile;
};

// Total sums the first eight fields; busy leaves out the fourth and fifth, idle and iowait. In the
// first row 10+20+30+400+50+6+7+8 = 531, and without 400 and 50 that leaves 81. Fields missing
// after the fourth add nothing.
TEST_F(CpuTimesReaderTest, ParsesTheCpuLine) {
  struct Row {
    const char* name;
    std::string text;
    std::uint64_t busy, total;  // in ticks; 0 and 0 for a malformed file
  };
  const std::string perCpu = "cpu0 1 2 3 4 5 6 7 8 0 0\nintr 1 2 3\n";
  const std::vector<Row> rows = {
      {"current kernel: guest fields not summed", "cpu  10 20 30 400 50 6 7 8 9 10\n" + perCpu, 81, 531},
      {"four fields only", "cpu 10 20 30 40\n", 60, 100},
      {"no final line break", "cpu 1 2 3 4 5 6 7 8", 27, 36},
      {"tabs", "cpu\t1\t1\t1\t1\n", 3, 4},
      {"empty file", "", 0, 0},
      {"first line not the cpu line", "intr 1 2 3\ncpu 1 2 3 4\n", 0, 0},
      {"per-CPU line first", "cpu0 1 2 3 4\n", 0, 0},
      {"too few fields", "cpu 1 2 3\n", 0, 0},
      {"a word among the counts", "cpu 1 2 x 4\n", 0, 0},
      {"a sign", "cpu 1 -2 3 4\n", 0, 0},
      {"a count beyond 64 bits", "cpu 1 2 3 18446744073709551616\n", 0, 0},
      {"counts that overflow together", "cpu 18446744073709551615 1 0 0\n", 0, 0},
      {"first line too long", "cpu 1 2 3 4" + std::string(5000, ' ') + "\n", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Write(row.text);
    LogCapture capture;
    CpuTimesReader reader(mFile);
    const CpuTimes times = reader.Read();
    EXPECT_EQ(times.busy, Units(row.busy));
    EXPECT_EQ(times.total, Units(row.total));
    EXPECT_EQ(capture.Messages("WARN").size(), row.total == 0 ? 1U : 0U);
  }
}

TEST_F(CpuTimesReaderTest, RereadsTheKeptFileAndWarnsOncePerFailureRun) {
  LogCapture capture;
  // The reader is made before the file exists, so a failed open has to be tried again at a later
  // Read. A good read ends a failure run: four failed reads in two runs give two warnings.
  CpuTimesReader reader(mFile);
  EXPECT_EQ(reader.Read().total, 0U);  // missing file
  EXPECT_EQ(reader.Read().total, 0U);
  Write("cpu 1 1 1 1\n");
  EXPECT_EQ(reader.Read().total, Units(4));
  // The same file (same inode) rewritten: the kept descriptor sees the new text from its start.
  Write("cpu 2 2 2 2 2\n");
  EXPECT_EQ(reader.Read().total, Units(10));
  Write("garbage\n");
  EXPECT_EQ(reader.Read().total, 0U);
  EXPECT_EQ(reader.Read().total, 0U);
  const auto warnings = capture.Messages("WARN");
  ASSERT_EQ(warnings.size(), 2U) << ::testing::PrintToString(warnings);
  EXPECT_EQ(warnings[0],
            "CPU times unreadable, throttling paused {file=" + mFile + ", reason=No such file or directory}");
  EXPECT_EQ(warnings[1], "CPU times unreadable, throttling paused {file=" + mFile + ", reason=no cpu line}");
}

// The host's own times, through the process-wide governor.
TEST(CpuUsageHostTest, ReadsTheSystemTimes) {
  // The counts depend on the machine, so the test can check only that time was counted and that
  // busy stays within total.
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
  CpuUsage::GetSysCpuStat(busy, total);
  EXPECT_GT(total, 0U);
  EXPECT_LE(busy, total);
}

}  // namespace
}  // namespace zel
