// Name checks and encodings: the [NN] encoding itself, the Windows rules for Windows-style paths and the rules of
// this host for its own names and paths.

#include "fs/WindowsFs.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel {
namespace {

using namespace std::string_literals;

// Shared by the tests below, which hand the file system only names and paths to check or convert;
// none of them creates a file first.
class WindowsFsNamesTest : public ::testing::Test {
 protected:
  WindowsFs mFs{Path("/")};
};

// The code is the character's decimal value in brackets: '?' is 63, so "a?b" becomes "a[63]b". A
// dot is replaced only as the very last character: "dots.." keeps its first dot, and "blank. "
// keeps its dot because a blank follows. Brackets themselves stay as they are, so "?" and "[63]"
// both end as "[63]" and the encoding cannot be reversed.
TEST_F(WindowsFsNamesTest, EncodingReplacesEachCharacterByItsCode) {
  const struct {
    std::string name;
    std::string characters;
    std::string encoded;
  } rows[] = {
      {"a?b", WindowsFs::kWindowsNameCharacters, "a[63]b"},
      {"a:b", WindowsFs::kWindowsNameCharacters, "a[58]b"},
      {"x/y", WindowsFs::kWindowsNameCharacters, "x[47]y"},
      {"x\\y", WindowsFs::kWindowsNameCharacters, "x[92]y"},
      {"<>*|\"", WindowsFs::kWindowsNameCharacters, "[60][62][42][124][34]"},
      {"ends.", WindowsFs::kWindowsNameCharacters, "ends[46]"},
      {"dots..", WindowsFs::kWindowsNameCharacters, "dots.[46]"},
      {"blank. ", WindowsFs::kWindowsNameCharacters, "blank. "},
      {"??", WindowsFs::kWindowsNameCharacters, "[63][63]"},
      {"[63]", WindowsFs::kWindowsNameCharacters, "[63]"},  // no decoding, no double encoding
      {"plain.txt", WindowsFs::kWindowsNameCharacters, "plain.txt"},
      {"C:\\", WindowsFs::kWindowsNameCharacters, "C[58][92]"},
      {"a\\b:c", WindowsFs::kWindowsPathCharacters, "a\\b[58]c"},
      {"nul\0in"s, WindowsFs::kUnixNameCharacters, "nul[0]in"},
      {"", WindowsFs::kWindowsNameCharacters, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The encoding works in place, so each row is copied first.
    std::string text = row.name;
    mFs.EncodeInvalidCharacters(text, row.characters);
    EXPECT_EQ(text, row.encoded);
    // Whatever the encoding leaves is a valid Windows name.
    if (row.characters == WindowsFs::kWindowsNameCharacters) {
      EXPECT_TRUE(local::IsValidName(text, PathStyle::Windows));
    }
  }
}

// Validity is looser than the encoding. The Windows rules pass a colon, both separators and a
// final dot, though the encoding with the Windows name characters replaces them. In these rows the
// Unix rules refuse only the NUL.
TEST_F(WindowsFsNamesTest, ValidityFollowsThePathStyle) {
  const struct {
    std::string name;
    bool windows;
    bool unix;
  } rows[] = {
      {"plain.txt", true, true}, {"a?b", false, true},      {"a*b", false, true}, {"a\"b", false, true},
      {"a<b>", false, true},     {"a|b", false, true},      {"a:b", true, true},  {"a/b\\c", true, true},
      {"ends.", true, true},     {"nul\0in"s, true, false}, {"", true, true},     {"\xC3\xA4", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(local::IsValidName(row.name, PathStyle::Windows), row.windows);
    EXPECT_EQ(local::IsValidName(row.name, PathStyle::Unix), row.unix);
    EXPECT_EQ(mFs.IsValidName(row.name), row.unix);  // this host's rules
  }
  // Linux names are bytes: one that is not UTF-8 is a valid name.
  EXPECT_TRUE(mFs.IsValidName("caf\xE9"));
  // A lone E9 byte is an incomplete UTF-8 sequence, and the Windows rules let it pass as well.
  EXPECT_TRUE(local::IsValidName("caf\xE9", PathStyle::Windows));
}

TEST_F(WindowsFsNamesTest, HostNamesKeepEverythingButSeparatorsAndNul) {
  const struct {
    std::string name;
    std::string converted;
  } rows[] = {
      {"a?b", "a?b"}, {"a:b*c", "a:b*c"}, {"ends.", "ends."}, {"a/b", "a[47]b"}, {"nul\0in"s, "nul[0]in"}, {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row, because the WARN list is compared as a whole and must hold this
    // row's message alone.
    test::LogCapture capture;
    std::string name = row.name;
    mFs.ConvertInvalidCharacters(name);
    EXPECT_EQ(name, row.converted);
    if (row.name == row.converted) {
      EXPECT_EQ(capture.Messages("TRACE").back(), "file name not altered: " + row.name);
      EXPECT_TRUE(capture.Messages("WARN").empty());
    } else {
      EXPECT_EQ(capture.Messages("WARN"), std::vector<std::string>{"file name: " + row.name + " altered to: " + name});
    }
  }
  // A name that is only a separator is still encoded, to "[47]", but an error is logged as well.
  test::LogCapture capture;
  std::string root = "/";
  mFs.ConvertInvalidCharacters(root);
  EXPECT_EQ(root, "[47]");
  EXPECT_EQ(capture.Messages("ERROR"),
            std::vector<std::string>{"Conversion for root-ish names not supported. Results undefined for: /"});

  // Given a Path rather than a string, the conversion keeps the slashes as separators; '?' and the
  // final dot stay too under this host's rules.
  Path path("/home/u/what?.txt.");
  mFs.ConvertInvalidCharacters(path);
  EXPECT_EQ(path.GetText(), "/home/u/what?.txt.");
  // The s suffix keeps the text after the NUL; a plain literal would end at "/home/u/a".
  Path withNul("/home/u/a\0b"s);
  mFs.ConvertInvalidCharacters(withNul);
  EXPECT_EQ(withNul.GetText(), "/home/u/a[0]b");
  EXPECT_EQ(withNul.GetStyle(), PathStyle::Unix);
}

TEST_F(WindowsFsNamesTest, WindowsPathsFollowWindowsRules) {
  // A colon is kept only as part of a drive: "C:\plain" is unchanged, while "1:\x" becomes
  // "1[58]\x". A forward slash comes out as a backslash.
  const struct {
    std::string path;
    std::string converted;
  } rows[] = {
      {"C:\\dir/sub\\f?le", "C:\\dir\\sub\\f[63]le"},
      {"C:\\data\\file.txt:stream", "C:\\data\\file.txt[58]stream"},  // an alternate stream name
      {"C:\\dir.\\file.", "C:\\dir.\\file[46]"},                      // only the very last dot
      {"c:\\a<b>", "c:\\a[60]b[62]"},
      {"\\share\\x|y", "\\share\\x[124]y"},
      {"relative\\a:b", "relative\\a[58]b"},
      {"C:\\plain", "C:\\plain"},
      {"1:\\x", "1[58]\\x"},  // no drive letter: the colon is an ordinary character
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // The style is given explicitly, so the Windows rules apply although the host's own are the
    // Unix ones.
    Path path(row.path, PathStyle::Windows);
    mFs.ConvertInvalidCharacters(path);
    EXPECT_EQ(path.GetText(), row.converted);
    EXPECT_EQ(path.GetStyle(), PathStyle::Windows);
    EXPECT_TRUE(local::IsValidName(path.GetText(), PathStyle::Windows));
  }
  // A rooted path whose second character is a colon must start with a letter.
  Path badDrive("\\:x", PathStyle::Windows);
  test::ExpectError([&] { mFs.ConvertInvalidCharacters(badDrive); }, ExCode::MalformedData, "invalid drive letter");
  // The refused path keeps its text: the exception leaves no half-converted result behind.
  EXPECT_EQ(badDrive.GetText(), "\\:x");
}

}  // namespace
}  // namespace zel
