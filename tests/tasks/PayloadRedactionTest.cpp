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

}  // namespace
}  // namespace zel
