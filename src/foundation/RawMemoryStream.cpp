/*
 * Moves bytes between a borrowed block and a caller's buffer, stream or memory buffer, keeping one
 * cursor for reading and writing. Reads are first cut to the valid bytes and then copied; writes
 * are bounded by the capacity and end in Advance, which alone extends the length. In both, the
 * cursor moves after the copy, so a copy that throws leaves the state as it was.
 */
#include "foundation/RawMemoryStream.h"

#include "foundation/Checks.h"
#include "foundation/CopyBytes.h"
#include "foundation/MemoryBuffer.h"

#include <cstddef>
#include <limits>

namespace zel {

RawMemoryStream::RawMemoryStream(void* buffer, std::uint64_t bufferCapacity, std::uint64_t length)
    : BinaryStream(true, true, true),
      mBuffer(static_cast<const unsigned char*>(buffer)),
      mWritableBuffer(static_cast<unsigned char*>(buffer)),
      mBufferCapacity(bufferCapacity),
      mBufferPosition(0),
      mLength(length) {
  ZEL_ASSERT(NULL != buffer);
  ZEL_ASSERT(mLength <= mBufferCapacity);
}

// Capacity equals length here, so GetBytesRemaining gives 0.
RawMemoryStream::RawMemoryStream(const unsigned char* buffer, std::uint64_t length)
    : BinaryStream(true, false, true),
      mBuffer(buffer),
      mWritableBuffer(nullptr),
      mBufferCapacity(length),
      mBufferPosition(0),
      mLength(length) {
  ZEL_ASSERT(NULL != buffer);
}

RawMemoryStream::~RawMemoryStream() = default;

std::uint64_t RawMemoryStream::GetLength() {
  return mLength;
}

std::uint64_t RawMemoryStream::GetBytesRemaining() const {
  return mBufferCapacity - SafeInt<std::uint64_t>(mLength);
}

// The text ends at the cursor, not at the length: after writing 5 bytes and seeking back to 2 it
// holds 2 bytes.
std::string RawMemoryStream::GetBufferAsString() const {
  ZEL_ASSERT(mBufferPosition <= mBufferCapacity);
  return std::string(reinterpret_cast<const char*>(mBuffer), static_cast<std::size_t>(mBufferPosition.Ref()));
}

std::uint64_t RawMemoryStream::ClampedCount(std::uint64_t count) const {
  // With position 6, length 10 and count 8, the sum 14 passes the length and 4 is returned. The
  // sum is checked, so from position 1 a count of 2^64 - 1 throws instead of being clamped.
  if (mBufferPosition + count > mLength) {
    ZEL_ASSERT(mBufferPosition <= mLength);
    return mLength - mBufferPosition;
  }
  return count;
}

void RawMemoryStream::Advance(std::uint64_t count) {
  mBufferPosition += count;
  // Overwriting inside the valid bytes keeps the length: 3 bytes at position 2 of 10 give position
  // 5, length 10; at position 9 they give 12 and 12.
  if (mLength < mBufferPosition) {
    mLength = mBufferPosition;
  }
}

std::uint64_t RawMemoryStream::PerformRead(void* destination, std::uint64_t destinationCapacity,
                                           std::uint64_t destinationOffset, std::uint64_t count) {
  const std::uint64_t n = ClampedCount(count);
  // Returning here means the destination's bounds are not checked when there is nothing to
  // deliver.
  if (n == 0) {
    return 0;
  }
  CopyBytes(destination, destinationCapacity, destinationOffset, mBuffer, mBufferCapacity, mBufferPosition, n);
  mBufferPosition += n;
  return n;
}

std::uint64_t RawMemoryStream::PerformRead(BinaryStream& destination, std::uint64_t count) {
  const std::uint64_t n = ClampedCount(count);
  if (n == 0) {
    return 0;
  }
  destination.Write(mBuffer, mBufferCapacity, mBufferPosition, n);
  mBufferPosition += n;
  return n;
}

std::uint64_t RawMemoryStream::PerformRead(MemoryBuffer& destination, std::uint64_t offset, std::uint64_t count) {
  const std::uint64_t n = ClampedCount(count);
  if (n == 0) {
    return 0;
  }
  destination.Write(mBuffer, mBufferCapacity, mBufferPosition, offset, n);
  mBufferPosition += n;
  return n;
}

void RawMemoryStream::PerformWrite(const void* source, std::uint64_t sourceCapacity, std::uint64_t sourceOffset,
                                   std::uint64_t count) {
  ZEL_ASSERT_NOT_NULL(mWritableBuffer);
  CopyBytes(mWritableBuffer, mBufferCapacity, mBufferPosition, source, sourceCapacity, sourceOffset, count);
  Advance(count);
}

void RawMemoryStream::PerformWrite(const MemoryBuffer& source, std::uint64_t offset, std::uint64_t count) {
  ZEL_ASSERT_NOT_NULL(mWritableBuffer);
  source.Read(mWritableBuffer, mBufferCapacity, mBufferPosition, offset, count);
  Advance(count);
}

// Expects an offset of 0 or more; PerformSeek calls it only in that case.
void RawMemoryStream::VerifyForwardSeek(std::int64_t offset) const {
  ZEL_ASSERT(mBufferPosition <= (std::numeric_limits<size_t>::max() - offset));
}

void RawMemoryStream::PerformSeek(std::int64_t offsetValue, SeekOrigin::Type origin) {
  // Checked, so that negating the most negative offset throws 9004 instead of overflowing.
  const SafeInt<std::int64_t> offset = offsetValue;
  SafeInt<std::uint64_t> seek_position;
  switch (origin) {
    case SeekOrigin::Begin:
      ZEL_ASSERT(0 <= offset);
      seek_position = offset;
      break;
    case SeekOrigin::Current:
      if (offset < 0) {
        ZEL_ASSERT(-offset <= mBufferPosition);
      } else {
        VerifyForwardSeek(offsetValue);
      }
      // The mixed-sign sum is exact: position 10 and offset -4 give 6.
      seek_position = mBufferPosition + offset;
      break;
    case SeekOrigin::End:
      ZEL_ASSERT(offset <= 0);
      ZEL_ASSERT(-offset <= mLength);
      // The offset counts back from the length, not the capacity: length 10 and offset -3 give 7.
      seek_position = mLength + offset;
      break;
    default:
      ZEL_ASSERT(origin == SeekOrigin::Begin || origin == SeekOrigin::Current || origin == SeekOrigin::End);
  }
  // Common upper bound for every origin, tested before the cursor is assigned so that a refused
  // seek leaves it in place.
  ZEL_ASSERT(seek_position <= mLength);
  mBufferPosition = seek_position;
}

bool RawMemoryStream::PerformHasMoreData() const {
  return mBufferPosition < mLength;
}

std::uint64_t RawMemoryStream::PerformGetPosition() const {
  return mBufferPosition;
}

}  // namespace zel
