/*
 * Sets up and runs AES-256-CTR for one item, with an optional HMAC keyed by the same derived key.
 * Each public constructor first delegates to the private one, then obtains a salt and key by
 * derivation, from a KeyFactory or from the caller, and ends in KeyHmacAndCounter, which needs
 * both in place. After that ApplyKeystream turns input into output; it touches neither the HMAC
 * nor the byte count, which are left to the caller.
 */
#include "crypto/CipherContext.h"

#include "crypto/KeyDerivation.h"
#include "crypto/KeyFactory.h"
#include "crypto/Random.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/Log.h"
#include "foundation/StopWatch.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>

namespace zel {
namespace {

// Writing and reading both derive with this count. Another count gives another key for the same
// password and salt, so data written before a change could not be read with its password.
constexpr std::uint64_t kKdfIterations = crypto::KDF_ITEM_ITERATIONS;
constexpr std::uint64_t kKdfProbeIterations = 100;
constexpr std::int64_t kKdfWarnSeconds = 5;
// EVP takes int lengths; long chunks go through in slices of this size.
constexpr std::uint64_t kMaxCipherSlice = 1u << 30;

MemoryBuffer MakeCleanBuffer() {
  return MemoryBuffer(MemoryBuffer::kInlineCapacity, MemoryBuffer::kDefaultMaxCapacity, true);
}

}  // namespace

CipherContext::CipherContext(bool calculateHmac, std::uint64_t payloadSize)
    : mCalculateHmac(calculateHmac),
      mExpectedHmac(MakeCleanBuffer()),
      mPayloadSize(payloadSize),
      mBytesProcessed(0),
      mDerivedKey(MakeCleanBuffer()),
      mSalt(MakeCleanBuffer()),
      mCipher(EVP_CIPHER_CTX_new()) {
  // A throw here skips the destructor, but there is nothing to free. Once this constructor has
  // returned, a throw in the body of a delegating constructor does run the destructor, which frees
  // the cipher context.
  ZEL_ASSERT_NOT_NULL(mCipher);
}

CipherContext::CipherContext(const CleanString& password, std::uint64_t payloadSize, bool calculateHmac)
    : CipherContext(calculateHmac, payloadSize) {
  mPassword.Set(password);
  InitializeNew(password, calculateHmac);
}

CipherContext::CipherContext(const SecureString& password, std::uint64_t payloadSize, bool calculateHmac)
    : CipherContext(calculateHmac, payloadSize) {
  mPassword = password;
  InitializeNew(password.Get(), calculateHmac);
}

CipherContext::CipherContext(KeyFactory& factory, std::uint64_t payloadSize, bool calculateHmac)
    : CipherContext(calculateHmac, payloadSize) {
  InitializeNew(factory, calculateHmac);
  mPassword = factory.GetPassword();
}

CipherContext::CipherContext(const MemoryBuffer& salt, const CleanString& password, std::uint64_t payloadSize,
                             bool calculateHmac)
    : CipherContext(calculateHmac, payloadSize) {
  mSalt = salt;
  ZEL_ASSERT_EQ(salt.GetLockedSize(), zel::crypto::KDF_SALT_SIZE);
  // No timing here: a reader derives once per item and has nothing to compare the time with.
  crypto::Kdf(password, mSalt, mDerivedKey, KEY_SIZE, kKdfIterations);
  KeyHmacAndCounter(calculateHmac);
}

CipherContext::CipherContext(const MemoryBuffer& salt, const unsigned char* key, std::uint64_t payloadSize,
                             bool calculateHmac)
    : CipherContext(calculateHmac, payloadSize) {
  ZEL_ASSERT_NOT_NULL(key);
  mSalt = salt;
  ZEL_ASSERT_EQ(salt.GetLockedSize(), zel::crypto::KDF_SALT_SIZE);
  mDerivedKey.Write(key, KEY_SIZE, 0, 0, KEY_SIZE);
  mDerivedKey.Lock(KEY_SIZE, 0);
  KeyHmacAndCounter(calculateHmac);
}

CipherContext& CipherContext::operator=(const CipherContext& other) {
  if (this == &other) {
    return *this;
  }
  mCalculateHmac = other.mCalculateHmac;
  mDerivedKey = other.mDerivedKey;
  mSalt = other.mSalt;
  // Keyed whatever the HMAC choice is. Plaintext already hashed by the other context does not
  // carry over, whereas the keystream position copied below does.
  mHmac.SetKey(mDerivedKey);
  // The cipher context carries key schedule, counter block and keystream position together.
  ZEL_ASSERT(1 == EVP_CIPHER_CTX_copy(mCipher, other.mCipher));
  return *this;
}

CipherContext::~CipherContext() {
  FreeCipher();
}

void CipherContext::FreeCipher() {
  // EVP_CIPHER_CTX_free cleanses the key schedule and the counter state before it frees them.
  EVP_CIPHER_CTX_free(mCipher);
  mCipher = nullptr;
}

void CipherContext::InitializeNew(const CleanString& password, bool calculateHmac) {
  ZEL_ASSERT(!password.empty());
  crypto::GetRandomBytes(mSalt, crypto::KDF_SALT_SIZE);

  StopWatch watch;
  watch.Start();
  crypto::Kdf(password, mSalt, mDerivedKey, KEY_SIZE, kKdfIterations);
  watch.Stop();

  if (watch.GetElapsedSeconds() <= kKdfWarnSeconds) {
    ZEL_LOG_DEBUG("KDF took " << watch);
  } else {
    ZEL_LOG_WARN("KDF took more than 5 seconds (" << watch << " total)");
    if (IsDebugLoggingEnabled()) {
      // A short derivation shows whether the machine is slow per iteration or was only stalled.
      MemoryBuffer probe = MakeCleanBuffer();
      StopWatch probeWatch;
      probeWatch.Start();
      // Against 10000 iterations, 100 should take about a hundredth of the time: 0.06 seconds
      // beside 6. A much smaller share points to a stall. The key derived here is discarded.
      crypto::Kdf(password, mSalt, probe, KEY_SIZE, kKdfProbeIterations);
      probeWatch.Stop();
      ZEL_LOG_DEBUG("KDF/I took" << probeWatch);
    }
  }
  KeyHmacAndCounter(calculateHmac);
}

void CipherContext::InitializeNew(KeyFactory& factory, bool calculateHmac) {
  StopWatch watch;
  watch.Start();
  factory.Get(mSalt, mDerivedKey);
  watch.Stop();
  ZEL_LOG_DEBUG("Kdf factory took " << watch);
  KeyHmacAndCounter(calculateHmac);
}

void CipherContext::Reinitialize() {
  // The random source and the derivation write only into unlocked buffers.
  mSalt.Unlock();
  mDerivedKey.Unlock();
  InitializeNew(mPassword.Get(), mCalculateHmac);
}

void CipherContext::KeyHmacAndCounter(bool calculateHmac) {
  // The argument does not change mCalculateHmac, which GetActualHmac checks, so a caller of
  // InitializeNew has to pass the same choice as at construction.
  if (calculateHmac) {
    mHmac.SetKey(mDerivedKey);
  }
  InitializeOpenSslContext(mSalt.RawDataConst(crypto::KDF_SALT_SIZE), mDerivedKey.RawDataConst(KEY_SIZE));
}

void CipherContext::InitializeOpenSslContext(const unsigned char* salt, const unsigned char* key) {
  std::array<unsigned char, BLOCK_SIZE> counter{};
  // Salt bytes 8 to 15 affect the key alone. The eight zero bytes count the blocks: the first 16
  // bytes of data use 0, the next 16 use 1.
  std::copy(salt, salt + 8, counter.begin());
  // A fresh initialisation also sets the keystream position back to the start of a block.
  const int result = EVP_EncryptInit_ex(mCipher, EVP_aes_256_ctr(), nullptr, key, counter.data());
  ZEL_ASSERT(1 == result);
}

void CipherContext::ApplyKeystream(const unsigned char* in, unsigned char* out, std::uint64_t count) {
  while (count > 0) {
    const std::uint64_t slice = std::min(count, kMaxCipherSlice);
    int written = 0;
    // CTR encrypts and decrypts by the same XOR, so the encrypt call serves both directions. An
    // input of 2.5 GiB goes through as slices of 1, 1 and 0.5 GiB, each within the range of int.
    const int result = EVP_EncryptUpdate(mCipher, out, &written, in, static_cast<int>(slice));
    ZEL_ASSERT(1 == result);
    // A stream mode holds no partial block back, so the output is as long as the input.
    ZEL_ASSERT_EQ(static_cast<std::uint64_t>(written), slice);
    in += slice;
    out += slice;
    count -= slice;
  }
}

HmacSha1& CipherContext::GetActualHmac() {
  ZEL_ASSERT(mCalculateHmac);
  return mHmac;
}

void CipherContext::AddBytesProcessed(std::uint64_t count) {
  // On overflow SafeInt throws before the assignment, so the old count stays.
  mBytesProcessed = static_cast<std::uint64_t>(SafeInt<std::uint64_t>(mBytesProcessed) + count);
}

}  // namespace zel
