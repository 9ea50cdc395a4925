#include "crypto/HmacSha1.h"
#include "foundation/MemoryBuffer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using zel::HmacSha1;
using zel::MemoryBuffer;
using zel::test::ExpectError;

constexpr std::uint64_t kHmacMax = MemoryBuffer::kDefaultMaxCapacity;

MemoryBuffer Locked(const std::string& bytes) {
  return MemoryBuffer(bytes.data(), bytes.size(), true, kHmacMax, true);
}

// RFC 2202, section 3; the Base64 forms computed with python3 hmac/base64.
TEST(HmacTest, Rfc2202Vectors) {
  struct Row {
    const char* name;
    std::string key;
    std::string data;
    const char* hex;
    const char* base64;
  };
  const std::vector<Row> rows = {
      {"1", std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00",
       "thcxhlUFcmTii8C2+zeMjvFGvgA="},
      {"2 (short key)", "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       "7/zfauXrL6LSdBbV8YTfnCWafHk="},
      {"3", std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3",
       "El1zQrmsEc2Ro5r0iqF7T2PxddM="},
      {"4",
       std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
                   "\x17\x18\x19"),
       std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da", "TJAH9AJiUMa8hBT5v1DIbC1yNdo="},
      {"5", std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04",
       "TBoDQktV4H/n8nvh1Yu5MkqaWgQ="},
      {"6 (key beyond a block)", std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112", "qkrl4VJy0A6VcFY3zoo7Ve1AIRI="},
      {"7 (data beyond a block)", std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91", "6OmdD0UjfXhta7qnllx4CLv/GpE="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // SetKey takes any locked key; the keyed constructor wants more than 8 bytes.
    HmacSha1 hmac;
    hmac.SetKey(Locked(row.key));
    // Fed in three pieces through the three forms: the result must not depend on the cut.
    const MemoryBuffer data = Locked(row.data);
    const std::uint64_t third = row.data.size() / 3;
    hmac.Update(data, third);
    hmac.Update(data, third, third);
    hmac.Update(row.data.data() + 2 * third, row.data.size() - 2 * third);
    EXPECT_EQ(hmac.ToHex(), row.hex);
    EXPECT_EQ(hmac.ToBase64(), row.base64);
    EXPECT_EQ(hmac.ToBinary().ToHexString(), row.hex);
    EXPECT_EQ(hmac.ToBinary().GetLockedSize(), zel::crypto::HMAC_SHA1_SIZE_BYTES);
  }
}

TEST(HmacTest, ResultsAndRestartsUnderOneKey) {
  HmacSha1 hmac(Locked(std::string(9, 'k')));
  // No data: the HMAC of the empty message.
  EXPECT_EQ(hmac.ToHex(), "1860d64b53277b0ae6c4b7a2afc9887fb6d4c4c5");
  // Asked again without an Update: the same result, not a second finalisation.
  EXPECT_EQ(hmac.ToHex(), "1860d64b53277b0ae6c4b7a2afc9887fb6d4c4c5");
  ExpectError([&] { hmac.Finalize(); }, zel::ExCode::AssertFailed, "!mFinalized");

  // A new message after a result covers only the new bytes.
  hmac.Update("abc", 3);
  EXPECT_EQ(hmac.ToHex(), "5ec758418c255a22f5ac16dcbaf0c4ea395be25d");
  hmac.Update("def", 3);
  EXPECT_EQ(hmac.ToHex(), "2c684f46f79be15af41865070f85dc5bcf117bc1");

  // Re-keying keeps the held result until the next message.
  hmac.SetKey(Locked("Jefe"));
  EXPECT_EQ(hmac.ToBinary().ToHexString(), "2c684f46f79be15af41865070f85dc5bcf117bc1");
  hmac.Update("abc", 3);
  EXPECT_EQ(hmac.ToHex(), "1f81e4c0f425d93623df95a0eb5672555612abbb");
}

TEST(HmacTest, RefusedUses) {
  struct Row {
    const char* name;
    std::function<void()> action;
    const char* message;
  };
  const MemoryBuffer unlocked(512, kHmacMax, true);
  const MemoryBuffer data = Locked("0123456789");
  const std::vector<Row> rows = {
      {"key of 8 bytes", [] { HmacSha1 hmac(Locked(std::string(8, 'k'))); }, "key.GetLockedSize() > 8"},
      {"unlocked key", [&] { HmacSha1 hmac(unlocked); }, "key.IsLocked()"},
      {"Update before a key",
       [] {
         HmacSha1 hmac;
         hmac.Update("a", 1);
       },
       "mInitialized"},
      {"Finalize before a key",
       [] {
         HmacSha1 hmac;
         hmac.Finalize();
       },
       "mInitialized"},
      {"data range past the locked bytes",
       [&] {
         HmacSha1 hmac(Locked(std::string(9, 'k')));
         hmac.Update(data, 4, 7);
       },
       "offset + nBytesNeeded <= mNumLockedBytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectError(row.action, zel::ExCode::AssertFailed, row.message);
  }
  // A key of 9 bytes is accepted by the keyed constructor.
  EXPECT_NO_THROW(HmacSha1 hmac(Locked(std::string(9, 'k'))));
}

}  // namespace
