#pragma once

// Slow, plain references of the block cutter for the tests: polynomial arithmetic over GF(2) done bit by bit,
// a rolling window built on it, and a chunker that follows the cutting rules byte by byte over a whole stream.
// They share no code with src/backup, so an error in the table method or in the cutter's fast loop shows as a
// difference. Also a fixed pseudo-random generator whose output does not depend on the platform.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace zel::test {

using Bytes = std::vector<unsigned char>;

// SplitMix64: the golden buffers come from it, so they are the same on every platform and library.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : mState(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (mState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  void Fill(Bytes& out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(static_cast<unsigned char>(Next() >> 56));
    }
  }

 private:
  std::uint64_t mState;
};

inline int RefDegree(std::uint64_t p) {
  for (int i = 63; i >= 0; --i) {
    if ((p >> i) & 1) {
      return i;
    }
  }
  return -1;
}

// p * x mod P, for p of degree below g, the degree of P.
inline std::uint64_t RefMulX(std::uint64_t p, std::uint64_t poly, int g) {
  p <<= 1;
  if ((p >> g) & 1) {
    p ^= poly;
  }
  return p;
}

// p * x^8 + b mod P, one bit at a time, bit 7 of b first.
inline std::uint64_t RefAppendByte(std::uint64_t p, unsigned char b, std::uint64_t poly, int g) {
  for (int bit = 7; bit >= 0; --bit) {
    p = RefMulX(p, poly, g) ^ ((b >> bit) & 1);
  }
  return p;
}

// a * c mod P by Horner's rule over the bits of a; c of degree below that of P.
inline std::uint64_t RefMulMod(std::uint64_t a, std::uint64_t c, std::uint64_t poly) {
  const int g = RefDegree(poly);
  std::uint64_t result = 0;
  for (int bit = 63; bit >= 0; --bit) {
    result = RefMulX(result, poly, g);
    if ((a >> bit) & 1) {
      result ^= c;
    }
  }
  return result;
}

// The fingerprint of the bytes from scratch: their polynomial, oldest byte most significant, mod P.
inline std::uint64_t RefFingerprint(const unsigned char* data, std::size_t count, std::uint64_t poly) {
  const int g = RefDegree(poly);
  std::uint64_t f = 0;
  for (std::size_t i = 0; i < count; ++i) {
    f = RefAppendByte(f, data[i], poly, g);
  }
  return f;
}

// A rolling window over 128 bytes that removes the leaving byte with its weight x^(8*127) mod P, computed
// bit by bit once per byte value.
class RefWindow {
 public:
  explicit RefWindow(std::uint64_t poly) : mPoly(poly), mDegree(RefDegree(poly)), mLeaving(256) {
    std::uint64_t weight = 1;
    for (int i = 0; i < 8 * 127; ++i) {
      weight = RefMulX(weight, poly, mDegree);
    }
    for (int b = 0; b < 256; ++b) {
      mLeaving[b] = RefMulMod(static_cast<std::uint64_t>(b), weight, poly);
    }
    Reset();
  }
  void Reset() {
    mBytes.assign(128, 0);
    mF = 0;
  }
  std::uint64_t Slide(unsigned char b) {
    const unsigned char old = mBytes.front();
    mBytes.pop_front();
    mBytes.push_back(b);
    mF = RefAppendByte(mF ^ mLeaving[old], b, mPoly, mDegree);
    return mF;
  }

 private:
  std::uint64_t mPoly;
  int mDegree;
  std::vector<std::uint64_t> mLeaving;
  std::deque<unsigned char> mBytes;
  std::uint64_t mF = 0;
};

// How the reference ended its blocks, to show that a test's data reached every rule.
struct RefCuts {
  std::vector<std::uint64_t> lengths;
  int mainBoundaries = 0;        // at a main boundary
  int atCandidate = 0;           // at the maximum, back at the candidate
  int mainAtMaxToCandidate = 0;  // a main boundary on the maximum's byte, yet cut at the candidate
  int atMaximum = 0;             // at the maximum without a candidate
  // Stream offset where each block that was cut at its candidate reached the maximum.
  std::vector<std::uint64_t> candidateCutEnds;
};

// The cutting rules, byte by byte over one stream, with a vector as the block and the rolling reference window.
inline RefCuts RefChunk(const Bytes& data, std::uint64_t minSize, std::uint64_t divisor, std::uint64_t maxSize,
                        std::uint64_t poly = 0xBFE6B8A5BF378D83ull) {
  maxSize = std::min<std::uint64_t>(maxSize, 0x180000);
  const std::uint64_t half = divisor / 2;
  RefWindow window(poly);
  RefCuts cuts;
  Bytes block;  // holds a carried tail at its front after a cut at a candidate
  std::uint64_t candidate = 0;
  std::uint64_t consumed = 0;
  auto endBlock = [&](std::uint64_t n) {
    cuts.lengths.push_back(n);
    block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    candidate = 0;
    window.Reset();
  };
  auto endFullBlock = [&] {
    if (candidate != 0) {
      ++cuts.atCandidate;
      cuts.candidateCutEnds.push_back(consumed);
      endBlock(candidate);
    } else {
      ++cuts.atMaximum;
      endBlock(maxSize);
    }
  };
  for (const unsigned char b : data) {
    if (block.size() == maxSize) {
      endFullBlock();
    }
    block.push_back(b);
    ++consumed;
    if (block.size() <= minSize - 128) {
      continue;  // not fingerprinted
    }
    const std::uint64_t f = window.Slide(b);
    const std::uint64_t length = block.size();
    if (length >= minSize && f % divisor == 4) {
      if (length == maxSize && candidate != 0) {
        ++cuts.mainAtMaxToCandidate;
        endFullBlock();
      } else {
        ++cuts.mainBoundaries;
        endBlock(length);
      }
      continue;
    }
    if (length >= minSize && f % half == 4) {
      candidate = length;
    }
  }
  while (!block.empty()) {
    if (block.size() == maxSize) {
      endFullBlock();
    } else {
      endBlock(block.size());
    }
  }
  return cuts;
}

}  // namespace zel::test
