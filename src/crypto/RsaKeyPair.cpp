/*
 * Creates, stores and uses RSA key pairs through OpenSSL. An object holds no OpenSSL key, only the
 * pair as JSON text of hexadecimal numbers and a validity flag. Text first enters through
 * RsaToJson, from a generated or given key, or through Deserialize, from an encrypted record, and
 * passes CheckKey either way before the flag is set. GetPublicKey, GetPublicKeyPem, PublicEncrypt
 * and PrivateDecrypt assert the flag, then rebuild and recheck a temporary key with JsonToRsa, so
 * each such call pays for the full check. OpenSSL reports through a per-thread error queue, which
 * is cleared before a step whose failure message quotes it.
 */
#include "crypto/RsaKeyPair.h"

#include "crypto/EncryptedData.h"
#include "foundation/Checks.h"
#include "foundation/CleanJson.h"
#include "foundation/Hexadecimal.h"
#include "foundation/MemoryBuffer.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <boost/lexical_cast.hpp>
#include <boost/thread/exceptions.hpp>

#include <cstdint>
#include <memory>

namespace zel {
namespace {

constexpr unsigned kModulusBits = 2048;
constexpr unsigned long kPublicExponent = 65537;
// 2048 bits / 8 = 256 bytes, one RSA block at the key size above. A different length causes a log
// warning but does not stop the operation.
constexpr std::uint64_t kExpectedCiphertextSize = 256;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct BignumDeleter {
  // Wipes the number's memory before freeing it, because d, p, q and the CRT numbers pass through
  // this type.
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ParamBuilderDeleter {
  void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
};
// The parameters carry the private numbers: wipe them before they go.
struct ParamsDeleter {
  void operator()(OSSL_PARAM* params) const {
    // The array ends at the entry with a null key. The wipe has to precede OSSL_PARAM_free, which
    // releases the data together with the array.
    for (OSSL_PARAM* param = params; param->key != nullptr; ++param) {
      OPENSSL_cleanse(param->data, param->data_size);
    }
    OSSL_PARAM_free(params);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using ParamBuilderPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBuilderDeleter>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, ParamsDeleter>;

// The entries of the calling thread's error queue, oldest first, each followed by " -- "; the queue ends empty.
std::string GetOpenSslErrors() {
  std::string text;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char buffer[256] = {};
    ERR_error_string_n(code, buffer, 255);
    text += buffer;
    text += " -- ";
  }
  return text;
}

// OpenSSL's full check of a private key (the checks of RSA_check_key: primality of p and q, n = pq, d and the CRT
// numbers consistent with e).
void CheckKey(EVP_PKEY* key) {
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // A key of another type could pass its own check, so the type is tested too: the code that
  // follows relies on RSA numbers being present.
  if (!context || EVP_PKEY_is_a(key, "RSA") != 1 || EVP_PKEY_check(context.get()) != 1) {
    // The reasons are not reported here; leaving them queued would pollute a later message that quotes the queue.
    ERR_clear_error();
    ZEL_THROW(ExCode::InvalidKey, "Invalid key pair");
  }
}

// Reads one number of the key by its OpenSSL parameter name. The pointer starts null, so OpenSSL
// allocates the number, and the caller owns it through the returned BignumPtr.
BignumPtr GetNumber(const EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) {
    ERR_clear_error();
    ZEL_THROW(ExCode::InvalidKey, "Invalid key pair");
  }
  return BignumPtr(number);
}

CleanString RsaToJson(EVP_PKEY* rsa) {
  ZEL_ASSERT(NULL != rsa);
  // Checked before any text is written, so a key without its private half, or with numbers that
  // disagree, never becomes a stored pair.
  CheckKey(rsa);
  CleanJson document = CleanJson::object();
  // These pairings must agree with those in JsonToRsa. dmp is d mod (p - 1) and dmq is d mod (q -
  // 1), so exchanging p and q on one side alone would make the rebuilt key fail CheckKey.
  const struct {
    const char* member;
    const char* param;
  } kNumbers[] = {
      {"n", OSSL_PKEY_PARAM_RSA_N},           {"e", OSSL_PKEY_PARAM_RSA_E},
      {"d", OSSL_PKEY_PARAM_RSA_D},           {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
      {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},     {"dmp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
      {"dmq", OSSL_PKEY_PARAM_RSA_EXPONENT2}, {"iqmp", OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
  };
  for (const auto& number : kNumbers) {
    const BignumPtr value = GetNumber(rsa, number.param);
    document[number.member] = crypto::BignumToHex(value.get());
  }
  return DumpCleanJson(document);
}

// One member of the key-pair document as a number.
BignumPtr ReadNumber(const CleanJson& document, const char* member) {
  // Points into the document, which outlives this call, so the secret text is not copied. Lookup
  // and conversion sit in separate try blocks: an absent or non-string member becomes
  // MalformedData, while a conversion failure keeps its own error.
  const CleanString* hex = nullptr;
  try {
    hex = &document.at(member).get_ref<const CleanString&>();
  } catch (const CleanJson::exception& error) {
    ZEL_THROW(ExCode::MalformedData, error.what());
  }
  try {
    return BignumPtr(crypto::HexToBignum(*hex));
  }
  ZEL_CATCH_AND_RETHROW()
}

// A checked OpenSSL key built from key-pair JSON text. Everything built on the way is released on every failure.
PkeyPtr JsonToRsa(const CleanString& text) {
  try {
    const CleanJson document = ParseCleanJson(text);

    // The members are read in this order; the first fault found is the one reported.
    const BignumPtr d = ReadNumber(document, "d");
    const BignumPtr e = ReadNumber(document, "e");
    const BignumPtr n = ReadNumber(document, "n");
    const BignumPtr q = ReadNumber(document, "q");
    const BignumPtr p = ReadNumber(document, "p");
    const BignumPtr iqmp = ReadNumber(document, "iqmp");
    const BignumPtr dmq = ReadNumber(document, "dmq");
    const BignumPtr dmp = ReadNumber(document, "dmp");

    ParamBuilderPtr builder(OSSL_PARAM_BLD_new());
    ZEL_ASSERT_NOT_NULL(builder);
    // The builder refers to these numbers without copying them, so they must stay alive until
    // OSSL_PARAM_BLD_to_param has run. The first failed push stops the chain.
    const bool pushed = OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
                        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1 &&
                        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) == 1 &&
                        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) == 1 &&
                        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) == 1 &&
                        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp.get()) == 1 &&
                        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq.get()) == 1 &&
                        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()) == 1;
    ZEL_ASSERT(pushed);
    const ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    ZEL_ASSERT_NOT_NULL(params);

    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    ZEL_ASSERT_NOT_NULL(context);
    // Stays null when either call below fails, so the assertion after the wrapper is what reports
    // the failure. The queue is emptied first because that message does not quote it.
    EVP_PKEY* built = nullptr;
    if (EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &built, EVP_PKEY_KEYPAIR, params.get()) != 1) {
      ERR_clear_error();
    }
    PkeyPtr rsa(built);
    ZEL_ASSERT(NULL != rsa);
    CheckKey(rsa.get());
    return rsa;
  } catch (const boost::thread_interrupted&) {
    // An interruption is passed on unchanged, so that it is not taken for a fault in the key text.
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  }
}

}  // namespace

namespace crypto {

// Writes two upper-case digits for each byte, with a leading zero where needed: 65537 becomes
// "010001", and a 2048-bit modulus becomes 512 digits.
CleanString BignumToHex(const BIGNUM* num) {
  ZEL_ASSERT(NULL != num);
  char* hex = BN_bn2hex(num);
  ZEL_ASSERT_NOT_NULL(hex);
  CleanString text(hex);
  // The text from BN_bn2hex may be a private number, so it is wiped as it is freed. The extra byte
  // is the terminating null.
  OPENSSL_clear_free(hex, text.size() + 1);
  return text;
}

BIGNUM* HexToBignum(const CleanString& hex) {
  // The expressions are the failures' messages, spacing included.
  // clang-format off
  ZEL_ASSERT(! hex.empty());
  // Must be null on entry, so that BN_hex2bn allocates a new number instead of writing to an
  // existing one. It returns the count of characters read, 0 on failure. The caller owns the
  // result; ReadNumber wraps it at once.
  BIGNUM* bignum = nullptr;
  ZEL_ASSERT(0 != BN_hex2bn(&bignum, hex.c_str()));
  // clang-format on
  return bignum;
}

}  // namespace crypto

CleanJson RsaPublicKey::ToJson() const {
  CleanJson document = CleanJson::object();
  document["ModulusHex"] = modulusHex;
  document["ExponentHex"] = exponentHex;
  return document;
}

CleanJson RsaPublicKey::ToJsonV2() const {
  CleanJson document = CleanJson::object();
  document["modulus"] = modulusHex;
  document["exponent"] = boost::lexical_cast<std::int32_t>(exponentHex.data(), exponentHex.size());
  return document;
}

RsaKeyPair::RsaKeyPair(bool generate) {
  if (!generate) {
    return;
  }
  // Drops entries left by earlier calls on this thread, so that the message below quotes only this
  // attempt.
  ERR_clear_error();
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  const BignumPtr exponent(BN_new());
  EVP_PKEY* generated = nullptr;
  if (context && exponent && BN_set_word(exponent.get(), kPublicExponent) == 1 &&
      EVP_PKEY_keygen_init(context.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(kModulusBits)) == 1 &&
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) == 1) {
    EVP_PKEY_generate(context.get(), &generated);
  }
  // The pointer is still null if a setup step or the generation itself failed, so this one test
  // covers them all.
  const PkeyPtr key(generated);
  if (!key) {
    ZEL_THROW(ExCode::InvalidKey, "Could not generate a new RSA key. OpenSSL returned " + GetOpenSslErrors());
  }
  try {
    mKeypairJson = RsaToJson(key.get());
  }
  ZEL_CATCH_AND_RETHROW()
  mIsValid = true;
}

// Only reads the key: ownership stays with the caller, who still has to free it. A null key fails
// the assertion in RsaToJson.
RsaKeyPair::RsaKeyPair(EVP_PKEY* key) {
  try {
    mKeypairJson = RsaToJson(key);
  }
  ZEL_CATCH_AND_RETHROW()
  mIsValid = true;
}

RsaKeyPair::RsaKeyPair(const std::string& serialized, const CleanString& password) {
  Deserialize(serialized, password);
}

RsaKeyPair& RsaKeyPair::operator=(const RsaKeyPair& other) {
  // Clearing first would lose the key on self-assignment.
  if (this == &other) {
    return *this;
  }
  // An invalid source leaves this object cleared, with no trace of the pair it held before.
  Clear();
  if (other.mIsValid) {
    mKeypairJson = other.mKeypairJson;
    mIsValid = true;
  }
  return *this;
}

// Two invalid objects are equal. Valid ones are compared by their stored text, and Deserialize
// keeps the text as it was read, so the same numbers laid out differently in JSON count as
// unequal.
bool RsaKeyPair::operator==(const RsaKeyPair& other) const {
  if (!mIsValid) {
    return !other.mIsValid;
  }
  return other.mIsValid && mKeypairJson == other.mKeypairJson;
}

// Text and flag go together, because the methods that use the pair trust the flag to mean that
// checked text is present.
void RsaKeyPair::Clear() {
  mKeypairJson.Clear();
  mIsValid = false;
}

// Rebuilds the whole pair although only n and e are returned, since JsonToRsa needs all eight
// numbers.
RsaPublicKey RsaKeyPair::GetPublicKey() const {
  ZEL_ASSERT(mIsValid);
  const PkeyPtr key = JsonToRsa(mKeypairJson.Get());
  RsaPublicKey publicKey;
  // The temporary number lives until the end of the statement, long enough for BignumToHex to copy
  // its digits.
  publicKey.modulusHex = crypto::BignumToHex(GetNumber(key.get(), OSSL_PKEY_PARAM_RSA_N).get());
  publicKey.exponentHex = crypto::BignumToHex(GetNumber(key.get(), OSSL_PKEY_PARAM_RSA_E).get());
  return publicKey;
}

std::string RsaKeyPair::GetPublicKeyPem() const {
  ZEL_ASSERT(mIsValid);
  const PkeyPtr key = JsonToRsa(mKeypairJson.Get());
  ERR_clear_error();
  // For an RSA key this is the same SubjectPublicKeyInfo that PEM_write_bio_RSA_PUBKEY writes.
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
    bio.reset();
    ZEL_THROW(ExCode::InvalidKey,
              "Could not serialize the public key. OpenSSL returned an error. " + GetOpenSslErrors());
  }
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO and has no terminating null, so the text is
  // copied by length before the BIO is released.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string RsaKeyPair::Serialize(const CleanString& password) const {
  ZEL_ASSERT(mIsValid);
  ZEL_ASSERT(mKeypairJson.NotEmpty());
  return string::Encrypt(mKeypairJson.Get(), password);
}

// Replaces the pair only after the new text has been decrypted and checked. An exception from
// either step leaves the earlier text and flag as they were.
void RsaKeyPair::Deserialize(const std::string& serialized, const CleanString& password) {
  CleanString text;
  string::Decrypt(serialized, password, text);
  try {
    // The key built here is dropped at once; the call serves to reject text that does not describe
    // a consistent pair.
    JsonToRsa(text);
  }
  ZEL_CATCH_AND_RETHROW()
  mKeypairJson = text;
  mIsValid = true;
}

// The padding contains random bytes, so encrypting the same text twice gives different results,
// and ciphertexts cannot be compared to find equal plaintexts.
std::string RsaKeyPair::PublicEncrypt(const CleanString& plaintext) const {
  ZEL_ASSERT(mIsValid);
  const PkeyPtr key = JsonToRsa(mKeypairJson.Get());
  ERR_clear_error();
  const auto size = static_cast<std::uint64_t>(EVP_PKEY_get_size(key.get()));
  MemoryBuffer encrypted(size, MemoryBuffer::kDefaultMaxCapacity, true);
  // Holds the room in the buffer on entry and the number of bytes written afterwards. For a
  // 2048-bit key both are 256, which makes 512 hexadecimal digits.
  std::size_t length = size;
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // A plaintext over 245 bytes (RSA_size - 11) does not fit the padding: encryption fails.
  if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(context.get(), encrypted.RawData(size, 0), &length,
                       reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size()) != 1) {
    ZEL_THROW(ExCode::MissingKey, "OpenSSL returned " + GetOpenSslErrors());
  }
  if (length != kExpectedCiphertextSize) {
    ZEL_LOG_WARN("Key length is abnormal: " << length);
  }
  return string::BytesToHex(encrypted, length);
}

SecureString RsaKeyPair::PrivateDecrypt(const std::string& ciphertext) const {
  ZEL_ASSERT(mIsValid);
  const PkeyPtr key = JsonToRsa(mKeypairJson.Get());

  MemoryBuffer encrypted(MemoryBuffer::kInlineCapacity, MemoryBuffer::kDefaultMaxCapacity, true);
  // The hexadecimal test has to come first: its digits are Base64 characters too, so the 512
  // digits of a 256-byte block would otherwise decode to 384 bytes.
  const std::uint64_t encryptedLength = string::IsHex(ciphertext) ? string::HexToBytes(ciphertext, encrypted)
                                                                  : string::Base64Decode(ciphertext, encrypted);
  if (encryptedLength != kExpectedCiphertextSize) {
    ZEL_LOG_WARN("Key length is abnormal: " << encryptedLength);
  }

  ERR_clear_error();
  const auto size = static_cast<std::uint64_t>(EVP_PKEY_get_size(key.get()));
  // The plaintext is shorter than the block, so a buffer of the key's size always has room: 256
  // bytes for at most 245 of text.
  MemoryBuffer decrypted(size, MemoryBuffer::kDefaultMaxCapacity, true);
  std::size_t length = size;
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(context.get(), decrypted.RawData(size, 0), &length, encrypted.RawDataConst(encryptedLength, 0),
                       encryptedLength) != 1) {
    // The ciphertext carries a volume or account password and this message reaches the logs, which are uploaded on
    // request: name its length, never its text.
    ZEL_THROW(ExCode::Crypto, "OpenSSL returned " + GetOpenSslErrors() + " while trying to decrypt: --->" +
                                  std::to_string(ciphertext.size()) + " characters<---");
  }
  // Decryption has set length to the real size of the plaintext; the rest of the buffer is not
  // part of it. The text is taken by length, as no terminating null is written.
  const CleanString plaintext(reinterpret_cast<const char*>(decrypted.RawDataConst(length, 0)), length);
  return SecureString(plaintext);
}

}  // namespace zel
