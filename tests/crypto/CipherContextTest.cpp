#include "crypto/CipherContext.h"

#include "crypto/SecureString.h"
#include "crypto/data/EncryptedDataVectors.h"
#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "foundation/MemoryBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace zel::test::vectors;
using zel::CipherContext;
using zel::CleanString;
using zel::MemoryBuffer;
namespace ExCode = zel::ExCode;

const CleanString kPw(kPassword);

// The next count keystream bytes (the cipher applied to zeros), taken in pieces of the given size.
std::string Keystream(CipherContext& context, std::uint64_t count, std::uint64_t piece) {
  std::string zeros(count, '\0');
  std::string out(count, '\0');
  for (std::uint64_t at = 0; at < count; at += piece) {
    const std::uint64_t n = std::min(piece, count - at);
    context.ApplyKeystream(reinterpret_cast<const unsigned char*>(zeros.data()) + at,
                           reinterpret_cast<unsigned char*>(out.data()) + at, n);
  }
  return out;
}

// The known key for the known salt, and the keystream those give: the known body is the plaintext XOR this
// keystream, however the keystream is taken.
TEST(CipherContextTest, DerivesTheKnownKeyAndKeystream) {
  const std::string plaintext = kPlaintext;
  const std::string body = FromHex(kItemWithoutTrailerHex).substr(17);
  for (const std::uint64_t piece : {1, 3, 16, 44}) {
    SCOPED_TRACE(piece);
    CipherContext context(Locked(FromHex(kSaltHex)), kPw, plaintext.size(), false);
    EXPECT_EQ(ToHex(Bytes(context.GetDerivedKey())), kKeyHex);
    EXPECT_EQ(ToHex(Bytes(context.GetSalt())), kSaltHex);
    const std::string keystream = Keystream(context, plaintext.size(), piece);
    for (std::size_t i = 0; i < plaintext.size(); ++i) {
      EXPECT_EQ(static_cast<char>(plaintext[i] ^ keystream[i]), body[i]) << i;
    }
  }
}

// Encryption contexts get fresh salts and keys; a decryption context built from one of those salts and the
// password has the same key and keystream.
TEST(CipherContextTest, FreshSaltsAndMatchingDecryptionContext) {
  CipherContext first(kPw, 10, true);
  CipherContext second(zel::SecureString(kPw), 10, true);
  EXPECT_NE(Bytes(first.GetSalt()), Bytes(second.GetSalt()));
  EXPECT_NE(Bytes(first.GetDerivedKey()), Bytes(second.GetDerivedKey()));
  ASSERT_EQ(first.GetSalt().GetLockedSize(), 16u);
  ASSERT_EQ(first.GetDerivedKey().GetLockedSize(), 32u);

  CipherContext reader(first.GetSalt(), kPw, 10, true);
  EXPECT_EQ(Bytes(reader.GetDerivedKey()), Bytes(first.GetDerivedKey()));
  EXPECT_EQ(Keystream(reader, 100, 7), Keystream(first, 100, 100));

  // A copy taken mid-stream continues where the original stands.
  CipherContext copy(zel::SecureString(CleanString("other")), 0, false);
  copy = first;
  EXPECT_EQ(Bytes(copy.GetDerivedKey()), Bytes(first.GetDerivedKey()));
  EXPECT_EQ(Keystream(copy, 33, 5), Keystream(first, 33, 33));
}

TEST(CipherContextTest, ReinitializeMakesANewKeyForThePassword) {
  CipherContext context(kPw, 0, true);
  const std::string salt = Bytes(context.GetSalt());
  const std::string key = Bytes(context.GetDerivedKey());
  context.Reinitialize();
  EXPECT_NE(Bytes(context.GetSalt()), salt);
  EXPECT_NE(Bytes(context.GetDerivedKey()), key);
  CipherContext reader(context.GetSalt(), kPw, 0, true);
  EXPECT_EQ(Bytes(reader.GetDerivedKey()), Bytes(context.GetDerivedKey()));
}

TEST(CipherContextTest, Preconditions) {
  CipherContext withoutHmac(kPw, 0, false);
  EXPECT_EQ(ThrownError([&] { withoutHmac.GetActualHmac(); }).GetDescription(), "mCalculateHmac");

  CipherContext reader(Locked(FromHex(kSaltHex)), kPw, 0, false);
  EXPECT_EQ(ThrownError([&] { reader.Reinitialize(); }).GetDescription(), "!password.empty()");

  EXPECT_EQ(ThrownError([&] { CipherContext(CleanString(""), 0, false); }).GetDescription(), "!password.empty()");
  const std::string shortSalt = FromHex(kSaltHex).substr(1);
  EXPECT_EQ(ThrownError([&] { CipherContext(Locked(shortSalt), kPw, 0, false); }).GetErrorCode(), ExCode::AssertFailed);
}

}  // namespace
