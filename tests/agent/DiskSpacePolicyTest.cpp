/*
 * Checks the free-space policy of a log folder with a fake clock and a replaced measuring
 * function, so the result does not depend on a real disk. Two tests call the check by hand, one
 * for the status and warnings at different amounts of space, the other for a query that throws.
 * The third leaves the timing to a running pool and moves the clock that the pool and the policy
 * share. Results are read from log captures, from collected "DiskSpaceStatus" events, or from the
 * tasks left waiting in a pool that never runs.
 */
#include "PolicyTestSupport.h"
#include "agent/DiskSpacePolicy.h"
#include "foundation/Checks.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zel {
namespace {

using nlohmann::json;

class DiskSpacePolicyTest : public ::testing::Test {
 protected:
  // A policy over the idle pool and the given dispatcher, measuring *free.
  std::unique_ptr<DiskSpacePolicy> Make(Dispatcher& dispatcher, const std::uint64_t* free) {
    DiskSpacePolicy::Seams seams;
    seams.taskmaster = &mIdle;
    seams.dispatcher = &dispatcher;
    seams.now = mClock.Function();
    // Keeps the pointer and reads it at each measurement, so a test changes the free space by
    // assigning its own variable. That variable has to outlive the policy.
    seams.freeSpace = [free](const Path& path) {
      EXPECT_EQ(path.GetText(), "/var/log/stowagent");
      return *free;
    };
    return std::make_unique<DiskSpacePolicy>(Path("/var/log/stowagent"), seams);
  }

  test::FakeClock mClock;
  Taskmaster mIdle;  // never runs: queued tasks and notifications stay where they can be seen
};

TEST_F(DiskSpacePolicyTest, StatusOnEveryCheckAndAWarningWhileLow) {
  test::RunningDispatcher dispatcher;
  test::EventCollector collector(dispatcher.Get(), {"DiskSpaceStatus"});
  struct Row {
    std::uint64_t free;
    const char* low;
  };
  // The limit itself, 104857600, is not low, and one byte less is. The largest 64-bit value is
  // there because it would turn negative, and so look low, if it were handled as a signed number.
  const std::vector<Row> rows = {
      {104857600, "0"}, {std::numeric_limits<std::uint64_t>::max(), "0"}, {104857599, "1"}, {0, "1"}};
  std::uint64_t free = 0;
  auto policy = Make(dispatcher.Get(), &free);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].free);
    free = rows[i].free;
    test::LogCapture capture;
    // A minute is longer than the 10 seconds for which a warning holds back the next, so the last
    // row warns although the row before it did too.
    mClock.Advance(std::chrono::minutes(1));
    policy->OnCheckDiskSpace();
    // The collector keeps earlier events, so row i waits for i + 1 of them and looks at the last.
    const std::vector<DispatcherEvent> events = collector.WaitFor(i + 1);
    ASSERT_EQ(events.size(), i + 1);
    EXPECT_EQ(events[i].GetPayload(), json({{"low", rows[i].low}}));
    EXPECT_EQ(events[i].GetSource(), DispatcherEvent::kSourceLocal);
    EXPECT_TRUE(events[i].GetSucceeded());
    EXPECT_EQ(events[i].GetRequestId(), "");
    const std::vector<std::string> warnings = capture.Messages("WARN");
    if (std::string(rows[i].low) == "1") {
      EXPECT_EQ(warnings,
                std::vector<std::string>{"low disk space: " + std::to_string(free) + " expecting: 104857600"});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }

  // Checks closer together than 10 seconds warn once.
  test::LogCapture capture;
  // The free space is still 0 from the last row. Counted from that row's warning, the check at 10
  // seconds warns, the one at 19 is silent and the one at 20 warns again. The silent check does
  // not restart the wait.
  mClock.Advance(std::chrono::seconds(10));
  policy->OnCheckDiskSpace();
  mClock.Advance(std::chrono::seconds(9));
  policy->OnCheckDiskSpace();
  EXPECT_EQ(capture.Messages("WARN").size(), 1u);
  mClock.Advance(std::chrono::seconds(1));
  policy->OnCheckDiskSpace();
  EXPECT_EQ(capture.Messages("WARN").size(), 2u);
  // Three more events for three more checks: only the warning is held back, not the status.
  EXPECT_EQ(collector.WaitFor(rows.size() + 3).size(), rows.size() + 3);
}

TEST_F(DiskSpacePolicyTest, AFailedQueryIsLoggedAndPublishesNothing) {
  // With a pool that never runs, a published event stays behind as a waiting task, so publishing
  // can be checked without a subscriber.
  Dispatcher idleDispatcher(&mIdle);
  DiskSpacePolicy::Seams seams;
  seams.taskmaster = &mIdle;
  seams.dispatcher = &idleDispatcher;
  bool fail = true;
  seams.freeSpace = [&fail](const Path&) -> std::uint64_t {
    if (fail) {
      ZEL_THROW(ExCode::OsCallFailed, "statvfs failed: Input/output error");
    }
    return 1;
  };
  DiskSpacePolicy policy(Path("/var/log/stowagent"), seams);
  test::LogCapture capture;
  policy.OnCheckDiskSpace();
  const std::vector<std::string> errors = capture.Messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Exception: Error checking disk space. 1: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("statvfs failed: Input/output error"), std::string::npos) << errors[0];
  EXPECT_FALSE(mIdle.HasTaskContaining("Notify subscribers: DiskSpaceStatus"));

  fail = false;  // readable again: the next check publishes
  policy.OnCheckDiskSpace();
  EXPECT_TRUE(mIdle.HasTaskContaining("Notify subscribers: DiskSpaceStatus"));
}

// The set-up queues the check on the pool's clock, one interval ahead; the policy's end cancels it.
TEST_F(DiskSpacePolicyTest, TheCheckRunsEveryIntervalUntilThePolicyGoes) {
  Taskmaster::Seams poolSeams;
  poolSeams.now = mClock.Function();
  Taskmaster pool(poolSeams);
  Dispatcher dispatcher(&pool);
  test::EventCollector collector(dispatcher, {"DiskSpaceStatus"});
  pool.SetNumThreads(2);
  pool.Run();

  DiskSpacePolicy::Seams seams;
  seams.taskmaster = &pool;
  seams.dispatcher = &dispatcher;
  seams.now = mClock.Function();
  // 2 to the power of 40 bytes is far above the limit, so the space is never low here.
  seams.freeSpace = [](const Path&) -> std::uint64_t { return 1ull << 40; };
  auto policy = std::make_unique<DiskSpacePolicy>(Path("/var/log/stowagent"), seams);
  ASSERT_TRUE(policy->SetUp());
  EXPECT_TRUE(pool.HasTaskContaining("Disk Space Checker (idle)"));
  // The set-up only schedules; no check runs until the clock has moved.
  EXPECT_TRUE(collector.Events().empty());

  for (std::size_t run = 1; run <= 2; ++run) {
    mClock.Advance(std::chrono::minutes(1));
    // Moving the clock does not wake the pool, so it is told to look at it again.
    pool.WakeScheduler();
    ASSERT_EQ(collector.WaitFor(run).size(), run);
    // The next run is scheduled from the clock once this one has ended: the clock moves again only after that.
    ASSERT_TRUE(test::WaitUntil([&pool] { return pool.HasTaskContaining("Disk Space Checker (idle)"); }));
  }
  // Destroyed while the pool is still running, so it is the policy's own end that removes the task
  // and not the pool's stop.
  policy.reset();
  EXPECT_FALSE(pool.HasTaskContaining("Disk Space Checker"));
  pool.Stop();
}

}  // namespace
}  // namespace zel
