#pragma once

// zel::MasterKey: the key of one volume's vault. A random text (64 lower-case hexadecimal characters, the text of 32
// random bytes) that serves as the password of the encrypted-data format for bundles, blocks and archives; it is
// not the volume password. Beside it the object that generated or read the key keeps a check value (PBKDF2 of the
// key with its own 16-byte salt, 100000 iterations), so that a stored form that decrypts to something else than
// the stored key is recognised.
//
// Stored form (the master-key document), compact JSON with sorted members:
//   {"Data":"<234 hex characters>","Id":0,"Version":1}
// "Data" is the hexadecimal text of an encrypted-data item (HMAC trailer on: 17 + 80 + 20 bytes) under the volume
// password whose plaintext is the key's 32 bytes, the check value's 32 bytes and the salt's 16 bytes. Reading uses
// "Data" only, and requires the trailer. A password change rewrites only this document.
//
// Copies carry the key and the validity flag only: a copy serves for encryption and decryption, but only the
// object that was generated or read can be serialized.
//
// Errors (zel::Exception); failures of reading carry 9014 context frames, so the originating code tells the cause:
// - 5002: the password does not open the record (wrong password, damaged or altered record);
// - 1003 (empty message): the record opens but the check value differs;
// - 5001: text that is not JSON, not an object, without a string "Data", or another standard failure while
//   reading or writing;
// - 5003: a standard failure while the check value is recomputed;
// - 5007: a "Data" record too short for the format; 9001: a broken length check, Get on an invalid key,
//   serializing a copy.
// Nothing is retried; a wrong password stays wrong.
//
// Secrets: the key and the check value live in SecureStrings, the salt in a clean buffer; all are wiped with the
// object. Neither the key nor the password is ever logged.
//
// Threads: no lock. A key is read-only after construction; holders on different threads keep their own copies.

#include "crypto/SecureString.h"
#include "foundation/MemoryBuffer.h"

#include <cstdint>
#include <string>

namespace zel {

class CleanString;

class MasterKey {
 public:
  // Length of the key text.
  static constexpr std::uint64_t ENTROPY_HEX_SIZE = 64;

  // generate true: a new random key, valid. false: an empty, invalid key.
  explicit MasterKey(bool generate);
  // Reads the stored form with the password (Deserialize).
  MasterKey(const std::string& serialized, const SecureString& password);
  // Copy the key and the validity flag only.
  MasterKey(const MasterKey& other);
  MasterKey& operator=(const MasterKey& other);
  ~MasterKey();

  // The stored form under the password.
  std::string Serialize(const SecureString& password) const;
  // The key text; asserts "mIsValid".
  const SecureString& Get() const;
  bool IsValid() const { return mIsValid; }

  // Reads the stored form; the object becomes valid only when the check value matches (1003 otherwise).
  void Deserialize(const std::string& serialized, const SecureString& password);
  // The value of "Data": hexadecimal text of the encrypted key, check value and salt.
  std::string SerializeData(const SecureString& password) const;
  // Decrypts "Data" into its three parts: key text, check-value text and salt (16 locked bytes).
  void DeserializeData(std::string serialized, const SecureString& password, CleanString& entropy, CleanString& hash,
                       MemoryBuffer& salt);

 private:
  SecureString mEntropy;
  SecureString mEntropyHash;
  MemoryBuffer mSalt;
  bool mIsValid;
};

}  // namespace zel
