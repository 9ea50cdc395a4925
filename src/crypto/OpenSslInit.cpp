#include "crypto/OpenSslInit.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>

#include <atomic>
#include <mutex>

namespace zel {
namespace {

// Constant-initialised, so that Initialize works from any other static initialiser, whatever the order.
std::atomic<bool> gInitialized{false};
std::atomic<OpenSslInit*> gInstance{nullptr};
std::mutex gCreationMutex;

}  // namespace

OpenSslInit::OpenSslInit() {
  // OpenSSL 3 allocates from the C runtime heap by default and takes its own locks, so neither memory functions
  // nor locking callbacks are installed. TLS compression is off by default in OpenSSL 3 (SSL_OP_NO_COMPRESSION);
  // the TLS side of the start-up belongs to the web layer, which links the TLS library.
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

OpenSslInit::~OpenSslInit() {
  // The library's own exit handler frees the rest; it runs after this one because OpenSSL registered it while the
  // instance was being built.
  CONF_modules_unload(1);
}

void OpenSslInit::Initialize() {
  if (gInitialized.load(std::memory_order_acquire)) {
    return;
  }
  std::lock_guard<std::mutex> lock(gCreationMutex);
  if (!gInitialized.load(std::memory_order_relaxed)) {
    gInstance.store(new OpenSslInit(), std::memory_order_relaxed);
    gInitialized.store(true, std::memory_order_release);
  }
}

void OpenSslInit::Shutdown() {
  std::lock_guard<std::mutex> lock(gCreationMutex);
  gInitialized.store(false, std::memory_order_release);
  delete gInstance.exchange(nullptr);
}

bool OpenSslInit::IsInitialized() {
  return gInitialized.load(std::memory_order_acquire);
}

const OpenSslInit* OpenSslInit::GetInstance() {
  return gInstance.load(std::memory_order_acquire);
}

namespace {

// Starts the library during static initialisation and releases it at exit.
struct OpenSslHolder {
  OpenSslHolder() { OpenSslInit::Initialize(); }
  ~OpenSslHolder() { OpenSslInit::Shutdown(); }
};

OpenSslHolder gOpenSslHolder;

}  // namespace

}  // namespace zel
