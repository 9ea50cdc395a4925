#include "os/AgentFingerprint.h"

#include "foundation/Checks.h"
#include "foundation/CriticalSection.h"
#include "foundation/Hexadecimal.h"
#include "os/Environment.h"

#include <openssl/evp.h>

namespace zel {
namespace {

// Registration and the first authentication fill the caches while the agent starts; later callers on the task
// pool only read them. The section is recursive: the digest is computed from the text under the same lock, so
// that both answers come from one text.
struct FingerprintCache {
  CriticalSection lock;
  std::string plainText;    // guarded by lock; empty until computed
  std::string fingerprint;  // guarded by lock; empty until computed
};

FingerprintCache& GetFingerprintCache() {
  static FingerprintCache cache;
  return cache;
}

}  // namespace

std::string AgentFingerprint::BuildPlainText(const std::string& username, const std::string& xenId,
                                             const std::string& mac) {
  std::string text = "username:" + username + ";";
  if (!xenId.empty()) {
    text += "xen:" + xenId + ";";
  } else {
    text += "mac:" + mac + ";";
  }
  return text;
}

std::string AgentFingerprint::Digest(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    ZEL_THROW(ExCode::Crypto, "SHA-1 digest of the fingerprint text failed");
  }
  return string::BytesToHex(digest, length);
}

std::string AgentFingerprint::GetFingerprintPlainText(const std::string& username) {
  ZEL_TRACE();
  FingerprintCache& cache = GetFingerprintCache();
  CriticalSection::ScopedLock lock(cache.lock);
  if (!cache.plainText.empty()) {
    return cache.plainText;
  }

  ZEL_LOG_INFO("Received agent user name (" << username << ")");
  const std::string xenId = Environment::GetXenstoreId();
  std::string mac;
  if (!xenId.empty()) {
    ZEL_LOG_INFO("Retrieved agent xen_store id (" << xenId << ")");
  } else {
    // The result is always true; an empty text is how "no usable adapter" shows.
    Environment::GetMacAddress(mac);
    ZEL_LOG_INFO("Retrieved agent MAC address (" << mac << ")");
  }
  cache.plainText = BuildPlainText(username, xenId, mac);
  return cache.plainText;
}

std::string AgentFingerprint::GetFingerprint(const std::string& username) {
  ZEL_TRACE();
  FingerprintCache& cache = GetFingerprintCache();
  CriticalSection::ScopedLock lock(cache.lock);
  if (!cache.fingerprint.empty()) {
    return cache.fingerprint;
  }
  ZEL_ASSERT(!username.empty());
  cache.fingerprint = Digest(GetFingerprintPlainText(username));
  return cache.fingerprint;
}

void AgentFingerprint::ResetCache() {
  FingerprintCache& cache = GetFingerprintCache();
  CriticalSection::ScopedLock lock(cache.lock);
  cache.plainText.clear();
  cache.fingerprint.clear();
}

}  // namespace zel
