#pragma once

// Known-answer items of the encrypted-data format, computed outside this code base:
//   key   = hashlib.pbkdf2_hmac("sha1", password, salt, 10000, 32)
//   mac   = hmac.new(key, plaintext, hashlib.sha1).digest()
//   body  = openssl enc -aes-256-ctr -nosalt -K <key> -iv <salt[0:8] + 8 zero bytes>, over plaintext (+ mac)
//   item  = version byte + salt + body
// Shared by the tests of the format, the cipher context, the decrypting stream and the file encryptor, with the
// small helpers they all need.

#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "foundation/Hexadecimal.h"
#include "foundation/MemoryBuffer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace zel::test::vectors {

using zel::test::ThrownError;

inline constexpr const char* kPassword = "correct horse battery staple";
inline constexpr const char* kSaltHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
inline constexpr const char* kPlaintext = "The quick brown fox jumps over the lazy dog.";  // 44 bytes
inline constexpr const char* kKeyHex = "c3f5f27408f4566fb6131da3023ea60d0e0c75de12426ef37745fc3fde24029d";
inline constexpr const char* kMacHex = "93191d681acda9f713a3ca2f09811a25c4c8bd26";

// Version 0x40: 17 + 44 + 20 = 81 bytes.
inline constexpr const char* kItemWithTrailerHex =
    "40a0a1a2a3a4a5a6a7a8a9aaabacadaeaf459b9850d8463345f7cfddd698b3fe17e7b19e14f493f815ac37874a309940ba69ad795a58"
    "58bbff73ce6e363e22e60156028bfafe2ecafa130017d1fd71c1cf";
// Version 0x00: 17 + 44 = 61 bytes.
inline constexpr const char* kItemWithoutTrailerHex =
    "00a0a1a2a3a4a5a6a7a8a9aaabacadaeaf459b9850d8463345f7cfddd698b3fe17e7b19e14f493f815ac37874a309940ba69ad795a58"
    "58bbff73ce6e36";
// The empty plaintext with trailer: 37 bytes, the trailer being the encrypted HMAC of nothing.
inline constexpr const char* kEmptyItemWithTrailerHex =
    "40a0a1a2a3a4a5a6a7a8a9aaabacadaeaf353fa1bf8f11e71218879cc785ce34aebd956d4a";

inline constexpr std::uint64_t kMax = MemoryBuffer::kDefaultMaxCapacity;

inline std::string FromHex(const std::string& hex) {
  return zel::string::Base64Decode(zel::string::HexToBase64(hex));
}

inline std::string ToHex(const std::string& bytes) {
  return zel::string::BytesToHex(bytes.data(), bytes.size());
}

// A locked clean buffer holding the bytes.
inline MemoryBuffer Locked(const std::string& bytes) {
  return MemoryBuffer(bytes.data(), bytes.size(), true, kMax, true);
}

inline MemoryBuffer Unlocked() {
  return MemoryBuffer(MemoryBuffer::kInlineCapacity, kMax, true);
}

inline std::string Bytes(const MemoryBuffer& buffer) {
  return buffer.ToString();
}

// The item with the deprecated 4-byte field inserted after the version byte and bit 7 set.
inline std::string WithDeprecatedField(const std::string& item) {
  std::string longer = item;
  longer[0] = static_cast<char>(static_cast<unsigned char>(item[0]) | 0x80);
  longer.insert(1, std::string("\xde\xad\xbe\xef", 4));
  return longer;
}

// The exception an operation throws; fails the test when it throws none.
}  // namespace zel::test::vectors
