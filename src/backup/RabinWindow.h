#pragma once

// Rolling Rabin fingerprint over the last 128 bytes, the content signal of the block cutter (RabinChunker.h).
//
// Polynomials over GF(2) of degree below 64 live in 64-bit words, bit i holding the coefficient of x^i; adding
// and subtracting are both exclusive or. The fingerprint F of the window is the remainder, divided by the
// window's polynomial P, of its 128 bytes read as one polynomial: the oldest byte most significant, bit 7 of each
// byte its most significant bit. Bytes before construction or the last Reset count as zero bytes, so a short
// input is its own remainder ("abc" gives 0x616263) and any run of zero bytes gives 0.
//
// F is kept incrementally by the classic table method: appending byte b to a fingerprint p is
// ((p << 8) | b) xor A[p >> (deg P - 8)], and the byte leaving the window is removed first by xor with
// S[old] = old * x^(8*127) mod P. Both 256-entry tables are built once, by the constructor.
//
// Chunk boundaries of every stored file derive from these numbers: they are frozen, and P is fixed at
// kBlockCutterPolynomial wherever blocks are cut.
//
// Cost: one Slide is a ring-buffer step, two table loads, two shifts and two exclusive ors; no allocation, no
// loop, no lock. Errors: the constructor checks that P has degree 8 to 63 (9001 otherwise); nothing else
// throws. Threads: none of its own; one thread at a time. Plain value: copying copies the tables.

#include <cstddef>
#include <cstdint>

namespace zel {

// The polynomial of the block cutter (degree 63).
inline constexpr std::uint64_t kBlockCutterPolynomial = 0xBFE6B8A5BF378D83ull;

// 1-based position of the highest set bit; 0 for 0 (1 gives 1, 0x80000000 gives 32).
int HighestSetBit32(std::uint32_t x);
// The same over 64 bits. The degree of a polynomial p is HighestSetBit64(p) - 1.
int HighestSetBit64(std::uint64_t x);

// The carry-less 128-bit product x * y as its high and low words.
void GfPolyMultiply(std::uint64_t x, std::uint64_t y, std::uint64_t& high, std::uint64_t& low);
// The remainder of high * x^64 + low divided by d; d must not be 0 (9001).
std::uint64_t GfPolyMod(std::uint64_t high, std::uint64_t low, std::uint64_t d);
// x * y mod d.
std::uint64_t GfPolyMulMod(std::uint64_t x, std::uint64_t y, std::uint64_t d);

class RabinWindow {
 public:
  static constexpr int kWindowSize = 128;

  // Builds both tables for polynomial and resets the window.
  explicit RabinWindow(std::uint64_t polynomial);

  // p * x^8 + b mod P, for any p of degree below that of P (every fingerprint is).
  std::uint64_t Append(std::uint64_t p, unsigned char b) const { return ((p << 8) | b) ^ mAppendTable[p >> mShift]; }

  // Moves b into the window, drops the byte that has been there longest, and returns the new fingerprint.
  std::uint64_t Slide(unsigned char b) {
    mBufferPosition = (mBufferPosition + 1) & (kWindowSize - 1);
    const unsigned char old = mWindow[mBufferPosition];
    mWindow[mBufferPosition] = b;
    mFingerprint = Append(mFingerprint ^ mSlideTable[old], b);
    return mFingerprint;
  }

  // Slides data[0], data[1], ... in turn and calls visit(fingerprint, index) after each; stops after the first
  // byte for which visit returns true, or after count bytes. Returns the number of bytes slid. The same
  // fingerprints as Slide, with the window's state held in registers for the length of the run: the block
  // cutter's per-byte loop.
  template <typename Visitor>
  std::size_t SlideRange(const unsigned char* data, std::size_t count, Visitor&& visit);

  // The fingerprint after the last byte; 0 after a reset.
  std::uint64_t GetFingerprint() const { return mFingerprint; }

  // An empty window, as if it held 128 zero bytes (fingerprint 0). The ring position continues where it was,
  // which changes nothing that can be observed.
  void Reset();

 private:
  std::uint64_t mFingerprint;
  std::int32_t mBufferPosition;  // index of the byte written last; -1 until the first byte
  std::uint64_t mSlideTable[256];
  unsigned char mWindow[kWindowSize];
  std::int32_t mShift;  // degree of P minus 8
  std::uint64_t mAppendTable[256];
  std::uint64_t mPolynomial;
};

template <typename Visitor>
std::size_t RabinWindow::SlideRange(const unsigned char* data, std::size_t count, Visitor&& visit) {
  // Locals, not members: every store into the byte ring could otherwise alias the fingerprint and force it
  // through memory on each byte.
  std::uint64_t fingerprint = mFingerprint;
  std::uint32_t position = static_cast<std::uint32_t>(mBufferPosition);
  const int shift = mShift;
  std::size_t i = 0;
  while (i < count) {
    const unsigned char b = data[i];
    position = (position + 1) & (kWindowSize - 1);
    const unsigned char old = mWindow[position];
    mWindow[position] = b;
    const std::uint64_t p = fingerprint ^ mSlideTable[old];
    fingerprint = ((p << 8) | b) ^ mAppendTable[p >> shift];
    ++i;
    if (visit(fingerprint, i - 1)) {
      break;
    }
  }
  mFingerprint = fingerprint;
  mBufferPosition = static_cast<std::int32_t>(position);
  return i;
}

}  // namespace zel
