#include "backup/RemainderMatcher.h"

#include "foundation/Checks.h"

#include <limits>

namespace zel {

RemainderMatcher::RemainderMatcher(std::uint64_t divisor, std::uint64_t remainder)
    : mRemainder(remainder), mInverse(1), mShift(0), mLimit(0), mPossible(divisor > remainder) {
  ZEL_ASSERT(0 != divisor);
  mShift = std::countr_zero(divisor);
  const std::uint64_t odd = divisor >> mShift;
  // Newton's iteration for the inverse modulo 2^64: odd * odd == 1 mod 8 gives 3 correct bits, and every step
  // doubles them (3, 6, 12, 24, 48, 96).
  std::uint64_t inverse = odd;
  for (int i = 0; i < 5; ++i) {
    inverse *= 2 - odd * inverse;
  }
  mInverse = inverse;
  mLimit = std::numeric_limits<std::uint64_t>::max() / divisor;
}

}  // namespace zel
