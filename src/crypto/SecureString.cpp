#include "crypto/SecureString.h"

#include "crypto/FastCipher.h"
#include "crypto/Random.h"
#include "foundation/Checks.h"
#include "foundation/StringHelpers.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <ostream>
#include <string_view>

namespace zel {
namespace {

constexpr std::uint64_t kMaxCapacity = MemoryBuffer::kDefaultMaxCapacity;
constexpr std::uint64_t kRandomValueSize = 16;

// Four of its characters (44 to 47) enter the memory key, so that the key is not made of random values alone.
constexpr std::string_view kFixedText = "Stow agent memory protection: each secret in this process is kept enciphered.";
static_assert(kFixedText.size() == 77);

// The process-wide values the memory key is built from: made once, at the first protection, then only read.
struct MemoryKeyValues {
  boost::mutex generationLock;
  // Set (release) once both values below exist; they are not written afterwards.
  std::atomic<bool> ready{false};
  MemoryBuffer baseKey{MemoryBuffer::kInlineCapacity, kMaxCapacity, true};  // locked at 16 once made
  boost::shared_ptr<MemoryBuffer> secondValue;
};

// Never destroyed: secrets may be read while other static objects are torn down.
MemoryKeyValues& KeyValues() {
  static auto* values = new MemoryKeyValues();
  return *values;
}

void MakeKeyValuesOnce() {
  MemoryKeyValues& values = KeyValues();
  if (values.ready.load(std::memory_order_acquire)) {
    return;
  }
  boost::lock_guard<boost::mutex> lock(values.generationLock);
  if (values.baseKey.IsLocked()) {
    return;
  }
  auto second = boost::make_shared<MemoryBuffer>(MemoryBuffer::kInlineCapacity, kMaxCapacity, true);
  crypto::GetRandomBytes(*second, kRandomValueSize);
  crypto::GetRandomBytes(values.baseKey, kRandomValueSize);
  values.secondValue = second;
  values.ready.store(true, std::memory_order_release);
}

// The 20-byte memory key in a clean working copy of the base key (wiped when the copy ends).
MemoryBuffer BuildMemoryKey() {
  MemoryKeyValues& values = KeyValues();
  if (!values.ready.load(std::memory_order_acquire)) {
    // Nothing has been protected yet: the base key is not locked, and its locked size fails as such.
    boost::lock_guard<boost::mutex> lock(values.generationLock);
    (void)values.baseKey.GetLockedSize();
  }
  MemoryBuffer key(values.baseKey);
  key.Unlock();
  key.Write(kFixedText.data(), kFixedText.size(), 44, kRandomValueSize, 4);
  key.Write(*values.secondValue, 3, 1, 8);
  key.Lock(kRandomValueSize + 4, 0);
  return key;
}

}  // namespace

SecureString::SecureString() : mProtectedBytes(MemoryBuffer::kInlineCapacity, kMaxCapacity, true) {}

SecureString::SecureString(const CleanString& plaintext) : SecureString() {
  Set(plaintext);
}

SecureString::SecureString(const SecureString& other)
    : mProtectedBytes(other.mProtectedBytes), mPlaintextLength(other.mPlaintextLength) {}

SecureString& SecureString::operator=(const SecureString& other) {
  if (this != &other) {
    mProtectedBytes = other.mProtectedBytes;
    mPlaintextLength = other.mPlaintextLength;
  }
  return *this;
}

SecureString& SecureString::operator=(const CleanString& plaintext) {
  Set(plaintext);
  return *this;
}

SecureString::~SecureString() = default;

void SecureString::Set(const CleanString& plaintext) {
  Clear();
  if (!plaintext.empty()) {
    EncryptMemory(plaintext, mProtectedBytes);
    mPlaintextLength = plaintext.size();
  }
}

void SecureString::Set(const char* text) {
  ZEL_LOG_WARN("Setting SecureString from c-string.");
  Set(CleanString(text));
}

void SecureString::Get(CleanString& out) const {
  if (IsEmpty()) {
    out.clear();
    return;
  }
  DecryptMemory(mProtectedBytes, mPlaintextLength, out);
}

CleanString SecureString::Get() const {
  CleanString plaintext;
  Get(plaintext);
  return plaintext;
}

CleanString SecureString::ToCleanString() const {
  return Get();
}

void SecureString::Clear() {
  if (NotEmpty()) {
    mProtectedBytes.WipeAll();
    mPlaintextLength = 0;
  }
}

bool SecureString::operator==(const SecureString& other) const {
  if (mPlaintextLength != other.mPlaintextLength) {
    return false;
  }
  return Get() == other.Get();
}

bool SecureString::operator==(const std::string& text) const {
  return Get() == text;
}

void SecureString::EncryptMemory(const CleanString& plaintext, MemoryBuffer& out) {
  try {
    MakeKeyValuesOnce();
    const MemoryBuffer key = BuildMemoryKey();
    crypto::EncryptFast(plaintext, key, out);
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::Crypto)
}

void SecureString::DecryptMemory(const MemoryBuffer& source, std::uint64_t length, CleanString& out) {
  try {
    const MemoryBuffer key = BuildMemoryKey();
    MemoryBuffer plaintext(MemoryBuffer::kInlineCapacity, kMaxCapacity, true);
    crypto::DecryptFast(source, length, key, plaintext);
    out.assign(reinterpret_cast<const char*>(plaintext.RawDataConst(length, 0)), length);
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::MissingKey)
}

bool operator==(const std::string& text, const SecureString& secret) {
  const CleanString plaintext = secret.Get();
  return string::SafeStrEqual(text.c_str(), plaintext.c_str(), 4096);
}

std::ostream& operator<<(std::ostream& out, const SecureString& secret) {
  return out << "[secret, " << secret.GetLength() << " bytes]";
}

}  // namespace zel
