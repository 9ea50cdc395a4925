// The stream over an object of the object-store file system: bounded ranged reads, whole-object writes, the
// checked seeks, and the close its destruction makes.

#include "objectstore/FakeStoreFixture.h"

#include "objectstore/NimbaraFileRef.h"
#include "objectstore/NimbaraFileStream.h"
#include "objectstore/NimbaraFs.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace zel {
namespace {

Path StoragePath(const std::string& text) {
  return Path(text, PathStyle::Storage);
}

class FileStreamTest : public test::FakeStoreTest {
 protected:
  // The base is built first, so the store, its container and the client exist before Connect uses
  // them, and they outlive mFs.
  FileStreamTest() : mFs(boost::make_shared<NimbaraFs>(Connect(), kContainer)) {}

  // Each call opens a new reference through the shared mFs, so every stream starts with its own
  // cursor.
  std::unique_ptr<NimbaraFileStream> Stream(const std::string& path, AccessMode::Type mode) {
    return std::make_unique<NimbaraFileStream>(mFs->Open(StoragePath(path), mode), mFs);
  }

  boost::shared_ptr<NimbaraFs> mFs;
};

TEST_F(FileStreamTest, ReadsAreBoundedByTheSizeAndFetchOnlyTheirRange) {
  mStore.PutObject(kContainer, "o", "0123456789");
  auto stream = Stream("/o", AccessMode::Read);
  EXPECT_EQ(stream->GetLength(), 10u);
  // All three hold although the stream was opened with AccessMode::Read.
  EXPECT_TRUE(stream->CanRead() && stream->CanWrite() && stream->CanSeek());

  char raw[8] = {};
  // The 2 is an offset into raw and the 3 a count; the object is read from the cursor, here 0. The
  // next read therefore goes on at "345".
  EXPECT_EQ(stream->Read(raw, sizeof raw, 2, 3), 3u);
  EXPECT_EQ(std::string(raw + 2, 3), "012");
  MemoryBuffer buffer(16, 16, false);
  EXPECT_EQ(stream->Read(buffer, 1, 3), 3u);
  EXPECT_EQ(buffer.ToString(3, 1), "345");
  // Four back from the size 10 puts the cursor at 6.
  stream->Seek(-4, SeekOrigin::End);
  mStore.ClearRequests();
  test::TextSinkLike sink;
  EXPECT_EQ(stream->Read(sink.Stream(), 10), 4u);  // 10 asked, 4 left
  EXPECT_EQ(sink.Bytes(), "6789");
  EXPECT_EQ(stream->GetPosition(), 10u);
  EXPECT_FALSE(stream->HasMoreData());
  // Both ends of an HTTP range are inclusive: 6 to 9 is four bytes. The request is already trimmed
  // to the size; ten bytes would have run to 15.
  EXPECT_EQ(Sent("GET").at(0).Header("Range"), "bytes=6-9");
  mStore.ClearRequests();
  // At the end, a read returns 0 without a request.
  EXPECT_EQ(stream->Read(sink.Stream(), 10), 0u);
  EXPECT_TRUE(Sent("GET").empty());

  // A missing object has size 0: nothing to read, nothing asked.
  auto missing = Stream("/missing", AccessMode::Read);
  // Cleared after opening, so that only requests made by the calls below count.
  mStore.ClearRequests();
  EXPECT_FALSE(missing->HasMoreData());
  EXPECT_EQ(missing->Read(raw, sizeof raw, 0, 4), 0u);
  EXPECT_TRUE(Sent("GET").empty());
}

TEST_F(FileStreamTest, SeeksStayWithinTheObject) {
  mStore.PutObject(kContainer, "o", "0123456789");
  auto stream = Stream("/o", AccessMode::Read);
  stream->Seek(10, SeekOrigin::Begin);  // the size itself is a position
  EXPECT_EQ(stream->GetPosition(), 10u);
  // Each row starts with the cursor at 10 in an object of 10 bytes, so a step of 1 from Current
  // would reach 11 and one of -11 would reach -1. The text is the condition the failed assertion
  // must name.
  const struct {
    std::int64_t offset;
    SeekOrigin::Type origin;
    const char* check;
  } refused[] = {
      {11, SeekOrigin::Begin, "seek_position <= mFileSize"},
      {-1, SeekOrigin::Begin, "0 <= offset"},
      {1, SeekOrigin::Current, "seek_position <= mFileSize"},
      {-11, SeekOrigin::Current, "(uint64_t)-offset <= mCursor"},
      {std::numeric_limits<std::int64_t>::min(), SeekOrigin::Current, "(uint64_t)-offset <= mCursor"},
      {1, SeekOrigin::End, "offset <= 0"},
      {-11, SeekOrigin::End, "(uint64_t)-offset <= mFileSize"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.check);
    test::ExpectError([&] { stream->Seek(row.offset, row.origin); }, ExCode::AssertFailed, row.check);
    // A refused seek leaves the cursor alone, which also keeps the rows independent of each other.
    EXPECT_EQ(stream->GetPosition(), 10u);
  }
  stream->Seek(-10, SeekOrigin::Current);
  EXPECT_EQ(stream->GetPosition(), 0u);
  // Moves away from 0 first, so that Reset has something to undo.
  stream->Seek(0, SeekOrigin::End);
  stream->Reset();
  EXPECT_EQ(stream->GetPosition(), 0u);
}

TEST_F(FileStreamTest, EachWriteReplacesTheObjectAndTheStreamClosesItsReference) {
  {
    // The inner scope destroys the stream, and so closes its reference, before the store is
    // examined.
    auto stream = Stream("/w", AccessMode::Write);
    stream->Write("first write", 11, 0, 11);
    MemoryBuffer second("xxsecondxx", false, false);
    // Offset 2 and count 6 pick "second" out of the padding.
    stream->Write(second, 2, 6);
    // Writing does not advance the cursor, since each write is a whole object rather than a
    // continuation.
    EXPECT_EQ(stream->GetPosition(), 0u);
    auto* ref = dynamic_cast<NimbaraFileRef*>(stream->GetFileRef().get());
    // Stops the test here if the cast fails, before ref is dereferenced.
    ASSERT_NE(ref, nullptr);
    EXPECT_TRUE(ref->WasWritten());
  }
  // Only the last write remains; appending would have given "first writesecond".
  EXPECT_EQ(mStore.GetObject(kContainer, "w")->data, "second");

  // Destroyed without a write, a stream opened to write leaves an empty object.
  { auto stream = Stream("/empty", AccessMode::Write); }
  EXPECT_EQ(mStore.GetObject(kContainer, "empty")->data, "");
  // Built directly, without a stream or a store: a reference starts out unwritten even in write
  // mode.
  NimbaraFileRef fresh(StoragePath("/x"), 1, AccessMode::Write);
  EXPECT_FALSE(fresh.WasWritten());
}

}  // namespace
}  // namespace zel
