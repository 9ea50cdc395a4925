#pragma once

// zel::CipherContext: the state of one item of the encrypted-data format (EncryptedData.h) while it is written or
// read: the 16-byte salt, the derived 32-byte key, the AES-256-CTR keystream state, the HMAC of the plaintext with
// the trailer bytes received so far, and the item's byte counts.
//
// A context is built ready to use (counter block = the first 8 salt bytes and 8 zero bytes, keystream position 0,
// HMAC keyed when asked) and then serves exactly one item, for encryption or for decryption; its keystream
// position, byte count and HMAC only move forward. Reinitialize readies an encryption context for a new item with
// a new salt and key under the same password.
//
// Secrets: salt, key, password, trailer bytes and the HMAC's key copy live in clean buffers or a SecureString and
// are wiped with the context; the keystream state lives inside OpenSSL's cipher context, which is cleansed when it
// is freed.
//
// Errors: the checks "!password.empty()" (InitializeNew, also a Reinitialize of a decryption context),
// "salt.GetLockedSize()" (a decryption salt that is not 16 locked bytes), "mCalculateHmac" (GetActualHmac
// without HMAC) and failures of OpenSSL's cipher calls throw zel::Exception 9001. Failures of the random source,
// the key factory and the buffers pass through unchanged. A key derivation slower than 5 seconds is not a failure;
// it logs a warning.
//
// Threads: no lock; one thread uses a context at a time.

#include "crypto/HmacSha1.h"
#include "crypto/SecureString.h"
#include "foundation/MemoryBuffer.h"

#include <cstdint>

// OpenSSL's cipher context (openssl/types.h), kept out of this header.
struct evp_cipher_ctx_st;

namespace zel {

class CleanString;
class KeyFactory;

class CipherContext {
 public:
  static constexpr std::uint64_t KEY_SIZE = 32;
  static constexpr std::uint64_t BLOCK_SIZE = 16;

  // Encryption under a password: a fresh random salt and the key derived from it (10000 iterations).
  CipherContext(const CleanString& password, std::uint64_t payloadSize, bool calculateHmac);
  CipherContext(const SecureString& password, std::uint64_t payloadSize, bool calculateHmac);
  // Encryption with the factory's next pre-derived salt and key; keeps a copy of the factory's password.
  CipherContext(KeyFactory& factory, std::uint64_t payloadSize, bool calculateHmac);
  // Decryption: the item's salt (16 locked bytes) and the key derived from it and the password.
  CipherContext(const MemoryBuffer& salt, const CleanString& password, std::uint64_t payloadSize, bool calculateHmac);
  // Decryption with the key derived already: the item's salt (16 locked bytes) and the KEY_SIZE bytes of key.
  CipherContext(const MemoryBuffer& salt, const unsigned char* key, std::uint64_t payloadSize, bool calculateHmac);

  CipherContext(const CipherContext&) = delete;
  // Takes the HMAC choice, key, salt and keystream state of other (the HMAC keyed afresh with the key); the byte
  // counts, the password and the trailer bytes received stay as they are.
  CipherContext& operator=(const CipherContext& other);
  ~CipherContext();

  // A fresh random salt, the key derived from it, HMAC keying and counter set-up.
  void InitializeNew(const CleanString& password, bool calculateHmac);
  // The factory's next salt and key, HMAC keying and counter set-up.
  void InitializeNew(KeyFactory& factory, bool calculateHmac);
  // A new salt and key for the password kept at construction; fails "!password.empty()" on a decryption context.
  // The processed-byte count is not reset.
  void Reinitialize();
  // Counter block from the first 8 bytes of salt, key schedule from the 32 bytes of key; keystream position 0.
  void InitializeOpenSslContext(const unsigned char* salt, const unsigned char* key);

  // XORs the next count keystream bytes with in into out (in and out may be the same memory). The keystream
  // continues across calls whatever their sizes.
  void ApplyKeystream(const unsigned char* in, unsigned char* out, std::uint64_t count);

  // The HMAC of the plaintext processed so far; asserts "mCalculateHmac".
  HmacSha1& GetActualHmac();
  bool CalculatesHmac() const { return mCalculateHmac; }
  // Decryption: the trailer bytes received so far; locked at 20 once the trailer is complete.
  MemoryBuffer& GetExpectedHmac() { return mExpectedHmac; }

  std::uint64_t GetPayloadSize() const { return mPayloadSize; }
  std::uint64_t GetBytesProcessed() const { return mBytesProcessed; }
  // Adds count to the processed-byte count (9004 on overflow).
  void AddBytesProcessed(std::uint64_t count);

  // 16 locked bytes.
  const MemoryBuffer& GetSalt() const { return mSalt; }
  // 32 locked bytes.
  const MemoryBuffer& GetDerivedKey() const { return mDerivedKey; }

 private:
  // The members every constructor sets before it derives a key.
  CipherContext(bool calculateHmac, std::uint64_t payloadSize);
  void KeyHmacAndCounter(bool calculateHmac);
  void FreeCipher();

  bool mCalculateHmac;
  HmacSha1 mHmac;
  MemoryBuffer mExpectedHmac;
  std::uint64_t mPayloadSize;
  std::uint64_t mBytesProcessed;
  SecureString mPassword;  // encryption contexts only, for Reinitialize
  MemoryBuffer mDerivedKey;
  MemoryBuffer mSalt;
  evp_cipher_ctx_st* mCipher;  // owned; AES-256-CTR with the counter block and keystream position
};

}  // namespace zel
