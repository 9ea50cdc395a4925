/*
 * Checks when a bandwidth cap is in force and how large it is in bytes. A table pairs each limit
 * with an instant and the expected answer of ShouldEnforce, and the overload without an argument
 * is then tried against windows placed around the real clock. The other test covers the unit
 * conversion and modes beyond 0 to 2, which are rejected only when the limit is consulted.
 */
#include "http/HttpBandwidthLimit.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zel {
namespace {

using TimePoint = HttpBandwidthLimit::TimePoint;
using std::chrono::microseconds;
using std::chrono::seconds;

TEST(HttpBandwidthLimitTest, Modes) {
  const TimePoint start = TimePoint(seconds(1'700'000'000));
  const TimePoint end = start + seconds(3600);
  struct Row {
    std::string name;
    HttpBandwidthLimit limit;
    TimePoint now;
    bool applies;
  };
  // The window is half open: with a 3600 second span, one microsecond before the end still applies
  // and the end itself does not. A missing end leaves the window open, but a missing start means
  // it never applies. A limit of 0 counts as a limit in mode 1.
  const std::vector<Row> rows = {
      {"default never applies", HttpBandwidthLimit(), start, false},
      {"mode 0", HttpBandwidthLimit(100, 0, start, end), start, false},
      {"mode 1", HttpBandwidthLimit(100, 1), start, true},
      {"mode 1 with limit 0", HttpBandwidthLimit(0, 1), start, true},
      {"mode 2 at the start", HttpBandwidthLimit(100, 2, start, end), start, true},
      {"mode 2 inside", HttpBandwidthLimit(100, 2, start, end), start + seconds(10), true},
      {"mode 2 just before the end", HttpBandwidthLimit(100, 2, start, end), end - microseconds(1), true},
      {"mode 2 at the end", HttpBandwidthLimit(100, 2, start, end), end, false},
      {"mode 2 before the start", HttpBandwidthLimit(100, 2, start, end), start - microseconds(1), false},
      {"mode 2 start after end", HttpBandwidthLimit(100, 2, end, start), start + seconds(10), false},
      {"mode 2 both unset", HttpBandwidthLimit(100, 2), start, false},
      {"mode 2 start unset", HttpBandwidthLimit(100, 2, std::nullopt, end), start, false},
      {"mode 2 open end, after the start", HttpBandwidthLimit(100, 2, start, std::nullopt), end + seconds(9999), true},
      {"mode 2 open end, before the start", HttpBandwidthLimit(100, 2, start, std::nullopt), start - seconds(1), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.limit.ShouldEnforce(row.now), row.applies);
  }
  // The system-clock form agrees: a window around now applies, one in the past does not.
  const TimePoint now = std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now());
  // The margins of 60 seconds and an hour keep the result independent of the time that passes
  // between reading the clock and the call.
  EXPECT_TRUE(HttpBandwidthLimit(1, 2, now - seconds(60), now + seconds(3600)).ShouldEnforce());
  EXPECT_FALSE(HttpBandwidthLimit(1, 2, now - seconds(60), now - seconds(30)).ShouldEnforce());
}

TEST(HttpBandwidthLimitTest, CapAndInvalidMode) {
  EXPECT_EQ(HttpBandwidthLimit(0, 1).GetBytesPerSecond(), 0);
  // One unit is 125 bytes per second, so 8 gives 1000. The 65535 row gives 8191875, which needs
  // more than 16 bits.
  EXPECT_EQ(HttpBandwidthLimit(8, 1).GetBytesPerSecond(), 1000);
  EXPECT_EQ(HttpBandwidthLimit(65535, 1).GetBytesPerSecond(), 65535 * 125);
  test::ExpectError([] { HttpBandwidthLimit(10, 3).ShouldEnforce(); }, ExCode::AssertFailed, "false");
  test::ExpectError([] { HttpBandwidthLimit(10, -1).ShouldEnforce(TimePoint()); }, ExCode::AssertFailed, "false");
}

}  // namespace
}  // namespace zel
