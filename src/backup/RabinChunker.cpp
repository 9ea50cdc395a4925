#include "backup/RabinChunker.h"

#include "foundation/Checks.h"

#include <algorithm>
#include <cstring>

namespace zel {

namespace {

constexpr std::uint64_t kWindowBytes = RabinWindow::kWindowSize;

}  // namespace

RabinChunker::RabinChunker()
    : mMinBlockSize(0),
      mDivisor(0),
      mMaxBlockSize(0),
      mWindow(kBlockCutterPolynomial),
      mBlockBuffer(kMaxBlockSizeCap, kBlockBufferMaxCapacity, true),
      mBlockLength(0),
      mBackupDivisor(0),
      mCandidateLength(0),
      mTailPending(false),
      mMainTest(1, kBoundaryRemainder),
      mBackupTest(1, kBoundaryRemainder),
      mBackupFirst(false) {
  Reset();
}

void RabinChunker::SetParameters(std::uint64_t minBlockSize, std::uint64_t divisor, std::uint64_t maxBlockSize) {
  const std::uint64_t cappedMax = std::min(maxBlockSize, kMaxBlockSizeCap);
  // The skip zone ends 128 bytes before the minimum; a divisor of 0 or 1 leaves a backup divisor of 0; a maximum
  // below the minimum would let the skip zone run past it.
  ZEL_ASSERT_GE(minBlockSize, kWindowBytes);
  ZEL_ASSERT_GE(divisor, 2u);
  ZEL_ASSERT_LE(minBlockSize, cappedMax);
  mMinBlockSize = minBlockSize;
  mDivisor = divisor;
  mMaxBlockSize = cappedMax;
  mBackupDivisor = divisor / 2;
  mMainTest = RemainderMatcher(mDivisor, kBoundaryRemainder);
  mBackupTest = RemainderMatcher(mBackupDivisor, kBoundaryRemainder);
  // F mod D == 4 means F = kD + 4, so F mod (D / 2) == 4 as well when D is even and D / 2 is above 4.
  mBackupFirst = mDivisor % 2 == 0 && mBackupDivisor > kBoundaryRemainder;
}

void RabinChunker::Reset() {
  mBlockLength = 0;
  mBlockBuffer.Lock(0, 0);
  mWindow.Reset();
  mCandidateLength = 0;
  mTailPending = false;
}

bool RabinChunker::AddData(const unsigned char*& data, std::uint64_t& length) {
  ZEL_ASSERT(0 != mDivisor);  // SetParameters has not run
  if (mBlockBuffer.IsLocked()) {
    mBlockBuffer.Unlock();
  }
  if (mTailPending) {
    CarryOverTail();
  }

  const std::uint64_t skipEnd = mMinBlockSize - kWindowBytes;
  if (mBlockLength < skipEnd && length > 0) {
    const std::uint64_t count = std::min(length, skipEnd - mBlockLength);
    AppendToBlock(data, count);
    data += count;
    length -= count;
  }

  while (length > 0) {
    // Before a byte is taken: a block that reached the maximum with the previous piece is reported now.
    if (mBlockLength == mMaxBlockSize) {
      return true;
    }
    const std::uint64_t room = std::min(length, mMaxBlockSize - mBlockLength);
    std::uint64_t taken = 0;
    bool boundary = false;
    if (mBlockLength + 1 < mMinBlockSize) {
      // The window's run-in before the minimum: fingerprints only, no test can succeed yet.
      const std::uint64_t count = std::min(room, mMinBlockSize - 1 - mBlockLength);
      taken = mWindow.SlideRange(data, count, [](std::uint64_t, std::size_t) { return false; });
    } else if (mBackupFirst) {
      taken = ScanForBoundary<true>(data, room, boundary);
    } else {
      taken = ScanForBoundary<false>(data, room, boundary);
    }
    AppendToBlock(data, taken);
    data += taken;
    length -= taken;
    if (boundary) {
      return true;
    }
  }
  return false;
}

template <bool kBackupFirst>
std::uint64_t RabinChunker::ScanForBoundary(const unsigned char* data, std::uint64_t count, bool& boundary) {
  // Copies in locals, so that the loop keeps them in registers.
  const RemainderMatcher mainTest = mMainTest;
  const RemainderMatcher backupTest = mBackupTest;
  const std::uint64_t divisor = mDivisor;
  const std::uint64_t base = mBlockLength;
  std::uint64_t candidate = mCandidateLength;
  bool hit = false;
  const std::uint64_t taken = mWindow.SlideRange(data, count, [&](std::uint64_t f, std::size_t i) {
    if constexpr (kBackupFirst) {
      if (!backupTest.Matches(f)) {
        return false;
      }
      if (f % divisor == kBoundaryRemainder) {
        hit = true;
        return true;
      }
    } else {
      if (mainTest.Matches(f)) {
        hit = true;
        return true;
      }
      if (!backupTest.Matches(f)) {
        return false;
      }
    }
    candidate = base + i + 1;
    return false;
  });
  mCandidateLength = candidate;
  boundary = hit;
  return taken;
}

const MemoryBuffer& RabinChunker::GetBlock() {
  if (mTailPending) {
    CarryOverTail();
  }
  std::uint64_t blockLength = mBlockLength;
  if (mBlockLength == mMaxBlockSize && mCandidateLength != 0) {
    // The block ends at the candidate; CarryOverTail moves the rest to the front on the next call.
    blockLength = mCandidateLength;
    mTailPending = true;
  } else {
    mBlockLength = 0;
    mCandidateLength = 0;
  }
  mWindow.Reset();
  mBlockBuffer.Lock(blockLength, 0);
  return mBlockBuffer;
}

void RabinChunker::CarryOverTail() {
  const std::uint64_t tailLength = mBlockLength - mCandidateLength;
  mBlockBuffer.MoveToFront(tailLength, mCandidateLength);
  mBlockLength = tailLength;
  mCandidateLength = 0;
  mTailPending = false;
}

void RabinChunker::AppendToBlock(const unsigned char* data, std::uint64_t count) {
  if (count == 0) {
    return;
  }
  std::memcpy(mBlockBuffer.RawData(count, mBlockLength), data, count);
  mBlockLength += count;
}

}  // namespace zel
