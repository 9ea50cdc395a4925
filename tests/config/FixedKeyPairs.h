#pragma once

// Test support for the configuration library: two fixed RSA key pairs (data/test-key-1.pem and -2.pem, made for
// the tests and used nowhere else), so that no test waits for a key generation, and key sources that hand them
// out.

#include "config/BootstrapConfig.h"
#include "crypto/RsaKeyPair.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

namespace zel::test {

// Pair 1 or 2, read once per process.
inline const RsaKeyPair& FixedKeyPair(int which) {
  static const auto load = [](const char* name) {
    std::ifstream in(std::string(STOW_CONFIG_TEST_DATA) + "/" + name, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (key == nullptr) {
      throw std::runtime_error(std::string("cannot read the test key ") + name);
    }
    auto* pair = new RsaKeyPair(key);  // kept for the process
    EVP_PKEY_free(key);
    return pair;
  };
  static const RsaKeyPair* const first = load("test-key-1.pem");
  static const RsaKeyPair* const second = load("test-key-2.pem");
  return which == 1 ? *first : *second;
}

// A key source handing out copies of pair `which`, counting the calls in *made when given.
inline RsaKeySource FixedKeySource(int which = 2, std::atomic<int>* made = nullptr) {
  return [which, made] {
    if (made != nullptr) {
      ++*made;
    }
    return std::make_shared<RsaKeyPair>(FixedKeyPair(which));
  };
}

}  // namespace zel::test
