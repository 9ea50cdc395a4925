/*
 * Checks the path helpers as plain text functions: guessing the separator, recognising a root,
 * joining and splitting. Apart from the self-split case, the tests walk tables of inputs and
 * expected results. A separator of 0 leaves the helper to work one out from the text, so the rows
 * of the first test explain many results in the later tables.
 */
#include "foundation/Os.h"
#include "foundation/PathText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel {
namespace {

// Turns each char into one wchar_t without decoding, which is right only for ASCII text like the
// rows here.
std::wstring Widen(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

// The start of the text decides first: "/a\b" gives '/' and "C:\a/b" the backslash. A relative
// text with both kinds, such as "a/b\c", stays undecided and gives 0.
TEST(PathTextTest, GuessPathSeparator) {
  const std::vector<std::pair<std::string, char>> rows = {
      {"", 0},           {"/x", '/'},   {"/", '/'}, {"/a\\b", '/'},    {"C:\\x", '\\'},
      {"C:\\a/b", '\\'}, {"C:", 0},     {"\\", 0},  {"x", 0},          {"a\\b", '\\'},
      {"a/b", '/'},      {"a/b\\c", 0}, {"abc", 0}, {"\\\\srv", '\\'}, {"C:/x", '/'},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(GuessPathSeparator(text), expected);
    EXPECT_EQ(GuessPathSeparator(Widen(text)), static_cast<wchar_t>(expected));
  }
}

// The entire text has to be the root; the newline rows catch a line-based match that would
// overlook a line end.
TEST(PathTextTest, IsRootPath) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"/", true},    {"c:\\", true}, {"Z:\\", true},    {"C:", false},    {"C:\\x", false},
      {"//", false},  {"", false},    {"\\", false},     {"1:\\", false},  {"C:/", false},
      {"/\n", false}, {"\n/", false}, {"C:\\\n", false}, {"CC:\\", false},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(IsRootPath(text), expected);
    EXPECT_EQ(IsRootPath(Widen(text)), expected);
  }
  // Non-ASCII letters are not drive letters.
  EXPECT_FALSE(IsRootPath(std::wstring(L"\u00e9:\\")));
}

// An empty path stays empty, since a separator would turn it into a root. Only the separator in
// force counts as already present, so "a/" with a backslash given still gets one.
TEST(PathTextTest, AddTrailingSeparator) {
  struct Row {
    std::string path;
    char separator;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"", '/', ""},    {"a", '/', "a/"},        {"a/", '/', "a/"},       {"a", 0, "a"},
      {"/a", 0, "/a/"}, {"C:\\a", 0, "C:\\a\\"}, {"a\\b\\", 0, "a\\b\\"}, {"a/", '\\', "a/\\"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + " sep " + std::string(1, row.separator));
    std::string path = row.path;
    AddTrailingSeparator(path, row.separator);
    EXPECT_EQ(path, row.expected);
  }
}

TEST(PathTextTest, AppendPathComponent) {
  struct Row {
    std::string base;
    std::string component;
    char separator;
    std::string expected;
  };
  // The joint absorbs at most one separator of the component: "/a/" and "/b" give "/a/b", while
  // "/a" and "//b" give "/a//b".
  const std::vector<Row> rows = {
      {"", "x", 0, "x"},
      {"", "/x", '\\', "/x"},
      {"a", "", '/', "a"},
      {"C:\\a", "b", 0, "C:\\a\\b"},
      {"C:\\a\\", "b", 0, "C:\\a\\b"},
      {"C:\\a\\", "\\b", 0, "C:\\a\\b"},
      {"/a/", "/b", 0, "/a/b"},
      {"/a", "//b", 0, "/a//b"},
      {"a", "b\\c", 0, "a\\b\\c"},  // guessed from the component
      {"a", "b", 0, std::string("a") + PATH_SEPARATOR_CHAR + "b"},
      {"a", "b", '\\', "a\\b"},
      {"/a", "b", '\\', "/a\\b"},  // a given separator wins over the text
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base + " + " + row.component);
    std::string base = row.base;
    AppendPathComponent(base, row.component, row.separator);
    EXPECT_EQ(base, row.expected);
  }
  EXPECT_EQ(PATH_SEPARATOR_CHAR, '/');
}

TEST(PathTextTest, SplitPath) {
  struct Row {
    std::string path;
    char separator;
    bool ok;
    std::string parent;
    std::string leaf;
  };
  // The cut is at the last separator, but a root parent keeps its own: "C:\file" gives "C:\" and
  // "file". A path that is itself a root goes whole into the leaf.
  const std::vector<Row> rows = {
      {"C:\\dir\\file", 0, true, "C:\\dir", "file"},
      {"C:\\file", 0, true, "C:\\", "file"},
      {"/file", 0, true, "/", "file"},
      {"/a/b", '/', true, "/a", "b"},
      {"dir/", 0, true, "dir", ""},
      {"C:\\", 0, true, "", "C:\\"},
      {"/", '\\', true, "", "/"},
      {"", '/', true, "", ""},
      {"//", 0, true, "/", ""},
      {"\\a", '\\', true, "", "a"},  // a lone backslash is not a root
      {"file", 0, false, "old-parent", "old-leaf"},
      {"a/b\\c", 0, false, "old-parent", "old-leaf"},
      {"a/b", '\\', false, "old-parent", "old-leaf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // The marker values show that a refused split leaves both outputs alone.
    std::string parent = "old-parent";
    std::string leaf = "old-leaf";
    EXPECT_EQ(SplitPath(row.path, parent, leaf, row.separator), row.ok);
    EXPECT_EQ(parent, row.parent);
    EXPECT_EQ(leaf, row.leaf);
  }
}

TEST(PathTextTest, SplitPathIntoItself) {
  std::string path = "/";
  std::string leaf;
  // Input and parent are the same string: clearing the parent before the leaf is copied would lose
  // the "/".
  ASSERT_TRUE(SplitPath(path, path, leaf, '/'));
  EXPECT_EQ(path, "");
  EXPECT_EQ(leaf, "/");
}

TEST(PathTextTest, SplitPathComponents) {
  using Parts = std::vector<std::string>;
  struct Row {
    std::string path;
    char separator;
    bool ok;
    Parts parts;
  };
  // One leading separator is dropped and empty parts are kept, so "//a" gives "" and "a", and "/"
  // a single empty part.
  const std::vector<Row> rows = {
      {"/a/b", 0, true, {"a", "b"}},
      {"a//b", '/', true, {"a", "", "b"}},
      {"a/b/", '/', true, {"a", "b", ""}},
      {"C:\\x\\y", 0, true, {"C:", "x", "y"}},
      {"//a", '/', true, {"", "a"}},
      {"", '/', true, {}},
      {"/", 0, true, {""}},
      {"abc", 0, false, {"untouched"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Parts parts = {"untouched"};
    EXPECT_EQ(SplitPathComponents(row.path, parts, row.separator), row.ok);
    EXPECT_EQ(parts, row.parts);

    std::vector<std::wstring> wide = {L"untouched"};
    EXPECT_EQ(SplitPathComponents(Widen(row.path), wide, static_cast<wchar_t>(row.separator)), row.ok);
    // For the refused row this widens the marker, so the comparison also proves the wide output
    // untouched.
    std::vector<std::wstring> expected;
    for (const auto& part : row.parts) {
      expected.push_back(Widen(part));
    }
    EXPECT_EQ(wide, expected);
  }
}

}  // namespace
}  // namespace zel
