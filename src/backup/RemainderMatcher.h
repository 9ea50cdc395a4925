#pragma once

// zel::RemainderMatcher: answers "value mod divisor == remainder" for one fixed divisor without a division, for the
// block cutter's per-byte boundary test (a 64-bit division costs tens of cycles, more than the fingerprint step
// itself).
//
// value mod d == r, for d > r, holds exactly when value >= r and d divides value - r. With d = o * 2^t, o odd,
// and inv the inverse of o modulo 2^64, d divides x exactly when rotr(x * inv, t) <= (2^64 - 1) / d: multiplying
// by inv maps the multiples of o one to one onto [0, (2^64 - 1) / o], and the rotation moves the t low bits,
// which must be zero, to the top. The answers equal the % operator's for every 64-bit value.
//
// A divisor of 0 fails its check (9001); a divisor not above the remainder never matches. Plain value, no
// state beyond its constants; any thread.

#include <bit>
#include <cstdint>

namespace zel {

class RemainderMatcher {
 public:
  RemainderMatcher(std::uint64_t divisor, std::uint64_t remainder);

  bool Matches(std::uint64_t value) const {
    return mPossible && value >= mRemainder && std::rotr((value - mRemainder) * mInverse, mShift) <= mLimit;
  }

 private:
  std::uint64_t mRemainder;
  std::uint64_t mInverse;  // of the odd part of the divisor, modulo 2^64
  int mShift;              // trailing zero bits of the divisor
  std::uint64_t mLimit;    // (2^64 - 1) / divisor
  bool mPossible;          // the divisor is above the remainder
};

}  // namespace zel
