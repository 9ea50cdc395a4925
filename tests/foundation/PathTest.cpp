/*
 * Pins down how a Path behaves: text held as UTF-8 together with a style that fixes its separator
 * and whether case counts. Most tests walk a table, build a Path from each row's text and style,
 * and compare the results of its methods with the row, while SCOPED_TRACE tells which row failed.
 * Refused operations go through ExpectError with the error code they must raise. Equality is
 * checked before ancestry and hashing, which have to follow the same case rule. The expectations
 * on the OS style and on wide text hold for a host whose own style is Unix and whose wchar_t is
 * UTF-32.
 */
#include "foundation/Exception.h"
#include "foundation/Path.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <boost/functional/hash.hpp>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace zel {
namespace {

constexpr PathStyle::Type kUnix = PathStyle::Unix;
constexpr PathStyle::Type kWin = PathStyle::Windows;
constexpr PathStyle::Type kStorage = PathStyle::Storage;
// The messages expected below show the styles numbered 0 to 2, so 3 is the first value outside
// them. A fourth style that took this number would turn the refusals tested with it into failures.
const auto kBadStyle = static_cast<PathStyle::Type>(3);

using test::ExpectError;

// The style alone decides separator and case rule: the free function and a Path built with the
// style must agree on the separator. Storage paths share both rules with Unix but remain a style
// of their own, as HasOsStyle shows.
TEST(PathTest, StylesFixSeparatorAndCaseRule) {
  struct Row {
    PathStyle::Type style;
    char separator;
    bool caseSensitive;
  };
  for (const Row& row : std::vector<Row>{{kUnix, '/', true}, {kWin, '\\', false}, {kStorage, '/', true}}) {
    SCOPED_TRACE(row.style);
    EXPECT_EQ(GetPathSeparator(row.style), row.separator);
    const Path path("x", row.style);
    EXPECT_EQ(path.GetStyle(), row.style);
    EXPECT_EQ(path.GetSeparator(), row.separator);
    EXPECT_EQ(path.IsCaseSensitive(), row.caseSensitive);
    // True for Unix only, even though Storage has the same separator and case rule: the style
    // itself is compared, not its properties. A build for a host with another native style would
    // need a different expectation.
    EXPECT_EQ(path.HasOsStyle(), row.style == kUnix);
  }
  // An unknown style has to be refused at each way in, the lookup, the constructor and the
  // conversion, so that no Path can carry a style without a known separator.
  ExpectError([] { GetPathSeparator(kBadStyle); }, ExCode::NotSupported, "");
  ExpectError([] { Path("x", kBadStyle); }, ExCode::NotSupported, "");
  ExpectError([] { Path("x").ConvertStyle(kBadStyle); }, ExCode::NotSupported, "");
}

// The numbers are cast straight to Os::Type, so the test also holds the numeric values of the
// enumeration in place: renumbering it would break these rows even if the mapping by name stayed
// right.
TEST(PathTest, StyleForOs) {
  for (int os : {2, 3, 5}) {
    EXPECT_EQ(GetPathStyleForOs(static_cast<Os::Type>(os)), kUnix) << os;
  }
  for (int os : {6, 11, 13}) {
    EXPECT_EQ(GetPathStyleForOs(static_cast<Os::Type>(os)), kWin) << os;
  }
  // These values have no path style, and the lookup throws for them instead of falling back to the
  // host's style.
  for (int os : {0, 1}) {
    SCOPED_TRACE(os);
    ExpectError([os] { GetPathStyleForOs(static_cast<Os::Type>(os)); }, ExCode::NotSupported, "");
  }
}

TEST(PathTest, ConstructionAndAssignment) {
  const Path empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.GetStyle(), kUnix);
  EXPECT_EQ(Path(kWin).GetStyle(), kWin);
  EXPECT_TRUE(Path(kWin).IsEmpty());

  // Wide text is UTF-32 here; the path holds UTF-8.
  const std::string utf8 = "/tmp/caf\xc3\xa9";
  // The accented letter is one wide character but two bytes in UTF-8, so the wide text has 9
  // characters and the path 10 bytes. GetLength below counts the bytes.
  const std::wstring wide = L"/tmp/caf\u00e9";
  // Five kinds of source must end in the same UTF-8 text, and with no style given each of them
  // takes the Unix style, the host's own here.
  for (const Path& path :
       {Path(wide), Path(wide.c_str()), Path(utf8), Path(utf8.c_str()), Path(boost::filesystem::path(utf8))}) {
    EXPECT_EQ(path.GetText(), utf8);
    EXPECT_EQ(path.ToString(), utf8);
    EXPECT_STREQ(path.c_str(), utf8.c_str());
    EXPECT_EQ(path.GetLength(), utf8.size());
    EXPECT_EQ(path.ToWideString(), wide);
    EXPECT_EQ(path.ToNativeWideString(), wide);
    EXPECT_EQ(path.GetStyle(), kUnix);
  }
  EXPECT_EQ(Path(L"C:\\x", kWin).GetText(), "C:\\x");
  EXPECT_EQ(Path(L"C:\\x", kWin).GetStyle(), kWin);

  // Assigning text keeps the style; copying takes everything.
  Path path(kWin);
  // Were the style reset to the default by an assignment, the separator check a few lines down
  // would see '/' instead of the backslash.
  path = "C:\\a";
  EXPECT_EQ(path.GetStyle(), kWin);
  path = std::string("C:\\b");
  EXPECT_EQ(path.GetText(), "C:\\b");
  path = L"C:\\\u00e9";
  EXPECT_EQ(path.GetText(), "C:\\\xc3\xa9");
  EXPECT_EQ(path.GetSeparator(), '\\');
  path = std::wstring(L"d");
  EXPECT_EQ(path.GetText(), "d");
  // Assigning a Path, unlike assigning text, replaces the separator and the case rule along with
  // the style. The three must change together, or later appends and comparisons would mix two
  // styles.
  path = Path("/x");
  EXPECT_EQ(path.GetStyle(), kUnix);
  EXPECT_EQ(path.GetSeparator(), '/');
  EXPECT_TRUE(path.IsCaseSensitive());
  path.Clear();
  EXPECT_TRUE(path.IsEmpty());
  EXPECT_EQ(path.GetStyle(), kUnix);
}

// Splits a path into parent, leaf and root purely by its text. The Has methods must agree with the
// getters: an empty parent or leaf means there is none, while asking for a missing root throws.
TEST(PathTest, Structure) {
  struct Row {
    PathStyle::Type style;
    std::string text;
    std::string parent;
    std::string leaf;
    bool isRoot;
    std::optional<std::string> root;  // none: HasRoot is false
  };
  // Some results are easy to get wrong. A bare name without a separator has no leaf. The roots "/"
  // and "C:\" are their own leaf, but the Windows root "\" has an empty one. "\a" has the root "\"
  // and yet no parent, whereas "/a" has the parent "/". Under the Windows style a slash is an
  // ordinary character, so "C:/a" has no parent, leaf or root, and neither has "C:x", where no
  // backslash follows the colon.
  const std::vector<Row> rows = {
      {kUnix, "", "", "", false, std::nullopt},
      {kUnix, "/", "", "/", true, "/"},
      {kUnix, "/a", "/", "a", false, "/"},
      {kUnix, "/a/b", "/a", "b", false, "/"},
      {kUnix, "/a/", "/a", "", false, "/"},
      {kUnix, "name", "", "", false, std::nullopt},
      {kUnix, "a/b", "a", "b", false, std::nullopt},
      {kUnix, "C:\\", "", "C:\\", false, std::nullopt},
      {kStorage, "/", "", "/", true, "/"},
      {kStorage, "0.do-not-delete.volume/encryption.key", "0.do-not-delete.volume", "encryption.key", false,
       std::nullopt},
      {kWin, "C:\\a\\b", "C:\\a", "b", false, "C:\\"},
      {kWin, "C:\\a", "C:\\", "a", false, "C:\\"},
      {kWin, "C:\\", "", "C:\\", true, "C:\\"},
      {kWin, "c:\\", "", "c:\\", true, "c:\\"},
      {kWin, "\\", "", "", true, "\\"},
      {kWin, "\\a", "", "a", false, "\\"},
      {kWin, "\\a\\b", "\\a", "b", false, "\\"},
      {kWin, "C:", "", "", false, std::nullopt},
      {kWin, "C:x", "", "", false, std::nullopt},
      {kWin, "C:/a", "", "", false, std::nullopt},
      {kWin, "/a", "", "", false, std::nullopt},
      {kWin, "name", "", "", false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.style) + " " + row.text);
    const Path path(row.text, row.style);
    const Path parent = path.GetParent();
    EXPECT_EQ(parent.GetText(), row.parent);
    // The parent keeps the style even when its text is empty, so it can still be extended with the
    // right separator.
    EXPECT_EQ(parent.GetStyle(), row.style);
    EXPECT_EQ(path.HasParent(), !row.parent.empty());
    EXPECT_EQ(path.GetLeaf(), row.leaf);
    EXPECT_EQ(path.HasLeaf(), !row.leaf.empty());
    EXPECT_EQ(path.IsRoot(), row.isRoot);
    EXPECT_EQ(path.HasRoot(), row.root.has_value());
    if (row.root) {
      EXPECT_EQ(path.GetRoot().GetText(), *row.root);
      EXPECT_EQ(path.GetRoot().GetStyle(), row.style);
    } else {
      // GetRoot has no empty result to signal a missing root, so callers need HasRoot first. The
      // message quotes the path's text, which may be empty.
      ExpectError([&path] { path.GetRoot(); }, ExCode::InvalidPathOperation,
                  "Path " + row.text + " has no root to return");
    }
  }
}

// Adding and removing are both harmless to repeat: a second removal finds nothing to remove, and a
// second addition leaves a single separator.
TEST(PathTest, TrailingSeparator) {
  Path path("C:\\x\\", kWin);
  EXPECT_TRUE(path.HasTrailingSeparator());
  path.RemoveTrailingSeparator();
  EXPECT_EQ(path.GetText(), "C:\\x");
  EXPECT_FALSE(path.HasTrailingSeparator());
  path.RemoveTrailingSeparator();
  EXPECT_EQ(path.GetText(), "C:\\x");
  path.AddTrailingSeparator();
  path.AddTrailingSeparator();
  EXPECT_EQ(path.GetText(), "C:\\x\\");

  // Each call takes off one separator only, so "/a//" becomes "/a/" and still ends in one.
  Path slashes("/a//", kUnix);
  slashes.RemoveTrailingSeparator();
  EXPECT_EQ(slashes.GetText(), "/a/");
  // The slash does not count under the Windows style, and an empty text must be handled without
  // looking at a last character.
  EXPECT_FALSE(Path("C:/x/", kWin).HasTrailingSeparator());
  EXPECT_FALSE(Path().HasTrailingSeparator());
}

// A drive letter is recognised only when a letter, a colon and a backslash open the text. "C:" and
// "C:x" therefore have none, and removing it leaves them as they are.
TEST(PathTest, DriveLetters) {
  struct Row {
    std::string text;
    std::optional<char> letter;
    std::string removed;
    std::string setToD;
  };
  // Setting replaces an existing letter and otherwise puts the drive in front, with a backslash
  // only where one is missing: "\x" and "x" both become "D:\x", and empty text becomes "D:\".
  // Since "C:x" has no drive letter by this rule, it is kept whole and gives "D:\C:x".
  const std::vector<Row> rows = {
      {"C:\\x", 'C', "\\x", "D:\\x"},        {"c:\\x", 'c', "\\x", "D:\\x"},          {"C:\\", 'C', "\\", "D:\\"},
      {"\\x", std::nullopt, "\\x", "D:\\x"}, {"x", std::nullopt, "x", "D:\\x"},       {"", std::nullopt, "", "D:\\"},
      {"C:", std::nullopt, "C:", "D:\\C:"},  {"C:x", std::nullopt, "C:x", "D:\\C:x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const Path path(row.text, kWin);
    EXPECT_EQ(path.HasDriveLetter(), row.letter.has_value());
    if (row.letter) {
      // The letter comes back in the case it was written in, so "c:\x" gives 'c' and not 'C'.
      EXPECT_EQ(path.GetDriveLetter(), *row.letter);
    } else {
      ExpectError([&path] { path.GetDriveLetter(); }, ExCode::InvalidPathOperation,
                  "No drive letter in path: " + row.text);
    }
    // Removing and setting change the path in place, so each works on its own copy and starts from
    // the row's text.
    Path removed = path;
    removed.RemoveDriveLetter();
    EXPECT_EQ(removed.GetText(), row.removed);
    Path set = path;
    set.SetDriveLetter('D');
    EXPECT_EQ(set.GetText(), row.setToD);
    EXPECT_TRUE(set.HasDriveLetter());
  }

  Path windows("C:\\x", kWin);
  // Only capitals may be set, although a lower-case letter in existing text is read without
  // complaint. The check comes before the change, which is why the text below is still the old
  // one.
  ExpectError([&windows] { windows.SetDriveLetter('d'); }, ExCode::AssertFailed, "'A' <= ch && ch <= 'Z'");
  EXPECT_EQ(windows.GetText(), "C:\\x");
  // The question may be asked of any style and is simply answered with false here, unlike
  // GetDriveLetter, which throws for a path that is not in the Windows style.
  EXPECT_FALSE(Path("C:\\x", kUnix).HasDriveLetter());
}

// The number in the message is that of the path's actual style, not of the style required: 0 for
// the Unix path, 2 for the Storage path. A refused call must leave the text untouched.
TEST(PathTest, WindowsOnlyOperationsRefuseOtherStyles) {
  Path unix("/x", kUnix);
  const std::string message = "Invalid operation for this style (0) path/style: /x";
  ExpectError([&unix] { unix.RemoveDriveLetter(); }, ExCode::InvalidPathOperation, message);
  ExpectError([&unix] { unix.SetDriveLetter('D'); }, ExCode::InvalidPathOperation, message);
  ExpectError([&unix] { unix.GetDriveLetter(); }, ExCode::InvalidPathOperation, message);
  EXPECT_EQ(unix.GetText(), "/x");
  ExpectError([] { Path("a", kStorage).RequireStyle(kWin); }, ExCode::InvalidPathOperation,
              "Invalid operation for this style (2) path/style: a");
  EXPECT_NO_THROW(Path("a", kStorage).RequireStyle(kStorage));
}

TEST(PathTest, Composition) {
  const Path winX("C:\\x", kWin);
  struct Row {
    std::string name;
    Path result;
    std::string expected;
  };
  // The "/" operator puts in a separator where the left side lacks one and drops at most one
  // leading separator of the component: "C:\x\" with "\y" gives "C:\x\y", while "/x" with "//y"
  // loses one slash, gains the joining one and ends as "/x//y". An empty side adds no separator. A
  // Path on the right is first converted to the left side's style. The "+" operator joins the
  // texts with nothing between.
  const std::vector<Row> rows = {
      {"component", winX / "y", "C:\\x\\y"},
      {"component onto trailing separator", Path("C:\\x\\", kWin) / "\\y", "C:\\x\\y"},
      {"second leading separator stays", Path("/x", kUnix) / "//y", "/x//y"},
      {"onto empty", Path(kWin) / "y", "y"},
      {"empty component", winX / "", "C:\\x"},
      {"char", Path("/a") / 'b', "/a/b"},
      {"wide char", Path("/a") / L'\u00e9', "/a/\xc3\xa9"},
      {"path of another style is converted", winX / Path("a/b", kUnix), "C:\\x\\a\\b"},
      {"storage onto unix", Path("/v") / Path("b/c", kStorage), "/v/b/c"},
      // The wide component is read as an OS-style path, so its slashes become this path's separator.
      {"wide component", winX / L"a/b", "C:\\x\\a\\b"},
      {"text plus", winX + "y", "C:\\xy"},
      {"text plus wide", winX + std::wstring(L"\u00e9"), "C:\\x\xc3\xa9"},
      {"text plus char", winX + '.', "C:\\x."},
      {"text plus wide char", winX + L'\u00e9', "C:\\x\xc3\xa9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.result.GetText(), row.expected);
  }
  // The left operand decides the style of the result and is itself left unchanged, so one base can
  // serve several compositions.
  EXPECT_EQ((winX / Path("a/b", kUnix)).GetStyle(), kWin);
  EXPECT_EQ(winX.GetText(), "C:\\x");

  // The compound forms append without conversion of a wide component.
  Path path = winX;
  // The slash inside the component survives here, while the same wide text through the "/"
  // operator above became "a\b". Swapping one form for the other can thus change a path.
  path /= L"a/b";
  EXPECT_EQ(path.GetText(), "C:\\x\\a/b");
  // From "C:\x\a/b", the two "/=" steps add "\c" and "\d", and the two "+=" steps then add "e" and
  // "f" directly, so the last component reads "def".
  path /= 'c';
  path /= L'd';
  path += std::string("e");
  path += L'f';
  EXPECT_EQ(path.GetText(), "C:\\x\\a/b\\c\\def");
}

TEST(PathTest, Comparison) {
  struct Row {
    std::string name;
    Path a;
    Path b;
    bool equal;
  };
  // If either side ignores case, both the case and the composed or decomposed spelling of an
  // accent are ignored; if both sides heed case, the bytes must match. The style as such is not
  // part of equality, and a backslash never equals a slash.
  const std::vector<Row> rows = {
      {"unix case", Path("/A", kUnix), Path("/a", kUnix), false},
      {"one side case-insensitive", Path("/A", kUnix), Path("/a", kWin), true},
      {"windows case", Path("C:\\A", kWin), Path("c:\\a", kWin), true},
      {"separators are characters", Path("C:\\a", kWin), Path("C:/a", kWin), false},
      {"storage", Path("a/B", kStorage), Path("a/B", kStorage), true},
      {"styles are not compared", Path("a/b", kStorage), Path("a/b", kUnix), true},
      // A case-sensitive volume keeps a composed and a decomposed spelling as two entries.
      {"canonically equal, case-sensitive", Path("/caf\xc3\xa9"), Path("/cafe\xcc\x81"), false},
      {"canonically equal, storage", Path("caf\xc3\xa9", kStorage), Path("cafe\xcc\x81", kStorage), false},
      {"canonically equal, case-insensitive", Path("\\caf\xc3\xa9", kWin), Path("\\cafe\xcc\x81", kWin), true},
      {"canonically equal, one side case-insensitive", Path("/caf\xc3\xa9", kUnix), Path("/cafe\xcc\x81", kWin), true},
      {"non-ASCII case folded", Path("\\\xc3\x89", kWin), Path("\\\xc3\xa9", kWin), true},
      {"non-ASCII case kept", Path("/\xc3\x89"), Path("/\xc3\xa9"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.a == row.b, row.equal);
    // Both orders are checked because the sides may have different case rules, and the result must
    // not depend on which one stands left.
    EXPECT_EQ(row.b == row.a, row.equal);
  }

  // Filters name what the user means: any spelling of a name matches, the case still decided by the style.
  const std::vector<Row> equivalent = {
      {"composed and decomposed, case-sensitive", Path("/caf\xc3\xa9"), Path("/cafe\xcc\x81"), true},
      {"composed and decomposed, storage", Path("caf\xc3\xa9", kStorage), Path("cafe\xcc\x81", kStorage), true},
      {"case kept, case-sensitive", Path("/Caf\xc3\xa9"), Path("/cafe\xcc\x81"), false},
      {"case folded, case-insensitive", Path("\\CAF\xc3\x89", kWin), Path("\\cafe\xcc\x81", kWin), true},
      {"one side case-insensitive", Path("/A", kUnix), Path("/a", kWin), true},
      {"different names", Path("/cafe"), Path("/caf\xc3\xa9"), false},
  };
  for (const Row& row : equivalent) {
    SCOPED_TRACE(row.name);
    // Differs from the equality above only between two case-sensitive paths, where the spelling of
    // an accent no longer matters but upper and lower case still do.
    EXPECT_EQ(row.a.IsEquivalentTo(row.b), row.equal);
    EXPECT_EQ(row.b.IsEquivalentTo(row.a), row.equal);
  }

  // Plain text has no style, so the path's own rule decides: the decomposed accent is a different
  // name for a Unix path and the same name for a Windows one.
  EXPECT_FALSE(Path("/caf\xc3\xa9") == "/cafe\xcc\x81");
  EXPECT_FALSE(Path("/caf\xc3\xa9") == L"/cafe\u0301");
  EXPECT_TRUE(Path("\\caf\xc3\xa9", kWin) == "\\cafe\xcc\x81");
  EXPECT_TRUE(Path("\\caf\xc3\xa9", kWin) == L"\\CAFE\u0301");

  const Path windows("C:\\A", kWin);
  // Narrow and wide text, as pointer or string, must compare alike from either side, and "!=" has
  // to be the exact opposite of "==".
  EXPECT_TRUE(windows == "c:\\a");
  EXPECT_TRUE("c:\\a" == windows);
  EXPECT_TRUE(std::string("c:\\a") == windows);
  EXPECT_TRUE(windows == L"c:\\a");
  EXPECT_TRUE(L"c:\\a" == windows);
  EXPECT_TRUE(std::wstring(L"c:\\a") == windows);
  EXPECT_FALSE(windows != "c:\\a");
  EXPECT_FALSE(windows != L"c:\\a");
  const Path unix("/A");
  EXPECT_TRUE(unix != "/a");
  EXPECT_TRUE(unix != L"/a");
  EXPECT_TRUE(unix == L"/A");
  EXPECT_TRUE(Path("/caf\xc3\xa9") == L"/caf\u00e9");
}

TEST(PathTest, IsAncestorOf) {
  struct Row {
    PathStyle::Type style;
    std::string ancestor;
    std::string checkme;
    bool expected;
  };
  // A match has to end at a separator, so "/ab" is no ancestor of "/abc", and a trailing separator
  // on either side makes no difference. A path such as "/a" counts as its own ancestor, but a root
  // does not, nor does the bare name "a". The Windows root "\" is not an ancestor of "\a", in line
  // with "\a" having no parent, and an empty path is an ancestor of nothing here.
  const std::vector<Row> rows = {
      {kWin, "C:\\a", "C:\\a\\b\\c", true},
      {kWin, "C:\\a", "c:\\A\\", true},
      {kWin, "C:\\a\\", "C:\\a\\b", true},
      {kWin, "C:\\ab", "C:\\abc", false},
      {kWin, "C:\\a\\b", "C:\\a", false},
      {kWin, "C:\\", "C:\\", false},
      {kWin, "C:\\", "C:\\a", true},
      {kWin, "D:\\", "C:\\a", false},
      {kWin, "\\", "\\a", false},
      {kWin, "\\a", "\\a\\b", true},
      {kUnix, "/", "/", false},
      {kUnix, "/", "/a/b", true},
      {kUnix, "/a", "/a", true},
      {kUnix, "/a/", "/a/b", true},
      {kUnix, "/a/", "/a", true},
      {kUnix, "/a/b", "/a/b/", true},
      {kUnix, "/ab", "/abc", false},
      {kUnix, "/a/b", "/a/c/d", false},
      {kUnix, "/A", "/a/b", false},
      {kUnix, "a", "a", false},
      {kUnix, "a", "a/b", true},
      {kUnix, "", "a/b", false},
      {kStorage, "vault", "vault/bundles/x", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ancestor + " of " + row.checkme);
    const Path ancestor(row.ancestor, row.style);
    const Path checkme(row.checkme, row.style);
    EXPECT_EQ(ancestor.IsAncestorOf(checkme), row.expected);
    // The quick answer from the texts may only ever rule an ancestor out when it is none.
    EXPECT_TRUE(!row.expected || ancestor.MayBeAncestorOf(checkme));
  }
}

TEST(PathTest, IsEquivalentAncestorOf) {
  struct Row {
    PathStyle::Type style;
    std::string ancestor;
    std::string checkme;
    // What IsAncestorOf must answer. The texts need not be the same byte for byte: the Windows row
    // differs in case and accent spelling and still expects true, since Windows comparison ignores
    // both.
    bool identical;
    bool equivalent;
  };
  const std::vector<Row> rows = {
      {kUnix, "/n/caf\xc3\xa9", "/n/cafe\xcc\x81/f", false, true},
      {kUnix, "/n/cafe\xcc\x81", "/n/caf\xc3\xa9", false, true},
      {kUnix, "/n/Caf\xc3\xa9", "/n/cafe\xcc\x81/f", false, false},
      {kUnix, "/n/caf\xc3\xa9", "/n/caf\xc3\xa9/f", true, true},
      {kUnix, "/n/caf", "/n/caf\xc3\xa9", false, false},
      {kUnix, "/", "/", false, false},
      {kWin, "C:\\CAF\xc3\x89", "c:\\cafe\xcc\x81\\f", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ancestor + " of " + row.checkme);
    const Path ancestor(row.ancestor, row.style);
    EXPECT_EQ(ancestor.IsAncestorOf(Path(row.checkme, row.style)), row.identical);
    EXPECT_EQ(ancestor.IsEquivalentAncestorOf(Path(row.checkme, row.style)), row.equivalent);
  }
}

TEST(PathTest, IsAncestorOfRefusesDifferentStyles) {
  // The capture has to exist before the call, as the failed assertion writes its log line while it
  // throws.
  test::LogCapture capture;
  ExpectError([] { Path("/a", kUnix).IsAncestorOf(Path("\\a\\b", kWin)); }, ExCode::AssertFailed, "mStyle");
  const auto errors = capture.Messages("ERROR");
  // Stops the test here if the count is wrong, because the next line reads the first element.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Assert failed! mStyle != checkme.mStylewith {a = 0, b = 1}");
}

// Conversion swaps the separators of the old style for those of the new one and touches nothing
// else. The drive stays in "C:/a/b", and the Unix text "C:\a\b" holds no slash, so it reaches the
// Windows style unchanged, where its backslashes now count as separators.
TEST(PathTest, ConvertStyle) {
  struct Row {
    PathStyle::Type from;
    std::string text;
    PathStyle::Type to;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {kWin, "C:\\a\\b", kUnix, "C:/a/b"}, {kUnix, "C:\\a\\b", kWin, "C:\\a\\b"}, {kUnix, "/a/b", kWin, "\\a\\b"},
      {kStorage, "a/b", kWin, "a\\b"},     {kUnix, "/a/b", kStorage, "/a/b"},     {kWin, "a\\b", kWin, "a\\b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const Path converted = Path(row.text, row.from).ConvertStyle(row.to);
    EXPECT_EQ(converted.GetText(), row.expected);
    EXPECT_EQ(converted.GetStyle(), row.to);
    EXPECT_EQ(converted.GetSeparator(), GetPathSeparator(row.to));
  }
  EXPECT_EQ(Path("a\\b", kWin).ToOsStyle().GetText(), "a/b");
  EXPECT_EQ(Path("a\\b", kWin).ToOsStyle().GetStyle(), kUnix);
  // The path is brought to the OS style before it is handed to Boost, which on this host would
  // otherwise take "a\b" for a single name.
  EXPECT_EQ(Path("a\\b", kWin).ToBoostPath().string(), "a/b");
  EXPECT_EQ(Path("/tmp/caf\xc3\xa9").ToBoostPath().string(), "/tmp/caf\xc3\xa9");
}

TEST(PathTest, Absolute) {
  struct Row {
    Path base;
    Path working;
    Path expected;
  };
  // A relative base is appended to the working directory with one separator between them, so "/w/"
  // and "a" give "/w/a". A base with a root is returned as it is: "\a" does not pick up the drive
  // of "C:\w".
  const std::vector<Row> rows = {
      {Path("a\\b", kWin), Path("C:\\w", kWin), Path("C:\\w\\a\\b", kWin)},
      {Path("a", kUnix), Path("/w/", kUnix), Path("/w/a", kUnix)},
      {Path("\\a", kWin), Path("C:\\w", kWin), Path("\\a", kWin)},
      // A rooted base is taken before the styles are looked at.
      {Path("/x", kUnix), Path("C:\\w", kWin), Path("/x", kUnix)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base.GetText());
    const Path result = Absolute(row.base, row.working);
    EXPECT_EQ(result.GetText(), row.expected.GetText());
    EXPECT_EQ(result.GetStyle(), row.expected.GetStyle());
  }
  // With no root on either side, the call throws rather than reaching for the process's current
  // directory.
  ExpectError([] { Absolute(Path("a", kUnix), Path("b", kUnix)); }, ExCode::InvalidItem,
              "Cannot determine absolute path if no root dir in base or working dir {base=a, working=b}");
  // The working directory has a root here, but the base is relative and of another style, so
  // joining is refused instead of converting the base as the "/" operator would.
  ExpectError([] { Absolute(Path("a", kUnix), Path("C:\\w", kWin)); }, ExCode::InvalidItem,
              "Base and working dirs have differing styles {base=a, base_style=0, working=C:\\w, working_style=1}");
}

TEST(PathTest, HashAgreesWithEqualityForAscii) {
  const std::vector<std::pair<Path, Path>> equalPairs = {
      {Path("C:\\Users\\A", kWin), Path("c:\\users\\a", kWin)},
      {Path("/var/log", kUnix), Path("/var/log", kUnix)},
      {Path("a/b", kStorage), Path("a/b", kStorage)},
  };
  for (const auto& [a, b] : equalPairs) {
    SCOPED_TRACE(a.GetText());
    // Equal paths must have equal hashes, or a hashed container could miss an entry it holds. The
    // equality is asserted first, since the hash check means nothing for unequal paths.
    ASSERT_TRUE(a == b);
    EXPECT_EQ(hash_value(a), hash_value(b));
  }
  // Unequal paths may share a hash in general. This shows that case is not folded for a
  // case-sensitive path, which would make names differing only in case collide.
  EXPECT_NE(hash_value(Path("/A", kUnix)), hash_value(Path("/a", kUnix)));

  // boost::hash finds hash_value through the argument's namespace, and the set then confirms a hit
  // with "==". Both have to ignore case for the lookup in other capitals to succeed.
  std::unordered_set<Path, boost::hash<Path>> seen = {Path("C:\\Data\\File.txt", kWin)};
  EXPECT_EQ(seen.count(Path("c:\\data\\file.TXT", kWin)), 1u);
  EXPECT_EQ(seen.count(Path("c:\\data\\other.txt", kWin)), 0u);
}

// The text is written bare, even with a space in it, whereas boost::filesystem::path prints itself
// in quotes. boost::format uses the same stream operator, so both forms must agree.
TEST(PathTest, TextOutput) {
  const Path path("C:\\a b", kWin);
  std::ostringstream out;
  out << path;
  EXPECT_EQ(out.str(), "C:\\a b");
  EXPECT_EQ((boost::format("<%1%>") % path).str(), "<C:\\a b>");
}

}  // namespace
}  // namespace zel
