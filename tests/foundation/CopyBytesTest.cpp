/*
 * Tests the bounds and overlap rules of the three forms of CopyBytes with one table. Each row
 * gives capacities, offsets and a length, and which offsets are present selects the form to call.
 * A row then expects either the copied bytes or a std::out_of_range with an exact message and an
 * untouched destination.
 */
#include "foundation/CopyBytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zel::CopyBytes;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(CopyBytesTest, BoundsOfTheThreeForms) {
  struct Row {
    const char* name;
    // Overlap can only be tested when both pointers are the same.
    bool samePointer;  // the destination array serves as the source too
    std::uint64_t destCapacity;
    std::optional<std::uint64_t> destOffset;  // absent: the five-argument form
    std::uint64_t sourceCapacity;
    std::optional<std::uint64_t> sourceOffset;  // absent: the six-argument form (or five)
    std::uint64_t nBytes;
    const char* failure;  // what() of the std::out_of_range, or null
  };
  // The wrapping rows matter most: kU64Max + 2 is 1 in 64 bits, so a plain sum compared with 32
  // would be accepted. For the same memory, writing [0, 16) from [16, 32) only touches at the edge
  // and is allowed, while reading from [8, 24) shares bytes 8 to 15 and is refused. With both
  // offsets 0 the same pointer is refused even for 0 bytes.
  const std::vector<Row> rows = {
      {"full copy", false, 32, 0, 32, 0, 32, nullptr},
      {"nothing between different buffers", false, 32, 32, 32, 32, 0, nullptr},
      {"both offsets at the end, one byte", false, 32, 32, 32, 0, 1, "destOffset + nBytesToCopy > destCapacity"},
      {"source too short", false, 32, 0, 32, 16, 17, "sourceOffset + nBytesToCopy > sourceCapacity"},
      {"source sum wraps", false, 32, 0, 32, kU64Max, 2, "sourceOffset + nBytesToCopy > sourceCapacity"},
      {"destination sum wraps", false, 32, kU64Max, 32, 0, 2, "destOffset + nBytesToCopy > destCapacity"},
      {"same memory, ranges side by side", true, 32, 0, 32, 16, 16, nullptr},
      {"same memory, ranges side by side the other way", true, 32, 16, 32, 0, 16, nullptr},
      {"same memory, overlapping ranges", true, 32, 0, 32, 8, 16, "source == dest with an overlapping write"},
      {"same memory, nothing, offsets 0", true, 32, 0, 32, 0, 0, "source == dest (overlapping writes not allowed)"},
      {"six-argument form, room", false, 32, 16, 8, std::nullopt, 8, nullptr},
      {"six-argument form, no room", false, 32, 30, 8, std::nullopt, 8, "destOffset + nBytesToCopy > destCapacity"},
      {"six-argument form, same memory overlapping", true, 32, 4, 32, std::nullopt, 8,
       "source == dest with an overlapping write"},
      {"five-argument form, source short", false, 32, std::nullopt, 4, std::nullopt, 8,
       "nBytesToCopy > sourceCapacity"},
      {"five-argument form, destination short", false, 4, std::nullopt, 32, std::nullopt, 8,
       "nBytesToCopy > destCapacity"},
      {"five-argument form, same memory", true, 32, std::nullopt, 32, std::nullopt, 1,
       "source == dest (overlapping writes not allowed)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::array<unsigned char, 32> dest{};
    std::array<unsigned char, 32> source{};
    // The source holds 1 to 32 and the destination 101 to 132, so the two have no value in common
    // and a byte that was not copied cannot pass as copied.
    std::iota(source.begin(), source.end(), 1);
    std::iota(dest.begin(), dest.end(), 101);
    const void* from = row.samePointer ? static_cast<const void*>(dest.data()) : source.data();
    // Kept for two uses: as the expected source when the array is copied within itself, and to
    // prove that a refused call changed nothing.
    const auto before = dest;
    // A missing offset counts as 0 when the result is checked, which matches a form that starts at
    // the beginning of the buffer.
    const std::uint64_t destOffset = row.destOffset.value_or(0);
    const std::uint64_t sourceOffset = row.sourceOffset.value_or(0);
    try {
      // Picks the overload from the offsets present. A source offset without a destination offset
      // has no form of its own, and no row has one.
      if (row.destOffset && row.sourceOffset) {
        CopyBytes(dest.data(), row.destCapacity, destOffset, from, row.sourceCapacity, sourceOffset, row.nBytes);
      } else if (row.destOffset) {
        CopyBytes(dest.data(), row.destCapacity, destOffset, from, row.sourceCapacity, row.nBytes);
      } else {
        CopyBytes(dest.data(), row.destCapacity, from, row.sourceCapacity, row.nBytes);
      }
      ASSERT_EQ(row.failure, nullptr) << "no exception";
      const auto* expected = static_cast<const unsigned char*>(row.samePointer ? before.data() : source.data());
      // For 0 bytes the loop does not run, so an offset of 32, one past the array, is never read.
      for (std::uint64_t i = 0; i < row.nBytes; ++i) {
        EXPECT_EQ(dest[destOffset + i], expected[sourceOffset + i]) << i;
      }
    } catch (const std::out_of_range& e) {
      // Checked first, because EXPECT_STREQ would otherwise compare the message with null.
      ASSERT_NE(row.failure, nullptr) << e.what();
      EXPECT_STREQ(e.what(), row.failure);
      EXPECT_EQ(dest, before);  // nothing copied
    }
  }
}

}  // namespace
