/*
 * Checks EncryptFast and DecryptFast against fixed ciphertexts, against each other and against
 * arguments they must refuse. Key makes the locked key buffers and Unlocked the growable outputs,
 * which the calls fill and leave unlocked, so the tests pass the byte count along when they read a
 * result. No call continues from an earlier one, which lets the tests reuse keys and sources
 * freely.
 */
#include "crypto/FastCipher.h"
#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "foundation/Hexadecimal.h"
#include "foundation/MemoryBuffer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using zel::test::ThrownError;

using zel::CleanString;
using zel::MemoryBuffer;
using zel::crypto::DecryptFast;
using zel::crypto::EncryptFast;

constexpr std::uint64_t kCipherMax = MemoryBuffer::kDefaultMaxCapacity;

// The buffer comes back locked and holds exactly the given bytes, so its locked size is the key
// length that the calls check.
MemoryBuffer Key(const std::string& bytes) {
  return MemoryBuffer(bytes.data(), bytes.size(), true, kCipherMax, true);
}

// Starts at the inline capacity and may grow up to kCipherMax; the 700-byte case below depends on
// that growth.
MemoryBuffer Unlocked() {
  return MemoryBuffer(MemoryBuffer::kInlineCapacity, kCipherMax, true);
}

// The result is a std::string with its own length, so the zero byte that starts the first two keys
// doesn't cut them short.
std::string FromHex(const std::string& hex) {
  return zel::string::Base64Decode(zel::string::HexToBase64(hex));
}

// Expected bytes from `openssl enc -bf-cfb -iv 0000000000000000 -nosalt` (legacy provider) and from another
// library's Blowfish-CFB64, which agree; the 20-byte key from the latter only (the command line cuts keys to 16).
TEST(FastCipherTest, KnownAnswersAndRoundTrip) {
  struct Row {
    const char* name;
    std::string key;
    std::string plaintext;
    std::string ciphertextHex;
  };
  // The ciphertext is as long as the plaintext, with no padding: 25 bytes of text are three blocks
  // of 8 plus one byte and give 50 hex digits. The last two rows share the plaintext and the first
  // 16 key bytes, so only the four extra key bytes can make their results differ.
  const std::vector<Row> rows = {
      {"one byte", FromHex("000102030405060708090a0b0c0d0e0f"), "A", "f8"},
      {"length not a multiple of 8", FromHex("000102030405060708090a0b0c0d0e0f"), "hello world, this is fast",
       "d1f09e21b0c80c9f504d3af61b955f534f1cae60fe5ec10673"},
      {"16-byte key", "0123456789abcdef", "The quick brown fox jumps over the lazy dog",
       "a37b3599a219d4168dd210bf7445573cd79a030ec0188c0a89c7fbebe6456aa6ce0b85c8ed32ce52d0ed89"},
      {"20-byte key: every key byte counts", "0123456789abcdefghij", "The quick brown fox jumps over the lazy dog",
       "a461afdde2db515b1e09e65cba779a10ed55b921f955626771b97a933ec8c76de40de38ed73d9e3d50699e"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MemoryBuffer key = Key(row.key);
    const std::uint64_t n = row.plaintext.size();

    MemoryBuffer fromText = Unlocked();
    EncryptFast(CleanString(row.plaintext), key, fromText);
    EXPECT_EQ(zel::string::BytesToHex(fromText, n), row.ciphertextHex);
    EXPECT_FALSE(fromText.IsLocked());

    const MemoryBuffer source(row.plaintext, true, true);
    MemoryBuffer fromBuffer = Unlocked();
    EncryptFast(source, n, key, fromBuffer);
    EXPECT_EQ(zel::string::BytesToHex(fromBuffer, n), row.ciphertextHex);

    MemoryBuffer decrypted = Unlocked();
    // The source here is still an unlocked buffer, so n alone tells how many bytes to decrypt.
    DecryptFast(fromBuffer, n, key, decrypted);
    EXPECT_EQ(decrypted.ToString(n, 0), row.plaintext);
    EXPECT_FALSE(decrypted.IsLocked());
  }
}

// Every call starts afresh, so any length comes back, and a prefix encrypts to a prefix of the longer output.
TEST(FastCipherTest, EveryLengthRoundTripsAndStartsAfresh) {
  const MemoryBuffer key = Key("a key of twenty bytes");
  std::string plaintext;
  // The factor 37 is odd, so the pattern repeats only after 256 steps and 700 bytes contain every
  // byte value.
  for (int i = 0; i < 700; ++i) {
    plaintext.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  }
  const MemoryBuffer source(plaintext, true, true);
  MemoryBuffer whole = Unlocked();
  EncryptFast(source, plaintext.size(), key, whole);  // grows past the inline bytes

  // The lengths sit on and around the 8-byte block and 64 bytes. If cipher state survived a call,
  // the prefixes would no longer match the longer output made before the loop.
  for (std::uint64_t n : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 513u, 700u}) {
    SCOPED_TRACE(n);
    MemoryBuffer encrypted = Unlocked();
    EncryptFast(source, n, key, encrypted);
    EXPECT_EQ(encrypted.ToString(n, 0), whole.ToString(n, 0));
    MemoryBuffer decrypted = Unlocked();
    DecryptFast(encrypted, n, key, decrypted);
    EXPECT_EQ(decrypted.ToString(n, 0), plaintext.substr(0, n));
  }
}

TEST(FastCipherTest, CountZeroWritesNothing) {
  // Filled beforehand, so that a stray write by either call would show.
  MemoryBuffer out(std::string(8, 'x'), false, true);
  EncryptFast(CleanString(), Key("sixteen byte key"), out);
  DecryptFast(MemoryBuffer(std::string("abc"), true, true), 0, Key("sixteen byte key"), out);
  EXPECT_EQ(out.ToString(8, 0), std::string(8, 'x'));
}

TEST(FastCipherTest, KeyChecks) {
  const MemoryBuffer source(std::string("secret"), true, true);
  MemoryBuffer out = Unlocked();

  // The accepted call comes first: it shows that this source, count and output are fine, so the
  // refusals below come from the one argument that changes. It also fixes 16 bytes as the shortest
  // key, since 15 is refused.
  EXPECT_NO_THROW(EncryptFast(source, 6, Key(std::string(16, 'k')), out));

  const zel::Exception shortKey = ThrownError([&] { EncryptFast(source, 6, Key(std::string(15, 'k')), out); });
  EXPECT_EQ(shortKey.GetErrorCode(), zel::ExCode::AssertFailed);
  EXPECT_EQ(shortKey.GetDescription(), "password.GetLockedSize()");
  EXPECT_EQ(ThrownError([&] { EncryptFast(CleanString("x"), Key(""), out); }).GetErrorCode(),
            zel::ExCode::AssertFailed);

  // The right 16 bytes are still in the buffer; being unlocked is enough for a refusal.
  MemoryBuffer unlockedKey = Key(std::string(16, 'k'));
  unlockedKey.Unlock();
  EXPECT_EQ(ThrownError([&] { DecryptFast(source, 6, unlockedKey, out); }).GetErrorCode(), zel::ExCode::AssertFailed);

  // Eight bytes would hold the six of output, so the lock is the reason for the refusal, not the
  // room.
  MemoryBuffer lockedOut(std::string(8, 'x'), true, true);
  EXPECT_EQ(ThrownError([&] { EncryptFast(source, 6, Key(std::string(16, 'k')), lockedOut); }).GetErrorCode(),
            zel::ExCode::AssertFailed);
  // The locked source holds six bytes, so a count of seven would read past its end.
  EXPECT_EQ(ThrownError([&] { EncryptFast(source, 7, Key(std::string(16, 'k')), out); }).GetErrorCode(),
            zel::ExCode::AssertFailed);
}

// Blowfish uses at most 72 key bytes: keys that differ only after them are the same key.
TEST(FastCipherTest, OnlyTheFirst72KeyBytesCount) {
  const MemoryBuffer source(std::string("bytes under three keys"), true, true);
  const std::string base(72, 'k');
  const auto encrypt = [&](const std::string& key) {
    MemoryBuffer out = Unlocked();
    EncryptFast(source, 22, Key(key), out);
    return out.ToString(22, 0);
  };
  // The keys are 80 and 84 bytes long and agree in the first 72. The next check changes byte 72
  // itself, which proves that the limit isn't lower.
  EXPECT_EQ(encrypt(base + "tail one"), encrypt(base + "another tail"));
  EXPECT_NE(encrypt(base.substr(0, 71) + "K"), encrypt(base));
}

}  // namespace
