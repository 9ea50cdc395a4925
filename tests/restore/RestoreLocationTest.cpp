// Where items land (the destination mapping) and which recorded paths a restore refuses.

#include "restore/RestoreLocation.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

// Every row maps to a Unix target, so the Windows parents also exercise the conversion of
// separators and drive letters.
TEST(RestoreLocationTest, DestinationMapping) {
  struct Row {
    const char* destination;
    const char* parent;
    PathStyle::Type parentStyle;
    // Changes the result only when a destination is set and the parent has a drive: C:\Users\Ann
    // under /restore gives /restore/Users/Ann when false and /restore/C/Users/Ann when true. The
    // letter keeps its case, and \Users\Ann gains no extra folder.
    bool keepDriveFolder;
    const char* expected;
  };
  // An empty destination yields the recorded parent itself, rewritten with forward slashes if
  // needed; the root parent leaves a trailing slash, "/restore/".
  const std::vector<Row> rows = {
      {"", "/home/ann", PathStyle::Unix, false, "/home/ann"},
      {"", "/home/ann", PathStyle::Unix, true, "/home/ann"},
      {"", "C:\\Users\\Ann", PathStyle::Windows, false, "C:/Users/Ann"},
      {"/restore", "/home/ann", PathStyle::Unix, false, "/restore/home/ann"},
      {"/restore", "/home/ann", PathStyle::Unix, true, "/restore/home/ann"},
      {"/restore", "/", PathStyle::Unix, false, "/restore/"},
      {"/restore", "C:\\Users\\Ann", PathStyle::Windows, false, "/restore/Users/Ann"},
      {"/restore", "C:\\Users\\Ann", PathStyle::Windows, true, "/restore/C/Users/Ann"},
      {"/restore", "d:\\Users\\Ann", PathStyle::Windows, true, "/restore/d/Users/Ann"},
      {"/restore", "\\Users\\Ann", PathStyle::Windows, true, "/restore/Users/Ann"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.destination) + " + " + row.parent);
    const Path mapped = MapRestoreLocation(Path(row.destination), Path(row.parent, row.parentStyle),
                                           row.keepDriveFolder, PathStyle::Unix);
    EXPECT_EQ(mapped.ToString(), row.expected);
    // The text comparison above does not cover the style tag, so a result still marked Windows
    // would only be caught here.
    EXPECT_EQ(mapped.GetStyle(), PathStyle::Unix);
  }
}

TEST(RestoreLocationTest, ItemPathsThatWouldLeaveTheirPlace) {
  struct Row {
    const char* parent;
    PathStyle::Type style;
    const char* name;
    bool refused;
  };
  // Dot components count only when whole, so "..b" and "..f" pass while "." and ".." are refused.
  // A name must be one non-empty component, and Windows parents split at both slashes, as in
  // C:\a/..\b.
  const std::vector<Row> rows = {
      {"/a/b", PathStyle::Unix, "f", false},
      {"/a/..b", PathStyle::Unix, "..f", false},
      {"/", PathStyle::Unix, "f", false},
      {"/a/../b", PathStyle::Unix, "f", true},
      {"/a/./b", PathStyle::Unix, "f", true},
      {"..", PathStyle::Unix, "f", true},
      {"/a", PathStyle::Unix, "..", true},
      {"/a", PathStyle::Unix, ".", true},
      {"/a", PathStyle::Unix, "", true},
      {"/a", PathStyle::Unix, "b/c", true},
      {"C:\\a\\b", PathStyle::Windows, "f", false},
      {"C:\\a\\..\\b", PathStyle::Windows, "f", true},
      {"C:\\a/..\\b", PathStyle::Windows, "f", true},
      {"C:\\a", PathStyle::Windows, "b\\c", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.parent) + " | " + row.name);
    const Path parent(row.parent, row.style);
    if (row.refused) {
      test::ExpectError([&] { CheckItemPath(parent, row.name); }, ExCode::MalformedData);
    } else {
      // Needs no assertion: an exception escaping from here fails the test, and the trace names
      // the row.
      CheckItemPath(parent, row.name);
    }
  }
}

}  // namespace
}  // namespace zel
