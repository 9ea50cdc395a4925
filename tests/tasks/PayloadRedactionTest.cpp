#include "tasks/PayloadRedaction.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zel {
namespace {

using json = nlohmann::json;

TEST(PayloadRedactionTest, PasswordMembersAreRedactedAtAnyDepthAndOtherValuesStay) {
  const json payload = {
      {"RestoreId", 12},
      {"VolumeSource", {{"Uri", "swift://host/v1/a/c"}, {"Password", "c2VjcmV0"}, {"EncryptionEnabled", true}}},
      {"Volumes", json::array({{{"OldEncryptedPasswordHex", "abcd"}}, {{"password", nullptr}}, 7})},
  };
  const json redacted = RedactedPayload(payload);
  EXPECT_EQ(redacted["RestoreId"], 12);
  EXPECT_EQ(redacted["VolumeSource"]["Uri"], "swift://host/v1/a/c");
  EXPECT_EQ(redacted["VolumeSource"]["Password"], "<redacted>");
  EXPECT_EQ(redacted["VolumeSource"]["EncryptionEnabled"], true);
  EXPECT_EQ(redacted["Volumes"][0]["OldEncryptedPasswordHex"], "<redacted>");
  EXPECT_EQ(redacted["Volumes"][1]["password"], "<redacted>");
  EXPECT_EQ(redacted["Volumes"][2], 7);
  EXPECT_EQ(RedactedPayloadText(payload).find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(RedactedPayloadText(json("\xff")), "\"\xEF\xBF\xBD\"");
}

TEST(PayloadRedactionTest, InclusionArgumentsAreRedactedAndUploadAddressesLoseTheirQuery) {
  const json payload = {
      {"Streams", json::array({{{"Name", "db"}, {"Args", "--user=sa --secret=hunter2"}}})},
      {"args", json::array({"--secret=hunter2"})},
      {"UploadPath", "https://logs.example.test/u/1.zip?expires=1&X-Signature=9f86d081"},
      {"Request", {{"uploadpath", "logs.example.test/u/2.zip#X-Signature=9f86d081"}}},
      {"Other", {{"UploadPath", 5}}},
  };
  const json redacted = RedactedPayload(payload);
  EXPECT_EQ(redacted["Streams"][0]["Name"], "db");
  EXPECT_EQ(redacted["Streams"][0]["Args"], "<redacted>");
  EXPECT_EQ(redacted["args"], "<redacted>");
  EXPECT_EQ(redacted["UploadPath"], "https://logs.example.test/u/1.zip");
  EXPECT_EQ(redacted["Request"]["uploadpath"], "logs.example.test/u/2.zip");
  EXPECT_EQ(redacted["Other"]["UploadPath"], 5);
  const std::string text = RedactedPayloadText(payload);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("9f86d081"), std::string::npos);
}

}  // namespace
}  // namespace zel
