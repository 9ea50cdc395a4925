#include "backup/ProgressReporter.h"

#include "foundation/Exception.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zel {
namespace {

namespace bpt = boost::posix_time;

class FakeSource : public IProgressDataSource {
 public:
  nlohmann::json GetProgressPayload() override {
    if (mPayloadFailure) {
      mPayloadFailure();
    }
    return nlohmann::json{{"Percent", mPercent.load()}};
  }
  std::uint32_t GetProgressPercentage() override { return mPercent.load(); }

  std::atomic<std::uint32_t> mPercent{0};
  std::function<void()> mPayloadFailure;
};

// A reporter over a clock that moves only when told to and a publisher that records the events.
class ProgressReporterTest : public ::testing::Test {
 protected:
  ProgressReporterTest()
      : mNow(bpt::time_from_string("2024-03-01 12:00:00")),
        mReporter(ProgressReporter::Seams{[this] { return Now(); },
                                          [this](const std::string& channel, const nlohmann::json& payload) {
                                            std::lock_guard<std::mutex> lock(mMutex);
                                            mEvents.push_back(channel + " " + payload.dump());
                                          }}) {}

  bpt::ptime Now() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mNow;
  }
  void Advance(bpt::time_duration step) {
    std::lock_guard<std::mutex> lock(mMutex);
    mNow += step;
  }
  std::size_t EventCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents.size();
  }
  void StartBackupProgress() { mReporter.Start("BackupProgress", 1, 10, 1, &mSource); }

  std::mutex mMutex;
  bpt::ptime mNow;
  std::vector<std::string> mEvents;
  FakeSource mSource;
  ProgressReporter mReporter;
};

TEST_F(ProgressReporterTest, NothingBeforeStartThenTheFirstTickPosts) {
  mReporter.Tick(false);
  mReporter.Tick(true);
  EXPECT_EQ(EventCount(), 0u);

  StartBackupProgress();
  mSource.mPercent = 7;
  mReporter.Tick(false);
  ASSERT_EQ(EventCount(), 1u);
  EXPECT_EQ(mEvents[0], "BackupProgress {\"Percent\":7}");

  // A forced tick right after an event posts again; an unforced one does not.
  mReporter.Tick(false);
  mReporter.Tick(true);
  EXPECT_EQ(EventCount(), 2u);
}

// One tick every half second; each row gives the percentage per tick and which ticks post.
TEST_F(ProgressReporterTest, TimeAndStepRules) {
  struct Row {
    const char* name;
    std::function<std::uint32_t(int tick)> percent;
    std::vector<int> postingTicks;  // ticks at 0.5 s steps from the first (tick 0)
  };
  const std::vector<Row> rows = {
      // Rising by one point per tick: the first tick 2 or more whole seconds later and 2 or more points above.
      {"rising", [](int tick) { return static_cast<std::uint32_t>(tick); }, {0, 4, 8, 12}},
      // Unchanged: the first tick more than 10 whole seconds after the last event.
      {"unchanged", [](int) { return 50u; }, {0, 22}},
      // Falling: a drop counts as a large step, so the first tick 2 whole seconds later posts.
      {"falling", [](int tick) { return static_cast<std::uint32_t>(60 - tick); }, {0, 4, 8, 12}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mEvents.clear();
    StartBackupProgress();
    std::vector<int> posted;
    for (int tick = 0; tick <= 13 || (row.postingTicks.back() > 13 && tick <= 23); ++tick) {
      mSource.mPercent = row.percent(tick);
      const std::size_t before = EventCount();
      mReporter.Tick(false);
      if (EventCount() > before) {
        posted.push_back(tick);
      }
      Advance(bpt::milliseconds(500));
    }
    EXPECT_EQ(posted, row.postingTicks);
  }
}

TEST_F(ProgressReporterTest, FailedPostsCountByKind) {
  StartBackupProgress();
  // Any exception but a zel::Exception passes unchanged and the post is not counted: the next tick is the first.
  mSource.mPayloadFailure = [] { throw std::runtime_error("payload"); };
  EXPECT_THROW(mReporter.Tick(false), std::runtime_error);
  mSource.mPayloadFailure = nullptr;
  mReporter.Tick(false);
  EXPECT_EQ(EventCount(), 1u);

  // A zel::Exception: rethrown with a 9014 frame, and the failed event counts as posted.
  Advance(bpt::seconds(11));
  mSource.mPayloadFailure = [] { throw Exception("here", "here", 1, ExCode::Database, std::string("payload")); };
  const Exception e = test::ThrownError([&] { mReporter.Tick(false); });
  EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::Database);
  mSource.mPayloadFailure = nullptr;
  mReporter.Tick(false);
  EXPECT_EQ(EventCount(), 1u);
}

TEST_F(ProgressReporterTest, ConcurrentTicksPostOneStepOnce) {
  StartBackupProgress();
  mSource.mPercent = 30;
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < kThreads) {
        std::this_thread::yield();
      }
      for (int n = 0; n < 200; ++n) {
        mReporter.Tick(false);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(EventCount(), 1u);
}

}  // namespace
}  // namespace zel
