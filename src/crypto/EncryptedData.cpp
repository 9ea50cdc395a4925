/*
 * Encrypts and decrypts items made of a version byte, a salt, the encrypted body and an optional
 * encrypted HMAC-SHA1 trailer. Each direction runs in three steps, initialize, next and finalize,
 * that share one CipherContext: it carries the keystream, the HMAC and the count of body and
 * trailer bytes, so chunks must be passed in order. The one-shot functions run these steps over a
 * whole buffer, and the text functions add Base64 around them. Buffer locks mark how many bytes
 * are valid from one step to the next.
 */
#include "crypto/EncryptedData.h"

#include "crypto/CipherContext.h"
#include "crypto/KeyFactory.h"
#include "crypto/SecureString.h"
#include "foundation/BinaryStream.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/Hexadecimal.h"
#include "foundation/MemoryStream.h"
#include "foundation/SafeInt.h"

#include <boost/make_shared.hpp>

#include <algorithm>

namespace zel {
namespace {

// One version byte and a 16-byte salt make 17; the long form has 4 more bytes between them, which
// Deserialize skips.
constexpr std::uint64_t kHeaderSize = 17;
constexpr std::uint64_t kLongHeaderSize = 21;
constexpr std::uint64_t kDeprecatedFieldSize = 4;
constexpr const char* kTruncated = "Encrypted data is truncated";

MemoryBuffer MakeDataBuffer(std::uint64_t reserved = MemoryBuffer::kInlineCapacity) {
  return MemoryBuffer(reserved, MemoryBuffer::kDefaultMaxCapacity, true);
}

// The bytes a reader may use: the locked ones of a locked buffer, otherwise the whole capacity.
std::uint64_t ValidEnd(const MemoryBuffer& buffer) {
  return buffer.IsLocked() ? buffer.GetLockedSize() : buffer.GetCapacity();
}

// A stream may deliver fewer bytes than asked without being at its end; only 0 means the end.
std::uint64_t ReadFully(BinaryStream& stream, void* out, std::uint64_t count) {
  std::uint64_t total = 0;
  while (total < count) {
    // Each read continues behind the bytes already there: 16 wanted and 10 delivered leads to a
    // read of 6 at offset 10. A result below count tells the caller that the stream ended.
    const std::uint64_t got = stream.Read(out, count, total, count - total);
    if (got == 0) {
      break;
    }
    total += got;
  }
  return total;
}

// The result of the message fed since the last restart. The empty update makes sure of that even when the HMAC
// still holds the result of an earlier item (a reinitialised context whose new item has no plaintext).
const MemoryBuffer& FinishHmac(HmacSha1& hmac) {
  const unsigned char nothing = 0;
  hmac.Update(&nothing, 0);
  hmac.Finalize();
  return hmac.ToBinary();
}

}  // namespace

// ---- CiphertextHeader

CiphertextHeader::CiphertextHeader() : mVersion(CipherVersion::VERSION_0), mKdfSalt(MakeDataBuffer()) {}

CiphertextHeader::CiphertextHeader(const MemoryBuffer& salt, std::uint8_t version) : mVersion(version), mKdfSalt(salt) {
  // Serialize writes the salt without giving a length, so the lock has to define it.
  ZEL_ASSERT(mKdfSalt.IsLocked());
}

CiphertextHeader::~CiphertextHeader() = default;

void CiphertextHeader::Serialize(BinaryStream& stream) const {
  ZEL_ASSERT(mVersion != CipherVersion::RESERVED_VERSION);
  stream.WriteByte(mVersion);
  stream.Write(mKdfSalt);
}

std::uint64_t CiphertextHeader::Deserialize(const MemoryBuffer& src, std::uint64_t offset) {
  ZEL_ASSERT(src.IsLocked());
  const std::uint64_t end = src.GetLockedSize();
  // An offset past the end becomes a count of 0 instead of a wrapped difference; the overload
  // below then reports truncation.
  return Deserialize(src, offset, offset <= end ? end - offset : 0);
}

std::uint64_t CiphertextHeader::Deserialize(const MemoryBuffer& source, std::uint64_t offset, std::uint64_t maxCount) {
  const std::uint64_t end = ValidEnd(source);
  if (offset > end) {
    ZEL_THROW(ExCode::MalformedData, kTruncated);
  }
  const std::uint64_t available = std::min(maxCount, end - offset);
  // The stream covers the buffer from its start, so its length includes the offset. With 130 valid
  // bytes, offset 100 and maxCount 10, it ends at 110 and the header cannot run into what follows
  // the item.
  MemoryStream stream(source, offset + available);
  stream.Seek(static_cast<std::int64_t>(offset), SeekOrigin::Begin);
  return Deserialize(stream);
}

std::uint64_t CiphertextHeader::Deserialize(BinaryStream& stream) {
  unsigned char version = 0;
  std::uint64_t n = ReadFully(stream, &version, 1);
  if (n != 1) {
    ZEL_THROW(ExCode::MalformedData, kTruncated);
  }
  mVersion = version;
  ZEL_ASSERT(mVersion != CipherVersion::RESERVED_VERSION);
  if ((mVersion & CipherVersion::VERSION_BITS) != 0) {
    ZEL_THROW(ExCode::MalformedData, "Unknown encryption version");
  }
  if (HasFlag(mVersion, CipherVersion::DEPRECATED_FIELD_FLAG)) {
    unsigned char skipped[kDeprecatedFieldSize];
    // A short read is not checked here, since it shows in the sum: 2 of the 4 bytes, then an end
    // of stream, give 1 + 2 + 0 = 3 instead of 21.
    n += ReadFully(stream, skipped, kDeprecatedFieldSize);
  }
  mKdfSalt.Unlock();
  unsigned char* salt = mKdfSalt.RawData(crypto::KDF_SALT_SIZE, 0);
  n += ReadFully(stream, salt, crypto::KDF_SALT_SIZE);
  // A header cut short would otherwise go on with a partial salt and decrypt to nothing at all.
  if (n != GetHeaderSize(mVersion)) {
    ZEL_THROW(ExCode::MalformedData, kTruncated);
  }
  mKdfSalt.Lock(crypto::KDF_SALT_SIZE, 0);
  return n;
}

std::uint64_t CiphertextHeader::GetHeaderSize(std::uint8_t version) {
  // The first byte alone decides, which lets a caller size the header before the rest arrives.
  // Unknown versions get a size too; Deserialize is what refuses them.
  return HasFlag(version, CipherVersion::DEPRECATED_FIELD_FLAG) ? kLongHeaderSize : kHeaderSize;
}

std::uint64_t CiphertextHeader::GetTrailerSize(std::uint8_t version) {
  return HasFlag(version, CipherVersion::HMAC_FLAG) ? crypto::HMAC_SHA1_SIZE_BYTES : 0;
}

std::uint64_t CiphertextHeader::GetOverheadSize(std::uint8_t version) {
  return GetHeaderSize(version) + GetTrailerSize(version);
}

namespace crypto {

// ---- Encryption

void Encrypt(const MemoryBuffer& source, std::uint64_t count, std::uint64_t offset, const CleanString& password,
             MemoryBuffer& output, bool calculateHmac) {
  ZEL_ASSERT(!password.empty());
  CipherContext context(password, count, calculateHmac);
  Encrypt(source, count, offset, context, output);
}

void Encrypt(const MemoryBuffer& source, std::uint64_t count, std::uint64_t offset, CipherContext& context,
             MemoryBuffer& output) {
  EncryptInitialize(output, context);
  // For 100 bytes of plaintext the header takes bytes 0 to 16 and the body 17 to 116, so bodyEnd
  // is 117. With a trailer the output ends locked at 137 bytes.
  const std::uint64_t headerSize = output.GetLockedSize();
  EncryptNext(source, count, offset, output, headerSize, context);
  const std::uint64_t bodyEnd = output.GetLockedSize();
  output.Unlock();
  EncryptFinalize(output, bodyEnd, context);
}

void Encrypt(const MemoryBuffer& source, std::uint64_t count, std::uint64_t offset, KeyFactory& factory,
             MemoryBuffer& output, bool calculateHmac) {
  CipherContext context(factory, count, calculateHmac);
  Encrypt(source, count, offset, context, output);
}

void Encrypt(const MemoryBuffer& source, KeyFactory& factory, MemoryBuffer& output, bool calculateHmac) {
  Encrypt(source, source.GetLockedSize(), 0, factory, output, calculateHmac);
}

void EncryptInitialize(MemoryBuffer& output, CipherContext& context) {
  const std::uint8_t version = context.CalculatesHmac() ? CipherVersion::HMAC_FLAG : CipherVersion::VERSION_0;
  const CiphertextHeader header(context.GetSalt(), version);
  // Over a locked buffer the stream is read-only, and the header write fails its "CanWrite()" check.
  MemoryStream stream(output);
  header.Serialize(stream);
  // The locked size now equals the header's length, which tells the caller where the body starts.
  output.Lock(stream.GetPosition(), 0);
}

void EncryptNext(const MemoryBuffer& source, std::uint64_t count, std::uint64_t sourceOffset, MemoryBuffer& output,
                 std::uint64_t outputOffset, CipherContext& context) {
  output.Unlock();
  // The HMAC reads the plaintext before the keystream is applied, so that a caller encrypting in place still
  // authenticates the plaintext.
  if (context.CalculatesHmac()) {
    context.GetActualHmac().Update(source, count, sourceOffset);
  }
  unsigned char* out = output.RawData(count, outputOffset);
  // Fetched after the output pointer: when both are one buffer and RawData moves its storage, an
  // earlier pointer would be stale.
  const unsigned char* in = source.RawDataConst(count, sourceOffset);
  context.ApplyKeystream(in, out, count);
  output.Lock(count, outputOffset);
  context.AddBytesProcessed(count);
}

void EncryptFinalize(MemoryBuffer& output, std::uint64_t lockedSize, CipherContext& context) {
  if (!context.CalculatesHmac()) {
    output.Lock(lockedSize, 0);
    return;
  }
  const MemoryBuffer mac(FinishHmac(context.GetActualHmac()));
  output.Unlock();
  unsigned char* out = output.RawData(HMAC_SHA1_SIZE_BYTES, lockedSize);
  // The trailer takes the keystream bytes that follow the body; it is not itself fed to the HMAC.
  context.ApplyKeystream(mac.RawDataConst(HMAC_SHA1_SIZE_BYTES), out, HMAC_SHA1_SIZE_BYTES);
  output.Lock(HMAC_SHA1_SIZE_BYTES, lockedSize);
  context.AddBytesProcessed(HMAC_SHA1_SIZE_BYTES);
}

// ---- Decryption

namespace {

// Reads and checks the header of an item of ciphertextSize bytes at offset; returns its plaintext size.
std::uint64_t ReadItemHeader(std::uint64_t ciphertextSize, const MemoryBuffer& source, std::uint64_t offset,
                             CiphertextHeader& header, std::uint64_t& headerSize, TrailerPolicy::Type trailer) {
  // The whole item size is the limit, yet the source may hold fewer bytes: DecryptionStream passes
  // a buffer with just the header.
  headerSize = header.Deserialize(source, offset, ciphertextSize);
  if (zelLogger()->isDebugEnabled()) {
    ZEL_LOG_DEBUG("Header: " << string::BytesToHex(source.RawDataConst(headerSize, offset), headerSize));
  }
  const std::uint64_t trailerSize = CiphertextHeader::GetTrailerSize(header.GetVersion());
  // A short item with the trailer bit would otherwise make the payload size wrap around.
  if (ciphertextSize < headerSize + trailerSize) {
    ZEL_THROW(ExCode::MalformedData, kTruncated);
  }
  // With the flag cleared, the 20 trailer bytes would count as plaintext and DecryptFinalize would
  // compare nothing, so this policy stops before a CipherContext is made.
  if (trailer == TrailerPolicy::Required && !header.HasHmac()) {
    ZEL_THROW(ExCode::IntegrityCheck, "Integrity trailer missing");
  }
  return ciphertextSize - headerSize - trailerSize;
}

}  // namespace

void Decrypt(const MemoryBuffer& source, std::uint64_t count, std::uint64_t offset, const CleanString& password,
             MemoryBuffer& output, TrailerPolicy::Type trailer) {
  ZEL_ASSERT(!password.empty());
  // The item must lie within the bytes the source holds; a count that reaches past them is a truncated item.
  std::uint64_t end = 0;
  if (!SafeAdd(offset, count, end) || end > ValidEnd(source)) {
    ZEL_THROW(ExCode::MalformedData, kTruncated);
  }

  CiphertextHeader header;
  std::uint64_t headerSize = 0;
  boost::shared_ptr<CipherContext> context;
  try {
    context = DecryptInitialize(count, source, offset, password, header, headerSize, trailer);
  }
  ZEL_CATCH_AND_RETHROW()
  ZEL_ASSERT(NULL != context);

  // The whole rest of the item in one step: it must reach the item's end.
  const bool keep_going = DecryptNext(source, offset + headerSize, count - headerSize, output, 0, *context);
  ZEL_ASSERT(!keep_going);
  // Throws on a mismatch when output already holds the decrypted bytes, so a caller must not use
  // output after an exception.
  DecryptFinalize(*context);
}

void Decrypt(const MemoryBuffer& source, const CleanString& password, MemoryBuffer& output,
             TrailerPolicy::Type trailer) {
  Decrypt(source, source.GetLockedSize(), 0, password, output, trailer);
}

boost::shared_ptr<CipherContext> DecryptInitialize(std::uint64_t ciphertextSize, const MemoryBuffer& source,
                                                   std::uint64_t offset, const CleanString& password,
                                                   CiphertextHeader& header, std::uint64_t& headerSize,
                                                   TrailerPolicy::Type trailer) {
  ZEL_ASSERT(!password.empty());
  const std::uint64_t payloadSize = ReadItemHeader(ciphertextSize, source, offset, header, headerSize, trailer);
  return boost::make_shared<CipherContext>(header.GetSalt(), password, payloadSize, header.HasHmac());
}

bool ReadItemSalt(const MemoryBuffer& source, std::uint64_t count, std::uint64_t offset, unsigned char* salt) {
  const std::uint64_t end = ValidEnd(source);
  // Makes the byte access and the later end - offset valid. Bad input gives false here, where
  // Deserialize would throw.
  if (offset >= end || count == 0) {
    return false;
  }
  const std::uint8_t version = source[offset];
  if (version == CipherVersion::RESERVED_VERSION || (version & CipherVersion::VERSION_BITS) != 0) {
    return false;
  }
  const std::uint64_t headerSize = CiphertextHeader::GetHeaderSize(version);
  if (count < headerSize || end - offset < headerSize) {
    return false;
  }
  const unsigned char* bytes = source.RawDataConst(headerSize, offset);
  // The salt is the last 16 bytes of either header form: bytes 1 to 16 of the short one, 5 to 20
  // of the long one. The caller's array must have room for them.
  std::copy(bytes + headerSize - KDF_SALT_SIZE, bytes + headerSize, salt);
  return true;
}

void DecryptWithKey(const MemoryBuffer& source, std::uint64_t count, std::uint64_t offset, const unsigned char* key,
                    MemoryBuffer& output, TrailerPolicy::Type trailer) {
  ZEL_ASSERT_NOT_NULL(key);
  std::uint64_t end = 0;
  if (!SafeAdd(offset, count, end) || end > ValidEnd(source)) {
    ZEL_THROW(ExCode::MalformedData, kTruncated);
  }

  CiphertextHeader header;
  std::uint64_t headerSize = 0;
  boost::shared_ptr<CipherContext> context;
  try {
    const std::uint64_t payloadSize = ReadItemHeader(count, source, offset, header, headerSize, trailer);
    // The caller's key replaces the password. A key that does not fit the item's salt goes
    // unnoticed until DecryptFinalize compares the HMACs; without a trailer nothing reports it.
    context = boost::make_shared<CipherContext>(header.GetSalt(), key, payloadSize, header.HasHmac());
  }
  ZEL_CATCH_AND_RETHROW()
  ZEL_ASSERT(NULL != context);

  const bool keep_going = DecryptNext(source, offset + headerSize, count - headerSize, output, 0, *context);
  ZEL_ASSERT(!keep_going);
  DecryptFinalize(*context);
}

bool DecryptNext(const MemoryBuffer& source, std::uint64_t sourceOffset, std::uint64_t count, MemoryBuffer& output,
                 std::uint64_t outputOffset, CipherContext& context) {
  // Counts from the first body byte; the header is not included, unlike in DecryptionStream's own
  // count.
  const std::uint64_t processed = context.GetBytesProcessed();
  const std::uint64_t payloadSize = context.GetPayloadSize();
  const std::uint64_t trailerSize = context.CalculatesHmac() ? HMAC_SHA1_SIZE_BYTES : 0;
  const std::uint64_t itemSize = payloadSize + trailerSize;
  const std::uint64_t remaining = itemSize - processed;
  // Bytes beyond the item would land in the trailer buffer past its 20 bytes.
  ZEL_ASSERT_LE(count, remaining);

  // Splits the chunk at the end of the body. With a payload of 100 and a trailer of 20, 90 bytes
  // done and 25 arriving give plain 10 and trailerPart 15. The last 5 then find 115 processed, so
  // plain is 0 without the subtraction wrapping.
  const std::uint64_t plain = processed < payloadSize ? std::min(count, payloadSize - processed) : 0;
  const std::uint64_t trailerPart = count - plain;

  output.Unlock();
  unsigned char* out = output.RawData(plain, outputOffset);
  const unsigned char* in = source.RawDataConst(count, sourceOffset);
  context.ApplyKeystream(in, out, plain);
  // Runs even when plain is 0, so that DecryptionStream sees a locked size of 0 rather than the
  // previous chunk.
  output.Lock(plain, outputOffset);

  // An item without body and trailer is complete at once: a call with count 0 finds an item size
  // of 0 and returns false.
  const bool complete = processed + count == itemSize;
  if (trailerPart > 0) {
    MemoryBuffer& expected = context.GetExpectedHmac();
    // Trailer bytes already stored: 90 + 10 - 100 = 0 for the first part in the example above, 115
    // + 0 - 100 = 15 for the second.
    const std::uint64_t trailerReceived = processed + plain - payloadSize;
    expected.Unlock();
    unsigned char* trailerOut = expected.RawData(trailerPart, trailerReceived);
    context.ApplyKeystream(in + plain, trailerOut, trailerPart);
    if (complete) {
      expected.Lock(HMAC_SHA1_SIZE_BYTES, 0);
    }
  }
  context.AddBytesProcessed(count);

  if (plain > 0 && context.CalculatesHmac()) {
    context.GetActualHmac().Update(output, plain, outputOffset);
  }
  return !complete;
}

void DecryptFinalize(CipherContext& context) {
  if (!context.CalculatesHmac()) {
    return;
  }
  // A trailer still missing bytes must not be compared; expected is locked only when it is
  // complete.
  ZEL_ASSERT_EQ(context.GetBytesProcessed(), context.GetPayloadSize() + HMAC_SHA1_SIZE_BYTES);
  const MemoryBuffer& actual = FinishHmac(context.GetActualHmac());
  const MemoryBuffer& expected = context.GetExpectedHmac();
  if (!expected.IsEqualTo(actual, 0, 0, HMAC_SHA1_SIZE_BYTES)) {
    ZEL_THROW(ExCode::IntegrityCheck, "");
  }
}

}  // namespace crypto

// ---- Text form

namespace string {

std::string Encrypt(const CleanString& plaintext, const CleanString& password) {
  ZEL_ASSERT(!password.empty());
  const MemoryBuffer plain(plaintext.data(), plaintext.size(), true, MemoryBuffer::kDefaultMaxCapacity, true);
  // Room for the exact result: 10 characters and a 17-byte header give 27 bytes, or 36 Base64
  // characters.
  MemoryBuffer output = MakeDataBuffer(plaintext.size() + CiphertextHeader::GetOverheadSize(0));
  crypto::Encrypt(plain, plaintext.size(), 0, password, output, false);
  return output.ToBase64('=', '+', '/');
}

std::string Encrypt(const SecureString& plaintext, const SecureString& password) {
  return Encrypt(plaintext.Get(), password.Get());
}

std::string Encrypt(const char* plaintext, const CleanString& password) {
  return Encrypt(CleanString(plaintext), password);
}

std::string Encrypt(const CleanString& plaintext, const SecureString& password) {
  return Encrypt(plaintext, password.Get());
}

void Decrypt(const std::string& text, const CleanString& password, CleanString& plaintext) {
  // The expression is the failure's message, spaced as readers of the log know it.
  // clang-format off
  ZEL_ASSERT(! password.empty());
  // clang-format on
  MemoryBuffer decoded = MakeDataBuffer(Base64DecodedSize(text));
  const std::uint64_t size = Base64Decode(text, decoded);
  // Locked to the decoded length, because Decrypt takes the item's size from the lock.
  decoded.Lock(size, 0);
  MemoryBuffer output = MakeDataBuffer(size);
  // The text form of Encrypt writes no trailer, so the default policy used here has to accept
  // items without one.
  crypto::Decrypt(decoded, password, output);
  const std::uint64_t plainSize = output.GetLockedSize();
  // Assigned last, so a failed decryption leaves the caller's plaintext as it was. The explicit
  // length keeps zero bytes inside the text.
  plaintext = CleanString(reinterpret_cast<const char*>(output.RawDataConst(plainSize)), plainSize);
}

void Decrypt(const std::string& text, const SecureString& password, CleanString& plaintext) {
  Decrypt(text, password.Get(), plaintext);
}

}  // namespace string
}  // namespace zel
