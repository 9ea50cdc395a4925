/*
 * Checks the Unicode helpers: comparison under canonical equivalence, conversion between UTF-8 and
 * wide text, validation, normalization and the search for right-to-left characters. Many tables
 * hold wide text and derive the narrow form with ToUtf8, so one row covers both overloads and a
 * broken conversion shows up in several tests. Malformed input is expected to turn into U+FFFD and
 * not to raise an error. The wide cases count on a wchar_t that holds a whole code point, as on
 * Linux.
 */
#include "foundation/Unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zel::unicode::Compare;
using zel::unicode::ContainsRtl;
using zel::unicode::IsAscii;
using zel::unicode::IsNormalized;
using zel::unicode::IsValidUtf8;
using zel::unicode::Normalize;
using zel::unicode::ToUtf8;
using zel::unicode::ToWide;

// This and the next constant are one character in its two canonical forms, one unit against two.
// Comparison has to treat them as equal, and normalization has to turn each into the other.
const std::wstring kPrecomposed = L"\u00e9";      // é
const std::wstring kDecomposed = L"e\u0301";      // e + combining acute
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Reduces a comparison result to -1, 0 or 1, so the tables depend on its sign alone and not on its
// size.
int Sign(int value) {
  return (value > 0) - (value < 0);
}

TEST(UnicodeCompare, CanonicalEquivalenceCaseAndOrder) {
  struct Row {
    const char* name;
    std::wstring a;
    std::wstring b;
    bool caseSensitive;
    // The sign for a against b. Swapping the arguments must give the opposite sign.
    int expected;
  };
  // Two marks on one letter are put in canonical order before comparing, so U+0301 U+0323 equals
  // U+0323 U+0301. The underscore rows pin the direction of folding: 'B' becomes 'b' (0x62), above
  // '_' (0x5F), while folding to upper case would leave 0x42, below it, and reverse the result.
  const std::vector<Row> rows = {
      {"NFC equals NFD, case-sensitive", kPrecomposed, kDecomposed, true, 0},
      {"NFC equals NFD, folded", kPrecomposed, kDecomposed, false, 0},
      {"ASCII folded", L"ABC", L"abc", false, 0},
      {"ASCII exact", L"ABC", L"abc", true, -1},
      {"accented capital folded", L"\u00c9", L"\u00e9", false, 0},
      {"accented capital exact", L"\u00c9", L"\u00e9", true, -1},
      {"capital NFC equals small NFD when folded", L"\u00c9t\u00e9", L"e\u0301te\u0301", false, 0},
      {"canonical order of marks", L"a\u0301\u0323", L"a\u0323\u0301", true, 0},
      // The decomposed forms are compared: e + acute sorts before f although U+00E9 is above f.
      {"compares decomposed forms", kPrecomposed, L"f", true, -1},
      // Lower-case folding puts '_' (0x5F) before letters on the ASCII path and the ICU path alike.
      {"ASCII underscore before folded letter", L"x_", L"xB", false, -1},
      {"non-ASCII underscore before folded letter", L"\u00e9_", L"\u00e9B", false, -1},
      // UTF-16 code-unit order: U+E000 is above the lead surrogate of U+1F600 although its code point is lower.
      {"UTF-16 unit order", L"\ue000", L"\U0001F600", true, 1},
      {"equal CJK", L"\u65e5\u672c", L"\u65e5\u672c", true, 0},
      {"empty and non-ASCII", L"", kPrecomposed, true, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Sign(Compare(row.a, row.b, row.caseSensitive)), row.expected);
    EXPECT_EQ(Sign(Compare(row.b, row.a, row.caseSensitive)), -row.expected);
    // The narrow overloads must order the same texts exactly as the wide ones do.
    const std::string a = ToUtf8(row.a);
    const std::string b = ToUtf8(row.b);
    EXPECT_EQ(Sign(Compare(a, b, row.caseSensitive)), row.expected);
    EXPECT_EQ(Sign(Compare(b, a, row.caseSensitive)), -row.expected);
  }
}

TEST(UnicodeConversion, MalformedUtf8BecomesReplacementCharacters) {
  struct Row {
    const char* name;
    std::string utf8;
    std::wstring wide;
  };
  // Each longest valid start of a sequence yields one U+FFFD, and so does each byte that cannot
  // start or continue one. E2 82 at the end is a good start cut short and gives one, while in ED
  // A0 80 the A0 may not follow ED, so all three bytes count singly. Some literals are split
  // because a hex escape would otherwise swallow a following letter that is also a hex digit.
  const std::vector<Row> rows = {
      {"empty", "", L""},
      {"ASCII with embedded zero", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
      {"two- and three-byte", "A\xC3\xA9\xE2\x82\xAC", L"A\u00e9\u20ac"},
      {"outside the BMP", "\xF0\x9F\x98\x80!", L"\U0001F600!"},
      {"byte never in UTF-8",
       "a\xFF"
       "b",
       L"a\ufffdb"},
      {"stray continuation", "\x80", L"\ufffd"},
      {"overlong two-byte", "\xC0\xAF", L"\ufffd\ufffd"},
      {"overlong three-byte", "\xE0\x80\xAF", L"\ufffd\ufffd\ufffd"},
      {"encoded surrogate", "\xED\xA0\x80", L"\ufffd\ufffd\ufffd"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", L"\ufffd\ufffd\ufffd\ufffd"},
      {"truncated at the end", "\xE2\x82", L"\ufffd"},
      {"truncated before ASCII",
       "\xF0\x9F\x98"
       "A",
       L"\ufffdA"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ToWide(row.utf8), row.wide);
    // Only well-formed text can survive the way there and back. In malformed text the original
    // bytes have already been replaced.
    if (IsValidUtf8(row.utf8)) {
      EXPECT_EQ(ToUtf8(ToWide(row.utf8)), row.utf8);
    }
  }
}

TEST(UnicodeConversion, MalformedWideUnitsBecomeReplacementCharacters) {
  // Both ends of the surrogate range, the first value past U+10FFFF, and a unit with all bits set.
  for (const wchar_t unit : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF), static_cast<wchar_t>(0x110000),
                             static_cast<wchar_t>(-1)}) {
    SCOPED_TRACE(static_cast<long>(unit));
    // Each bad unit costs exactly one replacement character, and its neighbours are kept.
    EXPECT_EQ(ToUtf8(std::wstring{L'a', unit, L'b'}), "a" + kReplacement + "b");
    // Where wchar_t is signed, -1 is less than 0x80, so a plain signed comparison would take it
    // for ASCII.
    EXPECT_FALSE(IsAscii(std::wstring(1, unit)));
  }
  // The highest code point is still valid and must not be caught by the range check.
  EXPECT_EQ(ToUtf8(L"\U0010FFFF"), "\xF4\x8F\xBF\xBF");
}

// Texts around the 512-unit local buffer: UTF-8 conversion, and the UTF-16 copies handed to ICU, where a
// surrogate pair or a decomposition may straddle the boundary.
TEST(UnicodeConversion, LongTextsAcrossTheLocalBuffer) {
  // With 511 letters in front, the emoji's two UTF-16 units fall on places 512 and 513, one on
  // each side of the boundary. 1000 lies well beyond it.
  for (const std::size_t ascii : {509u, 510u, 511u, 512u, 1000u}) {
    SCOPED_TRACE(ascii);
    const std::string prefix(ascii, 'a');

    const std::string accented = prefix + "\xC3\xA9";  // 511 to 514 bytes and 1002
    EXPECT_EQ(ToWide(accented), std::wstring(ascii, L'a') + kPrecomposed);
    EXPECT_EQ(ToUtf8(ToWide(accented)), accented);

    const std::wstring wideEmoji = std::wstring(ascii, L'a') + L"\U0001F600";
    EXPECT_EQ(ToUtf8(wideEmoji), prefix + "\xF0\x9F\x98\x80");
    const std::wstring privateUse = std::wstring(ascii, L'a') + L"\ue000";
    // In UTF-16 the emoji starts with 0xD83D, which is below 0xE000, so it sorts first although
    // its code point is the higher one.
    EXPECT_LT(Compare(wideEmoji, privateUse, true), 0);
    EXPECT_LT(Compare(ToUtf8(wideEmoji), ToUtf8(privateUse), false), 0);

    const std::wstring decomposed = std::wstring(ascii, L'a') + kDecomposed;
    const std::wstring precomposed = std::wstring(ascii, L'a') + kPrecomposed;
    // The flag picks the form: false composes (NFC), true decomposes (NFD).
    EXPECT_EQ(Normalize(decomposed, false), precomposed);
    EXPECT_EQ(Normalize(precomposed, true), decomposed);
    EXPECT_EQ(Compare(decomposed, precomposed, true), 0);
    EXPECT_EQ(Compare(ToUtf8(decomposed), ToUtf8(precomposed), false), 0);
    EXPECT_FALSE(ContainsRtl(decomposed));
    // The Hebrew letter comes after everything else, so the search has to go on past the local
    // buffer to find it.
    EXPECT_TRUE(ContainsRtl(decomposed + L"\u05e9"));
  }
}

TEST(UnicodeValidation, IsValidUtf8) {
  struct Row {
    const char* name;
    std::string text;
    bool valid;
  };
  // These are the kinds of malformed bytes that the conversion table above replaces. An embedded
  // zero is valid and must not end the check.
  const std::vector<Row> rows = {
      {"empty", "", true},
      {"ASCII", "plain name.txt", true},
      {"embedded zero", std::string("a\0b", 3), true},
      {"multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"byte 0xFF", "\xFF", false},
      {"truncated sequence", "abc\xE2\x82", false},
      {"overlong", "\xC0\xAF", false},
      {"encoded surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsValidUtf8(row.text), row.valid);
  }
}

TEST(UnicodeValidation, IsAsciiLooksAtTheFirst1048575Units) {
  // A null pointer counts as ASCII. The casts choose between the narrow and the wide overload.
  EXPECT_TRUE(IsAscii(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(IsAscii(static_cast<const wchar_t*>(nullptr)));
  EXPECT_TRUE(IsAscii(std::string()));
  EXPECT_FALSE(IsAscii(std::string("\x80")));
  // Stops at the terminator, as the C-string forms do.
  EXPECT_TRUE(IsAscii(std::string("a\0\xC3\xA9", 4)));

  const std::size_t limit = 1048575;
  // The accent starts at index 1048575, just after the last unit looked at, so the answer is still
  // true. With one letter fewer it starts on that last unit and is found.
  EXPECT_TRUE(IsAscii(std::string(limit, 'a') + "\xC3\xA9"));
  EXPECT_FALSE(IsAscii(std::string(limit - 1, 'a') + "\xC3\xA9"));
  EXPECT_TRUE(IsAscii(std::wstring(limit, L'a') + kPrecomposed));
  EXPECT_FALSE(IsAscii(std::wstring(limit - 1, L'a') + kPrecomposed));
}

TEST(UnicodeNormalization, IsNormalized) {
  struct Row {
    const char* name;
    std::wstring text;
    // Expected with the flag false, for NFC; nfd is the expectation with the flag true.
    bool nfc;
    bool nfd;
  };
  // The Hebrew word has no decompositions and no marks, so it is in both forms at once. The
  // misordered marks fail both, since each form wants U+0323 before U+0301.
  const std::vector<Row> rows = {
      {"ASCII", L"abc", true, true},
      {"precomposed", kPrecomposed, true, false},
      // NFC's quick check answers "maybe" for a combining mark: not certainly normalized.
      {"decomposed", kDecomposed, false, true},
      {"marks out of canonical order", L"a\u0301\u0323", false, false},
      {"Hebrew", L"\u05e9\u05dc\u05d5\u05dd", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string utf8 = ToUtf8(row.text);
    EXPECT_EQ(IsNormalized(row.text, false), row.nfc);
    EXPECT_EQ(IsNormalized(row.text, true), row.nfd);
    // The pointer overloads have to agree with the string ones.
    EXPECT_EQ(IsNormalized(row.text.c_str(), true), row.nfd);
    EXPECT_EQ(IsNormalized(utf8, false), row.nfc);
    EXPECT_EQ(IsNormalized(utf8, true), row.nfd);
    EXPECT_EQ(IsNormalized(utf8.c_str(), false), row.nfc);
  }
  // Null has nothing to normalize and counts as normalized, in either width and for either form.
  EXPECT_TRUE(IsNormalized(static_cast<const char*>(nullptr), false));
  EXPECT_TRUE(IsNormalized(static_cast<const wchar_t*>(nullptr), true));
}

TEST(UnicodeNormalization, NormalizeBothWays) {
  struct Row {
    const char* name;
    std::wstring text;
    bool decomposed;
    std::wstring expected;
  };
  // The Angstrom sign U+212B decomposes and then composes to U+00C5, never back to itself, so even
  // NFC can change a text that is a single character. The Hangul row splits one syllable into its
  // three letters.
  const std::vector<Row> rows = {
      {"ASCII unchanged", L"Abc.txt", false, L"Abc.txt"},
      {"compose", kDecomposed, false, kPrecomposed},
      {"decompose", kPrecomposed, true, kDecomposed},
      {"already composed", L"caf\u00e9", false, L"caf\u00e9"},
      {"already decomposed", L"cafe\u0301", true, L"cafe\u0301"},
      {"singleton Angstrom sign", L"\u212b", false, L"\u00c5"},
      {"reorder marks", L"a\u0301\u0323", true, L"a\u0323\u0301"},
      {"Hangul syllable", L"\ud55c", true, L"\u1112\u1161\u11ab"},
      // One unit that decomposes into four: the largest growth NFD allows.
      {"fourfold expansion", L"\u1f82", true, L"\u03b1\u0313\u0300\u0345"},
      {"outside the BMP kept", L"\U0001F600e\u0301", false, L"\U0001F600\u00e9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Normalize(row.text, row.decomposed), row.expected);
    EXPECT_EQ(Normalize(ToUtf8(row.text), row.decomposed), ToUtf8(row.expected));
  }
  // Narrow text comes out as well-formed UTF-8 whether or not it needed normalizing.
  EXPECT_EQ(Normalize(std::string("\xFF\xC3\xA9"), false), kReplacement + "\xC3\xA9");
  // U+FFFD has no decomposition, so the replaced byte looks the same in both forms and only the
  // accent differs.
  EXPECT_EQ(Normalize(std::string("\xFF\xC3\xA9"), true), kReplacement + "e\xCC\x81");
}

TEST(UnicodeBidi, ContainsRtl) {
  struct Row {
    const char* name;
    std::wstring text;
    bool rtl;
  };
  // One right-to-left letter anywhere is enough, even after Latin text. Symbols without a
  // direction of their own, such as quotation marks and dashes, do not count.
  const std::vector<Row> rows = {
      {"empty", L"", false},
      {"ASCII", L"Backup 2024.txt", false},
      {"Hebrew", L"\u05e9\u05dc\u05d5\u05dd", true},
      {"Arabic", L"\u0645\u0631\u062d\u0628\u0627", true},
      {"Latin with accents", L"Caf\u00e9 na\u00efve \u00c5ngstr\u00f6m", false},
      {"mixed", L"report \u05e9\u05dc\u05d5\u05dd.pdf", true},
      {"neutral symbols only", L"\u00ab\u2014\u00bb", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ContainsRtl(row.text), row.rtl);
    EXPECT_EQ(ContainsRtl(ToUtf8(row.text)), row.rtl);
  }
}

}  // namespace

// The s suffix builds strings with their full length, so the zero and what follows it really reach
// Compare.
TEST(UnicodeCompare, EmbeddedZeroDoesNotEndTheComparison) {
  using namespace std::string_literals;
  EXPECT_LT(Compare("a\0b"s, "a\0c"s, true), 0);
  // Only folding gives this result: 'c' is above 'b', while the unfolded 'C' (0x43) would be below
  // it.
  EXPECT_GT(Compare(L"a\0C"s, L"a\0b"s, false), 0);
  // The shorter text sorts first even when the only extra character is a zero.
  EXPECT_LT(Compare("a"s, "a\0"s, true), 0);
  EXPECT_EQ(Compare("A\0b"s, "a\0B"s, false), 0);
}
