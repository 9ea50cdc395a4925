// The text forms of zel::SecureString: a secret to and from the Base64 text of an encrypted-data item, as stored in
// the bootstrap file.

#include "crypto/EncryptedData.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "foundation/CleanJson.h"

namespace zel {

void SecureString::Set(const std::string& ciphertext, const SecureString& key) {
  // The expression is the failure's message, spacing included.
  // clang-format off
  ZEL_ASSERT(! ciphertext.empty());
  // clang-format on
  try {
    const CleanString plainKey = key.Get();
    CleanString plaintext;
    string::Decrypt(ciphertext, plainKey, plaintext);
    Set(plaintext);
  }
  ZEL_CATCH_AND_RETHROW()
}

void SecureString::Set(const std::string& ciphertext, const CleanString& key) {
  // The expression is the failure's message, spacing included.
  // clang-format off
  ZEL_ASSERT(! ciphertext.empty());
  // clang-format on
  try {
    CleanString plaintext;
    string::Decrypt(ciphertext, key, plaintext);
    Set(plaintext);
  }
  ZEL_CATCH_AND_RETHROW()
}

template <typename Json>
requires std::same_as<Json, CleanJson>
void SecureString::Set(const Json& value, const CleanString& key) {
  // A value that is not a string fails here with the JSON library's type_error.
  const CleanString& text = value.template get_ref<const CleanString&>();
  Set(std::string(text.begin(), text.end()), key);
}

template void SecureString::Set<CleanJson>(const CleanJson& value, const CleanString& key);

std::string SecureString::GetEncrypted(const CleanString& key) const {
  return string::Encrypt(Get(), key);
}

std::string SecureString::GetEncrypted(const SecureString& key) const {
  try {
    return string::Encrypt(Get(), key.Get());
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::InvalidKey)
}

}  // namespace zel
