/*
 * Passes data between a caller and an inner stream while feeding the same bytes to a digest. The
 * mode given at construction opens either reading or writing, and each transfer checks it again.
 * Reads digest after the inner stream has delivered, by the count it returned; writes digest first
 * and then forward. Length, position and remaining data are the inner stream's own answers.
 */
#include "crypto/DigestStream.h"

#include "foundation/Checks.h"
#include "foundation/SafeInt.h"

#include <algorithm>

namespace zel {

std::ostream& operator<<(std::ostream& out, DigestStreamMode mode) {
  return out << static_cast<int>(mode);
}

DigestStream::DigestStream(int digestNid, BinaryStream& stream, DigestStreamMode mode, std::uint64_t bufferSize)
    : BinaryStream(false, false, false),
      mBuffer(bufferSize, MemoryBuffer::kDefaultMaxCapacity, true),
      mMode(mode),
      mStream(stream),
      mDigest(digestNid) {
  SetCapabilities(mode == DigestStreamMode::Read, mode == DigestStreamMode::Write, false);
}

DigestStream::~DigestStream() = default;

std::uint64_t DigestStream::GetLength() {
  return mStream.GetLength();
}

// Finalizes the digest if needed. Bytes that pass after this call start a new digest, so ask once
// the transfer is done.
std::string DigestStream::ToHex() {
  return mDigest.ToHex();
}

std::string DigestStream::ToBase64() {
  return mDigest.ToBase64();
}

std::uint64_t DigestStream::PerformRead(void* buffer, std::uint64_t bufferSize, std::uint64_t offset,
                                        std::uint64_t count) {
  ZEL_ASSERT_EQ(mMode, zel::DigestStreamMode::Read);
  const std::uint64_t read = mStream.Read(buffer, bufferSize, offset, count);
  // At the end of the stream nothing is fed, because even an empty Update would discard a result
  // already finalized.
  if (read > 0) {
    mDigest.Update(static_cast<const unsigned char*>(buffer) + offset, read);
  }
  return read;
}

std::uint64_t DigestStream::PerformRead(BinaryStream& destination, std::uint64_t count) {
  ZEL_ASSERT_EQ(mMode, zel::DigestStreamMode::Read);
  // With a capacity of 5120, a request for 12000 bytes moves at most 5120; the return value tells
  // how many.
  const std::uint64_t chunk = std::min(count, mBuffer.GetCapacity());
  // Through this stream's own buffer read, which digests the bytes.
  const std::uint64_t read = Read(mBuffer, 0, chunk);
  if (read > 0) {
    destination.Write(mBuffer, 0, read);
  }
  return read;
}

std::uint64_t DigestStream::PerformRead(MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) {
  ZEL_ASSERT_EQ(mMode, zel::DigestStreamMode::Read);
  const std::uint64_t read = mStream.Read(buffer, offset, count);
  if (read > 0) {
    mDigest.Update(buffer, read, offset);
  }
  return read;
}

void DigestStream::PerformWrite(const void* buffer, std::uint64_t srcCapacity, std::uint64_t offset,
                                std::uint64_t count) {
  ZEL_ASSERT_EQ(mMode, zel::DigestStreamMode::Write);
  // SafeInt keeps a huge offset from wrapping the sum to a small number that would pass the check.
  const SafeInt<std::uint64_t> bytes_needed = SafeInt<std::uint64_t>(offset) + count;
  ZEL_ASSERT_LE(bytes_needed, srcCapacity);
  if (count > 0) {
    mDigest.Update(static_cast<const unsigned char*>(buffer) + offset, count);
  }
  mStream.Write(buffer, srcCapacity, offset, count);
}

void DigestStream::PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) {
  ZEL_ASSERT_EQ(mMode, zel::DigestStreamMode::Write);
  // Update takes the length before the offset, Write the offset before the length.
  mDigest.Update(buffer, count, offset);
  mStream.Write(buffer, offset, count);
}

bool DigestStream::PerformHasMoreData() const {
  return mStream.HasMoreData();
}

std::uint64_t DigestStream::PerformGetPosition() const {
  return mStream.GetPosition();
}

void DigestStream::PerformReset() {
  mDigest.Reset();
  mStream.Reset();
}

}  // namespace zel
