/*
 * Presents a MemoryBuffer as a seekable stream by keeping a position and a logical length beside
 * it, since the buffer has no length of its own. Reads are cut off at the length and advance the
 * position; writes advance it too and push the length out when they pass the end. Writing, locking
 * and changing the maximum go through WritableBuffer, which fails for a stream built over a const
 * buffer. Seeks and length changes keep the position at or below the length, which the read paths
 * rely on.
 */
#include "foundation/MemoryStream.h"

#include "foundation/Checks.h"
#include "foundation/MemoryBuffer.h"

#include <cstddef>
#include <limits>

namespace zel {

// An unlocked buffer starts at length 0 whatever its capacity, so nothing can be read until
// something is written or the length is set.
MemoryStream::MemoryStream(MemoryBuffer& buffer)
    : BinaryStream(true, !buffer.IsLocked(), true),
      mBuffer(buffer),
      mWritableBuffer(&buffer),
      mBufferPosition(0),
      mLength(buffer.IsLocked() ? buffer.GetLockedSize() : 0) {}

MemoryStream::MemoryStream(MemoryBuffer& buffer, std::uint64_t length)
    : BinaryStream(true, !buffer.IsLocked(), true),
      mBuffer(buffer),
      mWritableBuffer(&buffer),
      mBufferPosition(0),
      mLength(length) {
  // Reserve asserts on a locked buffer, so there the length is only checked against the capacity.
  if (buffer.IsLocked()) {
    buffer.VerifyCapacity(length, 0);
  } else {
    buffer.Reserve(length, 0);
  }
}

// Needs a locked buffer: GetLockedSize throws on an unlocked one.
MemoryStream::MemoryStream(const MemoryBuffer& buffer)
    : BinaryStream(true, false, true),
      mBuffer(buffer),
      mWritableBuffer(nullptr),
      mBufferPosition(0),
      mLength(buffer.GetLockedSize()) {}

MemoryStream::MemoryStream(const MemoryBuffer& buffer, std::uint64_t length)
    : BinaryStream(true, false, true), mBuffer(buffer), mWritableBuffer(nullptr), mBufferPosition(0), mLength(length) {}

MemoryStream::~MemoryStream() = default;

std::uint64_t MemoryStream::GetLength() {
  return mLength;
}

// Changes only the logical length; no storage is reserved or filled. Shortening pulls the position
// back: position 10 with a new length of 4 becomes 4.
void MemoryStream::SetLength(std::uint64_t length) {
  mLength = length;
  if (mBufferPosition > mLength) {
    mBufferPosition = mLength;
  }
}

void MemoryStream::SetMaxLength(std::uint64_t bound) {
  MemoryBuffer& buffer = WritableBuffer();
  if (bound < mLength) {
    mLength = bound;
    if (mBufferPosition > mLength) {
      mBufferPosition = mLength;
    }
  }
  buffer.SetMaxBufferCapacity(bound);
}

// The whole length becomes the locked size, wherever the position is. The buffer is locked first,
// so a failed capacity check leaves the stream's capabilities unchanged.
void MemoryStream::Lock() {
  WritableBuffer().Lock(GetLength(), 0);
  SetCapabilities(true, false, true);
}

void MemoryStream::Unlock() {
  WritableBuffer().Unlock();
  SetCapabilities(true, true, true);
}

// Returns the bytes before the position, not the whole length, so after a seek to the beginning
// the result is empty.
std::string MemoryStream::GetBufferAsString() const {
  return mBuffer.ToString(mBufferPosition, 0);
}

// At position 90 of 100, a request for 20 gives 10; at the end it gives 0, which the reads return
// without an error.
std::uint64_t MemoryStream::ClampedCount(std::uint64_t count) const {
  if (mBufferPosition + count > mLength) {
    ZEL_ASSERT(mBufferPosition <= mLength);
    return mLength - mBufferPosition;
  }
  return count;
}

MemoryBuffer& MemoryStream::WritableBuffer() {
  // A stream over a const buffer must not change it.
  ZEL_ASSERT_NOT_NULL(mWritableBuffer);
  return *mWritableBuffer;
}

std::uint64_t MemoryStream::PerformRead(void* buffer, std::uint64_t bufferSize, std::uint64_t offset,
                                        std::uint64_t count) {
  count = ClampedCount(count);
  if (count == 0) {
    return 0;
  }
  mBuffer.Read(buffer, bufferSize, offset, mBufferPosition, count);
  mBufferPosition += count;
  return count;
}

std::uint64_t MemoryStream::PerformRead(BinaryStream& destination, std::uint64_t count) {
  return PerformReadGeneric(destination, count);
}

template <typename Stream>
std::uint64_t MemoryStream::PerformReadGeneric(Stream& destination, std::uint64_t count) {
  if (mBufferPosition + count > mLength) {
    ZEL_ASSERT_LE(mBufferPosition, mLength);
    count = mLength - mBufferPosition;
  }
  if (count == 0) {
    return 0;
  }
  destination.Write(mBuffer, mBufferPosition, count);
  mBufferPosition += count;
  return count;
}

// The template's body is visible only in this source file, so another stream type needs its own
// instantiation here to link.
template std::uint64_t MemoryStream::PerformReadGeneric<BinaryStream>(BinaryStream&, std::uint64_t);

std::uint64_t MemoryStream::PerformRead(MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) {
  count = ClampedCount(count);
  if (count == 0) {
    return 0;
  }
  mBuffer.Read(buffer, offset, mBufferPosition, count);
  mBufferPosition += count;
  return count;
}

void MemoryStream::PerformWrite(const void* buffer, std::uint64_t bufferSize, std::uint64_t offset,
                                std::uint64_t count) {
  MemoryBuffer& target = WritableBuffer();
  // Computed first, so that an overflow leaves the position and the length as they were.
  const SafeInt<std::uint64_t> newPosition = mBufferPosition + count;
  target.Write(buffer, bufferSize, offset, mBufferPosition, count);
  mBufferPosition = newPosition;
  // Overwriting inside the stream keeps the length: with length 100, 20 bytes at 40 leave it at
  // 100, while 20 bytes at 90 make it 110.
  if (mLength < mBufferPosition) {
    mLength = mBufferPosition;
  }
}

void MemoryStream::PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) {
  MemoryBuffer& target = WritableBuffer();
  const SafeInt<std::uint64_t> newPosition = mBufferPosition + count;
  target.Write(buffer, offset, mBufferPosition, count);
  mBufferPosition = newPosition;
  if (mLength < mBufferPosition) {
    mLength = mBufferPosition;
  }
}

void MemoryStream::VerifyForwardSeek(std::int64_t offset) const {
  // Subtracting from the maximum avoids overflow in the check itself. The offset must not be
  // negative, as it would convert to a huge unsigned value.
  ZEL_ASSERT(mBufferPosition <= std::numeric_limits<size_t>::max() - offset);
}

void MemoryStream::PerformSeek(std::int64_t offsetValue, SeekOrigin::Type origin) {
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
      seek_position = mBufferPosition + offset;
      break;
    case SeekOrigin::End:
      ZEL_ASSERT_LE(offset, 0);
      ZEL_ASSERT_LE((-offset), mLength);
      seek_position = mLength + offset;
      break;
    default:
      // Reached only for an unlisted origin, so the condition is false and the check throws before
      // seek_position is used.
      ZEL_ASSERT(origin == SeekOrigin::Begin || origin == SeekOrigin::Current || origin == SeekOrigin::End);
  }
  // Landing exactly on the length is allowed, and the next read returns 0; a seek never extends
  // the stream.
  ZEL_ASSERT(seek_position <= mLength);
  mBufferPosition = seek_position;
}

bool MemoryStream::PerformHasMoreData() const {
  return mBufferPosition < mLength;
}

std::uint64_t MemoryStream::PerformGetPosition() const {
  return mBufferPosition;
}

}  // namespace zel
