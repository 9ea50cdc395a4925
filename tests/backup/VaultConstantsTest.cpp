/*
 * Checks which chunk bounds a file gets from its name. The first test runs the whole path: a leaf
 * name goes through ChunkingExtension, and the result through GetBoundaryParameters, to give a
 * minimum, divisor and maximum. The second skips the name step and feeds extensions straight to
 * both constants classes. BoundsOf packs the three outputs into one comparable value for both
 * tests.
 */
#include "backup/VaultConstants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using zel::VaultConstantsV1;

struct Bounds {
  std::int32_t min;
  std::int32_t divisor;
  std::int32_t max;
  // Member-wise equality lets one EXPECT_EQ check all three numbers.
  bool operator==(const Bounds&) const = default;
};

constexpr Bounds kCompressedBounds = {231936, 272384, 1412608};
constexpr Bounds kOrdinaryBounds = {14843, 17432, 90406};

Bounds BoundsOf(const zel::VaultConstants& constants, const std::string& extension) {
  // No expected bound is negative, so an output the call leaves unwritten fails the comparison.
  Bounds bounds{-1, -1, -1};
  constants.GetBoundaryParameters(extension, bounds.min, bounds.divisor, bounds.max);
  return bounds;
}

// From a file's leaf name to its bounds, through the extension rule and the engine's constants class.
TEST(VaultConstantsTest, FileNamesToBounds) {
  struct Row {
    const char* name;
    const char* extension;
    Bounds bounds;
  };
  // The extension is what follows the last dot, with case and spaces kept: "archive.tar.gz" gives
  // "gz", while "mp3 " with its trailing space misses "mp3". No dot and a final dot both give an
  // empty extension, which is ordinary.
  const std::vector<Row> rows = {
      {"photo.jpg", "jpg", kCompressedBounds},
      {"photo.JPG", "JPG", kOrdinaryBounds},
      {"photo.Jpg", "Jpg", kOrdinaryBounds},
      {"README", "", kOrdinaryBounds},
      {"archive.tar.gz", "gz", kCompressedBounds},
      {"archive.gz.tar", "tar", kOrdinaryBounds},
      {"name.", "", kOrdinaryBounds},
      {".zip", "zip", kCompressedBounds},
      {"video.MP4", "MP4", kOrdinaryBounds},
      {"video.mp4", "mp4", kCompressedBounds},
      {"song.mp3 ", "mp3 ", kOrdinaryBounds},
      {"notes.txt", "txt", kOrdinaryBounds},
      {"", "", kOrdinaryBounds},
      {"a.mpeg4", "mpeg4", kCompressedBounds},
  };
  const zel::VaultConstantsV2 engineConstants;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string extension = zel::ChunkingExtension(row.name);
    EXPECT_EQ(extension, row.extension);
    EXPECT_EQ(BoundsOf(engineConstants, extension), row.bounds);
  }
}

// Every one of the 47 listed extensions, through both versions; their upper-case forms are ordinary.
TEST(VaultConstantsTest, ListedExtensions) {
  const std::vector<std::string> listed = {"7z",  "arw", "avi",  "bz2",  "cr2",  "crw",   "dcr",   "dmg", "dng", "flac",
                                           "gif", "gz",  "gpg",  "jpeg", "jpg",  "k25",   "kdc",   "m4a", "m4v", "m4p",
                                           "mef", "mos", "mov",  "mp3",  "mpeg", "mpeg4", "mjpeg", "mpg", "mp4", "mrw",
                                           "nef", "ogg", "orf",  "pef",  "png",  "pxn",   "raf",   "rar", "raw", "sr2",
                                           "srf", "tif", "tiff", "wav",  "wma",  "wmv",   "zip"};
  ASSERT_EQ(listed.size(), 47u);
  const VaultConstantsV1 v1;
  const zel::VaultConstantsV2 v2;
  for (const std::string& extension : listed) {
    SCOPED_TRACE(extension);
    EXPECT_EQ(BoundsOf(v1, extension), kCompressedBounds);
    EXPECT_EQ(BoundsOf(v2, extension), kCompressedBounds);
    std::string upper = extension;
    // The lambda takes unsigned char because toupper is undefined for negative values other than
    // EOF.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // An extension without letters would equal its upper-case form and stay compressed.
    if (upper != extension) {
      EXPECT_EQ(BoundsOf(v2, upper), kOrdinaryBounds);
    }
  }
  // Near misses show that the match is on the whole string and case-sensitive: neither a prefix
  // ("jp") nor a longer form ("jpgg") counts.
  for (const char* other : {"jp", "jpgg", "tar", "docx", "7Z", "mpeg-4"}) {
    EXPECT_EQ(BoundsOf(v2, other), kOrdinaryBounds) << other;
  }
}

}  // namespace
