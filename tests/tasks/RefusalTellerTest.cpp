#include "foundation/Log.h"
#include "support/LogCapture.h"
#include "tasks/RefusalTeller.h"
#include "tasks/Schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zel {
namespace {

using test::LogCapture;

// A teller on a test's clock whose queued tellers run when the test says.
struct TellerWorld {
  ScheduleTime now = ScheduleTime() + std::chrono::hours(1);
  std::vector<std::function<void()>> queued;
  std::shared_ptr<RefusalTeller> teller = RefusalTeller::Make(
      GetNamedLogger("RefusalTellerTest"),
      [this](std::chrono::milliseconds, std::function<void()> tell) { queued.push_back(std::move(tell)); },
      [this] { return now; }, std::chrono::seconds(60));

  // How many of count refusals were told in full.
  std::size_t Refuse(std::size_t count) {
    std::size_t inFull = 0;
    for (std::size_t i = 0; i < count; ++i) {
      inFull += teller->Admit() ? 1 : 0;
    }
    return inFull;
  }
};

// Each window tells its own count: also when a refusal opens the next window before the teller of the last one has
// run, the count of the new window is told when it is over, by a teller of its own (with none queued for it, its
// count waited for the next refusal or the owner going away).
TEST(RefusalTellerTest, EachWindowsCountIsToldWhenItIsOver) {
  TellerWorld world;
  const LogCapture capture(log4cxx::Level::getDebug());
  EXPECT_EQ(world.Refuse(20), RefusalTeller::kToldInFull);
  world.now += RefusalTeller::kWindow;
  // The next window opens before the last one's teller runs: its count is told first, by the refusal that opens it.
  EXPECT_EQ(world.Refuse(21), RefusalTeller::kToldInFull);
  EXPECT_EQ(capture.Messages("WARN"), std::vector<std::string>{"4 more requests refused, not told one by one {seconds=60}"});
  ASSERT_EQ(world.queued.size(), 2u);
  world.queued[0]();  // the first window's teller, late: nothing left of it
  world.now += RefusalTeller::kWindow;
  world.queued[1]();
  EXPECT_EQ(capture.Messages("WARN"), (std::vector<std::string>{
                                          "4 more requests refused, not told one by one {seconds=60}",
                                          "5 more requests refused, not told one by one {seconds=60}",
                                      }));
  // Told once: the owner going away has nothing more to tell.
  world.teller->TellNow();
  EXPECT_EQ(capture.Messages("WARN").size(), 2u);
}

}  // namespace
}  // namespace zel
