#include "crypto/Digest.h"

#include "crypto/OpenSslInit.h"
#include "foundation/Checks.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <boost/format.hpp>

namespace zel {

Digest::Digest(int nid)
    : mContext(nullptr),
      mMd(nullptr),
      mLastFinalizedDigest(MemoryBuffer::kInlineCapacity, MemoryBuffer::kDefaultMaxCapacity, true),
      mFinalized(false) {
  OpenSslInit::Initialize();
  const char* shortName = OBJ_nid2sn(nid);
  if (shortName != nullptr) {
    // An explicit fetch spares every later initialisation the implicit look-up of a legacy method.
    mMd = EVP_MD_fetch(nullptr, shortName, nullptr);
  }
  if (mMd == nullptr) {
    // A failed look-up leaves its reason on this thread's error queue, where a later check would find it.
    ERR_clear_error();
    ZEL_THROW(ExCode::InvalidItem, boost::format("Digest type %d not recognized") % nid);
  }
  try {
    InitializeDigestContext();
  } catch (...) {
    EVP_MD_CTX_free(mContext);
    EVP_MD_free(mMd);
    throw;
  }
}

Digest::~Digest() {
  EVP_MD_CTX_free(mContext);
  EVP_MD_free(mMd);
}

void Digest::InitializeDigestContext() {
  if (mContext == nullptr) {
    mContext = EVP_MD_CTX_new();
    ZEL_ASSERT_NOT_NULL(mContext);
  }
  ZEL_ASSERT(0 != EVP_DigestInit_ex(mContext, mMd, NULL));
}

void Digest::Update(const MemoryBuffer& data, std::uint64_t len) {
  ZEL_ASSERT(0 != EVP_DigestUpdate(mContext, data.RawDataConst(len), len));
  mFinalized = false;
}

void Digest::Update(const MemoryBuffer& data, std::uint64_t len, std::uint64_t offset) {
  data.VerifyCapacity(len, offset);
  ZEL_ASSERT(0 != EVP_DigestUpdate(mContext, data.RawDataConst(len, offset), len));
  mFinalized = false;
}

void Digest::Update(const void* data, std::uint64_t len) {
  ZEL_ASSERT(0 != EVP_DigestUpdate(mContext, data, len));
  mFinalized = false;
}

void Digest::Finalize() {
  ZEL_ASSERT(!mFinalized);
  unsigned int md_len = static_cast<unsigned int>(EVP_MD_get_size(mMd));
  if (mLastFinalizedDigest.IsLocked()) {
    mLastFinalizedDigest.Unlock();
  }
  ZEL_ASSERT(0 != EVP_DigestFinal(mContext, mLastFinalizedDigest.RawData(md_len), &md_len));
  Reset();
  mLastFinalizedDigest.Lock(md_len, 0);
  mFinalized = true;
}

void Digest::Reset() {
  // The same context object is reinitialised: the running state is discarded just the same, without an allocation.
  EVP_MD_CTX_reset(mContext);
  InitializeDigestContext();
  // A result asked for now covers the empty input since the reset, never the digest finalized before it (an empty
  // file digested after another file would otherwise carry that file's digest).
  mFinalized = false;
}

void Digest::EnsureFinalized() {
  if (!mFinalized) {
    Finalize();
  }
  ZEL_ASSERT(mFinalized);
}

std::string Digest::ToHex() {
  EnsureFinalized();
  return mLastFinalizedDigest.ToHexString();
}

std::string Digest::ToBase64() {
  EnsureFinalized();
  return mLastFinalizedDigest.ToBase64('=', '+', '/');
}

const MemoryBuffer& Digest::ToBinary() {
  EnsureFinalized();
  return mLastFinalizedDigest;
}

}  // namespace zel
