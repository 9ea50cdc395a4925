#pragma once

// The encrypted-data format: the one binary format of everything the agent keeps encrypted (bundle blocks,
// vault-database archives, master keys, stored secrets). Other subsystems store these bytes, so the layout below
// never changes.
//
//   offset            size  field
//   0                 1     version byte: bits 0-5 the format version (0 is the only one), bit 6 (0x40) an HMAC
//                           trailer follows the body, bit 7 (0x80) a 4-byte deprecated field follows this byte
//   1                 4     deprecated field, only with bit 7; skipped by readers, never written
//   1 (5 with bit 7)  16    salt of the key derivation
//   17 (21)           n     body: the n plaintext bytes encrypted with AES-256-CTR
//   17 + n (21 + n)   20    trailer, only with bit 6: HMAC-SHA1 of the plaintext, encrypted with the keystream
//                           that continues after the body
//
// Key: PBKDF2-HMAC-SHA1 over the password's text bytes, the item's salt, 10000 iterations, 32 bytes. Counter
// block: the first 8 salt bytes, then 8 zero bytes, incremented as one 128-bit big-endian number per keystream
// block. The HMAC is keyed with the same 32 bytes and covers the plaintext only. Writers produce the version bytes
// 0x00 and 0x40; readers accept 0x00, 0x40, 0x80 and 0xC0.
//
// Errors (zel::Exception): 5007 (MalformedData) for an unknown version ("Unknown encryption version") and for an
// item too short for its header and trailer, or one that ends inside its header; 5002 (IntegrityCheck) when the
// trailer does not match the plaintext (wrong password, damaged or altered item; empty message) and when a reader
// that requires the trailer meets an item without one ("Integrity trailer missing"); 9001 for a broken precondition
// (empty password, version byte 0xFF, a locked output where an unlocked one is needed). Buffers fail with their own
// checks when they would pass their maximum. Without a trailer a wrong password is not detected: decryption yields
// bytes of the right length that are not the plaintext. Nothing is retried; a failed step leaves partial output behind.
//
// Threads: no shared state; any number of threads may encrypt and decrypt different items at once. A cipher
// context and the buffers passed in belong to one caller at a time.

#include "crypto/HmacSha1.h"
#include "crypto/KeyDerivation.h"
#include "foundation/MemoryBuffer.h"

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace zel {

class BinaryStream;
class CipherContext;
class CleanString;
class KeyFactory;
class SecureString;

// Values and flags of the version byte. A flag is set when the byte ANDed with the flag equals the flag.
namespace CipherVersion {
enum Type : std::uint8_t {
  VERSION_0 = 0x00,
  VERSION_BITS = 0x3F,  // any of these set: a version this agent does not know
  HMAC_FLAG = 0x40,
  DEPRECATED_FIELD_FLAG = 0x80,
  RESERVED_VERSION = 0xFF,  // never valid
};
}  // namespace CipherVersion

namespace crypto {

// Whether a reader insists on the integrity trailer. Items that are always written with a trailer (vault-database
// archives, master keys) are read with Required, so that clearing bit 6 cannot switch the check off; such an
// item without the bit fails with 5002 before any plaintext is produced.
namespace TrailerPolicy {
enum Type {
  Optional = 0,
  Required = 1,
};
}  // namespace TrailerPolicy

}  // namespace crypto

// The header of an item in memory: the version byte and the 16-byte salt. Not copyable.
class CiphertextHeader : private boost::noncopyable {
 public:
  // Version 0, no salt (the salt buffer is empty and unlocked).
  CiphertextHeader();
  // A copy of salt, which must be locked ("mKdfSalt.IsLocked()", 9001), with the given version byte.
  CiphertextHeader(const MemoryBuffer& salt, std::uint8_t version);
  // The salt is wiped.
  ~CiphertextHeader();

  // Writes the version byte, then the salt's locked bytes. Asserts that the version is not RESERVED_VERSION.
  void Serialize(BinaryStream& stream) const;

  // Reads a header at offset in source, which must be locked ("src.IsLocked()"); returns the bytes read (17 or
  // 21). Errors: RESERVED_VERSION (9001); version bits set (5007 "Unknown encryption version"); a source that
  // ends inside the header (5007).
  std::uint64_t Deserialize(const MemoryBuffer& source, std::uint64_t offset);
  // The same over at most maxCount bytes from offset (and never past the source's locked size, or its capacity
  // when it is unlocked): a header that does not fit in them is truncated (5007).
  std::uint64_t Deserialize(const MemoryBuffer& source, std::uint64_t offset, std::uint64_t maxCount);
  // The same at the stream's position; the stream must be readable.
  std::uint64_t Deserialize(BinaryStream& stream);

  std::uint8_t GetVersion() const { return mVersion; }
  // The 16 salt bytes (locked) once a salt is set.
  const MemoryBuffer& GetSalt() const { return mKdfSalt; }
  bool HasHmac() const { return HasFlag(mVersion, CipherVersion::HMAC_FLAG); }

  static bool HasFlag(std::uint8_t version, CipherVersion::Type flag) { return (version & flag) == flag; }
  // 21 with the deprecated-field flag, else 17.
  static std::uint64_t GetHeaderSize(std::uint8_t version);
  // 20 with the HMAC flag, else 0.
  static std::uint64_t GetTrailerSize(std::uint8_t version);
  // Header and trailer: what an item adds to its plaintext.
  static std::uint64_t GetOverheadSize(std::uint8_t version);

 private:
  std::uint8_t mVersion;
  MemoryBuffer mKdfSalt;
};

namespace crypto {

// ---- Encryption. Output buffers receive the item from offset 0 (or from the offset given) and end locked at the
// item's size; every buffer made here has a 200 MiB maximum.

// Encrypts the count source bytes at offset under a fresh salt and key. Output ends locked at 17 + count, plus 20
// with calculateHmac. Asserts "!password.empty()". Pays a 10000-iteration key derivation per call.
void Encrypt(const MemoryBuffer& source, std::uint64_t count, std::uint64_t offset, const CleanString& password,
             MemoryBuffer& output, bool calculateHmac);
// The same with a prepared context: salt, key and the HMAC choice come from it. One context serves one item.
void Encrypt(const MemoryBuffer& source, std::uint64_t count, std::uint64_t offset, CipherContext& context,
             MemoryBuffer& output);
// The same with the factory's next pre-derived salt and key (the fast form for bundle blocks).
void Encrypt(const MemoryBuffer& source, std::uint64_t count, std::uint64_t offset, KeyFactory& factory,
             MemoryBuffer& output, bool calculateHmac);
// The form above over the source's locked bytes.
void Encrypt(const MemoryBuffer& source, KeyFactory& factory, MemoryBuffer& output, bool calculateHmac);

// The chunked steps, called EncryptInitialize, EncryptNext per chunk in order, EncryptFinalize, with one context.
// Chunk sizes never change the bytes.
//
// Writes the context's header at output offset 0 and locks output at 17. Output must be unlocked on entry
// ("CanWrite()", 9001).
void EncryptInitialize(MemoryBuffer& output, CipherContext& context);
// Encrypts the next count plaintext bytes of source at sourceOffset into output at outputOffset (output is
// unlocked first and grown as needed); output ends locked at outputOffset + count.
void EncryptNext(const MemoryBuffer& source, std::uint64_t count, std::uint64_t sourceOffset, MemoryBuffer& output,
                 std::uint64_t outputOffset, CipherContext& context);
// Without HMAC: locks output at lockedSize. With HMAC: writes the encrypted 20-byte trailer at lockedSize and
// locks output at lockedSize + 20.
void EncryptFinalize(MemoryBuffer& output, std::uint64_t lockedSize, CipherContext& context);

// ---- Decryption.

// Decrypts the item of count bytes at offset in source (any bytes around it are not read); output receives the
// plaintext from offset 0 and ends locked at its size. Errors: 5007 for an unknown version or an item shorter
// than its header and trailer, or one that runs past the source's locked size (or capacity); 5002 for a trailer
// mismatch, or a missing trailer under TrailerPolicy::Required; 9001 for an empty password. A failure of the
// header stage carries a 9014 frame.
void Decrypt(const MemoryBuffer& source, std::uint64_t count, std::uint64_t offset, const CleanString& password,
             MemoryBuffer& output, TrailerPolicy::Type trailer = TrailerPolicy::Optional);
// The form above over the source's locked bytes.
void Decrypt(const MemoryBuffer& source, const CleanString& password, MemoryBuffer& output,
             TrailerPolicy::Type trailer = TrailerPolicy::Optional);

// Batched decryption of many items under one password: ReadItemSalt gives each item's salt, the keys are derived
// together (Pbkdf2HmacSha1Batch, KDF_ITEM_ITERATIONS, KDF_ITEM_KEY_SIZE bytes), and DecryptWithKey decrypts each
// item with its key. The plaintext is the one Decrypt gives.
//
// Copies the 16 salt bytes of the item of count bytes at offset in source to salt. false (nothing thrown) when no
// whole header of a known version lies there; Decrypt then reports what is wrong.
bool ReadItemSalt(const MemoryBuffer& source, std::uint64_t count, std::uint64_t offset, unsigned char* salt);
// Decrypt with the item's key derived already (KDF_ITEM_KEY_SIZE bytes at key, from the password and the item's
// salt); the same checks and errors, without the password's.
void DecryptWithKey(const MemoryBuffer& source, std::uint64_t count, std::uint64_t offset, const unsigned char* key,
                    MemoryBuffer& output, TrailerPolicy::Type trailer = TrailerPolicy::Optional);

// The chunked steps: DecryptInitialize on the header bytes, DecryptNext on the following bytes in order until it
// returns false, then DecryptFinalize, all with the context DecryptInitialize returned.
//
// Reads the header at offset in source (within ciphertextSize bytes and the source's valid bytes) into header,
// sets headerSize to the bytes read and returns a new decryption context for an item of ciphertextSize bytes.
// Rejects (5007) an item whose ciphertextSize cannot hold its header and trailer, and (5002) an item without
// trailer under TrailerPolicy::Required. When DEBUG is on, logs "Header: " and the header bytes in hexadecimal.
boost::shared_ptr<CipherContext> DecryptInitialize(std::uint64_t ciphertextSize, const MemoryBuffer& source,
                                                   std::uint64_t offset, const CleanString& password,
                                                   CiphertextHeader& header, std::uint64_t& headerSize,
                                                   TrailerPolicy::Type trailer = TrailerPolicy::Optional);
// Decrypts the next count bytes of the item (body and trailer bytes, in order) from source at sourceOffset into
// output at outputOffset; output ends locked at outputOffset plus the plaintext bytes of this chunk (trailer
// bytes stay in the context). Returns true while more bytes are expected, false on the call that delivers the
// last one. More bytes than the item has left fail the check (9001) before anything is decrypted.
bool DecryptNext(const MemoryBuffer& source, std::uint64_t sourceOffset, std::uint64_t count, MemoryBuffer& output,
                 std::uint64_t outputOffset, CipherContext& context);
// With a trailer: 5002 (empty message) when it does not match the plaintext. Without: nothing. Asserts (9001)
// that the whole item has arrived.
void DecryptFinalize(CipherContext& context);

}  // namespace crypto

namespace string {

// The text form: a whole item (version byte 0x00, no trailer) as one line of standard Base64 ("+", "/", "=").
// Used for secrets kept in JSON documents and small files. Carries no trailer, so a wrong password is not
// detected on reading. Asserts "!password.empty()" (9001).
std::string Encrypt(const CleanString& plaintext, const CleanString& password);
std::string Encrypt(const SecureString& plaintext, const SecureString& password);
std::string Encrypt(const char* plaintext, const CleanString& password);
std::string Encrypt(const CleanString& plaintext, const SecureString& password);

// Fills plaintext with the decrypted bytes of the Base64 text. Asserts "! password.empty()" (9001); a text that
// is not a whole item fails as zel::crypto::Decrypt does (5007).
void Decrypt(const std::string& text, const CleanString& password, CleanString& plaintext);
void Decrypt(const std::string& text, const SecureString& password, CleanString& plaintext);

}  // namespace string
}  // namespace zel
