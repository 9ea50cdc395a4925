/*
 * Checks integer arithmetic that throws instead of wrapping, together with a few small base
 * helpers. Failing operations are stored as callables in a table, so a single loop can require the
 * same error from each of them; division by zero has its own error code. In-range results are
 * compared with exact values, and SafeAdd covers the variant that reports failure through its
 * return value.
 */
#include "foundation/ContainerHelpers.h"
#include "foundation/Exception.h"
#include "foundation/SafeInt.h"
#include "foundation/Shareable.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <type_traits>

namespace {

using U64 = SafeInt<std::uint64_t>;
using I64 = SafeInt<std::int64_t>;
using I32 = SafeInt<std::int32_t>;

constexpr auto kSafeU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();

using zel::test::ExpectError;

TEST(SafeIntTest, OverflowNarrowingAndNegativeIntoUnsignedThrow9004) {
  const std::vector<std::pair<const char*, std::function<void()>>> rows = {
      {"u64 add",
       [] {
         U64 x = kSafeU64Max;
         x += 1;
       }},
      {"u64 below zero",
       [] {
         U64 x = 1;
         x -= 2;
       }},
      {"u64 multiply",
       [] {
         // Half the maximum plus one is 2^63, and doubling it gives 2^64, just one more than the
         // type can hold.
         U64 x = kSafeU64Max / 2 + 1;
         x *= 2;
       }},
      {"i64 min / -1",
       [] {
         // The quotient would be 2^63, one above the largest signed 64-bit value, so even a
         // division can overflow.
         I64 x = kI64Min;
         x /= -1;
       }},
      {"negative into unsigned",
       [] {
         U64 x = -1;
         (void)x;
       }},
      {"negative assigned",
       [] {
         U64 x;
         x = std::int64_t{-5};
       }},
      {"narrowing to int",
       [] {
         U64 x = std::uint64_t{1} << 40;
         // The implicit conversion to a plain integer is checked too: 2^40 does not fit in an int
         // and must not be truncated silently.
         int n = x;
         (void)n;
       }},
      {"narrowing to unsigned",
       [] {
         I64 x = -1;
         unsigned n = x;
         (void)n;
       }},
      {"i32 from u64",
       [] {
         // 3,000,000,000 fits in 32 unsigned bits but exceeds the signed maximum of 2,147,483,647.
         I32 x = U64(std::uint64_t{3'000'000'000});
         (void)x;
       }},
      {"binary +",
       [] {
         U64 x = kSafeU64Max;
         auto y = x + 1;
         (void)y;
       }},
      {"int - SafeInt",
       [] {
         auto y = 0 - U64(1);
         (void)y;
       }},
      {"increment",
       [] {
         // Plain arithmetic on a uint8_t is promoted to int, where 256 is valid, so the check has
         // to be made against the narrow type.
         SafeInt<std::uint8_t> x = 255;
         ++x;
       }},
  };
  for (const auto& [name, operation] : rows) {
    SCOPED_TRACE(name);
    ExpectError(operation, zel::ExCode::IntegerOverflow, "Integer overflow");
  }
}

TEST(SafeIntTest, DivisionByZeroThrows9003) {
  ExpectError(
      [] {
        U64 x = 5;
        x /= 0;
      },
      zel::ExCode::DivideByZero, "Divide by zero");
  ExpectError(
      [] {
        auto y = I64(5) % 0;
        (void)y;
      },
      zel::ExCode::DivideByZero, "Divide by zero");
}

TEST(SafeIntTest, InRangeArithmeticIsExact) {
  U64 size = 10;
  size += 5u;
  size -= std::int64_t{3};
  size *= 2;
  // 10 + 5 - 3 = 12, doubled to 24; the operands deliberately mix signed and unsigned types.
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(size / 5, 4u);
  EXPECT_EQ(size % 5, 4u);
  I64 delta = -7;
  // Division truncates toward zero as for built-in integers, giving -3 and not -4.
  EXPECT_EQ(delta / 2, -3);
  EXPECT_TRUE(delta < 0);
  EXPECT_TRUE(U64(kSafeU64Max) > -1);  // compared exactly, not after a conversion to unsigned
  std::uint32_t narrow = U64(std::uint64_t{4'000'000'000});
  EXPECT_EQ(narrow, 4'000'000'000u);
  U64 failed = 9;
  try {
    failed += kSafeU64Max;
  } catch (const zel::Exception&) {
  }
  EXPECT_EQ(failed, 9u);  // unchanged when the operation throws
}

TEST(SafeIntTest, SafeAddAnswersInsteadOfThrowing) {
  std::uint64_t needed = 0;
  EXPECT_TRUE(SafeAdd(std::uint64_t{512}, std::uint64_t{100}, needed));
  EXPECT_EQ(needed, 612u);
  EXPECT_FALSE(SafeAdd(kSafeU64Max, std::uint64_t{1}, needed));
  // A failed addition leaves the earlier result of 612 in place, so callers have to test the
  // return value before using the output.
  EXPECT_EQ(needed, 612u);
  int small = 0;
  // The sum is computed without trouble in 64 bits, but 2^40 does not fit in the int that receives
  // it.
  EXPECT_FALSE(SafeAdd(std::int64_t{1} << 40, 0, small));
}

struct Service : zel::Shareable<Service>, virtual zel::Sealed {};
struct FinalService final : zel::Shareable<FinalService>, virtual zel::Sealed {};

TEST(BasesTest, ShareableIsPolymorphicAndHasKeyFinds) {
  static_assert(std::has_virtual_destructor_v<zel::Shareable<Service>>);
  static_assert(std::is_final_v<FinalService>);
  std::map<std::string, int> channels{{"BackupStarted", 1}};
  EXPECT_TRUE(zel::HasKey(channels, "BackupStarted"));
  EXPECT_FALSE(zel::HasKey(channels, "BackupStopped"));
  EXPECT_TRUE(zel::HasKey(std::set<int>{3}, 3));
}

}  // namespace
