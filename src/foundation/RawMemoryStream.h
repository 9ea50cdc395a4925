#pragma once

// zel::RawMemoryStream: a byte stream over a block of memory that belongs to the caller and has a fixed capacity.
// It never allocates or grows: it is a cursor, cheap enough to be built for every chunk of a transfer (the HTTP
// client's upload and download callbacks, a block inside a downloaded bundle, a text written as a file).
//
// Content: the first length bytes of the memory are valid; position <= length <= capacity. Reads stop at the
// length (fewer bytes, or 0, without an error); writes land at the position and may extend the length up to the
// capacity; seeks stay within 0..length, even when the capacity is larger; Reset seeks to 0 and keeps the length.
//
// Ownership: the memory is borrowed and must outlive the stream; the stream never frees or wipes it.
//
// Errors: zel::Exception 9001 from the checks "NULL != buffer", "mLength <= mBufferCapacity" (construction), the
// seek checks and the capability checks of zel::BinaryStream (writing to the read-only form: "CanWrite()");
// 9004 when position arithmetic overflows. The raw read and write go through zel::CopyBytes and so throw
// std::out_of_range naming the bound when the caller's buffer or the stream's memory lacks room; the
// buffer-sourced write fails the zel::MemoryBuffer checks "bytes_needed <= mBufferCapacity" and
// "nBytes <= destCapacity". A refused operation moves nothing and leaves the position and the length alone.
//
// Threads: none; used by the one thread that built it.

#include "foundation/BinaryStream.h"
#include "foundation/SafeInt.h"

#include <cstdint>
#include <string>

namespace zel {

class RawMemoryStream : public BinaryStream {
 public:
  // Readable, writable and seekable over bufferCapacity bytes of which the first length are valid; position 0.
  RawMemoryStream(void* buffer, std::uint64_t bufferCapacity, std::uint64_t length);
  // Read-only and seekable over length valid bytes (capacity = length); position 0.
  RawMemoryStream(const unsigned char* buffer, std::uint64_t length);
  ~RawMemoryStream() override;

  std::uint64_t GetLength() override;

  // The room left for writing beyond the valid bytes: capacity - length.
  std::uint64_t GetBytesRemaining() const;
  // The bytes from the start of the memory up to the position.
  std::string GetBufferAsString() const;

 protected:
  std::uint64_t PerformRead(void* destination, std::uint64_t destinationCapacity, std::uint64_t destinationOffset,
                            std::uint64_t count) override;
  std::uint64_t PerformRead(BinaryStream& destination, std::uint64_t count) override;
  std::uint64_t PerformRead(MemoryBuffer& destination, std::uint64_t offset, std::uint64_t count) override;
  void PerformWrite(const void* source, std::uint64_t sourceCapacity, std::uint64_t sourceOffset,
                    std::uint64_t count) override;
  void PerformWrite(const MemoryBuffer& source, std::uint64_t offset, std::uint64_t count) override;
  void PerformSeek(std::int64_t offset, SeekOrigin::Type origin) override;
  bool PerformHasMoreData() const override;
  std::uint64_t PerformGetPosition() const override;

 private:
  // The number of bytes a read of count may deliver from the position.
  std::uint64_t ClampedCount(std::uint64_t count) const;
  // Position and length after a write of count bytes that has succeeded.
  void Advance(std::uint64_t count);
  void VerifyForwardSeek(std::int64_t offset) const;

  const unsigned char* mBuffer;
  unsigned char* mWritableBuffer;  // null in the read-only form, which the capability checks keep from writing
  std::uint64_t mBufferCapacity;
  SafeInt<std::uint64_t> mBufferPosition;
  SafeInt<std::uint64_t> mLength;
};

}  // namespace zel
