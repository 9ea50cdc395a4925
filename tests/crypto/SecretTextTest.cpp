#include "crypto/SecureString.h"
#include "foundation/CleanJson.h"
#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using zel::test::PlainText;
using zel::test::ThrownError;

using zel::CleanJson;
using zel::CleanString;
using zel::SecureString;

// An item made independently (PBKDF2-HMAC-SHA1, 10000 iterations; AES-256-CTR from the first 8 salt bytes and 8
// zero bytes) with the salt a0..af under the key "bootstrap key".
const std::string kKnownItem = "AKChoqOkpaanqKmqq6ytrq9dMEhEXtAdM4XGDo52tAk3kSwG";
const std::string kKnownPlaintext = "agent secret \xE2\x82\xAC 42";

TEST(SecretTextTest, ReadsAKnownItemUnderEveryKeyForm) {
  const CleanString key("bootstrap key");
  SecureString fromClean;
  fromClean.Set(kKnownItem, key);
  EXPECT_EQ(PlainText(fromClean.Get()), kKnownPlaintext);

  SecureString fromSecure;
  fromSecure.Set(kKnownItem, SecureString(key));
  EXPECT_EQ(PlainText(fromSecure.Get()), kKnownPlaintext);

  SecureString fromJson;
  fromJson.Set(CleanJson(CleanString(kKnownItem)), key);
  EXPECT_EQ(PlainText(fromJson.Get()), kKnownPlaintext);
}

TEST(SecretTextTest, RoundTrips) {
  const CleanString key("the key");
  for (const std::string& text : {std::string("a volume password"), std::string(1000, 'x'), std::string()}) {
    SCOPED_TRACE(text.size());
    const SecureString secret{CleanString(text)};
    const std::string encrypted = secret.GetEncrypted(key);
    EXPECT_EQ(encrypted.size(), 4 * ((17 + text.size() + 2) / 3));
    EXPECT_NE(encrypted, secret.GetEncrypted(key));  // a fresh salt every time

    SecureString back(CleanString("previous"));
    back.Set(encrypted, key);
    EXPECT_EQ(PlainText(back.Get()), text);
    EXPECT_EQ(back.IsEmpty(), text.empty());

    SecureString viaSecureKey;
    viaSecureKey.Set(secret.GetEncrypted(SecureString(key)), SecureString(key));
    EXPECT_TRUE(viaSecureKey == secret);
  }
}

// No integrity trailer: a wrong key is not detected and gives other bytes of the same length.
TEST(SecretTextTest, WrongKeyGivesOtherBytesOfTheSameLength) {
  SecureString secret;
  secret.Set(kKnownItem, CleanString("not the key"));
  EXPECT_EQ(secret.GetLength(), kKnownPlaintext.size());
  EXPECT_NE(PlainText(secret.Get()), kKnownPlaintext);
}

TEST(SecretTextTest, FailuresKeepThePreviousSecret) {
  SecureString secret(CleanString("kept"));

  const zel::Exception emptyText = ThrownError([&] { secret.Set(std::string(), CleanString("key")); });
  EXPECT_EQ(emptyText.GetErrorCode(), zel::ExCode::AssertFailed);
  EXPECT_EQ(emptyText.GetDescription(), "! ciphertext.empty()");

  const zel::Exception emptyKey = ThrownError([&] { secret.Set(kKnownItem, SecureString()); });
  EXPECT_EQ(emptyKey.GetErrorCode(), zel::ExCode::Rethrown);
  EXPECT_EQ(emptyKey.GetOriginatingErrorCode(), zel::ExCode::AssertFailed);

  const zel::Exception badVersion = ThrownError([&] { secret.Set("AQ==", CleanString("key")); });
  EXPECT_EQ(badVersion.GetErrorCode(), zel::ExCode::Rethrown);
  EXPECT_EQ(badVersion.GetOriginatingErrorCode(), zel::ExCode::MalformedData);

  EXPECT_THROW(secret.Set(CleanJson(42), CleanString("key")), CleanJson::type_error);
  EXPECT_EQ(PlainText(secret.Get()), "kept");
}

TEST(SecretTextTest, EncryptingUnderAnEmptyKeyFails) {
  const SecureString secret(CleanString("secret"));
  EXPECT_EQ(ThrownError([&] { (void)secret.GetEncrypted(CleanString()); }).GetErrorCode(), zel::ExCode::AssertFailed);
  const zel::Exception wrapped = ThrownError([&] { (void)secret.GetEncrypted(SecureString()); });
  EXPECT_EQ(wrapped.GetErrorCode(), zel::ExCode::Rethrown);
  EXPECT_EQ(wrapped.GetOriginatingErrorCode(), zel::ExCode::AssertFailed);
}

}  // namespace
