#include "backup/RabinChunker.h"

#include "backup/ReferenceRabin.h"
#include "backup/VaultConstants.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using zel::RabinChunker;
using zel::test::Bytes;
using zel::test::RefChunk;
using zel::test::RefCuts;
using zel::test::SplitMix64;

struct Params {
  std::uint64_t min;
  std::uint64_t divisor;
  std::uint64_t max;
};

constexpr Params kOrdinary = {14843, 17432, 90406};
constexpr Params kCompressed = {231936, 272384, 1412608};
// Small bounds whose blocks end by every rule many times over the random bytes of kSmallSeed
// (ReferenceDataReachesEveryRule).
constexpr Params kSmall = {130, 128, 260};
constexpr std::uint64_t kSmallSeed = 3;
constexpr std::size_t kSmallBytes = 400000;

// The size of the next piece, given the bytes still to come.
using PieceSizes = std::function<std::uint64_t(std::uint64_t remaining)>;

PieceSizes Fixed(std::uint64_t size) {
  return [size](std::uint64_t remaining) { return std::min(size, remaining); };
}

PieceSizes RandomSizes(std::uint64_t seed, std::uint64_t largest) {
  auto random = std::make_shared<std::mt19937_64>(seed);
  return [random, largest](std::uint64_t remaining) { return std::min(1 + (*random)() % largest, remaining); };
}

// Drives the chunker as the backup engine does for one file: parameters, reset, AddData per piece with GetBlock
// at every reported boundary, then GetBlock until no tail is pending. Returns the non-empty block lengths and
// checks that the blocks put together are the data.
std::vector<std::uint64_t> Cut(RabinChunker& chunker, const Bytes& data, const Params& params,
                               const PieceSizes& pieces) {
  chunker.SetParameters(params.min, params.divisor, params.max);
  chunker.Reset();
  std::vector<std::uint64_t> lengths;
  Bytes joined;
  auto take = [&] {
    const zel::MemoryBuffer& block = chunker.GetBlock();
    EXPECT_TRUE(block.IsLocked());
    const std::uint64_t n = block.GetLockedSize();
    if (n != 0) {
      lengths.push_back(n);
      const unsigned char* bytes = block.RawDataConst(n);
      joined.insert(joined.end(), bytes, bytes + n);
    }
  };
  std::uint64_t offset = 0;
  while (offset < data.size()) {
    const std::uint64_t size = pieces(data.size() - offset);
    const unsigned char* piece = data.data() + offset;
    std::uint64_t length = size;
    while (length > 0) {
      const unsigned char* before = piece;
      const std::uint64_t lengthBefore = length;
      const bool boundary = chunker.AddData(piece, length);
      EXPECT_EQ(piece - before, static_cast<std::ptrdiff_t>(lengthBefore - length));
      if (boundary) {
        take();
      } else {
        EXPECT_EQ(length, 0u);
      }
    }
    offset += size;
  }
  do {
    take();
  } while (chunker.IsTailPending());
  EXPECT_TRUE(joined == data) << "the blocks do not put the data back together";
  return lengths;
}

Bytes RandomBytes(std::uint64_t seed, std::size_t count) {
  Bytes data;
  SplitMix64(seed).Fill(data, count);
  return data;
}

// The chunker cuts as the plain reference does, over random data and with every path of its loop: the real
// bounds, small bounds that reach every rule many times, odd and small divisors (no D / 2 shortcut), and pieces
// of one byte, of the engine's 32 KiB, of random sizes and the whole stream at once. One chunker serves all rows,
// as one serves every file of a run.
TEST(RabinChunkerTest, MatchesReferenceChunker) {
  struct Row {
    const char* name;
    Params params;
    std::uint64_t seed;
    std::size_t bytes;
  };
  const std::vector<Row> rows = {
      {"ordinary", kOrdinary, 2, 1500000},
      {"small", kSmall, kSmallSeed, kSmallBytes},
      {"small, wider", {200, 512, 700}, 4, 400000},
      {"odd divisor", {128, 65, 260}, 5, 200000},
      {"D / 2 not above 4", {128, 8, 200}, 6, 100000},
      {"D / 2 below 4", {128, 6, 200}, 7, 100000},
      {"D not above 4", {128, 3, 150}, 8, 20000},
      {"minimum equals maximum", {300, 64, 300}, 9, 20000},
  };
  RabinChunker chunker;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes data = RandomBytes(row.seed, row.bytes);
    const RefCuts expected = RefChunk(data, row.params.min, row.params.divisor, row.params.max);
    EXPECT_EQ(Cut(chunker, data, row.params, Fixed(32768)), expected.lengths);
    EXPECT_EQ(Cut(chunker, data, row.params, RandomSizes(row.seed, 3 * row.params.max)), expected.lengths);
    EXPECT_EQ(Cut(chunker, data, row.params, Fixed(data.size())), expected.lengths);
    if (row.bytes <= 100000) {
      EXPECT_EQ(Cut(chunker, data, row.params, Fixed(1)), expected.lengths);
    }
  }
}

// 1.5 MB of pseudo-random bytes, 300 kB of zeros, 1.5 MB more: the fixed input of the golden boundaries.
Bytes GoldenData() {
  SplitMix64 random(0x53544F57);
  Bytes data;
  random.Fill(data, 1500000);
  data.insert(data.end(), 300000, 0);
  random.Fill(data, 1500000);
  return data;
}

// Stored blocks are found again only if every later version cuts the same data at the same places: these
// lengths, computed once by the plain reference, must never change. The ordinary run includes blocks of exactly
// the maximum (the zeros) and blocks cut back at a candidate; the small run, on the first 8000 bytes, every rule.
TEST(RabinChunkerTest, GoldenBoundaries) {
  const std::vector<std::uint64_t> ordinary = {
      29806, 31365, 36170, 47082, 21779, 16630, 34716, 72070, 28064, 23420, 19130, 27856, 17055, 22633, 18531,
      46359, 50586, 15527, 21283, 51092, 34930, 25427, 44753, 77848, 15172, 56131, 23996, 17801, 15293, 18697,
      20016, 40851, 40980, 26551, 27172, 20570, 15558, 43674, 27718, 33795, 19614, 55402, 45840, 56961, 19299,
      18400, 19289, 90406, 90406, 90406, 89493, 41478, 14910, 39680, 15046, 33161, 29555, 22423, 14992, 46811,
      33289, 76883, 16873, 77192, 20656, 53220, 19106, 16123, 19800, 34505, 40877, 15223, 62437, 21597, 28557,
      28598, 66459, 15681, 17546, 26913, 18678, 43545, 17759, 21052, 25642, 16290, 28651, 21072, 16595, 35800,
      21215, 23397, 15148, 41547, 21037, 18498, 32632, 18882, 28719, 18681, 11966};
  const std::vector<std::uint64_t> compressed = {338211, 249708, 689302, 697492, 352358, 572055, 400874};
  const std::vector<std::uint64_t> small = {188, 260, 260, 131, 132, 167, 170, 140, 227, 152, 240, 260, 152, 233,
                                            173, 162, 170, 162, 216, 212, 225, 252, 248, 260, 147, 219, 248, 232,
                                            130, 219, 200, 182, 219, 225, 220, 241, 140, 164, 233, 137, 52};
  const Bytes data = GoldenData();
  const Bytes head(data.begin(), data.begin() + 8000);
  RabinChunker chunker;
  EXPECT_EQ(Cut(chunker, data, kOrdinary, Fixed(32768)), ordinary);
  EXPECT_EQ(Cut(chunker, data, kCompressed, Fixed(32768)), compressed);
  EXPECT_EQ(Cut(chunker, head, kSmall, Fixed(32768)), small);

  const RefCuts reference = RefChunk(data, kOrdinary.min, kOrdinary.divisor, kOrdinary.max);
  EXPECT_EQ(reference.lengths, ordinary);
  EXPECT_EQ(reference.atMaximum, 3);
  EXPECT_EQ(reference.atCandidate, 3);
  EXPECT_EQ(RefChunk(head, kSmall.min, kSmall.divisor, kSmall.max).lengths, small);
}

// The small bounds reach each cutting rule, so the comparison above covers them all.
TEST(RabinChunkerTest, ReferenceDataReachesEveryRule) {
  const RefCuts cuts = RefChunk(RandomBytes(kSmallSeed, kSmallBytes), kSmall.min, kSmall.divisor, kSmall.max);
  EXPECT_GT(cuts.mainBoundaries, 100);
  EXPECT_GT(cuts.atCandidate, 100);
  EXPECT_GT(cuts.atMaximum, 10);
  EXPECT_GT(cuts.mainAtMaxToCandidate, 0);
}

// Zero bytes keep the fingerprint at 0, never 4 modulo anything: blocks of exactly the maximum and a shorter last
// one; a maximum above the cap is lowered to it.
TEST(RabinChunkerTest, ZeroBytesGiveMaximumBlocks) {
  struct Row {
    const char* name;
    Params params;
    std::uint64_t expectedMax;
  };
  const std::vector<Row> rows = {
      {"ordinary", kOrdinary, 90406},
      {"compressed", kCompressed, 1412608},
      {"above the cap", {14843, 17432, 0x200000}, 0x180000},
  };
  RabinChunker chunker;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes data(2 * row.expectedMax + 5, 0);
    EXPECT_EQ(Cut(chunker, data, row.params, Fixed(32768)),
              (std::vector<std::uint64_t>{row.expectedMax, row.expectedMax, 5}));
    EXPECT_EQ(chunker.GetMaxBlockSize(), row.expectedMax);
    EXPECT_EQ(chunker.GetBackupDivisor(), row.params.divisor / 2);
  }
}

// A piece that fills the block to exactly the maximum reports no boundary; the next call reports it before it
// takes a byte.
TEST(RabinChunkerTest, MaximumReachedWithLastByteOfPieceIsReportedByNextCall) {
  RabinChunker chunker;
  chunker.SetParameters(kOrdinary.min, kOrdinary.divisor, kOrdinary.max);
  chunker.Reset();
  const Bytes zeros(kOrdinary.max + 1, 0);
  const unsigned char* data = zeros.data();
  std::uint64_t length = kOrdinary.max;
  EXPECT_FALSE(chunker.AddData(data, length));
  EXPECT_EQ(length, 0u);

  std::uint64_t one = 1;
  const unsigned char* next = data;
  EXPECT_TRUE(chunker.AddData(next, one));
  EXPECT_EQ(one, 1u);
  EXPECT_EQ(next, data);
  EXPECT_EQ(chunker.GetBlock().GetLockedSize(), kOrdinary.max);
  EXPECT_FALSE(chunker.AddData(next, one));
  EXPECT_EQ(chunker.GetBlock().GetLockedSize(), 1u);
}

// A file that ends just as a block reaches the maximum with a candidate gives two final blocks: up to the candidate,
// then the carried rest. The ends come from the reference's own cuts at candidates.
TEST(RabinChunkerTest, FileEndingAtMaximumWithCandidateGivesTwoFinalBlocks) {
  const Params params = kSmall;
  const Bytes stream = RandomBytes(kSmallSeed, 100000);
  const RefCuts cuts = RefChunk(stream, params.min, params.divisor, params.max);
  ASSERT_GE(cuts.candidateCutEnds.size(), 3u);
  RabinChunker chunker;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::uint64_t end = cuts.candidateCutEnds[k];
    SCOPED_TRACE(end);
    const Bytes file(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(end));
    const std::vector<std::uint64_t> lengths = Cut(chunker, file, params, Fixed(file.size()));
    ASSERT_GE(lengths.size(), 2u);
    EXPECT_EQ(lengths[lengths.size() - 1] + lengths[lengths.size() - 2], params.max);
    EXPECT_LT(lengths.back(), params.max - params.min + 1);
    EXPECT_EQ(lengths, RefChunk(file, params.min, params.divisor, params.max).lengths);
  }
}

// Reset drops a block under construction and a carried tail: the next file cuts as on a fresh chunker.
TEST(RabinChunkerTest, ResetStartsAFreshFile) {
  const Bytes data = RandomBytes(8, 300000);
  RabinChunker fresh;
  const std::vector<std::uint64_t> expected = Cut(fresh, data, kOrdinary, Fixed(32768));

  RabinChunker used;
  used.SetParameters(kOrdinary.min, kOrdinary.divisor, kOrdinary.max);
  used.Reset();
  const Bytes other = RandomBytes(9, 50000);
  const unsigned char* piece = other.data();
  std::uint64_t length = other.size();
  while (length > 0 && !used.AddData(piece, length)) {
  }
  used.Reset();
  EXPECT_EQ(used.GetBlock().GetLockedSize(), 0u);
  EXPECT_FALSE(used.IsTailPending());
  EXPECT_EQ(Cut(used, data, kOrdinary, Fixed(32768)), expected);

  // After a cut at a candidate, whose tail Reset must drop.
  const Params params = kSmall;
  const Bytes stream = RandomBytes(kSmallSeed, 100000);
  const std::uint64_t end = RefChunk(stream, params.min, params.divisor, params.max).candidateCutEnds.at(0);
  used.SetParameters(params.min, params.divisor, params.max);
  used.Reset();
  piece = stream.data();
  length = end;
  while (length > 0) {
    if (used.AddData(piece, length)) {
      used.GetBlock();
    }
  }
  used.GetBlock();
  ASSERT_TRUE(used.IsTailPending());
  used.Reset();
  EXPECT_EQ(used.GetBlock().GetLockedSize(), 0u);
  EXPECT_EQ(Cut(used, data, kOrdinary, Fixed(32768)), expected);
}

TEST(RabinChunkerTest, EmptyChunkerGivesEmptyBlock) {
  RabinChunker chunker;
  const zel::MemoryBuffer& block = chunker.GetBlock();
  EXPECT_TRUE(block.IsLocked());
  EXPECT_EQ(block.GetLockedSize(), 0u);
  EXPECT_FALSE(chunker.IsTailPending());
  EXPECT_TRUE(Cut(chunker, Bytes(), kOrdinary, Fixed(32768)).empty());
}

TEST(RabinChunkerTest, RefusesBadParametersAndDataBeforeParameters) {
  struct Row {
    const char* name;
    Params params;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"minimum below the window", {127, 17432, 90406}, "minBlockSize"},
      {"divisor 0", {14843, 0, 90406}, "divisor"},
      {"divisor 1", {14843, 1, 90406}, "divisor"},
      {"maximum below the minimum", {14843, 17432, 14842}, "minBlockSize"},
      {"minimum above the cap", {0x180001, 17432, 0x200000}, "minBlockSize"},
  };
  RabinChunker chunker;
  zel::test::ExpectError(
      [&] {
        const unsigned char byte = 0;
        const unsigned char* data = &byte;
        std::uint64_t length = 1;
        chunker.AddData(data, length);
      },
      zel::ExCode::AssertFailed, "0 != mDivisor");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zel::test::ExpectError([&] { chunker.SetParameters(row.params.min, row.params.divisor, row.params.max); },
                           zel::ExCode::AssertFailed, row.message);
  }
  EXPECT_NO_THROW(chunker.SetParameters(128, 2, 128));
}

}  // namespace
