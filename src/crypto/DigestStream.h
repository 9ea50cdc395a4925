#pragma once

// zel::DigestStream: a filter in front of another stream that digests every byte passing through it, so that a
// file or an object can be digested while it is copied. In read mode it reads from the inner stream and digests
// what the inner stream delivered; in write mode it digests what it is given and then writes it to the inner
// stream. It never seeks. The system's digesting streams use a transfer buffer of 5120 bytes.
//
// Ownership: the inner stream is borrowed and must outlive the digesting stream; the digest is owned.
//
// Errors: reads of a write-mode stream, writes of a read-mode one, seeks and position queries are refused by the
// capability checks of zel::BinaryStream (9001 "CanRead()", "CanWrite()", "CanSeek()"); a raw write whose
// offset + count passes its buffer fails "bytes_needed <= srcCapacity" (9001) before anything is digested or
// written. Failures of the inner stream pass unchanged (in write mode the digest has then taken the bytes).
// An unknown NID fails construction with the digest's 9005.
//
// Threads: none of its own; one thread at a time.

#include "crypto/Digest.h"
#include "foundation/BinaryStream.h"
#include "foundation/MemoryBuffer.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace zel {

enum class DigestStreamMode : int {
  Read = 0,
  Write = 1,
};

std::ostream& operator<<(std::ostream& out, DigestStreamMode mode);

class DigestStream : public BinaryStream {
 public:
  // bufferSize: the transfer buffer of the stream-to-stream read (at most this many bytes per such call).
  DigestStream(int digestNid, BinaryStream& stream, DigestStreamMode mode, std::uint64_t bufferSize);
  ~DigestStream() override;

  // The inner stream's length.
  std::uint64_t GetLength() override;

  // The digest of every byte that passed since construction or the last Reset.
  std::string ToHex();
  std::string ToBase64();

 protected:
  std::uint64_t PerformRead(void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count) override;
  std::uint64_t PerformRead(BinaryStream& destination, std::uint64_t count) override;
  std::uint64_t PerformRead(MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override;
  void PerformWrite(const void* buffer, std::uint64_t srcCapacity, std::uint64_t offset, std::uint64_t count) override;
  void PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override;
  bool PerformHasMoreData() const override;
  std::uint64_t PerformGetPosition() const override;
  // Restarts the digest, then resets the inner stream.
  void PerformReset() override;

 private:
  MemoryBuffer mBuffer;
  DigestStreamMode mMode;
  BinaryStream& mStream;
  Digest mDigest;
};

}  // namespace zel
