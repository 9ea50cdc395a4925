#pragma once

// zel::RabinChunker: the content-defined block cutter. It takes a file's bytes in pieces, keeps the bytes of the
// block under construction, and ends blocks where the Rabin fingerprint of the last 128 bytes (RabinWindow.h)
// says so, so that an insertion or deletion in a file changes only the blocks around it.
//
// Rules, with L the length of the block under construction, D the divisor and F the fingerprint after a byte:
// - the first (minimum - 128) bytes of a block are taken without fingerprinting, so that at the minimum the
//   window holds the block's last 128 bytes;
// - a block ends at the first byte where L >= minimum and F mod D == 4 (a main boundary);
// - a byte where L >= minimum and F mod (D / 2) == 4 is remembered as the candidate (a backup boundary; the
//   last one wins);
// - a block that reaches the maximum ends at its candidate when it has one, also when the byte that completed
//   the maximum was a main boundary; the bytes behind the candidate are carried into the next block without
//   passing through the window again; without a candidate it ends at exactly the maximum;
// - the window is reset at the start of every block, so a block's boundary depends only on its own bytes.
// Hence no block is longer than the maximum and none but a file's last is shorter than the minimum. The
// boundaries do not depend on how the data is split into pieces. They decide every stored block: frozen.
//
// Use per file: SetParameters, Reset, then AddData for every piece; each time it reports a boundary, GetBlock
// takes the block; after the last piece GetBlock takes what is left, and again while IsTailPending.
//
// Hot path: per byte one fingerprint step and one multiply-and-compare (RemainderMatcher.h) for D / 2; the exact
// D test runs only where D / 2 matched. Bytes are scanned in the caller's piece and copied once, in runs, into
// the block buffer, which is reserved once (0x180000 bytes) and reused for every block; blocks are handed out
// by reference to it. No allocation, lock or log line after construction.
//
// Errors: parameters out of range (minimum below 128, divisor below 2, capped maximum below the minimum) and
// AddData before SetParameters fail their checks with zel::Exception 9001; nothing else throws.
// Threads: none of its own; one thread at a time. Not copyable.

#include "backup/RabinWindow.h"
#include "backup/RemainderMatcher.h"
#include "foundation/MemoryBuffer.h"

#include <cstdint>

namespace zel {

class RabinChunker {
 public:
  // The largest maximum block size SetParameters accepts; larger ones are lowered to it.
  static constexpr std::uint64_t kMaxBlockSizeCap = 0x180000;
  static constexpr std::uint64_t kBlockBufferMaxCapacity = 0xC800000;
  // F mod divisor must equal this at a boundary, for both divisors.
  static constexpr std::uint64_t kBoundaryRemainder = 4;

  // A window over kBlockCutterPolynomial and a block buffer reserved for kMaxBlockSizeCap bytes, empty. The
  // size parameters are unset: SetParameters must come before the first AddData.
  RabinChunker();
  RabinChunker(const RabinChunker&) = delete;
  RabinChunker& operator=(const RabinChunker&) = delete;

  // The bounds of the coming blocks: maximum capped at kMaxBlockSizeCap, backup divisor divisor / 2. Call Reset
  // afterwards; a block under construction is not re-cut.
  void SetParameters(std::uint64_t minBlockSize, std::uint64_t divisor, std::uint64_t maxBlockSize);

  // Drops the block under construction and any carried tail, and resets the window.
  void Reset();

  // Takes bytes from the front of the piece, advancing data and lowering length by the count taken. True when a
  // block boundary was reached: the bytes behind it stay in data and length, and GetBlock must come next. False
  // when every byte was taken. A block that reached the maximum with the last byte of a piece is reported by
  // the next call, before it takes a byte.
  bool AddData(const unsigned char*& data, std::uint64_t& length);

  // The block to store: the buffer, read-only, locked at the block's length (0 when the chunker holds nothing).
  // Valid until the next AddData, GetBlock or Reset.
  const MemoryBuffer& GetBlock();

  // The last block was cut at a candidate and the bytes behind it wait as the start of the next block.
  bool IsTailPending() const { return mTailPending; }

  std::uint64_t GetMinBlockSize() const { return mMinBlockSize; }
  std::uint64_t GetDivisor() const { return mDivisor; }
  std::uint64_t GetMaxBlockSize() const { return mMaxBlockSize; }
  std::uint64_t GetBackupDivisor() const { return mBackupDivisor; }

 private:
  // Moves the bytes behind the candidate to the front: they become the block under construction.
  void CarryOverTail();
  void AppendToBlock(const unsigned char* data, std::uint64_t count);
  // Fingerprints up to count bytes, all of which complete a block of at least the minimum, and applies the
  // boundary tests. Returns the count taken; boundary tells whether the last byte taken is a main boundary.
  // kBackupFirst: a main boundary is always a backup boundary (D even, D / 2 above 4), so only a D / 2 match
  // needs the D test.
  template <bool kBackupFirst>
  std::uint64_t ScanForBoundary(const unsigned char* data, std::uint64_t count, bool& boundary);

  std::uint64_t mMinBlockSize;
  std::uint64_t mDivisor;
  std::uint64_t mMaxBlockSize;
  RabinWindow mWindow;
  MemoryBuffer mBlockBuffer;
  std::uint64_t mBlockLength;  // L: bytes of the block under construction, including a carried tail
  std::uint64_t mBackupDivisor;
  std::uint64_t mCandidateLength;  // L at the last backup boundary at or beyond the minimum; 0 when none
  bool mTailPending;
  // The boundary tests for mDivisor and mBackupDivisor, and whether the D / 2 test may go first.
  RemainderMatcher mMainTest;
  RemainderMatcher mBackupTest;
  bool mBackupFirst;
};

}  // namespace zel
