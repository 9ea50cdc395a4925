#include "crypto/MasterKey.h"

#include "crypto/CipherContext.h"
#include "crypto/EncryptedData.h"
#include "crypto/KeyDerivation.h"
#include "crypto/Random.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/OutsideInputBounds.h"

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

namespace zel {
namespace local {

// The data element in hexadecimal: key text, check-value text and salt.
constexpr std::uint64_t DATAELEMENT_HEX_SIZE = 160;

}  // namespace local

namespace {

constexpr std::uint64_t kEntropyBytes = 32;
constexpr std::uint64_t kCheckValueBytes = 32;
constexpr std::uint64_t kSaltBytes = 16;
constexpr std::uint64_t kDataElementBytes = kEntropyBytes + kCheckValueBytes + kSaltBytes;
// Ten times the item iterations: the check value is computed only when a key is made or read.
constexpr std::uint64_t kKshIterations = 100000;

MemoryBuffer MakeMasterKeyBuffer() {
  return MemoryBuffer(MemoryBuffer::kInlineCapacity, MemoryBuffer::kDefaultMaxCapacity, true);
}

// The check value of a key text: PBKDF2-HMAC-SHA1 of the text with the salt, as lower-case hexadecimal appended
// to result.
void Ksh(const CleanString& entropy, const MemoryBuffer& salt, CleanString& result) {
  ZEL_ASSERT_EQ(entropy.size(), MasterKey::ENTROPY_HEX_SIZE);
  MemoryBuffer derived = MakeMasterKeyBuffer();
  crypto::Kdf(entropy, salt, derived, kCheckValueBytes, kKshIterations);
  derived.ToHexString(kCheckValueBytes, result);
}

bool SameText(const CleanString& a, const CleanString& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

MasterKey::MasterKey(bool generate) : mSalt(MakeMasterKeyBuffer()), mIsValid(false) {
  if (!generate) {
    return;
  }
  MemoryBuffer random = MakeMasterKeyBuffer();
  crypto::GetRandomBytes(random, kEntropyBytes);
  CleanString entropy;
  random.ToHexString(kEntropyBytes, entropy);
  crypto::GetRandomBytes(mSalt, kSaltBytes);
  CleanString hash;
  Ksh(entropy, mSalt, hash);
  try {
    mEntropy.Set(entropy);
    mEntropyHash.Set(hash);
    mIsValid = true;
  }
  ZEL_CATCH_AND_RETHROW()
}

MasterKey::MasterKey(const std::string& serialized, const SecureString& password)
    : mSalt(MakeMasterKeyBuffer()), mIsValid(false) {
  try {
    Deserialize(serialized, password);
  }
  ZEL_CATCH_AND_RETHROW()
}

MasterKey::MasterKey(const MasterKey& other)
    : mEntropy(other.mEntropy), mSalt(MakeMasterKeyBuffer()), mIsValid(other.mIsValid) {}

MasterKey& MasterKey::operator=(const MasterKey& other) {
  if (this == &other) {
    return *this;
  }
  mEntropy = other.mEntropy;
  mIsValid = other.mIsValid;
  // The check value and salt belong to the key they were made for; kept beside another key they would be
  // serialized into a document that no longer reads back. Without them the object serializes no more, as a copy.
  mEntropyHash.Clear();
  mSalt.Unlock();
  mSalt.WipeAll();
  return *this;
}

MasterKey::~MasterKey() = default;

const SecureString& MasterKey::Get() const {
  ZEL_ASSERT(mIsValid);
  return mEntropy;
}

std::string MasterKey::Serialize(const SecureString& password) const {
  try {
    nlohmann::json document = nlohmann::json::object();
    document["Data"] = SerializeData(password);
    document["Id"] = 0;
    document["Version"] = 1;
    // The default object type keeps its members sorted by name, as the stored form wants.
    return document.dump();
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::InvalidKey)
}

std::string MasterKey::SerializeData(const SecureString& password) const {
  CleanString data = mEntropy.Get();
  data += mEntropyHash.Get();
  mSalt.ToHexString(data);
  ZEL_ASSERT_EQ(data.length(), local::DATAELEMENT_HEX_SIZE);

  MemoryBuffer element = MakeMasterKeyBuffer();
  element.LoadHex(data);
  CipherContext context(password, kDataElementBytes, true);
  MemoryBuffer record = MakeMasterKeyBuffer();
  crypto::Encrypt(element, kDataElementBytes, 0, context, record);
  return record.ToHexString();
}

void MasterKey::DeserializeData(std::string serialized, const SecureString& password, CleanString& entropy,
                                CleanString& hash, MemoryBuffer& salt) {
  MemoryBuffer record = MakeMasterKeyBuffer();
  record.LoadHex(serialized);
  MemoryBuffer element = MakeMasterKeyBuffer();
  // Master keys are always written with the trailer; an item without it is refused, not read unchecked.
  crypto::Decrypt(record, password.Get(), element, crypto::TrailerPolicy::Required);

  CleanString serialized_entropy_and_hash;
  element.ToHexString(serialized_entropy_and_hash);
  ZEL_ASSERT_EQ(serialized_entropy_and_hash.length(), local::DATAELEMENT_HEX_SIZE);
  const char* text = serialized_entropy_and_hash.data();
  entropy = CleanString(text, ENTROPY_HEX_SIZE);
  hash = CleanString(text + ENTROPY_HEX_SIZE, ENTROPY_HEX_SIZE);
  if (salt.IsLocked()) {
    salt.Unlock();
  }
  salt.LoadHex(CleanString(text + 2 * ENTROPY_HEX_SIZE, 2 * kSaltBytes));
}

void MasterKey::Deserialize(const std::string& serialized, const SecureString& password) {
  // The record is the volume password's verifier: whoever holds it can test guesses offline, and logs leave the
  // machine when they are uploaded. Its length is all a reader of the log needs.
  ZEL_LOG_INFO("secure debug serialized key {length=" << serialized.size() << "}");
  mIsValid = false;

  CleanString entropy;
  CleanString hash;
  MemoryBuffer salt = MakeMasterKeyBuffer();
  try {
    // Stored in the volume, where others may write: bounded before it is read.
    CheckJsonDepth(serialized, "the volume's master key");
    // Not an object, no "Data" or a "Data" that is not a string: the JSON library's exceptions, turned into 5001.
    const nlohmann::json document = nlohmann::json::parse(serialized);
    DeserializeData(document.at("Data").get<std::string>(), password, entropy, hash, salt);
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::InvalidKey)

  try {
    if (entropy.size() == ENTROPY_HEX_SIZE && hash.size() == ENTROPY_HEX_SIZE) {
      CleanString check;
      Ksh(entropy, salt, check);
      mIsValid = SameText(check, hash);
    }
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::MissingKey)

  if (!mIsValid) {
    ZEL_THROW(ExCode::VolumePassword, "");
  }
  mEntropy.Set(entropy);
  mEntropyHash.Set(hash);
  mSalt = salt;
}

}  // namespace zel
