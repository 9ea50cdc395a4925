#include "crypto/FastCipher.h"

#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/MemoryBuffer.h"

#include <openssl/crypto.h>
#include <boost/numeric/conversion/cast.hpp>

// Blowfish has no provider in OpenSSL 3's default set; the EVP route needs the legacy provider loaded, which is
// process-wide set-up for a cipher that only ever runs in memory. The BF_* calls still work, so use them here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>

namespace zel::crypto {
namespace {

// The password has been checked by the caller; count is within the int range.
void CipherBytes(const unsigned char* source, unsigned char* destination, int count, const MemoryBuffer& password,
                 bool encrypt) {
  BF_KEY schedule;
  OPENSSL_cleanse(&schedule, sizeof(schedule));
  const std::uint64_t keyLength = password.GetLockedSize();
  BF_set_key(&schedule, boost::numeric_cast<int>(keyLength), password.RawDataConst(keyLength, 0));

  unsigned char iv[BF_BLOCK] = {};
  int position = 0;
  BF_cfb64_encrypt(source, destination, count, &schedule, iv, &position, encrypt ? BF_ENCRYPT : BF_DECRYPT);

  // The schedule is key material and the feedback block holds keystream.
  OPENSSL_cleanse(&schedule, sizeof(schedule));
  OPENSSL_cleanse(iv, sizeof(iv));
}

void EncryptDecryptFast(const MemoryBuffer& source, std::uint64_t count, const MemoryBuffer& password,
                        MemoryBuffer& out, bool encrypt) {
  ZEL_ASSERT_GE(password.GetLockedSize(), zel::crypto::ENCRYPT_FAST_MIN_PASSWORD_SIZE);
  const int n = boost::numeric_cast<int>(count);
  unsigned char* destination = out.RawData(static_cast<std::uint64_t>(n), 0);
  const unsigned char* input = source.RawDataConst(static_cast<std::uint64_t>(n), 0);
  CipherBytes(input, destination, n, password, encrypt);
}

}  // namespace

void EncryptFast(const CleanString& plaintext, const MemoryBuffer& password, MemoryBuffer& out) {
  ZEL_ASSERT_GE(password.GetLockedSize(), zel::crypto::ENCRYPT_FAST_MIN_PASSWORD_SIZE);
  const int n = boost::numeric_cast<int>(plaintext.size());
  unsigned char* destination = out.RawData(static_cast<std::uint64_t>(n), 0);
  CipherBytes(reinterpret_cast<const unsigned char*>(plaintext.data()), destination, n, password, true);
}

void EncryptFast(const MemoryBuffer& source, std::uint64_t count, const MemoryBuffer& password, MemoryBuffer& out) {
  EncryptDecryptFast(source, count, password, out, true);
}

void DecryptFast(const MemoryBuffer& source, std::uint64_t count, const MemoryBuffer& password, MemoryBuffer& out) {
  EncryptDecryptFast(source, count, password, out, false);
}

}  // namespace zel::crypto

#pragma GCC diagnostic pop
