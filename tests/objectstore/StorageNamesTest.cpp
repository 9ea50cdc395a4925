// What may go into an object-store URL: plain container names, and path segments that no URL handling can
// reinterpret.

#include "objectstore/StorageNames.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

// Length runs from 1 to 256 bytes. Of the names made of dots, only "." and ".." are refused, being
// path steps in a URL; "..." passes. The row with a null byte gives its length, 3, since otherwise
// the string would end at "a", a valid name.
TEST(StorageNamesTest, OnlyPlainNamesAreContainers) {
  const struct {
    std::string name;
    bool valid;
  } rows[] = {
      {"vault-01", true},
      {"A.b_c-9", true},
      {std::string(256, 'x'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {std::string(257, 'x'), false},
      {"a/b", false},
      {"a b", false},
      {"a%2fb", false},
      {"a?b", false},
      {"a#b", false},
      {"n\xC3\xA4me", false},
      {std::string("a\0b", 3), false},
      {"a\r\nX-Evil: 1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(StorageNames::Printable(row.name));
    EXPECT_EQ(StorageNames::IsValidName(row.name), row.valid);
    if (row.valid) {
      // No assertion is needed: an exception for a valid name fails the test.
      StorageNames::RequireValidContainer(row.name);
    } else {
      test::ExpectError([&] { StorageNames::RequireValidContainer(row.name); }, ExCode::InvalidArgument,
                        "Invalid container name {container=" + StorageNames::Printable(row.name) + "}");
    }
  }
  // The backslash is escaped as well, so a name that holds the literal text "\x0D" can't look like
  // one with a carriage return.
  EXPECT_EQ(StorageNames::Printable("a\r\n\\b\xFF"), "a\\x0D\\x0A\\x5Cb\\xFF");
}

// Encoding goes byte by byte, so the three bytes E2 82 AC become "%E2%82%AC". A percent sign is
// encoded too: "%2F" turns into "%252F", which decodes once to the original text. Dots change only
// where they are the whole segment, and empty segments survive.
TEST(StorageNamesTest, EverySegmentIsEncodedAndSeparatorsStay) {
  const struct {
    std::string path;
    std::string encoded;
  } rows[] = {
      {"BACKUPS/v2.0/vault/BUNDLES/0000000042", "BACKUPS/v2.0/vault/BUNDLES/0000000042"},
      {"a b/c~d_e-f.g", "a%20b/c~d_e-f.g"},
      {"n\xC3\xA4me \xE2\x82\xAC.txt", "n%C3%A4me%20%E2%82%AC.txt"},
      {"../x/./y/..", "%2E%2E/x/%2E/y/%2E%2E"},
      {"a..b/.hidden", "a..b/.hidden"},
      {"q?x=1#f&g+h%2F", "q%3Fx%3D1%23f%26g%2Bh%252F"},
      {"/lead//double/trail/", "/lead//double/trail/"},
      {std::string("nul\0cr\r", 7), "nul%00cr%0D"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(StorageNames::Printable(row.path));
    EXPECT_EQ(StorageNames::EncodePath(row.path), row.encoded);
  }
  // Within a single segment a slash is data, not a separator, so here it is encoded.
  EXPECT_EQ(StorageNames::EncodeSegment("a/b"), "a%2Fb");
}

}  // namespace
}  // namespace zel
