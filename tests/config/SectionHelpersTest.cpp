/*
 * Runs the configuration section readers against one small JSON tree, parsed before the tests
 * start and read by reference from then on. The first test walks a table of reads, each paired
 * with either the expected text or the expected error code and message, and checks the ERROR log
 * alongside the result. The second passes a null section to the same readers and expects the
 * assertion to answer before the path matters.
 */
#include "config/SectionHelpers.h"

#include "foundation/Exception.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace pt = boost::property_tree;
namespace ExCode = zel::ExCode;

// read_json keeps scalars as text, so -7, 0 and true in the JSON arrive as "-7", "0" and "true",
// and the readers convert them just as they do quoted values. Malformed JSON throws; as kSection
// is filled during static initialization, that would end the program before a test runs.
pt::ptree ParseSection(const std::string& json) {
  std::istringstream in(json);
  pt::ptree tree;
  pt::read_json(in, tree);
  return tree;
}

// The root has two children, Name and Fields, which is the "2" expected from the empty path.
// Adding a top-level entry changes that row.
const pt::ptree kSection = ParseSection(R"({
  "Name": "top",
  "Fields": {"Text": "x", "Number": "12", "Negative": -7, "Mixed": "12abc", "True": true, "False": "false",
             "One": "1", "Zero": 0, "Yes": "yes", "Two": "2"}
})");

std::string Text(bool value) {
  return value ? "true" : "false";
}

// One read and its outcome. The result is text whatever type was read, so a single loop can
// compare strings, ints and bools.
struct Row {
  std::string name;
  std::function<std::string()> read;
  ExCode::Type code;     // None: the read succeeds
  std::string expected;  // the value read, or the error message
};

TEST(SectionHelpersTest, ReadsConvertsAndReportsFailuresByCode) {
  const pt::ptree* s = &kSection;
  // Error rows expect the full path asked for, not the first part that is missing:
  // "Fields.Nope.Deeper" is reported whole although Nope is already absent. The "try bool: yes"
  // row fixes the limit of the default: it replaces a missing field, while a present value that
  // does not convert still throws.
  const std::vector<Row> rows = {
      {"section: empty path is the whole section", [s] { return std::to_string(zel::GetSection(s, "").size()); },
       ExCode::None, "2"},
      {"section: child", [s] { return zel::GetSection(s, "Fields").get<std::string>("Text"); }, ExCode::None, "x"},
      {"section: through a missing child", [s] { return zel::GetSection(s, "Fields.Nope.Deeper").data(); },
       ExCode::ConfigFieldMissing, "No such child section {section_name=Fields.Nope.Deeper}"},
      {"string: top-level field", [s] { return zel::GetSectionValue<std::string>(s, "Name"); }, ExCode::None, "top"},
      {"string: one dot reads a grandchild", [s] { return zel::GetSectionValue<std::string>(s, "Fields.Text"); },
       ExCode::None, "x"},
      {"string: missing", [s] { return zel::GetSectionValue<std::string>(s, "Fields.Nope"); },
       ExCode::ConfigFieldMissing, "No such config field {field_name=Fields.Nope}"},
      {"int: text", [s] { return std::to_string(zel::GetSectionValue<int>(s, "Fields.Number")); }, ExCode::None, "12"},
      {"int: JSON number", [s] { return std::to_string(zel::GetSectionValue<int>(s, "Fields.Negative")); },
       ExCode::None, "-7"},
      {"int: trailing garbage", [s] { return std::to_string(zel::GetSectionValue<int>(s, "Fields.Mixed")); },
       ExCode::ConfigFieldConversion, "Unable to translate config field {field_name=Fields.Mixed}"},
      {"int: missing", [s] { return std::to_string(zel::GetSectionValue<int>(s, "Fields.Nope")); },
       ExCode::ConfigFieldMissing, "No such config field {field_name=Fields.Nope}"},
      {"bool: true", [s] { return Text(zel::GetSectionValue<bool>(s, "Fields.True")); }, ExCode::None, "true"},
      {"bool: false", [s] { return Text(zel::GetSectionValue<bool>(s, "Fields.False")); }, ExCode::None, "false"},
      {"bool: 1", [s] { return Text(zel::GetSectionValue<bool>(s, "Fields.One")); }, ExCode::None, "true"},
      {"bool: 0", [s] { return Text(zel::GetSectionValue<bool>(s, "Fields.Zero")); }, ExCode::None, "false"},
      {"bool: 2", [s] { return Text(zel::GetSectionValue<bool>(s, "Fields.Two")); }, ExCode::ConfigFieldConversion,
       "Unable to translate config field {field_name=Fields.Two}"},
      {"try bool: present", [s] { return Text(zel::TryGetSectionValue<bool>(s, "Fields.False", true)); }, ExCode::None,
       "false"},
      {"try bool: missing gives default true", [s] { return Text(zel::TryGetSectionValue<bool>(s, "Nope", true)); },
       ExCode::None, "true"},
      {"try bool: missing gives default false",
       [s] { return Text(zel::TryGetSectionValue<bool>(s, "Fields.Nope.Deeper", false)); }, ExCode::None, "false"},
      {"try bool: yes", [s] { return Text(zel::TryGetSectionValue<bool>(s, "Fields.Yes", true)); },
       ExCode::ConfigFieldConversion, "Unable to translate config field {field_name=Fields.Yes}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture per row keeps the count of one error below about this row alone.
    zel::test::LogCapture log;
    if (row.code == ExCode::None) {
      EXPECT_EQ(row.read(), row.expected);
      // A silent default is the point of the defaulting reader; a successful read logs nothing either.
      EXPECT_TRUE(log.Messages("ERROR").empty());
    } else {
      // The read happens inside the lambda, so the log has to be fetched after this call.
      zel::test::ExpectError([&] { row.read(); }, row.code, row.expected);
      const std::vector<std::string> errors = log.Messages("ERROR");
      // Stops the test here on a wrong count, since the next line indexes the first entry.
      ASSERT_EQ(errors.size(), 1u);
      // rfind from position 0 can match at the very start or not at all, which makes this a
      // starts-with check.
      EXPECT_EQ(errors[0].rfind("Exception: ", 0), 0u) << errors[0];
    }
  }
}

TEST(SectionHelpersTest, NullSectionFailsTheAssertionBeforeAnyLookup) {
  // The defaulting reader is in the list too: its default of true covers a missing field, not a
  // missing section.
  const std::vector<std::pair<std::string, std::function<void()>>> rows = {
      {"section", [] { zel::GetSection(nullptr, "a"); }},
      {"string", [] { zel::GetSectionValue<std::string>(nullptr, "a"); }},
      {"int", [] { zel::GetSectionValue<int>(nullptr, "a"); }},
      {"bool", [] { zel::GetSectionValue<bool>(nullptr, "a"); }},
      {"try bool", [] { zel::TryGetSectionValue<bool>(nullptr, "a", true); }},
  };
  for (const auto& [name, action] : rows) {
    SCOPED_TRACE(name);
    zel::test::ExpectError(action, ExCode::AssertFailed, "section != NULL");
  }
}

}  // namespace
