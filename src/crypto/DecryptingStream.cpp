/*
 * Decrypts one item as its bytes arrive in chunks and hands the plaintext on to another stream.
 * Each non-empty write goes to the header phase until the cipher context exists, and to the body
 * phase afterwards; the write that completes the header passes its leftover bytes straight on to
 * the body. A running byte count, header included, ties the phases together and decides when the
 * item ends. Reset drops the context and the count, which puts the stream back in the header
 * phase.
 */
#include "crypto/DecryptingStream.h"

#include "crypto/CipherContext.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/MemoryStream.h"

#include <boost/make_shared.hpp>

#include <algorithm>

namespace zel {
namespace {

MemoryBuffer MakeDecryptionBuffer() {
  return MemoryBuffer(MemoryBuffer::kInlineCapacity, MemoryBuffer::kDefaultMaxCapacity, true);
}

}  // namespace

DecryptionStream::DecryptionStream(std::uint64_t ciphertextSize, const CleanString& password,
                                   BinaryStream& plaintextStream, crypto::TrailerPolicy::Type trailer)
    : BinaryStream(false, true, false),
      mPlaintextStream(plaintextStream),
      mCiphertextSize(ciphertextSize),
      mTrailerPolicy(trailer),
      mBytesProcessed(0),
      mPassword(password),
      mHeaderBuffer(MakeDecryptionBuffer()),
      mExpectedHeaderSize(0),
      mPlaintextBuffer(MakeDecryptionBuffer()),
      mComplete(false) {
  ZEL_ASSERT(mPassword.NotEmpty());
  ZEL_ASSERT(plaintextStream.CanWrite());
  mHeaderStream = boost::make_shared<MemoryStream>(mHeaderBuffer);
}

DecryptionStream::~DecryptionStream() = default;

void DecryptionStream::PerformWrite(const void* buffer, std::uint64_t bufferSize, std::uint64_t offset,
                                    std::uint64_t count) {
  ZEL_ASSERT_NOT_NULL(buffer);
  ZEL_ASSERT(offset <= bufferSize && count <= bufferSize - offset);
  const MemoryBuffer chunk(static_cast<const unsigned char*>(buffer) + offset, count, true,
                           MemoryBuffer::kDefaultMaxCapacity, true);
  PerformWrite(chunk, 0, count);
}

void DecryptionStream::PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) {
  if (count == 0) {
    return;
  }
  // With this check passed, the subtraction in the next one cannot wrap.
  ZEL_ASSERT(mBytesProcessed < mCiphertextSize);
  // Bytes past the announced size are refused whole rather than decrypted into the trailer.
  ZEL_ASSERT_LE(count, mCiphertextSize - mBytesProcessed);
  if (mCipherContext) {
    WriteBody(buffer, offset, count);
  } else {
    WriteHeader(buffer, offset, count);
  }
}

void DecryptionStream::WriteBody(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) {
  if (count == 0) {
    return;
  }
  // Counted before decrypting, so that the end check below compares a total that includes this
  // chunk.
  mBytesProcessed += count;
  const bool more = crypto::DecryptNext(buffer, offset, count, mPlaintextBuffer, 0, *mCipherContext);
  if (!more) {
    ZEL_ASSERT_EQ(mBytesProcessed, mCiphertextSize);
    // The last chunk's plaintext goes on only after the trailer has vouched for it.
    crypto::DecryptFinalize(*mCipherContext);
    mComplete = true;
  }
  // A chunk made up of trailer bytes alone decrypts to no plaintext, so there is nothing to pass
  // on.
  if (mPlaintextBuffer.GetLockedSize() > 0) {
    mPlaintextStream.Write(mPlaintextBuffer);
  }
}

void DecryptionStream::WriteHeader(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) {
  if (mExpectedHeaderSize == 0) {
    mExpectedHeaderSize = CiphertextHeader::GetHeaderSize(buffer.ReadByte(offset));
    // An item smaller than its own header could never complete; say so now rather than at the next write.
    if (mExpectedHeaderSize > mCiphertextSize) {
      // Back to 0, so that a later write reads the version byte and meets this check again instead
      // of skipping it.
      mExpectedHeaderSize = 0;
      ZEL_THROW(ExCode::MalformedData, "Encrypted data is truncated");
    }
  }
  // Takes no more than the header still lacks. A 21-byte header arriving as 10 and then 50 bytes
  // takes 10, then 11, and leaves 39 for WriteBody.
  const std::uint64_t n = std::min(mExpectedHeaderSize - mBytesProcessed, count);
  mHeaderStream->Write(buffer, offset, n);
  mBytesProcessed += n;
  if (mBytesProcessed < mExpectedHeaderSize) {
    return;
  }

  mHeaderStream->Lock();
  {
    const CleanString password = mPassword.Get();
    CiphertextHeader header;
    std::uint64_t actual_header_size = 0;
    try {
      mCipherContext = crypto::DecryptInitialize(mCiphertextSize, mHeaderBuffer, 0, password, header,
                                                 actual_header_size, mTrailerPolicy);
    }
    ZEL_CATCH_AND_RETHROW()
    ZEL_ASSERT_EQ(mExpectedHeaderSize, actual_header_size);
  }
  // Must be handled here: WriteBody returns at once for a count of 0, and PerformWrite refuses
  // bytes past the announced size, so mComplete would stay false.
  if (mBytesProcessed == mCiphertextSize) {
    // An empty plaintext without trailer: the header was the whole item.
    crypto::DecryptFinalize(*mCipherContext);
    mComplete = true;
    return;
  }
  WriteBody(buffer, offset + n, count - n);
}

void DecryptionStream::PerformReset() {
  // Undoes the lock set when the header was complete, so that the buffer can be emptied and filled
  // again.
  mHeaderStream->Unlock();
  mHeaderStream->SetLength(0);
  mHeaderStream->Reset();
  ZEL_ASSERT(mHeaderStream->CanWrite());

  mBytesProcessed = 0;
  mCipherContext.reset();
  mExpectedHeaderSize = 0;
  mComplete = false;

  mPlaintextStream.Reset();
  // The plaintext stream's capabilities are its own; one that a reset leaves unwritable cannot take the item.
  ZEL_ASSERT(mPlaintextStream.CanWrite());
  if (mPlaintextBuffer.IsLocked()) {
    mPlaintextBuffer.Unlock();
  }
  if (!CanWrite()) {
    SetCapabilities(CanRead(), true, CanSeek());
  }
}

}  // namespace zel
