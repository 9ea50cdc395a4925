#pragma once

// zel::SecureString: one secret (a volume password, the agent key, the key-pair document, key material) held in
// process memory only in a protected form. The plaintext exists just while a caller holds it in a wiped
// zel::CleanString; the object itself keeps the secret encrypted with the fast cipher (FastCipher.h) under a memory
// key that the process builds from random values made once, at the first protection. Protected bytes are
// meaningful only within the process run that made them; any SecureString of the run can read any other's.
//
// Values: copyable and assignable (the copy holds the same protected bytes). An object is Empty (length 0) or
// Holding a secret; setting an empty plaintext makes it Empty.
//
// Threads: an object takes no lock; its owner guards a shared one. Concurrent const calls (Get, comparisons) on one
// object are safe. The process-wide memory key values are made once under a lock and only read afterwards.
//
// Errors (zel::Exception): protecting fails with 5006 (Crypto), unprotecting with 5003 (MissingKey), for any
// standard exception underneath (a secret beyond the int range of the cipher); zel::Exceptions pass on with a
// 9014 frame. The text forms (Set from a ciphertext, GetEncrypted) raise the encrypted-data format's errors, see
// below. Set(plaintext) wipes what is held before it protects, so a failed one leaves the object Empty; every other
// failed call leaves the object as it was. Nothing here is worth retrying.
//
// A SecureString written to a std::ostream writes a redaction, "[secret, N bytes]", never the plaintext.

#include "foundation/CleanJsonFwd.h"
#include "foundation/CleanString.h"
#include "foundation/MemoryBuffer.h"

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace zel {

class SecureString {
 public:
  // Empty.
  SecureString();
  // Set(plaintext).
  SecureString(const CleanString& plaintext);  // NOLINT(google-explicit-constructor): a secret from its clean text
  SecureString(const SecureString& other);
  SecureString& operator=(const SecureString& other);
  // Set(plaintext).
  SecureString& operator=(const CleanString& plaintext);
  // The protected bytes are wiped and freed.
  ~SecureString();

  // Wipes what is held, then protects the plaintext (an empty plaintext leaves the object Empty).
  void Set(const CleanString& plaintext);
  // Logs WARN "Setting SecureString from c-string." and sets the text (a null pointer empties).
  void Set(const char* text);

  // The text forms: a secret stored as the Base64 text of an encrypted-data item (without integrity trailer)
  // under a second secret, as in the bootstrap file.
  //
  // Set from ciphertext: asserts "! ciphertext.empty()" (9001), decrypts under key and sets the plaintext. An empty
  // key or a text that is not a valid item fails with the format's error plus a 9014 frame. A wrong key is not
  // detected (no trailer): the object then holds bytes of the right length that are not the secret. On failure
  // the previous secret stays.
  void Set(const std::string& ciphertext, const SecureString& key);
  void Set(const std::string& ciphertext, const CleanString& key);
  // The value must be a JSON string, the ciphertext (the JSON library's type_error otherwise, passed on). A
  // template only so that nothing converts to a JSON value on the way (Set("text", key) would be ambiguous);
  // it exists for CleanJson alone.
  template <typename Json>
  requires std::same_as<Json, CleanJson>
  void Set(const Json& value, const CleanString& key);
  // The plaintext encrypted under key, as Base64 text of a fresh item (new salt every call). An empty key fails
  // with the format's assertion (9001). The SecureString form adds a 9014 frame to a zel::Exception and turns a
  // standard exception into 5001 (InvalidKey).
  std::string GetEncrypted(const CleanString& key) const;
  std::string GetEncrypted(const SecureString& key) const;

  // The plaintext into out (its contents replaced); an Empty object empties out.
  void Get(CleanString& out) const;
  CleanString Get() const;
  CleanString ToCleanString() const;

  // Wipes the protected bytes and makes the object Empty; an Empty object is left alone.
  void Clear();

  bool IsEmpty() const { return mPlaintextLength == 0; }
  bool NotEmpty() const { return mPlaintextLength != 0; }
  // The plaintext's length in bytes (0 when Empty); the protected form has the same length.
  std::uint64_t GetLength() const { return mPlaintextLength; }

  // Plaintexts compared byte for byte.
  bool operator==(const SecureString& other) const;
  bool operator!=(const SecureString& other) const { return !(*this == other); }
  bool operator==(const std::string& text) const;

  // The protected form of plaintext at the start of out (out unlocked; it stays unlocked), exactly as long as the
  // plaintext. Makes the process-wide memory key values on first use.
  static void EncryptMemory(const CleanString& plaintext, MemoryBuffer& out);
  // out becomes the length plaintext bytes of the protected form at the start of source. Fails (9001 with a 9014
  // frame) when no secret has been protected yet in this process run.
  static void DecryptMemory(const MemoryBuffer& source, std::uint64_t length, CleanString& out);

 private:
  MemoryBuffer mProtectedBytes;        // never locked; the first mPlaintextLength bytes are the protected form
  std::uint64_t mPlaintextLength = 0;  // 0: Empty
};

// The string's text and the plaintext compared as zero-terminated texts with zel::string::SafeStrEqual and a limit
// of 4096 characters: texts that agree beyond that throw std::length_error("sanity_max").
bool operator==(const std::string& text, const SecureString& secret);

// Writes "[secret, N bytes]" (N the plaintext length), never the plaintext.
std::ostream& operator<<(std::ostream& out, const SecureString& secret);

}  // namespace zel
