#include "backup/RabinWindow.h"

#include "backup/ReferenceRabin.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using zel::RabinWindow;
using zel::test::Bytes;
using zel::test::RefFingerprint;
using zel::test::RefWindow;

using U128 = unsigned __int128;

constexpr std::uint64_t kP = zel::kBlockCutterPolynomial;

// The carry-less product by shifting and adding in 128 bits.
U128 WideProduct(std::uint64_t x, std::uint64_t y) {
  U128 product = 0;
  for (int i = 0; i < 64; ++i) {
    if ((x >> i) & 1) {
      product ^= static_cast<U128>(y) << i;
    }
  }
  return product;
}

// Long division in 128 bits.
std::uint64_t WideMod(U128 value, std::uint64_t d) {
  const int k = zel::test::RefDegree(d);
  for (int i = 127; i >= k; --i) {
    if (static_cast<std::uint64_t>(value >> i) & 1) {
      value ^= static_cast<U128>(d) << (i - k);
    }
  }
  return static_cast<std::uint64_t>(value);
}

TEST(RabinWindowTest, HighestSetBit) {
  struct Row {
    std::uint64_t x;
    int bit;
  };
  const std::vector<Row> rows = {
      {0, 0},   {1, 1},           {2, 2},   {3, 2}, {0x80000000, 32}, {0xFFFFFFFF, 32}, {0x100000000, 33},
      {kP, 64}, {1ull << 63, 64}, {0x1B, 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.x);
    EXPECT_EQ(zel::HighestSetBit64(row.x), row.bit);
    if (row.x <= 0xFFFFFFFF) {
      EXPECT_EQ(zel::HighestSetBit32(static_cast<std::uint32_t>(row.x)), row.bit);
    }
  }
}

TEST(RabinWindowTest, PolynomialArithmeticMatchesWideReference) {
  std::mt19937_64 random(20240611);
  std::vector<std::uint64_t> values = {0, 1, 2, ~0ull, 1ull << 63, kP, 0x8000000000000001ull};
  for (int i = 0; i < 300; ++i) {
    values.push_back(random() >> (random() % 64));
  }
  const std::vector<std::uint64_t> divisors = {1, 2, 3, 0x11B, 0x8000000D, kP, ~0ull, 1ull << 63};
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    const std::uint64_t x = values[i];
    const std::uint64_t y = values[i + 1];
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    zel::GfPolyMultiply(x, y, high, low);
    const U128 product = WideProduct(x, y);
    ASSERT_EQ(high, static_cast<std::uint64_t>(product >> 64)) << x << " * " << y;
    ASSERT_EQ(low, static_cast<std::uint64_t>(product)) << x << " * " << y;
    for (const std::uint64_t d : divisors) {
      ASSERT_EQ(zel::GfPolyMod(x, y, d), WideMod((static_cast<U128>(x) << 64) | y, d)) << x << ":" << y << " % " << d;
      ASSERT_EQ(zel::GfPolyMulMod(x, y, d), WideMod(product, d)) << x << " * " << y << " % " << d;
    }
  }
  zel::test::ExpectError([] { zel::GfPolyMod(1, 1, 0); }, zel::ExCode::AssertFailed, "0 != d");
}

TEST(RabinWindowTest, ShortInputsAndZeros) {
  RabinWindow window(kP);
  EXPECT_EQ(window.Slide('a'), 0x61u);
  EXPECT_EQ(window.Slide('b'), 0x6162u);
  EXPECT_EQ(window.Slide('c'), 0x616263u);

  RabinWindow zeros(kP);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(zeros.Slide(0), 0u);
  }
  // Zeros after other bytes flush them out once 128 have passed.
  window.Slide(0xFF);
  for (int i = 0; i < 127; ++i) {
    window.Slide(0);
  }
  EXPECT_NE(window.GetFingerprint(), 0u);
  EXPECT_EQ(window.Slide(0), 0u);
}

// Append is p * x^8 + b mod P for any fingerprint p, which pins both tables' append half.
TEST(RabinWindowTest, AppendMatchesBitSerialReference) {
  const RabinWindow window(kP);
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t p = random() >> 1;  // every fingerprint is below 2^63
    const auto b = static_cast<unsigned char>(random());
    ASSERT_EQ(window.Append(p, b), zel::test::RefAppendByte(p, b, kP, 63)) << p << " " << int(b);
  }
}

// After every byte, Slide and SlideRange give the fingerprint of the last 128 bytes (fewer at the start or after a
// Reset) computed from scratch; across Resets the ring position keeps moving, and that must not show. Also for
// polynomials of lower degree, where the append table's shifted index bits are wider.
TEST(RabinWindowTest, SlideMatchesFromScratchReference) {
  std::mt19937_64 random(99);
  Bytes data;
  for (int i = 0; i < 1500; ++i) {
    data.push_back(static_cast<unsigned char>(random()));
  }
  // Runs of zero and 0xFF bytes, where carries and reductions pile up.
  data.insert(data.begin() + 300, 200, 0);
  data.insert(data.begin() + 700, 200, 0xFF);
  const std::vector<std::size_t> resets = {0, 77, 500, 1000, 1001};

  for (const std::uint64_t poly :
       std::vector<std::uint64_t>{kP, 0x8000000000000001ull, 0x0000400000000C07ull, 0x8000000Dull, 0x11Bull}) {
    SCOPED_TRACE(poly);
    RabinWindow single(poly);
    RabinWindow ranged(poly);
    std::size_t start = 0;  // first byte after the last reset
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (std::find(resets.begin(), resets.end(), i) != resets.end()) {
        single.Reset();
        ranged.Reset();
        EXPECT_EQ(single.GetFingerprint(), 0u);
        start = i;
      }
      const std::size_t from = std::max(start, i + 1 >= 128 ? i + 1 - 128 : 0);
      const std::uint64_t expected = RefFingerprint(data.data() + from, i + 1 - from, poly);
      ASSERT_EQ(single.Slide(data[i]), expected) << "byte " << i;
      std::uint64_t seen = 0;
      const auto record = [&seen](std::uint64_t f, std::size_t) {
        seen = f;
        return false;
      };
      ASSERT_EQ(ranged.SlideRange(&data[i], 1, record), 1u);
      ASSERT_EQ(seen, expected) << "byte " << i;
    }
  }
}

// SlideRange stops after the byte its visitor accepts, and the window continues from there.
TEST(RabinWindowTest, SlideRangeStopsWhereTheVisitorSays) {
  std::mt19937_64 random(5);
  Bytes data;
  for (int i = 0; i < 600; ++i) {
    data.push_back(static_cast<unsigned char>(random()));
  }
  RabinWindow single(kP);
  std::vector<std::uint64_t> expected;
  for (const unsigned char b : data) {
    expected.push_back(single.Slide(b));
  }

  RabinWindow ranged(kP);
  std::vector<std::uint64_t> seen;
  std::size_t offset = 0;
  for (const std::size_t stopAt : {0u, 9u, 200u, 201u}) {
    const std::size_t taken =
        ranged.SlideRange(&data[offset], data.size() - offset, [&](std::uint64_t f, std::size_t i) {
          seen.push_back(f);
          return offset + i == stopAt;
        });
    EXPECT_EQ(taken, stopAt + 1 - offset);
    offset += taken;
  }
  offset += ranged.SlideRange(&data[offset], data.size() - offset, [&](std::uint64_t f, std::size_t) {
    seen.push_back(f);
    return false;
  });
  EXPECT_EQ(offset, data.size());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(ranged.SlideRange(data.data(), 0, [](std::uint64_t, std::size_t) { return true; }), 0u);
}

TEST(RabinWindowTest, RefusesPolynomialsBelowDegreeEight) {
  for (const std::uint64_t poly : std::vector<std::uint64_t>{0, 1, 0xFF}) {
    SCOPED_TRACE(poly);
    zel::test::ExpectError([poly] { RabinWindow window(poly); }, zel::ExCode::AssertFailed, "degree >= 8");
  }
  EXPECT_NO_THROW(RabinWindow(0x100));
}

// The rolling reference the chunker tests rely on agrees with the from-scratch one.
TEST(RabinWindowTest, RollingReferenceAgreesWithFromScratch) {
  std::mt19937_64 random(11);
  Bytes data;
  for (int i = 0; i < 400; ++i) {
    data.push_back(static_cast<unsigned char>(random()));
  }
  RefWindow window(kP);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::size_t from = i + 1 >= 128 ? i + 1 - 128 : 0;
    ASSERT_EQ(window.Slide(data[i]), RefFingerprint(data.data() + from, i + 1 - from, kP));
  }
}

}  // namespace
