#include "backup/RemainderMatcher.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using zel::RemainderMatcher;

// The matcher answers as the % operator does, for divisors with and without factors of two, divisors at or below
// the remainder, and values at both ends of the 64-bit range and on each side of the matching ones.
TEST(RemainderMatcherTest, AgreesWithTheRemainderOperator) {
  const std::vector<std::uint64_t> divisors = {1,          2,          3,     4,         5,
                                               8,          17432,      8716,  272384,    136192,
                                               1ull << 63, 3ull << 40, ~0ull, ~0ull - 1, 0x8000000000000001ull,
                                               1000003};
  std::mt19937_64 random(3);
  for (const std::uint64_t divisor : divisors) {
    for (const std::uint64_t remainder : std::vector<std::uint64_t>{0, 4}) {
      SCOPED_TRACE(testing::Message() << "divisor " << divisor << " remainder " << remainder);
      const RemainderMatcher matcher(divisor, remainder);
      std::vector<std::uint64_t> values = {0, 1, 2, 3, 4, 5, ~0ull, ~0ull - 3, ~0ull - 4, 1ull << 63};
      for (const std::uint64_t k : std::vector<std::uint64_t>{0, 1, 2, 977, ~0ull / divisor, ~0ull / divisor - 1}) {
        const std::uint64_t base = k * divisor;  // wraps for the largest k and small divisors: still a value
        for (std::uint64_t delta = 0; delta < 9; ++delta) {
          values.push_back(base + delta);
          values.push_back(base - delta);
        }
      }
      for (int i = 0; i < 2000; ++i) {
        const std::uint64_t value = random();
        values.push_back(value);
        values.push_back(value - value % divisor + remainder);
      }
      for (const std::uint64_t value : values) {
        ASSERT_EQ(matcher.Matches(value), value % divisor == remainder) << value;
      }
    }
  }
  zel::test::ExpectError([] { RemainderMatcher(0, 4); }, zel::ExCode::AssertFailed, "0 != divisor");
}

}  // namespace
