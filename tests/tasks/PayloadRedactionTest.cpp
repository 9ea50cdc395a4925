/*
 * Checks how event payloads are made fit for the log. RedactedPayload returns a JSON copy with
 * sensitive members replaced, and RedactedPayloadText gives the text that is logged, limited in
 * depth and length. The last test ties the two together: the text must equal the dumped copy after
 * CutForLog, so a change to one has to be matched in the other.
 */
#include "tasks/PayloadRedaction.h"

#include "foundation/OutsideInputBounds.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace zel {
namespace {

using json = nlohmann::json;

// A member is hidden by its name, in any letter case and inside objects and arrays alike. Plain
// array elements such as the 7 have no name and stay.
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
  // Searches the whole text, so the value must not turn up under some other member either.
  EXPECT_EQ(RedactedPayloadText(payload).find("c2VjcmV0"), std::string::npos);
  // A lone 0xFF is not valid UTF-8 and comes out as the three bytes of U+FFFD, where a strict dump
  // would throw.
  EXPECT_EQ(RedactedPayloadText(json("\xff")), "\"\xEF\xBF\xBD\"");
}

// Arguments are replaced whole, whether text or array. An upload address keeps its readable part
// and loses everything from the "?" or "#" on, with or without a scheme.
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
  // Only a text can be cut as an address, so a number under the same name passes through
  // unchanged.
  EXPECT_EQ(redacted["Other"]["UploadPath"], 5);
  const std::string text = RedactedPayloadText(payload);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("9f86d081"), std::string::npos);
}

// A request from outside may nest arrays many thousands deep or carry megabytes: the redaction recurses no deeper
// than the bound of outside JSON, and the logged text stays within the bound of a log line.
TEST(PayloadRedactionTest, DeepOrLargePayloadsGiveABoundedText) {
  for (const std::size_t depth : {std::size_t{20000}, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    json payload = {{"BackupConfigurationId", 1}, {"Password", "c2VjcmV0"}};
    // operator[] creates the member as null; the loop then builds the nesting in place, without
    // recursion.
    json* at = &payload["BackupId"];
    for (std::size_t i = 0; i < depth; ++i) {
      *at = json::array({nullptr});
      // Steps into the single element, which the next pass turns into an array. After the loop it
      // points at the innermost value.
      at = &(*at)[0];
    }
    *at = {{"Password", "aHVudGVyMg"}};
    const std::string text = RedactedPayloadText(payload);
    EXPECT_LT(text.size(), 1000u);
    EXPECT_NE(text.find(R"("BackupConfigurationId":1)"), std::string::npos) << text;
    // "Password" sorts after "BackupId", so finding it shows that the walk went on after giving up
    // on the deep member.
    EXPECT_NE(text.find(R"("Password":"<redacted>")"), std::string::npos) << text;
    // The outer object uses up one level, which leaves kMaxJsonDepth - 1 arrays before the marker:
    // a bound of 4 would show three brackets.
    EXPECT_NE(text.find(std::string(kMaxJsonDepth - 1, '[') + "\"<nested too deep>\""), std::string::npos) << text;
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(text.find("aHVudGVyMg"), std::string::npos);
  }

  const json large = {{"Pattern", std::string(3 * kMaxLoggedOutsideBytes, 'p')}};
  const std::string text = RedactedPayloadText(large);
  // The opening {"Pattern":" takes 12 bytes, so the bound less 12 letters are kept. The closing
  // quote and brace add 2 to what is left out: with a bound of 100, 88 letters stay and 214 bytes
  // are reported.
  EXPECT_EQ(text, R"({"Pattern":")" + std::string(kMaxLoggedOutsideBytes - 12, 'p') + " [... " +
                      std::to_string(3 * kMaxLoggedOutsideBytes + 2 - (kMaxLoggedOutsideBytes - 12)) +
                      " more bytes left out]");
}

// The logged text is written as the payload is walked, never built whole: it must be, byte for byte, the redacted
// copy written out and cut, whatever the payload holds (texts that are not UTF-8, a cut inside a character, numbers
// of every kind, empty and deep containers, a payload far longer than a line).
TEST(PayloadRedactionTest, TheTextWrittenAsItGoesIsTheRedactedCopyWrittenAndCut) {
  json deep = json::array();
  json* at = &deep;
  for (std::size_t i = 0; i < 3 * kMaxJsonDepth; ++i) {
    *at = json::array({i, json::object()});
    // Descends into the first element and leaves the empty object beside it, so the walk has a
    // sibling to write at each level on its way back.
    at = &(*at)[0];
  }
  // Filler for the row that cuts a character: {"Text":" is 9 bytes and the letters bring it to the
  // bound less 3, so the limit falls between the two bytes of the second accented letter.
  const std::string accents(kMaxLoggedOutsideBytes, 'a');
  const std::vector<std::pair<const char*, json>> rows = {
      {"scalars", json::array({nullptr, true, false, 0, -1, 18446744073709551615u, 1.5, 1e300, -0.0, "t\"\\\n\x01"})},
      {"secrets and addresses",
       {{"Password", json::array({1, 2})},
        {"Args", "x"},
        {"UploadPath", "h/p?sig=1"},
        {"Nested", {{"uploadPATH", "h/q#f"}, {"NewEncryptedPasswordHex", "ab"}}}}},
      {"bytes that are not UTF-8", {{"Name", "\xff\xfe-\xc3"}, {"\xe9t\xe9", "\xf0\x9f\x98"}}},
      {"empty containers", {{"a", json::object()}, {"b", json::array()}, {"c", json::array({json::object()})}}},
      {"nested deeper than the bound", {{"Deep", deep}}},
      {"cut inside a character", {{"Text", accents.substr(0, kMaxLoggedOutsideBytes - 12) + "\xc3\xa9\xc3\xa9"}}},
      {"many values", {{"BackupId", json(std::vector<int>(200000, 7))}}},
  };
  for (const auto& [name, payload] : rows) {
    SCOPED_TRACE(name);
    // Both sides must replace invalid bytes in the same way; with the default error handler, dump
    // would throw on the rows that are not UTF-8.
    EXPECT_EQ(RedactedPayloadText(payload),
              CutForLog(RedactedPayload(payload).dump(-1, ' ', false, json::error_handler_t::replace)));
  }
}

}  // namespace
}  // namespace zel
