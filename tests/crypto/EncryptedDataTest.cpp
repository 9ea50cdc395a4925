#include "crypto/EncryptedData.h"

#include "crypto/CipherContext.h"
#include "crypto/KeyFactory.h"
#include "crypto/data/EncryptedDataVectors.h"
#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "foundation/Hexadecimal.h"
#include "foundation/MemoryBuffer.h"
#include "tasks/Taskmaster.h"

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace zel::test::vectors;
using zel::CipherContext;
using zel::CiphertextHeader;
using zel::CleanString;
using zel::MemoryBuffer;
namespace ExCode = zel::ExCode;
namespace crypto = zel::crypto;
namespace TrailerPolicy = zel::crypto::TrailerPolicy;

const CleanString kDataPw(kPassword);

// An encryption context over the fixed salt of the vectors (the salt form of the constructor derives the same key
// and counter block as an encryption context would for that salt).
CipherContext FixedSaltContext(std::uint64_t payloadSize, bool hmac) {
  return CipherContext(Locked(FromHex(kSaltHex)), kDataPw, payloadSize, hmac);
}

std::string DecryptAll(const std::string& item, const CleanString& password,
                       TrailerPolicy::Type policy = TrailerPolicy::Optional) {
  const MemoryBuffer source = Locked(item);
  MemoryBuffer output = Unlocked();
  crypto::Decrypt(source, password, output, policy);
  return Bytes(output);
}

// The encryption steps over chunks of the given size (0: one chunk) reproduce the known items byte for byte, and
// the known items decrypt to the plaintext.
TEST(EncryptedDataTest, KnownAnswerItemsAnyChunking) {
  struct Row {
    const char* name;
    std::string plaintext;
    bool hmac;
    const char* itemHex;
  };
  const std::vector<Row> rows = {
      {"with trailer", kPlaintext, true, kItemWithTrailerHex},
      {"without trailer", kPlaintext, false, kItemWithoutTrailerHex},
      {"empty with trailer", "", true, kEmptyItemWithTrailerHex},
  };
  for (const Row& row : rows) {
    for (const std::uint64_t chunk : {0, 1, 5, 16, 17}) {
      SCOPED_TRACE(std::string(row.name) + ", chunk " + std::to_string(chunk));
      CipherContext context = FixedSaltContext(row.plaintext.size(), row.hmac);
      const MemoryBuffer source = Locked(row.plaintext);
      MemoryBuffer output = Unlocked();
      if (chunk == 0) {
        crypto::Encrypt(source, row.plaintext.size(), 0, context, output);
      } else {
        crypto::EncryptInitialize(output, context);
        std::uint64_t at = 0;
        while (at < row.plaintext.size()) {
          const std::uint64_t n = std::min<std::uint64_t>(chunk, row.plaintext.size() - at);
          crypto::EncryptNext(source, n, at, output, output.GetLockedSize(), context);
          at += n;
        }
        const std::uint64_t end = output.GetLockedSize();
        crypto::EncryptFinalize(output, end, context);
      }
      EXPECT_EQ(ToHex(Bytes(output)), row.itemHex);
    }
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DecryptAll(FromHex(row.itemHex), kDataPw), row.plaintext);
    EXPECT_EQ(DecryptAll(WithDeprecatedField(FromHex(row.itemHex)), kDataPw), row.plaintext);
  }
}

// Password form: sizes across block boundaries, with and without trailer, decrypted from inside a larger buffer.
TEST(EncryptedDataTest, RoundTripsAtAnOffset) {
  for (const bool hmac : {false, true}) {
    for (const std::uint64_t size : {0, 1, 16, 17, 4099}) {
      SCOPED_TRACE("hmac " + std::to_string(hmac) + ", size " + std::to_string(size));
      std::string plaintext(size, '\0');
      for (std::uint64_t i = 0; i < size; ++i) {
        plaintext[i] = static_cast<char>(i * 7 + 3);
      }
      // Offset 3 in the source as well: the password form takes count bytes from offset.
      const MemoryBuffer source = Locked("abc" + plaintext + "xyz");
      MemoryBuffer first = Unlocked();
      crypto::Encrypt(source, size, 3, kDataPw, first, hmac);
      ASSERT_EQ(first.GetLockedSize(), 17 + size + (hmac ? 20 : 0));
      EXPECT_EQ(static_cast<unsigned char>(Bytes(first)[0]), hmac ? 0x40 : 0x00);

      MemoryBuffer second = Unlocked();
      crypto::Encrypt(source, size, 3, kDataPw, second, hmac);
      EXPECT_NE(Bytes(first), Bytes(second)) << "a fresh salt per item";

      // The item between other bytes, as a block sits inside a bundle; the surrounding bytes are never read.
      const std::string item = Bytes(first);
      const MemoryBuffer bundle = Locked(std::string(100, '\x55') + item + std::string(9, '\xAA'));
      MemoryBuffer output = Unlocked();
      crypto::Decrypt(bundle, item.size(), 100, kDataPw, output);
      EXPECT_EQ(Bytes(output), plaintext);
      EXPECT_EQ(DecryptAll(Bytes(second), kDataPw), plaintext);
    }
  }
}

// The bundle-block form: a key from the factory (here derived on the calling thread, the pool never runs) makes an
// item that the password reads like any other.
TEST(EncryptedDataTest, KeyFactoryFormRoundTrips) {
  zel::Taskmaster pool;
  zel::KeyFactory factory(kDataPw, 0, &pool);
  for (const bool hmac : {false, true}) {
    SCOPED_TRACE(hmac);
    MemoryBuffer output = Unlocked();
    crypto::Encrypt(Locked(kPlaintext), factory, output, hmac);
    EXPECT_EQ(output.GetLockedSize(), 17 + 44 + (hmac ? 20u : 0u));
    EXPECT_EQ(DecryptAll(Bytes(output), kDataPw, hmac ? TrailerPolicy::Required : TrailerPolicy::Optional), kPlaintext);
  }
}

TEST(EncryptedDataTest, AlteredItemsFailTheTrailerCheck) {
  const std::string item = FromHex(kItemWithTrailerHex);
  struct Row {
    const char* name;
    std::uint64_t flip;  // index of the byte to alter; 0 = none
    const char* password;
  };
  const std::vector<Row> rows = {
      {"salt byte", 5, kPassword},          {"first body byte", 17, kPassword},
      {"last body byte", 60, kPassword},    {"first trailer byte", 61, kPassword},
      {"last trailer byte", 80, kPassword}, {"wrong password", 0, "correct horse battery stapler"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string altered = item;
    if (row.flip != 0) {
      altered[row.flip] = static_cast<char>(altered[row.flip] ^ 0x01);
    }
    const zel::Exception e = ThrownError([&] { DecryptAll(altered, CleanString(row.password)); });
    EXPECT_EQ(e.GetErrorCode(), ExCode::IntegrityCheck);
    EXPECT_EQ(e.GetDescription(), "");
  }
}

TEST(EncryptedDataTest, VersionByteIsChecked) {
  const std::string item = FromHex(kItemWithTrailerHex);
  for (const unsigned char bit : {0x01, 0x02, 0x04, 0x08, 0x10, 0x20}) {
    SCOPED_TRACE(static_cast<int>(bit));
    std::string altered = item;
    altered[0] = static_cast<char>(0x40 | bit);
    const zel::Exception e = ThrownError([&] { DecryptAll(altered, kDataPw); });
    EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::MalformedData);
    EXPECT_EQ(e.GetOriginatingDescription(), "Unknown encryption version");
    EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
  }
  std::string reserved = item;
  reserved[0] = '\xFF';
  EXPECT_EQ(ThrownError([&] { DecryptAll(reserved, kDataPw); }).GetOriginatingErrorCode(), ExCode::AssertFailed);
}

// Every prefix of an item with trailer is refused: too short for header and trailer (5007), or a body whose last
// 20 bytes do not authenticate it (5002; sampled, each costs a key derivation). Items without trailer are refused
// while shorter than their header.
TEST(EncryptedDataTest, TruncatedItemsAreRejected) {
  for (const std::string& item : {FromHex(kItemWithTrailerHex), WithDeprecatedField(FromHex(kItemWithTrailerHex))}) {
    const std::uint64_t minimum = item.size() - 44;  // header + trailer
    std::vector<std::uint64_t> sizes;
    for (std::uint64_t size = 0; size < minimum; ++size) {
      sizes.push_back(size);
    }
    for (const std::uint64_t size : {minimum, minimum + 1, item.size() - 21, item.size() - 20, item.size() - 1}) {
      sizes.push_back(size);
    }
    for (const std::uint64_t size : sizes) {
      SCOPED_TRACE(size);
      const zel::Exception e = ThrownError([&] { DecryptAll(item.substr(0, size), kDataPw); });
      EXPECT_EQ(e.GetOriginatingErrorCode(), size < minimum ? ExCode::MalformedData : ExCode::IntegrityCheck);
    }
  }
  const std::string plain = FromHex(kItemWithoutTrailerHex);
  for (std::uint64_t size = 0; size < 17; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(ThrownError([&] { DecryptAll(plain.substr(0, size), kDataPw); }).GetOriginatingErrorCode(),
              ExCode::MalformedData);
  }
  // A count that reaches past the bytes the source holds.
  const MemoryBuffer source = Locked(plain);
  MemoryBuffer output = Unlocked();
  EXPECT_EQ(ThrownError([&] { crypto::Decrypt(source, plain.size(), 1, kDataPw, output); }).GetErrorCode(),
            ExCode::MalformedData);
  EXPECT_EQ(ThrownError([&] { crypto::Decrypt(source, UINT64_MAX, 2, kDataPw, output); }).GetErrorCode(),
            ExCode::MalformedData);
}

// The key-given form: the salt read from the header and a key from the batched derivation decrypt every item
// exactly as the password form does, and fail the same way on the same faults.
TEST(EncryptedDataTest, KeyGivenFormMatchesThePasswordForm) {
  const std::string withTrailer = FromHex(kItemWithTrailerHex);
  std::string altered = withTrailer;
  altered[40] = static_cast<char>(altered[40] ^ 0x01);
  std::string unknown = withTrailer;
  unknown[0] = '\x41';
  struct Row {
    const char* name;
    std::string item;
    bool saltReadable;
  };
  const std::vector<Row> rows = {
      {"with trailer", withTrailer, true},
      {"without trailer", FromHex(kItemWithoutTrailerHex), true},
      {"empty with trailer", FromHex(kEmptyItemWithTrailerHex), true},
      {"deprecated field", WithDeprecatedField(withTrailer), true},
      {"altered body", altered, true},
      {"header and part of the trailer", withTrailer.substr(0, 30), true},
      {"ends inside the header", withTrailer.substr(0, 16), false},
      {"unknown version", unknown, false},
      {"reserved version", std::string("\xFF") + withTrailer.substr(1), false},
  };
  std::vector<std::vector<unsigned char>> salts(rows.size(), std::vector<unsigned char>(crypto::KDF_SALT_SIZE));
  std::vector<std::vector<unsigned char>> keys(rows.size(), std::vector<unsigned char>(crypto::KDF_ITEM_KEY_SIZE));
  std::vector<const unsigned char*> saltList;
  std::vector<unsigned char*> keyList;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const MemoryBuffer source = Locked(rows[i].item);
    EXPECT_EQ(crypto::ReadItemSalt(source, rows[i].item.size(), 0, salts[i].data()), rows[i].saltReadable)
        << rows[i].name;
    saltList.push_back(salts[i].data());
    keyList.push_back(keys[i].data());
  }
  ASSERT_TRUE(crypto::Pbkdf2HmacSha1Batch(kDataPw, saltList.data(), crypto::KDF_SALT_SIZE, rows.size(),
                                          crypto::KDF_ITEM_ITERATIONS, keyList.data(), crypto::KDF_ITEM_KEY_SIZE));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // Inside a larger buffer, as bundle records are.
    const std::string around = "ab" + rows[i].item + "cd";
    const MemoryBuffer source = Locked(around);
    MemoryBuffer expected = Unlocked();
    MemoryBuffer actual = Unlocked();
    int expectedCode = 0;
    int actualCode = 0;
    try {
      crypto::Decrypt(source, rows[i].item.size(), 2, kDataPw, expected);
    } catch (const zel::Exception& e) {
      expectedCode = e.GetOriginatingErrorCode();
    }
    try {
      crypto::DecryptWithKey(source, rows[i].item.size(), 2, keys[i].data(), actual);
    } catch (const zel::Exception& e) {
      actualCode = e.GetOriginatingErrorCode();
    }
    EXPECT_EQ(actualCode, expectedCode);
    if (expectedCode == 0) {
      EXPECT_EQ(Bytes(actual), Bytes(expected));
    }
  }
  // A count that reaches past the source's bytes is a truncated item, as in the password form.
  const MemoryBuffer source = Locked(withTrailer);
  MemoryBuffer output = Unlocked();
  EXPECT_EQ(ThrownError([&] {
              crypto::DecryptWithKey(source, withTrailer.size(), 1, keys[0].data(), output);
            }).GetErrorCode(),
            ExCode::MalformedData);
}

// A reader that requires the trailer is not fooled by an item whose trailer bit was cleared.
TEST(EncryptedDataTest, RequiredTrailerCannotBeSwitchedOff) {
  std::string cleared = FromHex(kItemWithTrailerHex);
  cleared[0] = '\x00';
  for (const std::string& item : {cleared, FromHex(kItemWithoutTrailerHex)}) {
    const zel::Exception e = ThrownError([&] { DecryptAll(item, kDataPw, TrailerPolicy::Required); });
    EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::IntegrityCheck);
  }
  // What the check prevents: read without it, the trailer passes as 20 more plaintext bytes.
  EXPECT_EQ(DecryptAll(cleared, kDataPw).substr(0, 44), kPlaintext);
  EXPECT_EQ(DecryptAll(FromHex(kItemWithTrailerHex), kDataPw, TrailerPolicy::Required), kPlaintext);
}

// The decryption steps over chunks of many sizes: the output of each call holds only its body bytes, DecryptNext
// answers false exactly on the call with the item's last byte, and the trailer check passes.
TEST(EncryptedDataTest, DecryptionStepsAnyChunking) {
  for (const bool hmac : {false, true}) {
    const std::string item = FromHex(hmac ? kItemWithTrailerHex : kItemWithoutTrailerHex);
    const MemoryBuffer source = Locked(item);
    // Sizes around the header's end, the body's end (44) and inside the trailer.
    for (const std::uint64_t chunk : {1, 2, 3, 16, 17, 18, 43, 44, 45, 50, 63, 64}) {
      if (chunk > item.size() - 17) {
        continue;
      }
      SCOPED_TRACE("hmac " + std::to_string(hmac) + ", chunk " + std::to_string(chunk));
      CiphertextHeader header;
      std::uint64_t headerSize = 0;
      const boost::shared_ptr<CipherContext> context =
          crypto::DecryptInitialize(item.size(), source, 0, kDataPw, header, headerSize);
      ASSERT_EQ(headerSize, 17u);
      std::string plaintext;
      for (std::uint64_t at = headerSize; at < item.size(); at += chunk) {
        const std::uint64_t n = std::min<std::uint64_t>(chunk, item.size() - at);
        MemoryBuffer output = Unlocked();
        const bool more = crypto::DecryptNext(source, at, n, output, 4, *context);
        EXPECT_EQ(more, at + n < item.size());
        plaintext += Bytes(output).substr(4);
      }
      crypto::DecryptFinalize(*context);
      EXPECT_EQ(plaintext, kPlaintext);
    }
  }
  // More bytes than the item has left are refused before anything is decrypted.
  const MemoryBuffer source = Locked(FromHex(kItemWithTrailerHex) + "x");
  CiphertextHeader header;
  std::uint64_t headerSize = 0;
  const auto context = crypto::DecryptInitialize(81, source, 0, kDataPw, header, headerSize);
  MemoryBuffer output = Unlocked();
  EXPECT_EQ(ThrownError([&] { crypto::DecryptNext(source, 17, 65, output, 0, *context); }).GetErrorCode(),
            ExCode::AssertFailed);
}

TEST(EncryptedDataTest, EmptyPasswordAndLockedOutputAreRefused) {
  const MemoryBuffer source = Locked("data");
  MemoryBuffer output = Unlocked();
  EXPECT_EQ(ThrownError([&] { crypto::Encrypt(source, 4, 0, CleanString(""), output, true); }).GetDescription(),
            "!password.empty()");
  EXPECT_EQ(ThrownError([&] { DecryptAll(FromHex(kItemWithTrailerHex), CleanString("")); }).GetDescription(),
            "!password.empty()");
  CipherContext context = FixedSaltContext(4, false);
  MemoryBuffer locked = Locked("already");
  EXPECT_EQ(ThrownError([&] { crypto::EncryptInitialize(locked, context); }).GetDescription(), "CanWrite()");
}

TEST(EncryptedDataTest, TextForm) {
  // The known item in its text form decrypts; fresh items round-trip and have the documented length.
  const std::string knownText = zel::string::HexToBase64(kItemWithoutTrailerHex);
  CleanString plaintext;
  zel::string::Decrypt(knownText, kDataPw, plaintext);
  EXPECT_EQ(plaintext, std::string(kPlaintext));

  for (const char* text : {"", "x", "a secret of some length"}) {
    SCOPED_TRACE(text);
    const std::string encrypted = zel::string::Encrypt(text, kDataPw);
    EXPECT_EQ(encrypted.size(), 4 * ((17 + std::string(text).size() + 2) / 3));
    EXPECT_EQ(FromHex(zel::string::Base64ToHex(encrypted))[0], '\x00');
    CleanString back("junk");
    zel::string::Decrypt(encrypted, kDataPw, back);
    EXPECT_EQ(back, std::string(text));
  }
  EXPECT_EQ(zel::string::Encrypt("", kDataPw).size(), 24u);

  EXPECT_EQ(ThrownError([&] { zel::string::Decrypt("", kDataPw, plaintext); }).GetOriginatingErrorCode(),
            ExCode::MalformedData);
  EXPECT_EQ(ThrownError([&] { zel::string::Decrypt(knownText, CleanString(""), plaintext); }).GetDescription(),
            "! password.empty()");
}

}  // namespace
