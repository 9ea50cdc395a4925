/*
 * Checks that a stream over a local file keeps its position, length and bounds right, using real
 * files in a temporary folder. Contents are prepared with WriteRaw and read back with ReadRaw, so
 * a mistake in the stream cannot hide itself in the check. Steps inside a test depend on each
 * other: a read starts where the last read or seek left the position. Streams live in inner blocks
 * because the checks after a block look at what remains once the stream is destroyed.
 */
#include "fs/LocalFileStream.h"

#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "fs/LocalFsTestSupport.h"
#include "fs/TextSink.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::ReadRaw;
using test::TempFolder;
using test::WriteRaw;

Path PathIn(const TempFolder& folder, const char* name) {
  return Path((folder.Get() / name).string());
}

TEST(LocalFileStreamTest, CapabilitiesFollowTheMode) {
  TempFolder folder("fs_stream");
  WriteRaw(folder.Get() / "f", "content");
  const struct {
    AccessMode::Type mode;
    bool read, write;
  } rows[] = {
      {AccessMode::Read, true, false},
      {AccessMode::ReadForBackup, true, false},
      {AccessMode::ReadWrite, true, true},
      {AccessMode::Write, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    LocalFileStream stream(PathIn(folder, "f"), row.mode);
    EXPECT_EQ(stream.CanRead(), row.read);
    EXPECT_EQ(stream.CanWrite(), row.write);
    EXPECT_TRUE(stream.CanSeek());
  }
  // Mode 4 is no mode any Open accepts; a reference that carries it makes a write-only stream.
  auto fs = boost::make_shared<WindowsFs>(Path(folder.Get().string()));
  // Opening "g" for writing supplies a real handle, which the reference below carries together
  // with the odd mode.
  const AbstractFileRefPtr opened = fs->Open(PathIn(folder, "g"), AccessMode::Write);
  LocalFileStream odd(boost::make_shared<WindowsFs::WindowsFileRef>(opened->GetPath(), opened->GetHandle(),
                                                                    static_cast<AccessMode::Type>(4)),
                      fs);
  EXPECT_FALSE(odd.CanRead());
  EXPECT_TRUE(odd.CanWrite());
  // Given a path instead of a reference, the stream has to open the file itself, so here the odd
  // mode is refused.
  test::ExpectError([&] { LocalFileStream(PathIn(folder, "h"), static_cast<AccessMode::Type>(4)); },
                    ExCode::NotSupported);
}

TEST(LocalFileStreamTest, ReadsSeeksAndEnds) {
  TempFolder folder("fs_stream");
  WriteRaw(folder.Get() / "f", "0123456789");
  // OpenDescriptors holds a descriptor of its own while it counts; that one is in both counts and
  // cancels out.
  const std::size_t descriptors = test::OpenDescriptors();
  {
    LocalFileStream stream(PathIn(folder, "f"), AccessMode::Read);
    EXPECT_EQ(test::OpenDescriptors(), descriptors + 1);
    EXPECT_EQ(stream.GetLength(), 10u);
    char raw[8] = {'-', '-', '-', '-', '-', '-', '-', '-'};
    // Arguments are memory, its size, the offset in it and the count: 4 bytes land at raw[2] to
    // raw[5], and the dashes around them must survive.
    EXPECT_EQ(stream.Read(raw, sizeof raw, 2, 4), 4u);
    EXPECT_EQ(std::string(raw, 8), "--0123--");
    EXPECT_EQ(stream.GetPosition(), 4u);

    MemoryBuffer buffer(512, 1024, false);
    buffer.Write(std::string("ab"));
    // The file position is 4 after the first read, so "456" goes in behind the "ab" already in the
    // buffer, and the position becomes 7.
    EXPECT_EQ(stream.Read(buffer, 2, 3), 3u);
    EXPECT_EQ(buffer.ToString(5, 0), "ab456");

    // More than the file still holds: what there is, and only that is copied.
    char tail[8] = {'-', '-', '-', '-', '-', '-', '-', '-'};
    EXPECT_TRUE(stream.HasMoreData());
    EXPECT_EQ(stream.Read(tail, sizeof tail, 0, 8), 3u);
    EXPECT_EQ(std::string(tail, 8), "789-----");
    EXPECT_FALSE(stream.HasMoreData());
    EXPECT_EQ(stream.Read(tail, sizeof tail, 0, 8), 0u);

    // The length is 10, so two back from the end is 8, and one back from there is 7.
    stream.Seek(-2, SeekOrigin::End);
    EXPECT_TRUE(stream.HasMoreData());
    EXPECT_EQ(stream.GetPosition(), 8u);
    stream.Seek(-1, SeekOrigin::Current);
    EXPECT_EQ(stream.GetPosition(), 7u);
    stream.Reset();
    EXPECT_EQ(stream.GetPosition(), 0u);
    test::ExpectError([&] { stream.Seek(-1, SeekOrigin::Begin); }, ExCode::StreamPosition, "error seeking in file");
    EXPECT_EQ(stream.GetPosition(), 0u);

    // A request that does not fit the caller's memory is refused before the file moves.
    EXPECT_THROW(stream.Read(raw, sizeof raw, 6, 4), Exception);
    // 6 + 4 = 10 is more than the 8 bytes of raw. The position still being 0 is also what lets the
    // sink below receive the whole file.
    EXPECT_EQ(stream.GetPosition(), 0u);
    test::TextSink sink;
    EXPECT_EQ(stream.Read(sink.Stream(), 100), 10u);
    EXPECT_EQ(sink.Text(), "0123456789");
  }
  EXPECT_EQ(test::OpenDescriptors(), descriptors);
}

TEST(LocalFileStreamTest, WritesTakeCountBytesFromTheOffset) {
  TempFolder folder("fs_stream");
  WriteRaw(folder.Get() / "f", "an older and longer content");
  {
    LocalFileStream stream(PathIn(folder, "f"), AccessMode::Write);
    // Opening for writing emptied the existing file.
    EXPECT_EQ(stream.GetLength(), 0u);
    const char raw[] = "xxABCxx";
    stream.Write(raw, 7, 2, 3);
    MemoryBuffer buffer("0123456789", true, false);
    // With two numbers the first is the offset in the buffer and the second the count, giving
    // "456". With one number it is the count from the start, giving "01".
    stream.Write(buffer, 4, 3);
    stream.Write(buffer, 2);
    EXPECT_EQ(stream.GetLength(), 8u);
    // 5 + 3 = 8 passes the 7 bytes given. Nothing of it may reach the file, which the final
    // comparison confirms.
    EXPECT_THROW(stream.Write(raw, 7, 5, 3), Exception);
    EXPECT_THROW(stream.HasMoreData(), Exception);  // a write-only stream cannot be asked
  }
  EXPECT_EQ(ReadRaw(folder.Get() / "f"), "ABC45601");
}

TEST(LocalFileStreamTest, RelativePathsStartAtTheCurrentDirectory) {
  TempFolder folder("fs_stream");
  stdfs::create_directory(folder.Get() / "log");
  const stdfs::path before = stdfs::current_path();
  // The working directory belongs to the whole process, so it is put back below before the test
  // ends.
  stdfs::current_path(folder.Get());
  {
    LocalFileStream stream(Path("log/a.txt"), AccessMode::Write);
    EXPECT_EQ(stream.GetFileRef()->GetPath(), Path((folder.Get() / "log/a.txt").string()));
    stream.Write("abc", 3, 3);
  }
  stdfs::current_path(before);
  EXPECT_EQ(ReadRaw(folder.Get() / "log/a.txt"), "abc");
}

}  // namespace
}  // namespace zel
