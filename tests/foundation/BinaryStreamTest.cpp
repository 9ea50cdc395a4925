/*
 * Pins down the contract of a stream base class and of two streams built on it, one that discards
 * writes and one that reads and writes a memory buffer. Tables of named calls are run against a
 * stream with no capabilities, then against one that claims them all but implements none, which
 * separates the capability check from the missing implementation. The write table is used once
 * more on the discarding stream, where the same calls must succeed. The memory stream tests start
 * from a fixture holding ten digits and follow position, length, buffer growth and locking through
 * each step.
 */
#include "foundation/BinaryStream.h"
#include "foundation/Exception.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "foundation/NullStream.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using zel::BinaryStream;
using zel::MemoryBuffer;
using zel::MemoryStream;
using zel::SeekOrigin::Begin;
using zel::SeekOrigin::Current;
using zel::SeekOrigin::End;
using zel::test::ExpectError;

constexpr std::uint64_t kMax = MemoryBuffer::kDefaultMaxCapacity;

// A stream that overrides nothing: every slot is the base's.
class BareStream : public BinaryStream {
 public:
  BareStream(bool canRead, bool canWrite, bool canSeek) : BinaryStream(canRead, canWrite, canSeek) {}
};

using Operation = std::function<void(BinaryStream&)>;
// The name goes into the test trace, so a failure inside a loop over a table tells which call form
// caused it.
struct NamedOperation {
  const char* name;
  Operation run;
};

// Includes the two end-of-data queries, because they require a readable stream just as the reads
// do.
std::vector<NamedOperation> ReadOperations() {
  return {
      {"Read raw",
       [](BinaryStream& s) {
         // The arguments are the destination, its size, the offset in it to start at, and the
         // number of bytes wanted.
         char out[4];
         s.Read(out, 4, 0, 4);
       }},
      {"Read buffer at offset",
       [](BinaryStream& s) {
         MemoryBuffer b(512, kMax, true);
         s.Read(b, 0, 4);
       }},
      {"Read buffer",
       [](BinaryStream& s) {
         MemoryBuffer b(512, kMax, true);
         s.Read(b, 4);
       }},
      {"Read stream",
       [](BinaryStream& s) {
         // The target accepts writes, so a failure of this call has to come from the stream being
         // read.
         zel::NullStream sink;
         s.Read(sink, 4);
       }},
      {"HasMoreData", [](BinaryStream& s) { s.HasMoreData(); }},
      {"IsAtEnd", [](BinaryStream& s) { s.IsAtEnd(); }},
  };
}

// These calls must also succeed on the discarding stream, so each one passes real data and a count
// that fits it: two bytes out of two.
std::vector<NamedOperation> WriteOperations() {
  return {
      {"Write raw", [](BinaryStream& s) { s.Write("ab", 2, 0, 2); }},
      {"Write raw from 0", [](BinaryStream& s) { s.Write("ab", 2, 2); }},
      {"WriteByte", [](BinaryStream& s) { s.WriteByte(1); }},
      {"operator<< byte", [](BinaryStream& s) { s << static_cast<unsigned char>(1); }},
      {"Write buffer at offset", [](BinaryStream& s) { s.Write(MemoryBuffer(std::string("ab"), true, true), 0, 2); }},
      {"Write buffer", [](BinaryStream& s) { s.Write(MemoryBuffer(std::string("ab"), true, true), 2); }},
      {"Write locked buffer", [](BinaryStream& s) { s.Write(MemoryBuffer(std::string("ab"), true, true)); }},
      {"operator<< buffer", [](BinaryStream& s) { s << MemoryBuffer(std::string("ab"), true, true); }},
  };
}

std::vector<NamedOperation> SeekOperations() {
  return {
      {"Seek", [](BinaryStream& s) { s.Seek(0, Begin); }},
      {"GetPosition", [](BinaryStream& s) { s.GetPosition(); }},
  };
}

// With every capability off, each call has to stop at its own check, and the error has to name the
// capability that is missing.
TEST(BinaryStreamTest, MembersCheckCapabilities) {
  BareStream none(false, false, false);
  const std::vector<std::pair<std::vector<NamedOperation>, const char*>> groups = {
      {ReadOperations(), "CanRead()"}, {WriteOperations(), "CanWrite()"}, {SeekOperations(), "CanSeek()"}};
  for (const auto& [operations, message] : groups) {
    for (const NamedOperation& operation : operations) {
      SCOPED_TRACE(operation.name);
      ExpectError([&] { operation.run(none); }, zel::ExCode::AssertFailed, message);
    }
  }
}

// Here the capability checks pass, so the calls get through to the base implementations, which
// must report that the operation is not supported instead of failing an assertion.
TEST(BinaryStreamTest, SlotsNotOverriddenThrow9012) {
  BareStream all(true, true, true);
  std::vector<NamedOperation> operations = ReadOperations();
  for (auto group : {WriteOperations(), SeekOperations()}) {
    operations.insert(operations.end(), group.begin(), group.end());
  }
  operations.push_back({"GetLength", [](BinaryStream& s) { s.GetLength(); }});
  // Reset of a seekable stream seeks to 0, which this stream does not support either.
  operations.push_back({"Reset seekable", [](BinaryStream& s) { s.Reset(); }});
  for (const NamedOperation& operation : operations) {
    SCOPED_TRACE(operation.name);
    ExpectError([&] { operation.run(all); }, zel::ExCode::NotSupported, "");
  }
  BareStream unseekable(true, true, false);
  // Without seeking, Reset fails with the same code, not with the CanSeek() assertion.
  ExpectError([&] { unseekable.Reset(); }, zel::ExCode::NotSupported, "");
}

TEST(BinaryStreamTest, NullStreamDiscardsWrites) {
  zel::NullStream sink;
  EXPECT_FALSE(sink.CanRead());
  EXPECT_TRUE(sink.CanWrite());
  EXPECT_FALSE(sink.CanSeek());
  for (const NamedOperation& operation : WriteOperations()) {
    SCOPED_TRACE(operation.name);
    EXPECT_NO_THROW(operation.run(sink));
  }
  ExpectError([&] { sink.Seek(0, Begin); }, zel::ExCode::AssertFailed, "CanSeek()");
  ExpectError([&] { sink.HasMoreData(); }, zel::ExCode::AssertFailed, "CanRead()");
  // Asking for the length is not tied to a capability, so the error is NotSupported where the two
  // calls above fail an assertion.
  ExpectError([&] { sink.GetLength(); }, zel::ExCode::NotSupported, "");
}

// Builds a memory stream over an empty buffer holding "0123456789".
class MemoryStreamTest : public ::testing::Test {
 protected:
  // The write leaves both position and length at 10, so a test starts at the end of the data and
  // has to seek before it can read.
  MemoryStreamTest() : buffer(512, kMax, true), stream(buffer) { stream.Write("0123456789", 10, 10); }

  // The buffer is normally unlocked and does not know how many of its bytes are valid, so the
  // length comes from the stream.
  std::string Content() { return buffer.ToString(stream.GetLength(), 0); }

  // Must stay declared before the stream, which is built over it: members are constructed in this
  // order and destroyed in reverse.
  MemoryBuffer buffer;
  MemoryStream stream;
};

TEST_F(MemoryStreamTest, WritesReadsAndReadsPastTheEnd) {
  EXPECT_EQ(stream.GetLength(), 10u);
  EXPECT_EQ(stream.GetPosition(), 10u);
  EXPECT_TRUE(stream.IsAtEnd());

  std::array<char, 8> out;
  out.fill('.');
  EXPECT_EQ(stream.Read(out.data(), out.size(), 0, 4), 0u);  // at the end: nothing, destination untouched
  EXPECT_EQ(std::string(out.data(), out.size()), "........");

  stream.Seek(0, Begin);
  EXPECT_EQ(stream.Read(out.data(), out.size(), 2, 4), 4u);
  EXPECT_EQ(std::string(out.data(), out.size()), "..0123..");
  EXPECT_TRUE(stream.HasMoreData());

  MemoryBuffer into(512, kMax, true);
  // Reads into the buffer from offset 3. The position is 4 of 10, so a request for 100 yields the
  // 6 bytes that are left.
  EXPECT_EQ(stream.Read(into, 3, 100), 6u);  // only the remainder
  EXPECT_EQ(into.ToString(6, 3), "456789");
  EXPECT_EQ(stream.GetPosition(), 10u);

  stream.Reset();
  EXPECT_EQ(stream.GetPosition(), 0u);
  MemoryBuffer target(512, kMax, true);
  MemoryStream destination(target);
  EXPECT_EQ(stream.Read(destination, 100), 10u);
  EXPECT_EQ(destination.GetBufferAsString(), "0123456789");
  EXPECT_EQ(stream.Read(destination, 100), 0u);

  // Overwriting inside keeps the length; writing past the end extends it.
  stream.Seek(2, Begin);
  stream.Write("abc", 3, 3);
  EXPECT_EQ(Content(), "01abc56789");
  stream.Seek(9, Begin);
  stream.Write("xyz", 3, 3);
  // The write covers positions 9 to 11: it replaces the last digit and adds two bytes, giving 9 +
  // 3 = 12.
  EXPECT_EQ(stream.GetLength(), 12u);
  EXPECT_EQ(Content(), "01abc5678xyz");

  // Writes grow the buffer.
  stream.Write(std::string(600, 'g').data(), 600, 600);
  EXPECT_EQ(stream.GetLength(), 612u);
  // The 12 + 600 = 612 bytes no longer fit in 512, and the capacity goes to 1024 instead of to the
  // exact need.
  EXPECT_EQ(buffer.GetCapacity(), 1024u);

  // The given length decides, not the buffer's contents: the ten digits copied into it earlier are
  // not visible here.
  MemoryStream empty(target, 0);
  EXPECT_TRUE(empty.IsAtEnd());
}

TEST_F(MemoryStreamTest, Seeks) {
  struct Row {
    const char* name;
    std::uint64_t from;
    std::int64_t offset;
    zel::SeekOrigin::Type origin;
    std::int64_t expected;  // the new position, or -1 for a failure
    const char* message;
  };
  // Positions 0 and 10 are both valid, so seeking exactly to the end works while 11 and -1 are
  // refused. An offset from the end must be zero or negative: -4 gives 10 - 4 = 6. A failing row
  // names the condition that has to reject it.
  const std::vector<Row> rows = {
      {"begin", 10, 3, Begin, 3, nullptr},
      {"begin to the end", 0, 10, Begin, 10, nullptr},
      {"current forward", 2, 5, Current, 7, nullptr},
      {"current back", 8, -8, Current, 0, nullptr},
      {"end by 0", 0, 0, End, 10, nullptr},
      {"end back", 0, -4, End, 6, nullptr},
      {"begin before the start", 5, -1, Begin, -1, "0 <= offset"},
      {"begin past the end", 5, 11, Begin, -1, "seek_position <= mLength"},
      {"current before the start", 5, -6, Current, -1, "-offset <= mBufferPosition"},
      {"current past the end", 5, 6, Current, -1, "seek_position <= mLength"},
      {"current far past", 5, std::numeric_limits<std::int64_t>::max(), Current, -1, "seek_position <= mLength"},
      {"end forward", 5, 1, End, -1, "offset"},
      {"end before the start", 5, -11, End, -1, "(-offset)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stream.Seek(static_cast<std::int64_t>(row.from), Begin);
    if (row.message == nullptr) {
      stream.Seek(row.offset, row.origin);
      EXPECT_EQ(stream.GetPosition(), static_cast<std::uint64_t>(row.expected));
    } else {
      ExpectError([&] { stream.Seek(row.offset, row.origin); }, zel::ExCode::AssertFailed, row.message);
      // A refused seek must leave the stream where it was, so a caller can catch the error and go
      // on.
      EXPECT_EQ(stream.GetPosition(), row.from);
    }
    EXPECT_EQ(stream.GetLength(), 10u);
  }
  // The smallest 64-bit value has no positive counterpart, so negating it for the check against
  // the position would overflow; this gets its own error code.
  ExpectError([&] { stream.Seek(std::numeric_limits<std::int64_t>::min(), Current); }, zel::ExCode::IntegerOverflow,
              "Integer overflow");
  // Still 5 from the last row, as neither that seek nor this one moved the stream.
  EXPECT_EQ(stream.GetPosition(), 5u);
}

TEST_F(MemoryStreamTest, LockUnlockAndReadOnlyForms) {
  // Locking through the stream hands its length, 10, to the buffer as the locked size and takes
  // away the stream's right to write.
  stream.Lock();
  EXPECT_TRUE(buffer.IsLocked());
  EXPECT_EQ(buffer.GetLockedSize(), 10u);
  EXPECT_FALSE(stream.CanWrite());
  ExpectError([&] { stream.WriteByte('x'); }, zel::ExCode::AssertFailed, "CanWrite()");

  // Over a locked buffer, or a const one, a stream is read-only with the locked size as its length.
  MemoryStream overLocked(buffer);
  // The const reference selects the read-only constructor, although the buffer itself is not
  // const. Such a stream has no writable buffer, which is why Unlock fails on it below.
  const MemoryBuffer& constBuffer = buffer;
  MemoryStream overConst(constBuffer);
  for (MemoryStream* readOnly : {&overLocked, &overConst}) {
    EXPECT_EQ(readOnly->GetLength(), 10u);
    EXPECT_TRUE(readOnly->CanRead());
    EXPECT_TRUE(readOnly->CanSeek());
    ExpectError([&] { readOnly->WriteByte('x'); }, zel::ExCode::AssertFailed, "CanWrite()");
  }
  ExpectError([&] { overConst.Unlock(); }, zel::ExCode::AssertFailed, "mWritableBuffer");
  // A locked buffer cannot be grown, so the length must fit the capacity: 513 is one more than
  // 512.
  ExpectError([&] { MemoryStream(buffer, 513); }, zel::ExCode::AssertFailed,
              "SafeAdd(nBytes, offset, bytes_needed) && bytes_needed <= mBufferCapacity");

  stream.Unlock();
  EXPECT_FALSE(buffer.IsLocked());
  stream.Seek(4, Begin);
  stream.Write("!", 1, 1);
  EXPECT_EQ(Content(), "0123!56789");

  const MemoryBuffer unlocked(512, kMax, true);
  ExpectError([&] { MemoryStream{unlocked}; }, zel::ExCode::AssertFailed,
              "Memory buffer must be locked to determine which bytes are valid.");
  // Giving the length explicitly takes the place of the locked size that the constructor above
  // could not find.
  MemoryStream sized(unlocked, 3);
  EXPECT_EQ(sized.GetLength(), 3u);

  // An unlocked buffer is grown to hold the given length.
  MemoryBuffer growing(512, kMax, true);
  MemoryStream reserved(growing, 2000);
  // The capacity ends above the request, at 2048, while the stream's length stays exactly 2000.
  EXPECT_EQ(growing.GetCapacity(), 2048u);
  EXPECT_EQ(reserved.GetLength(), 2000u);
}

TEST_F(MemoryStreamTest, LengthPositionAndTextHelpers) {
  stream.Seek(8, Begin);
  // Shortening below the position pulls the position back from 8 to 5. Lengthening again
  // afterwards does not move it.
  stream.SetLength(5);
  EXPECT_EQ(stream.GetPosition(), 5u);
  EXPECT_TRUE(stream.IsAtEnd());
  stream.SetLength(10);
  EXPECT_EQ(stream.GetPosition(), 5u);

  stream.SetMaxLength(7);
  // The length is cut from 10 to 7, but the position 5 still lies inside and stays; the cut to 4
  // below moves it.
  EXPECT_EQ(stream.GetLength(), 7u);
  EXPECT_EQ(stream.GetPosition(), 5u);
  stream.SetMaxLength(4);
  EXPECT_EQ(stream.GetPosition(), 4u);

  MemoryBuffer target(512, kMax, true);
  MemoryStream text(target);
  text << static_cast<unsigned char>('a');
  text.Write("bc", 2, 2);
  EXPECT_EQ(text.GetBufferAsString(), "abc");
  text.Seek(1, Begin);
  // The text runs from the start to the current position, not to the length: three bytes are
  // stored, but only the one before position 1 is returned.
  EXPECT_EQ(text.GetBufferAsString(), "a");

  // operator<< with a buffer writes its locked bytes, and chains.
  text << MemoryBuffer(std::string("XY"), true, true) << static_cast<unsigned char>('Z');
  // Writing resumed at position 1, so XY replaced bc and Z extended the length from 3 to 4.
  EXPECT_EQ(text.GetBufferAsString(), "aXYZ");
  EXPECT_EQ(text.GetLength(), 4u);
}

}  // namespace
