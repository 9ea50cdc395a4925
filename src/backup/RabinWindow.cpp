#include "backup/RabinWindow.h"

#include "foundation/Checks.h"

#include <cstring>

namespace zel {

int HighestSetBit32(std::uint32_t x) {
  return x == 0 ? 0 : 32 - __builtin_clz(x);
}

int HighestSetBit64(std::uint64_t x) {
  const std::uint32_t high = static_cast<std::uint32_t>(x >> 32);
  if (high != 0) {
    return HighestSetBit32(high) + 32;
  }
  return HighestSetBit32(static_cast<std::uint32_t>(x));
}

void GfPolyMultiply(std::uint64_t x, std::uint64_t y, std::uint64_t& high, std::uint64_t& low) {
  low = (x & 1) != 0 ? y : 0;
  high = 0;
  for (int i = 1; i < 64; ++i) {
    if ((x >> i) & 1) {
      high ^= y >> (64 - i);
      low ^= y << i;
    }
  }
}

std::uint64_t GfPolyMod(std::uint64_t high, std::uint64_t low, std::uint64_t d) {
  ZEL_ASSERT(0 != d);
  const int k = HighestSetBit64(d) - 1;
  // d with its top coefficient moved to bit 63.
  const std::uint64_t aligned = d << (63 - k);
  if (high != 0) {
    if ((high >> 63) & 1) {
      high ^= aligned;
    }
    for (int i = 62; i >= 0; --i) {
      if ((high >> i) & 1) {
        high ^= aligned >> (63 - i);
        low ^= aligned << (i + 1);
      }
    }
  }
  for (int i = 63; i >= k; --i) {
    if ((low >> i) & 1) {
      low ^= aligned >> (63 - i);
    }
  }
  return low;
}

std::uint64_t GfPolyMulMod(std::uint64_t x, std::uint64_t y, std::uint64_t d) {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  GfPolyMultiply(x, y, high, low);
  return GfPolyMod(high, low, d);
}

RabinWindow::RabinWindow(std::uint64_t polynomial)
    : mFingerprint(0),
      mBufferPosition(-1),
      mSlideTable{},
      mWindow{},
      mShift(0),
      mAppendTable{},
      mPolynomial(polynomial) {
  const int degree = HighestSetBit64(polynomial) - 1;
  // Below degree 8 a fingerprint has no top byte to index the append table with.
  ZEL_ASSERT(degree >= 8);
  mShift = degree - 8;

  const std::uint64_t top = std::uint64_t{1} << degree;
  const std::uint64_t topRemainder = GfPolyMod(0, top, polynomial);  // x^degree mod P
  for (std::uint64_t j = 0; j < 256; ++j) {
    // At degree 63 only bit 0 of j survives the shift, at bit 63: the one bit of p << 8 left above the remainder.
    mAppendTable[j] = GfPolyMulMod(j, topRemainder, polynomial) | (j << degree);
  }

  std::uint64_t leaving = 1;
  for (int i = 0; i < kWindowSize - 1; ++i) {
    leaving = Append(leaving, 0);
  }
  // leaving = x^(8 * 127) mod P: the weight of the oldest byte in the window.
  for (std::uint64_t i = 0; i < 256; ++i) {
    mSlideTable[i] = GfPolyMulMod(i, leaving, polynomial);
  }
  Reset();
}

void RabinWindow::Reset() {
  mFingerprint = 0;
  std::memset(mWindow, 0, sizeof(mWindow));
}

}  // namespace zel
