#pragma once

// zel::MemoryStream: a byte stream over a caller's zel::MemoryBuffer, which the stream borrows (the buffer must
// outlive it) and never frees. The stream's content is the buffer's bytes [0, length); position <= length.
//
// Over an unlocked buffer the stream is readable, writable and seekable: writes land at the position, grow the
// buffer by doubling up to its maximum and extend the length when they reach past it. Over a locked buffer, or a
// const one, it is readable and seekable only. Reads past the end return fewer bytes (0 at the end) without an
// error; seeks never go past the length nor change it; Reset seeks to 0.
//
// Errors: the capability checks of zel::BinaryStream, the seek and read checks (9001), overflow of the position
// arithmetic (9004) and the buffer's own checks (MemoryBuffer.h). A failed read, write or seek leaves the
// position and the length as they were. Writes no log lines. One thread at a time.

#include "foundation/BinaryStream.h"
#include "foundation/SafeInt.h"

#include <cstdint>
#include <string>

namespace zel {

class MemoryStream : public BinaryStream {
 public:
  // Length 0, or the locked size when the buffer is locked (the stream is then read-only).
  explicit MemoryStream(MemoryBuffer& buffer);
  // Length as given: a locked buffer must hold it within its capacity; an unlocked one is grown to hold it.
  MemoryStream(MemoryBuffer& buffer, std::uint64_t length);
  // Read-only over the locked bytes; the buffer must be locked (9001 otherwise).
  explicit MemoryStream(const MemoryBuffer& buffer);
  // Read-only with the length as given, unchecked.
  MemoryStream(const MemoryBuffer& buffer, std::uint64_t length);
  // A stream over a temporary would dangle.
  explicit MemoryStream(MemoryBuffer&&) = delete;
  MemoryStream(MemoryBuffer&&, std::uint64_t) = delete;

  ~MemoryStream() override;

  std::uint64_t GetLength() override;

  // The length becomes the value; a position beyond it is pulled back to it. The buffer is not touched.
  void SetLength(std::uint64_t length);
  // Lowers the length (and the position) to bound when bound is smaller, and sets the buffer's maximum capacity
  // to bound. Needs a stream over a non-const buffer (9001 otherwise).
  void SetMaxLength(std::uint64_t bound);

  // Locks the buffer to the stream's length and makes the stream read-only; Unlock unlocks the buffer and makes
  // the stream writable again. Both need a stream over a non-const buffer (9001 otherwise).
  void Lock();
  void Unlock();

  // The buffer's bytes from 0 to the position (not to the length).
  std::string GetBufferAsString() const;

 protected:
  std::uint64_t PerformRead(void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count) override;
  std::uint64_t PerformRead(BinaryStream& destination, std::uint64_t count) override;
  std::uint64_t PerformRead(MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override;
  void PerformWrite(const void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count) override;
  void PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override;
  void PerformSeek(std::int64_t offset, SeekOrigin::Type origin) override;
  bool PerformHasMoreData() const override;
  std::uint64_t PerformGetPosition() const override;

 private:
  // Reads up to count bytes into another stream through its public Write.
  template <typename Stream>
  std::uint64_t PerformReadGeneric(Stream& destination, std::uint64_t count);
  // The count a read may deliver from the position: count, cut to what remains.
  std::uint64_t ClampedCount(std::uint64_t count) const;
  // The buffer for the operations that change it; asserts that the stream was built over a non-const one.
  MemoryBuffer& WritableBuffer();
  void VerifyForwardSeek(std::int64_t offset) const;

  const MemoryBuffer& mBuffer;
  MemoryBuffer* mWritableBuffer;  // null when the stream was built over a const buffer
  SafeInt<std::uint64_t> mBufferPosition;
  SafeInt<std::uint64_t> mLength;
};

}  // namespace zel
