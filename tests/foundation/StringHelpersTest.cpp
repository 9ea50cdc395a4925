/*
 * Checks the string helpers mostly through tables of inputs and expected results, running many
 * rows through both the narrow and the wide overloads so that the two cannot drift apart
 * unnoticed. Where they do differ, as in splitting at one character, the table carries a separate
 * expectation for each. The remaining tests cover refusals by exception, the layout of generated
 * identifiers and the names of thread priorities.
 */
#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "foundation/StringHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zel {
namespace {

using Tokens = std::vector<std::string>;

// Converts one char at a time without decoding, which is enough for the ASCII text in these tables
// but would not be for multibyte characters.
std::vector<std::wstring> Widen(const Tokens& tokens) {
  std::vector<std::wstring> wide;
  for (const auto& token : tokens) {
    wide.emplace_back(token.begin(), token.end());
  }
  return wide;
}

TEST(StringHelpersTest, SplitAtOneCharacter) {
  struct Row {
    std::string text;
    bool compress;
    Tokens narrow;  // the narrow one-character form drops one leading delimiter when compressing
    Tokens wide;    // the wide one-character form drops all of them, as the set forms do
  };
  // Compressing merges a run of delimiters but keeps one empty token for a trailing run, so "a,,"
  // gives "a" and "". For ",,a" the narrow form drops one comma and still sees another in front,
  // hence the empty first token that the wide form lacks.
  const std::vector<Row> rows = {
      {"", false, {}, {}},
      {"", true, {}, {}},
      {"a", false, {"a"}, {"a"}},
      {"a,,b", false, {"a", "", "b"}, {"a", "", "b"}},
      {"a,,b", true, {"a", "b"}, {"a", "b"}},
      {"a,", false, {"a", ""}, {"a", ""}},
      {"a,,", true, {"a", ""}, {"a", ""}},
      {",a", false, {"", "a"}, {"", "a"}},
      {",a", true, {"a"}, {"a"}},
      {",,a", true, {"", "a"}, {"a"}},
      {",", false, {"", ""}, {"", ""}},
      {",", true, {}, {}},
      {",,", true, {"", ""}, {}},
      {"a/b,c", false, {"a/b", "c"}, {"a/b", "c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text + (row.compress ? " compress" : ""));
    // The old element proves that Split replaces the contents of the output vector, including when
    // the input is empty and no token is produced.
    Tokens narrow = {"stale"};
    string::Split(row.text, ',', narrow, row.compress);
    EXPECT_EQ(narrow, row.narrow);
    std::vector<std::wstring> wide = {L"stale"};
    string::Split(std::wstring(row.text.begin(), row.text.end()), L',', wide, row.compress);
    EXPECT_EQ(wide, Widen(row.wide));
  }
}

TEST(StringHelpersTest, SplitAtAnyOfASet) {
  struct Row {
    std::string text;
    std::string delimiters;
    bool compress;
    Tokens expected;
  };
  // Each character of the set is a delimiter by itself, so CR LF counts as two and a blank line
  // vanishes only when compressing. In "a;,b;" the mixed run ";," acts as a single separator,
  // while the final ";" still leaves an empty token.
  const std::vector<Row> rows = {
      {"", "/", true, {}},
      {"//a/b", "/", true, {"a", "b"}},
      {"//a/b", "/", false, {"", "", "a", "b"}},
      {"a;b,,c", ",;", false, {"a", "b", "", "c"}},
      {"a;,b;", ",;", true, {"a", "b", ""}},
      {";,;", ",;", true, {}},
      {"line1\r\n\r\nline2\n", "\r\n", true, {"line1", "line2", ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Tokens narrow = {"stale"};
    string::Split(row.text, row.delimiters, narrow, row.compress);
    EXPECT_EQ(narrow, row.expected);
    std::vector<std::wstring> wide = {L"stale"};
    string::Split(std::wstring(row.text.begin(), row.text.end()),
                  std::wstring(row.delimiters.begin(), row.delimiters.end()), wide, row.compress);
    EXPECT_EQ(wide, Widen(row.expected));
  }
}

TEST(StringHelpersTest, SubstrFrom) {
  struct Row {
    std::string text;
    int start;
    std::string expected;
  };
  // A negative start counts from the end, so -2 on "abcdef" gives "ef". A start outside the text
  // on either side gives an empty result, where std::string::substr would throw for one past the
  // length. INT_MIN is included because it cannot be negated as an int.
  const std::vector<Row> rows = {
      {"abcdef", 0, "abcdef"}, {"abcdef", 2, "cdef"}, {"abc", 3, ""}, {"abc", 4, ""}, {"abcdef", -2, "ef"},
      {"ab", -2, "ab"},        {"ab", -3, ""},        {"", 0, ""},    {"", -1, ""},   {"abc", INT_MAX, ""},
      {"abc", INT_MIN, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text + " from " + std::to_string(row.start));
    EXPECT_EQ(string::SubstrFrom(row.text, row.start), row.expected);
    const std::wstring wide(row.text.begin(), row.text.end());
    EXPECT_EQ(string::SubstrFrom(wide, row.start), std::wstring(row.expected.begin(), row.expected.end()));
    const CleanString clean(row.text);
    const CleanString cut = string::SubstrFrom(clean, row.start);
    EXPECT_EQ(std::string(cut.begin(), cut.end()), row.expected);
  }
}

TEST(StringHelpersTest, SafeStrEqual) {
  struct Row {
    const char* name;
    std::optional<std::string> a;  // none: a null pointer
    std::optional<std::string> b;  // none: the same pointer as a
    int sanityMax;
    bool expected;
  };
  // The limit matters only while the texts keep matching. Four equal characters pass a limit of 4
  // because both texts end there, and "abX" against "abY" is settled at the third character,
  // within a limit of 3. Identical pointers are equal even with a limit of 0.
  const std::vector<Row> rows = {
      {"same pointer, limit 0", "abc", std::nullopt, 0, true},
      {"both null", std::nullopt, std::nullopt, 0, true},
      {"one null", std::nullopt, "a", 10, false},
      {"equal at the limit", "abcd", "abcd", 4, true},
      {"empty", "", "", 0, true},
      {"differ", "abcd", "abce", 10, false},
      {"prefix", "abc", "abcd", 10, false},
      {"differ within limit", "abXdefgh", "abYdefgh", 3, false},
      {"negative limit is unlimited", "abcdefgh", "abcdefgh", -1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Copies, so that equal texts never share an address.
    const std::string a = row.a.value_or("");
    const std::string b = row.b.value_or("");
    const char* pa = row.a ? a.c_str() : nullptr;
    // With no second text, pb takes the same address as pa. This covers the shared-pointer row
    // and, when a is absent as well, the case of two nulls.
    const char* pb = row.b ? b.c_str() : pa;
    EXPECT_EQ(string::SafeStrEqual(pa, pb, row.sanityMax), row.expected);
    // Swapping the arguments must not change the answer, which matters for the rows with one null
    // or with one text a prefix of the other.
    EXPECT_EQ(string::SafeStrEqual(pb, pa, row.sanityMax), row.expected);

    const std::wstring wa(a.begin(), a.end());
    const std::wstring wb(b.begin(), b.end());
    const wchar_t* pwa = row.a ? wa.c_str() : nullptr;
    const wchar_t* pwb = row.b ? wb.c_str() : pwa;
    EXPECT_EQ(string::SafeStrEqual(pwa, pwb, row.sanityMax), row.expected);
  }
}

TEST(StringHelpersTest, SafeStrEqualThrowsPastTheSanityLimit) {
  // Separate buffers: equal literals may share one address, which compares equal at once.
  const std::vector<std::pair<std::string, std::string>> rows = {{"abcde", "abcde"}, {"abcdeX", "abcdeY"}};
  for (const auto& [a, b] : rows) {
    SCOPED_TRACE(a);
    try {
      string::SafeStrEqual(a.c_str(), b.c_str(), 4);
      ADD_FAILURE() << "no exception";
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), "sanity_max");
    }
  }
  const std::wstring wa = L"abcde";
  const std::wstring wb = L"abcde";
  EXPECT_THROW(string::SafeStrEqual(wa.c_str(), wb.c_str(), 4), std::length_error);
}

TEST(StringHelpersTest, Ellipsize) {
  const std::string text = "hello wide world";
  struct Row {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // Three of the allowed characters go to the dots. For 14, that leaves 11, and the cut falls back
  // to the blank at 10; for 12, it leaves 9, and the only blank in reach is too early, so the word
  // is cut. Text of exactly the maximum length, 16 here, comes back unchanged.
  const std::vector<Row> rows = {
      {text, 14, "hello wide..."},  // the blank at 10 is not before 7
      {text, 12, "hello wid..."},   // the last blank at or before 9 is at 5, before 6
      {text, 10, "hello..."},       // the blank at 5 is not before 5
      {text, 16, text},
      {text, 100, text},
      {"nospacesatall", 8, "nospa..."},
      {"abcd", 3, "..."},
      {"", 3, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text + " max " + std::to_string(row.max));
    const std::string result = string::Ellipsize(row.text, row.max);
    EXPECT_EQ(result, row.expected);
    // The maximum includes the dots, so the result may never be longer than it.
    EXPECT_LE(result.size(), row.max);
  }
}

TEST(StringHelpersTest, EllipsizeBelowThreeIsRefused) {
  try {
    // Two characters cannot hold the three dots, so the call is refused even though a maximum of 3
    // is accepted.
    string::Ellipsize("abcdef", 2);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), ExCode::AssertFailed);
    EXPECT_EQ(e.GetDescription(), "maxLength >= 3");
  }
}

TEST(StringHelpersTest, NposAndNarrow) {
  EXPECT_TRUE(string::IsNpos(std::string("abc").find('x')));
  EXPECT_TRUE(string::IsNpos(std::wstring(L"abc").find(L'x')));
  EXPECT_FALSE(string::IsNpos(0));
  EXPECT_EQ(string::AsNarrow("text"), "text");
}

TEST(StringHelpersTest, GenerateUuidIsRandomVersion4Text) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    const std::string uuid = GenerateUuid();
    SCOPED_TRACE(uuid);
    // 32 hexadecimal digits plus 4 dashes make 36 characters. ASSERT stops the test here, so the
    // fixed indexes below are not applied to a string of another length.
    ASSERT_EQ(uuid.size(), 36u);
    for (std::size_t pos = 0; pos < uuid.size(); ++pos) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(uuid[pos], '-');
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(uuid[pos]), std::string::npos);
      }
    }
    // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, where
    // the two top variant bits are 10, which leaves just 8, 9, a or b.
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 32u);
}

TEST(StringHelpersTest, ThreadPriorityNames) {
  // Values without a name come back as their decimal number, negative ones included, instead of
  // failing.
  const std::vector<std::pair<int, std::string>> rows = {
      {0, "Background"}, {1, "Normal"}, {2, "High"}, {7, "7"}, {-1, "-1"}};
  for (const auto& [value, name] : rows) {
    EXPECT_EQ(ThreadPriorityToString(static_cast<ThreadPriority::Type>(value)), name);
  }
}

}  // namespace
}  // namespace zel
