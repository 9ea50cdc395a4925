#pragma once

// zel::RsaKeyPair: the agent's own 2048-bit RSA key pair. The account service encrypts volume passwords to its
// public key; the agent decrypts them with PrivateDecrypt, and encrypts a volume password to itself with
// PublicEncrypt (PKCS #1 v1.5 padding both ways).
//
// The private key never stays in OpenSSL's form: the pair keeps it as key-pair JSON text in a zel::SecureString
// (eight members "d", "dmp", "dmq", "e", "iqmp", "n", "p", "q", each a number in BignumToHex form, written compact
// with the members sorted). Every operation that needs the key parses that text, builds and fully checks an
// OpenSSL key (primality tests included), uses it and releases it before returning, also when it fails.
// Serialized form: that text encrypted under a caller's password with zel::string::Encrypt (Base64, no trailer).
//
// States: invalid (no key) or valid. Every key operation on an invalid pair asserts "mIsValid" (9001).
//
// Errors (zel::Exception):
//   5001 InvalidKey   generation fails; a key that fails the key check ("Invalid key pair"); the PEM cannot be
//                     written
//   5003 MissingKey   RSA encryption fails (a plaintext over 245 bytes, the limit of the padding)
//   5006 Crypto       RSA decryption fails (wrong key, bad padding, wrong length); the message quotes the
//                     ciphertext text between "--->" and "<---"
//   5007 Malformed    key-pair text that is not JSON, not an object, or lacks a member or has a non-string one
//   9001              a broken precondition
// Nothing is worth retrying.
//
// Threads: no lock and no OpenSSL state between calls; one thread at a time per object (const calls may run
// concurrently).

#include "crypto/SecureString.h"
#include "foundation/CleanJsonFwd.h"
#include "foundation/CleanString.h"

#include <openssl/types.h>

#include <string>

namespace zel {

// The public half, in BignumToHex form: a key of this system has a 512-character modulus and the exponent
// "010001".
struct RsaPublicKey {
  CleanString modulusHex;
  CleanString exponentHex;

  // {"ExponentHex": exponentHex, "ModulusHex": modulusHex}, the registration form of the "/v1.0" dialect.
  CleanJson ToJson() const;
  // {"exponent": <exponentHex read as a signed 32-bit decimal number>, "modulus": modulusHex}, the "/v2" form.
  // The account service expects the exponent 65537 ("010001") as the integer 10001. A text that is not a decimal
  // number (with an optional sign) in the int32 range throws boost::bad_lexical_cast (a std::bad_cast).
  CleanJson ToJsonV2() const;
};

class RsaKeyPair {
 public:
  // true: a freshly generated key (2048 bits, exponent 65537), valid (5001 when generation fails); false: an
  // empty, invalid pair.
  explicit RsaKeyPair(bool generate);
  // The numbers of an OpenSSL RSA key (which must hold the private half and pass the key check, 5001 "Invalid key
  // pair" otherwise); the caller keeps and releases its key.
  explicit RsaKeyPair(EVP_PKEY* key);
  // An invalid pair, then Deserialize(serialized, password).
  RsaKeyPair(const std::string& serialized, const CleanString& password);

  RsaKeyPair(const RsaKeyPair& other) = default;
  // Clear, then take the other pair's key when it is valid.
  RsaKeyPair& operator=(const RsaKeyPair& other);

  // A valid pair equals another holding the same key-pair text; an invalid one equals an invalid one.
  bool operator==(const RsaKeyPair& other) const;
  bool operator!=(const RsaKeyPair& other) const { return !(*this == other); }

  bool IsValid() const { return mIsValid; }

  RsaPublicKey GetPublicKey() const;
  // The public key as PEM text of its X.509 SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----").
  std::string GetPublicKeyPem() const;

  // The key-pair text encrypted under password (zel::string::Encrypt). Asserts "mKeypairJson.NotEmpty()" too.
  std::string Serialize(const CleanString& password) const;
  // Decrypts, checks and takes the key; valid afterwards. The format's errors pass on unchanged; a text that
  // is not a key (a wrong password gives such text) fails the check with a 9014 frame. On failure the pair stays
  // as it was.
  void Deserialize(const std::string& serialized, const CleanString& password);

  // Lower-case hexadecimal text of the 256-byte RSA ciphertext of the plaintext's bytes.
  std::string PublicEncrypt(const CleanString& plaintext) const;
  // The plaintext of a ciphertext given as hexadecimal text (either case) or, when it is not all hex digits, as
  // Base64 text. A decoded length other than 256 is logged at WARN ("Key length is abnormal: ") and tried anyway.
  SecureString PrivateDecrypt(const std::string& ciphertext) const;

  // Invalid; the key text is wiped.
  void Clear();

 private:
  SecureString mKeypairJson;  // the key-pair JSON text; empty while invalid
  bool mIsValid = false;
};

namespace crypto {

// BN_bn2hex form: upper-case digits, most significant byte first, two digits per byte without leading zero bytes,
// "0" for zero, a leading "-" when negative. Asserts "NULL != num".
CleanString BignumToHex(const BIGNUM* num);
// A new number, released by the caller (BN_clear_free); either case. Asserts "! hex.empty()" and
// "0 != BN_hex2bn(&bignum, hex.c_str())" (no hex digit at the start).
BIGNUM* HexToBignum(const CleanString& hex);

}  // namespace crypto
}  // namespace zel
