/*
 * Tests a JSON parser and writer whose strings live in a private heap. Documents are parsed,
 * compared with expected values and types, and dumped again, so that reading and writing check
 * each other. Malformed or too deeply nested input has to fail with one error code, and the
 * message may tell where the fault lies but must not repeat any of the text. The last test uses
 * the ordinary JSON library as a reference and demands the same verdict and the same dump for
 * every listed document.
 */
#include "foundation/CleanJson.h"

#include "foundation/Exception.h"
#include "foundation/OutsideInputBounds.h"
#include "foundation/PrivateHeap.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using zel::test::PlainText;

using zel::CleanJson;
using zel::CleanString;

TEST(CleanJsonTest, ParseAndDumpRoundTripWithSortedKeysAndCleanStrings) {
  // Begins with a byte order mark and ends in white space, both of which the parser must skip. The
  // keys are out of order so that the dump can show the sorting.
  const CleanString document(
      "\xEF\xBB\xBF {\"user\": \"ann\", \"password\": \"hunter2\", \"nested\": {\"z\": [1, -2, 3.5, true, false, null],"
      " \"a\": \"\\u00e9\\ud83d\\ude00\\n\\\"\\\\\\/\"}, \"empty\": {}, \"none\": []}  \r\n");
  const CleanJson parsed = zel::ParseCleanJson(document);

  // Taken by reference, since a copy would have storage of its own and the heap check would then
  // say nothing about the parsed value.
  const CleanString& password = parsed.at("password").get_ref<const CleanString&>();
  EXPECT_EQ(password, "hunter2");
  EXPECT_TRUE(zel::PrivateHeap::testing::IsInUse(password.data()));
  // Keys must lie in the private heap as well as values; this one is the single letter a, which
  // sorts before z.
  EXPECT_TRUE(zel::PrivateHeap::testing::IsInUse(parsed.at("nested").begin().key().data()));

  const CleanString compact = zel::DumpCleanJson(parsed);
  // The escaped surrogate pair comes back as one four-byte UTF-8 sequence, the escaped slash as a
  // plain slash, and the white space between tokens is gone.
  EXPECT_EQ(
      PlainText(compact),
      "{\"empty\":{},\"nested\":{\"a\":\"\xC3\xA9\xF0\x9F\x98\x80\\n\\\"\\\\/\",\"z\":[1,-2,3.5,true,false,null]},"
      "\"none\":[],\"password\":\"hunter2\",\"user\":\"ann\"}");
  EXPECT_TRUE(zel::PrivateHeap::testing::IsInUse(compact.data()));
  EXPECT_EQ(zel::ParseCleanJson(compact), parsed);

  zel::CleanOStringStream pretty;
  // The last argument is the indentation per level, in spaces.
  zel::WriteCleanJson(CleanJson{{"key", "value"}, {"list", {1, 2}}}, pretty, 2);
  EXPECT_EQ(PlainText(pretty.Text()), "{\n  \"key\": \"value\",\n  \"list\": [\n    1,\n    2\n  ]\n}");
}

TEST(CleanJsonTest, ValuesParseToTheTypesTheLibraryWouldChoose) {
  struct Row {
    const char* document;
    CleanJson expected;
  };
  // The number's form decides its type: 0 is unsigned but -0 is signed, and 18446744073709551615
  // is the largest unsigned 64-bit value, so one more becomes floating point. Values too small for
  // a double turn into zero instead of failing. Of two equal keys the later one wins.
  const std::vector<Row> rows = {
      {"0", CleanJson(0u)},
      {"-0", CleanJson(0)},
      {"18446744073709551615", CleanJson(std::numeric_limits<std::uint64_t>::max())},
      {"-9223372036854775808", CleanJson(std::numeric_limits<std::int64_t>::min())},
      {"18446744073709551616", CleanJson(18446744073709551616.0)},
      {"-1.25e2", CleanJson(-125.0)},
      {"1E+2", CleanJson(100.0)},
      {"1e-400", CleanJson(0.0)},
      {"0.000000000000000000000000000000000000000000000000000000000000000001e-350", CleanJson(0.0)},
      {"\"\\u0000x\"", CleanJson(CleanString("\0x", 2))},
      {"{\"k\": 1, \"k\": 2}", CleanJson{{"k", 2}}},
      {" [ ] ", CleanJson::array()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.document);
    const CleanJson parsed = zel::ParseCleanJson(CleanString(row.document));
    EXPECT_EQ(parsed, row.expected);
    // Numbers of different types can compare equal, so equality alone would not notice an integer
    // that was parsed as a floating-point value.
    EXPECT_EQ(parsed.type(), row.expected.type());
  }
}

// Writing, copying and comparing a document recurse once per level: a document deeper than the bound is refused,
// named by its source, before any of it is read.
TEST(CleanJsonTest, DocumentsNestedDeeperThanTheBoundAreRefusedByName) {
  // Builds arrays inside one another: a depth of 3 gives [[[]]].
  const auto nested = [](std::size_t depth) { return CleanString(depth, '[') + CleanString(depth, ']'); };
  // A document exactly at the bound is accepted and must also survive being dumped and parsed
  // again.
  const CleanJson parsed = zel::ParseCleanJson(nested(zel::kMaxJsonDepth));
  EXPECT_EQ(zel::ParseCleanJson(zel::DumpCleanJson(parsed)), parsed);
  // Tries one level too many and then a great many. The message gives the document's full depth,
  // so counting must not stop at the first level over the bound.
  for (const std::size_t depth : {zel::kMaxJsonDepth + 1, std::size_t{200000}}) {
    zel::test::ExpectError([&] { zel::ParseCleanJson(nested(depth), "the key pair"); }, zel::ExCode::MalformedData,
                           "JSON nested too deep in the key pair {depth=" + std::to_string(depth) + ", allowed=64}");
  }
}

TEST(CleanJsonTest, MalformedDocumentsFailWith5007AndQuoteNothing) {
  struct Row {
    const char* name;
    std::string document;
  };
  // The rows carry recognisable text near the fault, so that an error message quoting its
  // surroundings would be caught by the search below.
  const std::vector<Row> rows = {
      {"cut short in a string", "{\"password\":\"hunter2"},
      {"cut short after a value", "{\"password\":\"hunter2\""},
      {"cut short after a comma", "{\"password\":\"hunter2\","},
      {"missing colon", "{\"password\" \"hunter2\"}"},
      {"trailing comma", "{\"password\":\"hunter2\",}"},
      {"unquoted value", "{\"password\":hunter2}"},
      {"bad escape", "{\"password\":\"hunter\\x2\"}"},
      {"control character", "{\"password\":\"hunter\n2\"}"},
      {"invalid UTF-8", "{\"password\":\"hunter\xC3\x28\"}"},
      {"overlong UTF-8", "{\"password\":\"hunter\xC0\xAF\"}"},
      {"lone surrogate", "{\"password\":\"hunter\\ud83d2\"}"},
      {"short unicode escape", "{\"password\":\"hunter\\u12\"}"},
      {"number out of range", "{\"pin\":1e99999}"},
      {"leading zero", "{\"pin\":01234}"},
      {"bare minus", "{\"pin\":-}"},
      {"fraction without digits", "{\"pin\":1.}"},
      {"exponent without digits", "{\"pin\":1e+}"},
      {"bad literal", "{\"flag\":tru}"},
      {"data after the document", "{\"password\":\"hunter2\"} hunter2"},
      {"two documents", "{} {}"},
      {"key not a string", "{password:\"hunter2\"}"},
      {"unclosed array", "[\"hunter2\""},
      {"mismatched close", "[\"hunter2\"}"},
      {"empty", ""},
      {"only white space", " \n\t"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      zel::ParseCleanJson(CleanString(row.document.data(), row.document.size()));
      ADD_FAILURE() << "parsed";
    } catch (const zel::Exception& error) {
      EXPECT_EQ(error.GetErrorCode(), zel::ExCode::MalformedData);
      const std::string text = error.GetFullDescription();
      // The error has to say where parsing stopped, as it may not show what was found there.
      EXPECT_NE(text.find("position="), std::string::npos) << text;
      for (const char* secret : {"hunter", "password", "01234", "1e99999", "tru}"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
    }
  }
  // A null pointer with length zero is refused with an exception, like the empty document.
  EXPECT_THROW(zel::ParseCleanJson(nullptr, 0), zel::Exception);
}

TEST(CleanJsonTest, ValuesBuiltInCodeKeepTheirTypesAndDumpingInvalidUtf8QuotesNothing) {
  CleanJson document;
  document["password"] = CleanString("hunter2");
  document["plain"] = std::string("text");
  document["count"] = 5;
  document["size"] = std::size_t{7};
  document["ratio"] = 0.5;
  document["enabled"] = true;
  document["code"] = zel::ExCode::MalformedData;
  document["byte"] = std::uint8_t{200};
  // The library's integer test is also true for unsigned numbers, so the second condition is
  // needed to prove that an int stayed signed.
  EXPECT_TRUE(document["count"].is_number_integer() && !document["count"].is_number_unsigned());
  EXPECT_TRUE(document["size"].is_number_unsigned());
  EXPECT_TRUE(document["ratio"].is_number_float());
  EXPECT_TRUE(document["enabled"].is_boolean());
  // The enumerator is stored as its number, 5007.
  EXPECT_EQ(document["code"], 5007);
  EXPECT_TRUE(document["byte"].is_number_unsigned());
  EXPECT_EQ(document["count"].get<int>(), 5);
  // Text assigned from an ordinary string can be read as a clean string; the empty default would
  // be returned only if the key were absent.
  EXPECT_EQ(document.value("plain", CleanString()), "text");
  EXPECT_EQ(PlainText(zel::DumpCleanJson(document)),
            "{\"byte\":200,\"code\":5007,\"count\":5,\"enabled\":true,\"password\":\"hunter2\",\"plain\":\"text\","
            "\"ratio\":0.5,\"size\":7}");

  // The byte 0xFF cannot occur in valid UTF-8, so dumping must fail. The message may contain
  // neither the text around it nor the hexadecimal value of the byte.
  document["password"] = CleanString("hunter\xFF");
  try {
    zel::DumpCleanJson(document);
    ADD_FAILURE() << "dumped";
  } catch (const zel::Exception& error) {
    EXPECT_EQ(error.GetErrorCode(), zel::ExCode::MalformedData);
    EXPECT_EQ(error.GetFullDescription().find("hunter"), std::string::npos);
    EXPECT_EQ(error.GetFullDescription().find("FF"), std::string::npos);
  }
}

}  // namespace

namespace {

// The clean parser must read every document exactly as the library's own parser does: the same values, and the
// same verdict on what is malformed.
TEST(CleanJsonTest, AgreesWithTheLibraryParser) {
  const std::vector<std::string> documents = {
      "{}",
      "[]",
      "0",
      "-0",
      "1e3",
      "-1.5E-2",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "0.1",
      "1.7976931348623157e308",
      "\"\"",
      "\"a\\u00e9\\ud83d\\ude00\\n\\t\\\"\\\\\\/\"",
      "\"\xC3\xA9\"",
      " [1, [2, [3, {\"a\": null}]]] ",
      "{\"b\": 1, \"a\": 2, \"b\": 3}",
      "true",
      "false",
      "null",
      "\t\r\n{\"k\" :\"v\" }\n",
      // Malformed.
      "",
      " ",
      "{",
      "}",
      "[1,]",
      "{\"a\":1,}",
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "tru",
      "nul",
      "\"abc",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"a\x01\"",
      "\"\xFF\"",
      "\"\xC3\"",
      "{\"a\" 1}",
      "{1: 2}",
      "[1 2]",
      "1 2",
      "{} x",
      "[\"a\",]",
      "\"\xED\xA0\x80\"",
      "NaN",
      "Infinity",
  };
  for (const auto& text : documents) {
    // Prints control and non-ASCII bytes as escapes, which keeps the trace readable for the
    // malformed documents.
    SCOPED_TRACE(testing::PrintToString(text));
    bool libraryAccepts = true;
    std::string libraryDump;
    try {
      // The two parsers are compared through their dumps, which also covers number formatting, key
      // order and duplicate keys. Only a parse error counts as a refusal: the library reports a
      // number too large for a double with another exception type, so adding such a document would
      // end the test here.
      libraryDump = nlohmann::json::parse(text).dump();
    } catch (const nlohmann::json::parse_error&) {
      libraryAccepts = false;
    }
    bool cleanAccepts = true;
    std::string cleanDump;
    try {
      // The size is passed along so that the document does not depend on a terminating zero.
      cleanDump = PlainText(zel::DumpCleanJson(zel::ParseCleanJson(CleanString(text.data(), text.size()))));
    } catch (const zel::Exception& e) {
      EXPECT_EQ(e.GetErrorCode(), zel::ExCode::MalformedData);
      cleanAccepts = false;
    }
    // Stops at the first disagreement, since the dumps mean nothing then. When both parsers
    // refuse, both dumps are empty and compare equal.
    ASSERT_EQ(cleanAccepts, libraryAccepts);
    EXPECT_EQ(cleanDump, libraryDump);
  }
}

}  // namespace
