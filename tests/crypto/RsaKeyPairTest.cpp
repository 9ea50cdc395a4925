#include "crypto/EncryptedData.h"
#include "crypto/RsaKeyPair.h"
#include "foundation/CleanJson.h"
#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "foundation/Hexadecimal.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using zel::test::PlainText;
using zel::test::ThrownError;

using zel::CleanJson;
using zel::CleanString;
using zel::RsaKeyPair;

// A small fixed key (512 bits, made with `openssl genrsa 512`); its numbers and public PEM were read out
// independently (another library's key parser, `openssl rsa -pubout`). Its dmp starts with a zero byte.
const char* const kSmallKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIBVAIBADANBgkqhkiG9w0BAQEFAASCAT4wggE6AgEAAkEAxD95I3CRnHwUld97\n"
    "IYiec8GJ//eiwt09tdLdI/UU08qYVEia6yNpVhieZkygJITlxHPRiNUCK9Sam1GE\n"
    "0ImGtwIDAQABAkBluY0ebLRdzAeTpHMb78hKsnDJCOEKZ0ocnL/aaqiwGvSbDI8/\n"
    "UhhIurHRvIHfp8GoZyGsUljVxCYxxZM12VdRAiEA54K6dLdwnkBAuqL6Qsz/6081\n"
    "22xDxYej12VlGUY5ekkCIQDZAdYN0R6YscpGnWgOQnHKLLYPOaIGimzxrV5JaEL4\n"
    "/wIgAMCfBIQYHJuO2kxvTcpGxqgCP81RRxISyT9uHa/pvekCIGJL+J/tl8Rm1E9E\n"
    "Qbwj0NNZiWZAHuqDjXGzrD/oIF4VAiEAk6lcGL8JebfhaHq4cWC8pHr6Yd5mO+g6\n"
    "J3nraWsVwSI=\n"
    "-----END PRIVATE KEY-----\n";
const std::string kSmallKeyJson =
    R"({"d":"65B98D1E6CB45DCC0793A4731BEFC84AB270C908E10A674A1C9CBFDA6AA8B01AF49B0C8F3F521848BAB1D1BC81DFA7C1A86721)"
    R"(AC5258D5C42631C59335D95751","dmp":"C09F0484181C9B8EDA4C6F4DCA46C6A8023FCD51471212C93F6E1DAFE9BDE9","dmq":"6)"
    R"(24BF89FED97C466D44F4441BC23D0D3598966401EEA838D71B3AC3FE8205E15","e":"010001","iqmp":"93A95C18BF0979B7E1687AB)"
    R"(87160BCA47AFA61DE663BE83A2779EB696B15C122","n":"C43F792370919C7C1495DF7B21889E73C189FFF7A2C2DD3DB5D2DD23F514D)"
    R"(3CA9854489AEB236956189E664CA02484E5C473D188D5022BD49A9B5184D08986B7","p":"E782BA74B7709E4040BAA2FA42CCFFEB4F3)"
    R"(5DB6C43C587A3D765651946397A49","q":"D901D60DD11E98B1CA469D680E4271CA2CB60F39A2068A6CF1AD5E496842F8FF"})";
const std::string kSmallKeyPublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAMQ/eSNwkZx8FJXfeyGInnPBif/3osLd\n"
    "PbXS3SP1FNPKmFRImusjaVYYnmZMoCSE5cRz0YjVAivUmptRhNCJhrcCAwEAAQ==\n"
    "-----END PUBLIC KEY-----\n";
// "volume password" encrypted to the small key by `openssl pkeyutl -encrypt -pkeyopt rsa_padding_mode:pkcs1`.
const std::string kSmallKeyCiphertext =
    "6be55c40cbde8ba489087279f7a832d7275392dd3e08c830633fd61f39c028212c87e2f62c389602a80bace2bd9150eb629e0e59f6d4ee"
    "02d5fbcdfb02c32cfb";

const CleanString kKeyPairPassword("key-pair password");

RsaKeyPair SmallKeyPair() {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(kSmallKeyPem, -1), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  return RsaKeyPair(key.get());
}

// The key-pair text a pair holds, read back through its serialized form.
std::string KeyJson(const RsaKeyPair& pair) {
  CleanString text;
  zel::string::Decrypt(pair.Serialize(kKeyPairPassword), kKeyPairPassword, text);
  return PlainText(text);
}

// A pair deserialized from the given key-pair text.
RsaKeyPair FromJson(const std::string& json) {
  return RsaKeyPair(zel::string::Encrypt(CleanString(json), kKeyPairPassword), kKeyPairPassword);
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

class RsaKeyPairTest : public ::testing::Test {
 protected:
  // One generated pair for the suite: generation takes a while.
  static void SetUpTestSuite() { sGenerated = new RsaKeyPair(true); }
  static void TearDownTestSuite() {
    delete sGenerated;
    sGenerated = nullptr;
  }
  static RsaKeyPair* sGenerated;
};
RsaKeyPair* RsaKeyPairTest::sGenerated = nullptr;

TEST_F(RsaKeyPairTest, KeyJsonIsSortedCompactHexOfTheKey) {
  const RsaKeyPair small = SmallKeyPair();
  EXPECT_EQ(KeyJson(small), kSmallKeyJson);
  EXPECT_EQ(small.GetPublicKeyPem(), kSmallKeyPublicPem);

  const std::string json = KeyJson(*sGenerated);
  std::vector<std::string> keys;
  const CleanJson document = zel::ParseCleanJson(CleanString(json));
  for (const auto& [key, value] : document.items()) {
    keys.push_back(PlainText(CleanString(key)));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"d", "dmp", "dmq", "e", "iqmp", "n", "p", "q"}));
  EXPECT_EQ(json.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(sGenerated->GetPublicKeyPem().rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
}

TEST_F(RsaKeyPairTest, PublicKeyForms) {
  const zel::RsaPublicKey key = sGenerated->GetPublicKey();
  EXPECT_EQ(PlainText(key.exponentHex), "010001");
  EXPECT_EQ(key.modulusHex.size(), 512u);
  EXPECT_TRUE(zel::string::IsHex(PlainText(key.modulusHex)));
  EXPECT_EQ(PlainText(key.modulusHex).find_first_of("abcdef"), std::string::npos);  // upper-case digits

  const zel::RsaPublicKey small = SmallKeyPair().GetPublicKey();
  EXPECT_EQ(
      PlainText(zel::DumpCleanJson(small.ToJson())),
      R"({"ExponentHex":"010001","ModulusHex":"C43F792370919C7C1495DF7B21889E73C189FFF7A2C2DD3DB5D2DD23F514D3CA98)"
      R"(54489AEB236956189E664CA02484E5C473D188D5022BD49A9B5184D08986B7"})");
  // The exponent's hexadecimal text read as a decimal number, as the account service expects.
  const CleanJson v2 = small.ToJsonV2();
  EXPECT_EQ(v2.at("exponent"), 10001);
  EXPECT_EQ(PlainText(v2.at("modulus").get_ref<const CleanString&>()), PlainText(small.modulusHex));

  zel::RsaPublicKey odd;
  odd.exponentHex = "01000F";
  EXPECT_THROW((void)odd.ToJsonV2(), std::bad_cast);
}

TEST_F(RsaKeyPairTest, EncryptDecryptRoundTrips) {
  const CleanString plaintext("a volume password");
  const std::string hex = sGenerated->PublicEncrypt(plaintext);
  EXPECT_EQ(hex.size(), 512u);
  EXPECT_TRUE(zel::string::IsHex(hex));
  EXPECT_NE(hex, sGenerated->PublicEncrypt(plaintext));  // random padding

  for (const std::string& text : {hex, zel::string::HexToBase64(hex)}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(PlainText(sGenerated->PrivateDecrypt(text).Get()), PlainText(plaintext));
  }
  std::string upper = hex;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(PlainText(sGenerated->PrivateDecrypt(upper).Get()), PlainText(plaintext));
}

// PKCS #1 v1.5 leaves 245 bytes of a 2048-bit block for the plaintext.
TEST_F(RsaKeyPairTest, PlaintextLongerThanThePaddingAllowsIsRefused) {
  const std::string longest(245, 'p');
  EXPECT_EQ(PlainText(sGenerated->PrivateDecrypt(sGenerated->PublicEncrypt(CleanString(longest))).Get()), longest);

  const zel::Exception refused =
      ThrownError([&] { (void)sGenerated->PublicEncrypt(CleanString(std::string(246, 'p'))); });
  EXPECT_EQ(refused.GetErrorCode(), zel::ExCode::MissingKey);
  EXPECT_EQ(refused.GetDescription().rfind("OpenSSL returned ", 0), 0u);
  EXPECT_GT(refused.GetDescription().size(), std::string("OpenSSL returned ").size());
}

TEST_F(RsaKeyPairTest, SmallKeyDecryptsAKnownCiphertextAndWarnsAboutItsLength) {
  zel::test::LogCapture capture;
  const RsaKeyPair small = SmallKeyPair();
  EXPECT_EQ(PlainText(small.PrivateDecrypt(kSmallKeyCiphertext).Get()), "volume password");
  EXPECT_EQ(PlainText(small.PrivateDecrypt(zel::string::HexToBase64(kSmallKeyCiphertext)).Get()), "volume password");
  EXPECT_EQ(small.PublicEncrypt(CleanString("x")).size(), 128u);
  EXPECT_EQ(capture.Messages("WARN"), std::vector<std::string>(3, "Key length is abnormal: 64"));
}

TEST_F(RsaKeyPairTest, FailedDecryptionNamesTheCiphertextsLengthOnly) {
  const std::string foreign = SmallKeyPair().PublicEncrypt(CleanString("for the other key"));
  const std::string text = zel::string::HexToBase64(foreign);
  zel::test::LogCapture capture;
  const zel::Exception e = ThrownError([&] { (void)sGenerated->PrivateDecrypt(text); });
  EXPECT_EQ(e.GetErrorCode(), zel::ExCode::Crypto);
  EXPECT_EQ(e.GetDescription().rfind("OpenSSL returned ", 0), 0u);
  EXPECT_NE(e.GetDescription().find(" while trying to decrypt: --->" + std::to_string(text.size()) + " characters<---"),
            std::string::npos);
  EXPECT_EQ(e.GetFullDescription().find(text), std::string::npos);
  EXPECT_EQ(capture.Messages("WARN"), std::vector<std::string>{"Key length is abnormal: 64"});

  // A ciphertext of the right length under another key fails in the padding check.
  const std::string wrongKey = RsaKeyPair(true).PublicEncrypt(CleanString("x"));
  EXPECT_EQ(ThrownError([&] { (void)sGenerated->PrivateDecrypt(wrongKey); }).GetErrorCode(), zel::ExCode::Crypto);
}

TEST_F(RsaKeyPairTest, SerializeDeserializeAndAssignment) {
  const std::string serialized = sGenerated->Serialize(kKeyPairPassword);
  RsaKeyPair restored(serialized, kKeyPairPassword);
  EXPECT_TRUE(restored.IsValid());
  EXPECT_TRUE(restored == *sGenerated);

  // A wrong password decrypts to text that is not a key: the check fails and the pair stays as it was.
  RsaKeyPair small = SmallKeyPair();
  const zel::Exception wrong = ThrownError([&] { small.Deserialize(serialized, CleanString("wrong password")); });
  EXPECT_EQ(wrong.GetErrorCode(), zel::ExCode::Rethrown);
  EXPECT_EQ(wrong.GetOriginatingErrorCode(), zel::ExCode::MalformedData);
  EXPECT_EQ(KeyJson(small), kSmallKeyJson);
  EXPECT_TRUE(small != *sGenerated);

  RsaKeyPair assigned(false);
  assigned = small;
  EXPECT_TRUE(assigned == small);
  assigned = assigned;
  EXPECT_TRUE(assigned == small);
  assigned = RsaKeyPair(false);
  EXPECT_FALSE(assigned.IsValid());
  EXPECT_TRUE(assigned == RsaKeyPair(false));
  EXPECT_FALSE(assigned == small);
  EXPECT_FALSE(small == assigned);

  small.Clear();
  EXPECT_FALSE(small.IsValid());
}

TEST_F(RsaKeyPairTest, InvalidPairRefusesEveryKeyOperation) {
  const RsaKeyPair empty(false);
  const std::vector<std::function<void()>> operations = {
      [&] { (void)empty.GetPublicKey(); },       [&] { (void)empty.GetPublicKeyPem(); },
      [&] { (void)empty.Serialize(kKeyPairPassword); }, [&] { (void)empty.PublicEncrypt(CleanString("x")); },
      [&] { (void)empty.PrivateDecrypt("00"); },
  };
  for (std::size_t i = 0; i < operations.size(); ++i) {
    SCOPED_TRACE(i);
    const zel::Exception e = ThrownError(operations[i]);
    EXPECT_EQ(e.GetErrorCode(), zel::ExCode::AssertFailed);
    EXPECT_EQ(e.GetDescription(), "mIsValid");
  }
}

TEST_F(RsaKeyPairTest, BadKeyJsonIsRejected) {
  struct Row {
    const char* name;
    std::string json;
    zel::ExCode::Type code;  // of the originating frame; the check adds a 9014 frame
    std::string message;     // of the originating frame, when it matters
  };
  const std::vector<Row> rows = {
      {"not JSON", "{\"d\":", zel::ExCode::MalformedData, ""},
      {"not an object", "[\"d\"]", zel::ExCode::MalformedData, ""},
      {"missing iqmp", Replace(kSmallKeyJson, R"("iqmp":)", R"("iqmq":)"), zel::ExCode::MalformedData, ""},
      {"member not a string", Replace(kSmallKeyJson, R"("e":"010001")", R"("e":65537)"), zel::ExCode::MalformedData,
       ""},
      {"e does not fit", Replace(kSmallKeyJson, R"("e":"010001")", R"("e":"010003")"), zel::ExCode::InvalidKey,
       "Invalid key pair"},
      {"empty member", Replace(kSmallKeyJson, R"("e":"010001")", R"("e":"")"), zel::ExCode::AssertFailed,
       "! hex.empty()"},
      {"no hex digits", Replace(kSmallKeyJson, R"("e":"010001")", R"("e":"xyz")"), zel::ExCode::AssertFailed,
       "0 != BN_hex2bn(&bignum, hex.c_str())"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const zel::Exception e = ThrownError([&] { (void)FromJson(row.json); });
    EXPECT_EQ(e.GetErrorCode(), zel::ExCode::Rethrown);
    EXPECT_EQ(e.GetOriginatingErrorCode(), row.code);
    if (!row.message.empty()) {
      EXPECT_EQ(e.GetOriginatingDescription(), row.message);
    }
  }
  // Other members are ignored.
  const RsaKeyPair extra = FromJson(Replace(kSmallKeyJson, "{", R"({"comment":"ignored",)"));
  EXPECT_EQ(PlainText(extra.PrivateDecrypt(kSmallKeyCiphertext).Get()), "volume password");
}

}  // namespace
