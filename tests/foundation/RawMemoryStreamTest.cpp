/*
 * Exercises a stream laid over memory that the tests own, either writable with a fixed capacity or
 * read-only. Table rows drive the read forms and the seeks, while the write test carries one
 * stream through a sequence whose later expectations depend on the position and length left by
 * earlier calls. Position, length and capacity stay distinct: reads and seeks stop at the length,
 * writes at the capacity. Refusals surface either as the library's own error with the text of the
 * failed condition, or as std::out_of_range.
 */
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "foundation/RawMemoryStream.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zel::MemoryBuffer;
using zel::MemoryStream;
using zel::RawMemoryStream;
namespace SeekOrigin = zel::SeekOrigin;
using zel::test::ExpectError;

constexpr std::uint64_t kStreamMax = MemoryBuffer::kDefaultMaxCapacity;

const std::string kTen = "0123456789";

// The pointer borrows the string's storage, so the string has to outlive its use and stay
// unmodified. Its const type also selects the constructor that yields a read-only stream.
const unsigned char* Bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Each read form, in a loop of reads of 4: 4, 4, 2, then 0, consecutive bytes, and the end seen after the third.
TEST(RawMemoryStreamTest, ReadFormsStopAtTheLength) {
  struct Row {
    const char* name;
    // One read of up to count bytes, whose bytes are appended to out; returns the count read.
    std::function<std::uint64_t(RawMemoryStream&, std::uint64_t count, std::string& out)> read;
  };
  const std::vector<Row> rows = {
      {"into raw memory at an offset",
       [](RawMemoryStream& stream, std::uint64_t count, std::string& out) {
         // Six bytes are exactly the offset of 2 plus the largest request of 4, so a request of 4
         // passes the capacity check with nothing to spare.
         char chunk[6] = {};
         const std::uint64_t n = stream.Read(chunk, sizeof(chunk), 2, count);
         out.append(chunk + 2, n);
         return n;
       }},
      {"into another stream",
       [](RawMemoryStream& stream, std::uint64_t count, std::string& out) {
         // A fresh target for each call keeps this read's bytes at offset 0, which is where
         // ToString(n, 0) picks them up.
         MemoryBuffer target(512, kStreamMax, true);
         MemoryStream sink(target);
         const std::uint64_t n = stream.Read(sink, count);
         out += target.ToString(n, 0);
         return n;
       }},
      {"into a buffer at an offset",
       [](RawMemoryStream& stream, std::uint64_t count, std::string& out) {
         MemoryBuffer target(512, kStreamMax, true);
         const std::uint64_t n = stream.Read(target, 3, count);
         // ToString takes the count first and the offset second, so this returns the n bytes that
         // the read placed from offset 3 on.
         out += target.ToString(n, 3);
         return n;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawMemoryStream stream(Bytes(kTen), kTen.size());
    EXPECT_FALSE(stream.CanWrite());
    std::string out;
    std::vector<std::uint64_t> counts;
    std::vector<bool> more;
    // The fourth pass asks again at the end. It must deliver 0 bytes without throwing and leave
    // the position at 10.
    for (int i = 0; i < 4; ++i) {
      counts.push_back(row.read(stream, 4, out));
      more.push_back(stream.HasMoreData());
    }
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{4, 4, 2, 0}));
    EXPECT_EQ(more, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(out, kTen);
    EXPECT_EQ(stream.GetPosition(), 10u);
  }
}

TEST(RawMemoryStreamTest, Seeks) {
  struct Row {
    const char* name;
    std::uint64_t start;  // position before the seek
    std::int64_t offset;
    SeekOrigin::Type origin;
    std::int64_t expected;  // position after, or -1 when refused
    const char* failure;
  };
  // With a length of 10, an offset of -3 from the end lands on 10 - 3 = 7, and -11 is refused
  // because 11 exceeds 10. From position 5, moving 6 forward would give 11, one past the length,
  // while -8 would go below 0.
  const std::vector<Row> rows = {
      {"back from the end", 0, -3, SeekOrigin::End, 7, nullptr},
      {"to the end", 2, 0, SeekOrigin::End, 10, nullptr},
      {"to the length from the start", 0, 10, SeekOrigin::Begin, 10, nullptr},
      {"forward from the position", 5, 3, SeekOrigin::Current, 8, nullptr},
      {"back from the position", 5, -5, SeekOrigin::Current, 0, nullptr},
      {"past the end from the end", 5, 1, SeekOrigin::End, -1, "offset <= 0"},
      {"before the start from the end", 5, -11, SeekOrigin::End, -1, "-offset <= mLength"},
      {"past the length from the start", 5, 11, SeekOrigin::Begin, -1, "seek_position <= mLength"},
      {"negative from the start", 5, -1, SeekOrigin::Begin, -1, "0 <= offset"},
      {"before the start from the position", 5, -8, SeekOrigin::Current, -1, "-offset <= mBufferPosition"},
      {"past the length from the position", 5, 6, SeekOrigin::Current, -1, "seek_position <= mLength"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A writable stream whose capacity is larger than its length: seeks still stop at the length.
    std::array<unsigned char, 16> memory{};
    std::copy(kTen.begin(), kTen.end(), memory.begin());
    RawMemoryStream stream(memory.data(), memory.size(), kTen.size());
    stream.Seek(static_cast<std::int64_t>(row.start), SeekOrigin::Begin);
    if (row.failure == nullptr) {
      stream.Seek(row.offset, row.origin);
      EXPECT_EQ(stream.GetPosition(), static_cast<std::uint64_t>(row.expected));
    } else {
      ExpectError([&] { stream.Seek(row.offset, row.origin); }, zel::ExCode::AssertFailed, row.failure);
      // A refused seek must leave the position where it was, not clamp it to the nearest end.
      EXPECT_EQ(stream.GetPosition(), row.start);
    }
  }
  RawMemoryStream stream(Bytes(kTen), kTen.size());
  // The smallest 64-bit value has no positive counterpart, so negating the offset for the range
  // check overflows. That is reported as IntegerOverflow instead of the AssertFailed that other
  // offsets before the start produce.
  ExpectError([&] { stream.Seek(std::numeric_limits<std::int64_t>::min(), SeekOrigin::End); },
              zel::ExCode::IntegerOverflow);
}

TEST(RawMemoryStreamTest, WritesFillTheFixedMemory) {
  std::array<unsigned char, 16> memory{};
  RawMemoryStream stream(memory.data(), memory.size(), 0);
  EXPECT_EQ(stream.GetLength(), 0u);
  // The remaining bytes are measured from the position to the capacity, not to the length, so an
  // empty stream over 16 bytes still has 16.
  EXPECT_EQ(stream.GetBytesRemaining(), 16u);

  // The arguments are source, source capacity, source offset and count. Writing past the old
  // length raises it to the new position.
  stream.Write(kTen.data(), kTen.size(), 0, 10);
  EXPECT_EQ(stream.GetLength(), 10u);
  EXPECT_EQ(stream.GetPosition(), 10u);
  EXPECT_EQ(stream.GetBytesRemaining(), 6u);
  EXPECT_EQ(stream.GetBufferAsString(), kTen);

  // Seven more do not fit: refused before a byte moves, by both write forms with their own exception types.
  const std::string seven = "abcdefg";
  try {
    stream.Write(seven.data(), seven.size(), 0, 7);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "destOffset + nBytesToCopy > destCapacity");
  }
  const MemoryBuffer sevenBuffer(seven, true, true);
  // Position 10 plus 7 is 17, one more than the capacity of 16. This form compares the 7 bytes
  // with the 6 that are left, hence the different condition text.
  ExpectError([&] { stream.Write(sevenBuffer, 0, 7); }, zel::ExCode::AssertFailed, "nBytes <= destCapacity");
  // One byte would still fit in the stream, so what is refused here is the source range, which
  // starts at 600 in a buffer made from seven characters.
  ExpectError([&] { stream.Write(sevenBuffer, 600, 1); }, zel::ExCode::AssertFailed, "bytes_needed <= mBufferCapacity");
  EXPECT_EQ(stream.GetLength(), 10u);
  EXPECT_EQ(stream.GetPosition(), 10u);
  // The byte just after the written ones is still zero, which shows that no part of a refused
  // write was copied.
  EXPECT_EQ(memory[10], 0);

  // A source that does not hold the bytes.
  try {
    // Offset 5 plus 3 is 8, beyond the 7 bytes of the source. The 3 bytes would have fitted in the
    // 6 free ones, so the source check alone triggers this.
    stream.Write(seven.data(), seven.size(), 5, 3);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "sourceOffset + nBytesToCopy > sourceCapacity");
  }

  // Overwriting from the start keeps the length; the buffer form fills the rest exactly.
  stream.Seek(0, SeekOrigin::Begin);
  stream.Write("XYZ", 3, 0, 3);
  EXPECT_EQ(stream.GetLength(), 10u);
  EXPECT_EQ(stream.GetPosition(), 3u);
  // The string covers the bytes before the position, not the whole length: three characters here,
  // although the length is still 10.
  EXPECT_EQ(stream.GetBufferAsString(), "XYZ");
  stream.Seek(0, SeekOrigin::End);
  // Skipping the first source byte copies "bcdefg", and 10 + 6 reaches the capacity of 16 exactly,
  // which is allowed.
  stream.Write(sevenBuffer, 1, 6);
  EXPECT_EQ(stream.GetLength(), 16u);
  EXPECT_EQ(stream.GetBytesRemaining(), 0u);
  EXPECT_EQ(std::string(memory.begin(), memory.end()), "XYZ3456789bcdefg");

  // Reset goes back to 0 and keeps the length.
  stream.Reset();
  EXPECT_EQ(stream.GetPosition(), 0u);
  EXPECT_EQ(stream.GetLength(), 16u);
}

TEST(RawMemoryStreamTest, RefusedConstructionAndWrites) {
  std::array<unsigned char, 4> memory{};
  ExpectError([&] { RawMemoryStream stream(memory.data(), 4, 5); }, zel::ExCode::AssertFailed,
              "mLength <= mBufferCapacity");
  // The cast picks the overload: void* selects the writable constructor and const unsigned char*
  // the read-only one below. Both have to reject null even though the sizes are valid.
  ExpectError([] { RawMemoryStream stream(static_cast<void*>(nullptr), 4, 0); }, zel::ExCode::AssertFailed,
              "NULL != buffer");
  ExpectError([] { RawMemoryStream stream(static_cast<const unsigned char*>(nullptr), 4); }, zel::ExCode::AssertFailed,
              "NULL != buffer");

  const std::string text = kTen;
  RawMemoryStream readOnly(Bytes(text), text.size());
  ExpectError([&] { readOnly.Write("a", 1, 0, 1); }, zel::ExCode::AssertFailed, "CanWrite()");
  ExpectError([&] { readOnly.Write(MemoryBuffer(std::string("a"), true, true)); }, zel::ExCode::AssertFailed,
              "CanWrite()");
  EXPECT_EQ(text, kTen);

  // A caller's buffer without room for the bytes the read would deliver.
  char small[4];
  try {
    // Offset 2 plus 4 bytes is 6, more than the 4 that the buffer holds. The throw has to come
    // before the position advances, so that the caller can retry without losing data.
    readOnly.Read(small, sizeof(small), 2, 4);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "destOffset + nBytesToCopy > destCapacity");
  }
  EXPECT_EQ(readOnly.GetPosition(), 0u);
}

}  // namespace
