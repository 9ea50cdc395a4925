#include "crypto/MasterKey.h"

#include "crypto/CipherContext.h"
#include "crypto/EncryptedData.h"
#include "crypto/SecureString.h"
#include "crypto/data/EncryptedDataVectors.h"
#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "foundation/Hexadecimal.h"
#include "foundation/MemoryBuffer.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace zel::test::vectors;
using zel::CleanString;
using zel::MasterKey;
using zel::MemoryBuffer;
using zel::SecureString;
namespace ExCode = zel::ExCode;

const SecureString& VolumePassword() {
  static const SecureString password(CleanString("volume password 1"));
  return password;
}

std::string KeyText(const MasterKey& key) {
  const CleanString text = key.Get().Get();
  return std::string(text.begin(), text.end());
}

// A stored form whose record holds the given 80 bytes, encrypted under the password with the trailer.
std::string DocumentWithElement(const std::string& element, const SecureString& password) {
  zel::CipherContext context(password, element.size(), true);
  MemoryBuffer record = Unlocked();
  zel::crypto::Encrypt(Locked(element), element.size(), 0, context, record);
  return "{\"Data\":\"" + record.ToHexString() + "\",\"Id\":0,\"Version\":1}";
}

// One generated key and its stored form, shared: every key costs two 100000-iteration derivations.
class MasterKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key = new MasterKey(true);
    stored = new std::string(key->Serialize(VolumePassword()));
  }
  static void TearDownTestSuite() {
    delete key;
    delete stored;
  }
  static MasterKey* key;
  static std::string* stored;
};
MasterKey* MasterKeyTest::key = nullptr;
std::string* MasterKeyTest::stored = nullptr;

TEST_F(MasterKeyTest, StoredFormReadsBackWithItsPassword) {
  ASSERT_TRUE(key->IsValid());
  EXPECT_TRUE(std::regex_match(KeyText(*key), std::regex("[0-9a-f]{64}")));

  const std::regex document("\\{\"Data\":\"(40[0-9a-f]{232})\",\"Id\":0,\"Version\":1\\}");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*stored, match, document)) << *stored;

  zel::test::LogCapture capture;
  const MasterKey read(*stored, VolumePassword());
  EXPECT_TRUE(read.IsValid());
  EXPECT_EQ(KeyText(read), KeyText(*key));
  // Neither the volume password, nor the key, nor the stored record (which lets a guess of the password be
  // tested offline) reaches the log: only the record's length does.
  for (const auto& record : capture.Records()) {
    EXPECT_EQ(record.message.find("volume password 1"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find(KeyText(*key)), std::string::npos) << record.message;
    // The encrypted body (after the 34 characters of the header, which is logged at DEBUG).
    EXPECT_EQ(record.message.find(match[1].str().substr(34, 32)), std::string::npos) << record.message;
  }
  const auto info = capture.Messages("INFO");
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "secure debug serialized key {length=" + std::to_string(stored->size()) + "}"),
            info.end());

  // A password change is the same key stored under the new password.
  const SecureString newPassword(CleanString("volume password 2"));
  const MasterKey moved(read.Serialize(newPassword), newPassword);
  EXPECT_EQ(KeyText(moved), KeyText(*key));
}

// Reading failures: the last code is the context frame (9014), the originating one tells the cause.
TEST_F(MasterKeyTest, ReadingFailuresTellTheirCause) {
  std::string cleared = *stored;
  cleared.replace(9, 2, "00");  // the record's version byte without the trailer bit
  std::string flipped = *stored;
  flipped[50] = flipped[50] == '0' ? '1' : '0';  // a body byte (the header's 34 characters start at 9)

  std::string element(80, '\0');
  for (std::size_t i = 0; i < element.size(); ++i) {
    element[i] = static_cast<char>(i * 13 + 1);
  }

  struct Row {
    const char* name;
    std::string text;
    SecureString password;
    ExCode::Type origin;
  };
  const std::vector<Row> rows = {
      {"wrong password", *stored, SecureString(CleanString("volume password 2")), ExCode::IntegrityCheck},
      {"altered body", flipped, VolumePassword(), ExCode::IntegrityCheck},
      {"trailer bit cleared", cleared, VolumePassword(), ExCode::IntegrityCheck},
      {"check value differs", DocumentWithElement(element, VolumePassword()), VolumePassword(), ExCode::VolumePassword},
      {"truncated record", "{\"Data\":\"40a0a1\"}", VolumePassword(), ExCode::MalformedData},
      {"not JSON", "Data", VolumePassword(), ExCode::InvalidKey},
      {"no Data", "{\"Id\":0,\"Version\":1}", VolumePassword(), ExCode::InvalidKey},
      {"Data not a string", "{\"Data\":5}", VolumePassword(), ExCode::InvalidKey},
      {"not an object", "[\"Data\"]", VolumePassword(), ExCode::InvalidKey},
      {"nested too deep", "{\"x\":" + std::string(100, '[') + std::string(100, ']') + "," + stored->substr(1),
       VolumePassword(), ExCode::MalformedData},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const zel::Exception e = ThrownError([&] { MasterKey read(row.text, row.password); });
    EXPECT_EQ(e.GetOriginatingErrorCode(), row.origin);
    EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
    if (row.origin == ExCode::VolumePassword) {
      EXPECT_EQ(e.GetOriginatingDescription(), "");
    }
  }
}

// Copies carry the key only: they encrypt and decrypt, but cannot be stored.
TEST_F(MasterKeyTest, CopiesAndInvalidKeys) {
  const MasterKey copy(*key);
  EXPECT_TRUE(copy.IsValid());
  EXPECT_EQ(KeyText(copy), KeyText(*key));
  const zel::Exception e = ThrownError([&] { copy.Serialize(VolumePassword()); });
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::AssertFailed);
  EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);

  MasterKey assigned(false);
  EXPECT_FALSE(assigned.IsValid());
  EXPECT_EQ(ThrownError([&] { assigned.Get(); }).GetDescription(), "mIsValid");
  assigned = *key;
  EXPECT_EQ(KeyText(assigned), KeyText(*key));
  EXPECT_EQ(ThrownError([&] { assigned.Serialize(VolumePassword()); }).GetOriginatingErrorCode(), ExCode::AssertFailed);
}

}  // namespace
