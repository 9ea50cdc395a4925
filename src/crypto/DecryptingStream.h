#pragma once

// zel::DecryptionStream: the decrypting stream, a write-only byte stream that turns one item of the
// encrypted-data format (EncryptedData.h), written into it in chunks of any size and in order, into its plaintext,
// which goes on to a plaintext stream chunk by chunk. It collects the header, derives the key once the header is
// complete, decrypts every following chunk and checks the HMAC trailer when the last byte has arrived. The file
// systems put it in front of the caller's stream when they read a whole encrypted file (vault-database archives).
//
// Ownership: the plaintext stream is borrowed; it must be writable and outlive this stream. The password is kept
// protected (SecureString). Holds at most one chunk of plaintext, in a clean buffer.
//
// Trailer: by default the item must carry the integrity trailer (TrailerPolicy::Required): the whole files read
// this way are always written with it, and an item whose trailer bit was cleared is refused (5002) before any
// plaintext is written.
//
// Errors (zel::Exception):
// - construction with an empty password ("mPassword.NotEmpty()") or an unwritable plaintext stream
//   ("plaintextStream.CanWrite()"): 9001;
// - a write once the whole item has arrived ("mBytesProcessed < mCiphertextSize"), or a chunk that runs past the
//   announced size: 9001, nothing of the chunk is used;
// - a bad header: the format's error (5007 unknown version or an item too short for its header and trailer, 5002
//   a missing trailer under Required) with a 9014 frame;
// - a trailer that does not match the plaintext (wrong password, damaged data): 5002; the plaintext of the last
//   chunk is then not written, everything before it has been;
// - reads, seeks, length and position: refused by zel::BinaryStream (9001 capability checks, 9012);
// - failures of the plaintext stream propagate unchanged.
// An item that stops arriving early is not an error the stream can see: a caller that must know whether the whole
// item was checked asks IsComplete.
//
// Reset returns the stream to its first byte (and resets the plaintext stream), so a restarted download can feed
// the same item again.
//
// Threads: one thread at a time.

#include "crypto/EncryptedData.h"
#include "crypto/SecureString.h"
#include "foundation/BinaryStream.h"
#include "foundation/MemoryBuffer.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>

namespace zel {

class CipherContext;
class CleanString;
class MemoryStream;

class DecryptionStream : public BinaryStream {
 public:
  DecryptionStream(std::uint64_t ciphertextSize, const CleanString& password, BinaryStream& plaintextStream,
                   crypto::TrailerPolicy::Type trailer = crypto::TrailerPolicy::Required);
  ~DecryptionStream() override;

  // True once every byte of the item has arrived and the trailer (when there is one) has been checked.
  bool IsComplete() const { return mComplete; }

 protected:
  void PerformWrite(const void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count) override;
  void PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override;
  void PerformReset() override;

 private:
  void WriteBody(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count);
  void WriteHeader(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count);

  BinaryStream& mPlaintextStream;
  const std::uint64_t mCiphertextSize;
  const crypto::TrailerPolicy::Type mTrailerPolicy;
  std::uint64_t mBytesProcessed;                    // header bytes included
  boost::shared_ptr<CipherContext> mCipherContext;  // present in the body phase
  SecureString mPassword;
  MemoryBuffer mHeaderBuffer;
  boost::shared_ptr<MemoryStream> mHeaderStream;  // over mHeaderBuffer
  std::uint64_t mExpectedHeaderSize;              // 0 until the first byte has arrived
  MemoryBuffer mPlaintextBuffer;
  bool mComplete;
};

}  // namespace zel
