/*
 * Computes HMAC-SHA1 over a message fed in pieces, using OpenSSL's EVP_MAC interface. A key must
 * be set, by constructor or SetKey, before Update accepts data. The text and binary getters
 * finalize on demand and then serve the stored digest until another Update begins a new message
 * under the same key.
 */
#include "crypto/HmacSha1.h"

#include "crypto/OpenSslInit.h"
#include "foundation/Checks.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <boost/numeric/conversion/cast.hpp>

namespace zel {
namespace {

constexpr std::uint64_t kReservedBytes = 512;

// Fetched once: every cipher context makes an HMAC object, and fetching takes the provider store's locks. Never
// freed, so that it outlives every static user.
EVP_MAC* HmacMethod() {
  // Initialization of a function-local static is thread-safe, so concurrent first callers share
  // one fetch. A null result is kept too, and fails the assertion when a context is created.
  static EVP_MAC* const method = [] {
    OpenSslInit::Initialize();
    return EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  }();
  return method;
}

}  // namespace

HmacSha1::HmacSha1()
    : mInitialized(false),
      mKey(kReservedBytes, MemoryBuffer::kDefaultMaxCapacity, true),
      mContext(nullptr),
      mLastFinalizedHmac(kReservedBytes, MemoryBuffer::kDefaultMaxCapacity, true),
      mFinalized(false) {
  OpenSslInit::Initialize();
}

HmacSha1::HmacSha1(const MemoryBuffer& key)
    : mInitialized(false),
      mKey(key),
      mContext(nullptr),
      mLastFinalizedHmac(kReservedBytes, MemoryBuffer::kDefaultMaxCapacity, true),
      mFinalized(false) {
  // The locked size is the key length, and at least 9 bytes are required here.
  ZEL_ASSERT(key.IsLocked());
  ZEL_ASSERT(key.GetLockedSize() > 8);
  InitializeHmacContext();
}

HmacSha1::~HmacSha1() {
  // Frees (and cleanses) the keyed state; the clean buffers wipe themselves.
  EVP_MAC_CTX_free(mContext);
}

void HmacSha1::SetKey(const MemoryBuffer& key) {
  mKey = key;
  InitializeHmacContext();
}

void HmacSha1::InitializeHmacContext() {
  if (mContext == nullptr) {
    EVP_MAC* method = HmacMethod();
    ZEL_ASSERT_NOT_NULL(method);
    mContext = EVP_MAC_CTX_new(method);
    ZEL_ASSERT_NOT_NULL(mContext);
  }
  char digestName[] = "SHA1";
  // Length 0 makes OpenSSL measure the name with strlen.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                               OSSL_PARAM_construct_end()};
  // Re-initialising with the key starts a new message on the same context, whatever its state.
  ZEL_ASSERT(0 != EVP_MAC_init(mContext, mKey.RawDataConst(mKey.GetLockedSize()),
                               boost::numeric_cast<int>(mKey.GetLockedSize()), params));
  mInitialized = true;
}

void HmacSha1::Update(const MemoryBuffer& data, std::uint64_t len) {
  ZEL_ASSERT(mInitialized);
  ZEL_ASSERT(0 != EVP_MAC_update(mContext, data.RawDataConst(len), len));
  // Marks the stored digest as stale, so the next getter finalizes again.
  mFinalized = false;
}

void HmacSha1::Update(const MemoryBuffer& data, std::uint64_t len, std::uint64_t offset) {
  ZEL_ASSERT(mInitialized);
  data.VerifyCapacity(len, offset);
  ZEL_ASSERT(0 != EVP_MAC_update(mContext, data.RawDataConst(len, offset), len));
  mFinalized = false;
}

void HmacSha1::Update(const void* data, std::uint64_t len) {
  ZEL_ASSERT(mInitialized);
  ZEL_ASSERT(0 != EVP_MAC_update(mContext, reinterpret_cast<const uint8_t*>(data), len));
  mFinalized = false;
}

void HmacSha1::Finalize() {
  ZEL_ASSERT(mInitialized);
  ZEL_ASSERT(!mFinalized);
  // An earlier digest left this buffer locked, and it must be writable again.
  if (mLastFinalizedHmac.IsLocked()) {
    mLastFinalizedHmac.Unlock();
  }
  std::size_t md_len = crypto::HMAC_SHA1_SIZE_BYTES;
  ZEL_ASSERT(0 != EVP_MAC_final(mContext, mLastFinalizedHmac.RawData(md_len), &md_len, md_len));
  // A finished EVP_MAC context takes no more data until re-initialised, so it is rekeyed here,
  // ready for the next message.
  Reset();
  mLastFinalizedHmac.Lock(md_len, 0);
  mFinalized = true;
}

void HmacSha1::Reset() {
  InitializeHmacContext();
}

void HmacSha1::EnsureFinalized() {
  // With no Update since the key was first set, this yields the HMAC of the empty message.
  if (!mFinalized) {
    Finalize();
  }
  ZEL_ASSERT(mFinalized);
}

std::string HmacSha1::ToHex() {
  EnsureFinalized();
  return mLastFinalizedHmac.ToHexString();
}

std::string HmacSha1::ToBase64() {
  EnsureFinalized();
  return mLastFinalizedHmac.ToBase64('=', '+', '/');
}

// The reference points at the internal buffer, which the next finalization overwrites; copy it to
// keep a digest across messages.
const MemoryBuffer& HmacSha1::ToBinary() {
  EnsureFinalized();
  return mLastFinalizedHmac;
}

}  // namespace zel
