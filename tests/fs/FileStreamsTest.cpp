/*
 * Checks file handles, the default refusals of a bare file stream, and the functors that hand data
 * to an HTTP client chunk by chunk. The uploader reads from a source stream into a raw memory
 * chunk and counts the bytes supplied since the last start. On a restart that count takes a
 * seekable source back, while another source is reset. The count and the source position carry
 * over from call to call, so the expected chunks depend on the order of the calls.
 */
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "foundation/NullStream.h"
#include "foundation/RawMemoryStream.h"
#include "fs/AbstractFileRef.h"
#include "fs/AbstractFileStream.h"
#include "fs/BinaryUploader.h"
#include "fs/MemoryFs.h"
#include "fs/StreamFunctor.h"
#include "support/TestSupport.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace zel {
namespace {

TEST(FileRefTest, OpenStateAndDefaults) {
  const AbstractFileRef unopened;
  EXPECT_FALSE(unopened.IsOpen());
  EXPECT_TRUE(unopened.GetPath().IsEmpty());
  EXPECT_EQ(unopened.GetHandle(), -1);
  EXPECT_EQ(unopened.GetAccessMode(), AccessMode::Read);

  AbstractFileRef ref(Path("/x"), 7, AccessMode::ReadWrite);
  EXPECT_TRUE(ref.IsOpen());
  EXPECT_EQ(ref.GetPath(), Path("/x"));
  EXPECT_EQ(ref.GetAccessMode(), AccessMode::ReadWrite);
  // Openness follows the handle: without it the reference is closed again.
  ref.ResetHandle();
  EXPECT_FALSE(ref.IsOpen());

  const Exception e = test::ThrownError([&] { ref.SetSha512Attr("abc"); });
  EXPECT_EQ(e.GetErrorCode(), ExCode::NotSupported);
  // The last entry of the stack trace names the function that refused.
  EXPECT_EQ(e.GetStackTrace().back()->mFunction, "zel::AbstractFileRef::SetSha512Attr");
}

TEST(FileStreamTest, BareFileStreamRefusesEverything) {
  auto fs = boost::make_shared<test::MemoryFs>();
  AbstractFileStream stream(boost::make_shared<AbstractFileRef>(Path("/x"), 3, AccessMode::ReadWrite), fs, true, true,
                            true);
  EXPECT_EQ(stream.GetFs(), fs);
  char bytes[4] = {};
  MemoryBuffer buffer(512, 1024, false);
  NullStream sink;
  // The stream is built with all its flags on, so the calls reach the Perform hooks and are
  // refused there. The read and write overloads each end in one hook, which is why a name repeats.
  const std::pair<const char*, std::function<void()>> rows[] = {
      {"zel::BinaryStream::GetLength", [&] { stream.GetLength(); }},
      {"zel::BinaryStream::PerformRead", [&] { stream.Read(bytes, 4, 0, 4); }},
      {"zel::BinaryStream::PerformRead", [&] { stream.Read(sink, 4); }},
      {"zel::BinaryStream::PerformRead", [&] { stream.Read(buffer, 0, 4); }},
      {"zel::BinaryStream::PerformWrite", [&] { stream.Write(bytes, 4, 0, 4); }},
      {"zel::BinaryStream::PerformWrite", [&] { stream.Write(buffer, 0, 4); }},
      {"zel::BinaryStream::PerformSeek", [&] { stream.Seek(0, SeekOrigin::Begin); }},
      {"zel::BinaryStream::PerformHasMoreData", [&] { stream.HasMoreData(); }},
      {"zel::BinaryStream::PerformGetPosition", [&] { stream.GetPosition(); }},
      // A seekable stream whose reset is the default seeks to 0, which is refused here in turn.
      {"zel::BinaryStream::PerformSeek", [&] { stream.Reset(); }},
  };
  for (const auto& [function, action] : rows) {
    SCOPED_TRACE(function);
    const Exception e = test::ThrownError(action);
    EXPECT_EQ(e.GetErrorCode(), ExCode::NotSupported);
    EXPECT_EQ(e.GetStackTrace().back()->mFunction, function);
  }
}

TEST(StreamFunctorTest, BaseDoesNothingAndHasNoSource) {
  StreamFunctor functor;
  NullStream chunk;
  // The base reports success without touching the chunk, even for a restart, but asking for its
  // source is an error.
  EXPECT_TRUE(functor(chunk, {}, true));
  test::ExpectError([&] { functor.GetSourceStream(); }, ExCode::NotImplemented, "");
}

// Runs one call of the uploader with a chunk of the given room and returns what it supplied.
std::string Supply(http::BinaryUploader& uploader, std::size_t room, bool restart) {
  // Stands in for the client's buffer and must outlive the stream, which writes straight into it.
  std::string chunk(room, '\0');
  RawMemoryStream stream(chunk.data(), chunk.size(), 0);
  EXPECT_TRUE(uploader(stream, {{"ETag", "x"}}, restart));
  // The stream starts with length 0, so its length now is the number of bytes supplied; cutting
  // there drops the unused room.
  chunk.resize(stream.GetLength());
  return chunk;
}

TEST(BinaryUploaderTest, SuppliesChunksAndRestartsSeekableSourcesByTheBytesSupplied) {
  MemoryBuffer buffer("0123456789abcdef", true, false);
  MemoryStream source(buffer);
  source.Seek(2, SeekOrigin::Begin);  // a source that starts mid-way is rewound to where it started
  http::BinaryUploader uploader(source);
  // The uploader refers to the caller's stream, so the source has to outlive it.
  EXPECT_EQ(uploader.GetSourceStream(), &source);

  EXPECT_EQ(Supply(uploader, 4, false), "2345");
  EXPECT_EQ(Supply(uploader, 4, false), "6789");
  EXPECT_EQ(Supply(uploader, 3, false), "abc");
  // 4 + 4 + 3 bytes, which leaves the source at position 13.
  EXPECT_EQ(uploader.GetBytesSupplied(), 11u);

  // Going back 11 from 13 lands on 2, the starting point, and not on 0. The count starts over and
  // holds just the 5 new bytes.
  EXPECT_EQ(Supply(uploader, 5, true), "23456");
  EXPECT_EQ(uploader.GetBytesSupplied(), 5u);
  // A restart right after a restart that supplied nothing moves back by 0.
  EXPECT_EQ(Supply(uploader, 0, true), "");
  EXPECT_EQ(Supply(uploader, 0, true), "");
  // From position 2 the 16-byte source has 14 bytes left, so a room of 100 is filled only in part.
  EXPECT_EQ(Supply(uploader, 100, false), "23456789abcdef");
  // An exhausted source yields an empty chunk, and the call still reports success.
  EXPECT_EQ(Supply(uploader, 100, false), "");
}

// A readable stream that cannot seek but can start over.
class ReplayStream : public BinaryStream {
 public:
  explicit ReplayStream(std::string text) : BinaryStream(true, false, false), mText(std::move(text)) {}
  int resets = 0;

 protected:
  std::uint64_t PerformRead(BinaryStream& destination, std::uint64_t count) override {
    // mPosition never passes the end of the text, so the subtraction cannot wrap; at the end n is
    // 0.
    const std::uint64_t n = std::min<std::uint64_t>(count, mText.size() - mPosition);
    destination.Write(mText.data(), mText.size(), mPosition, n);
    mPosition += n;
    return n;
  }
  bool PerformHasMoreData() const override { return mPosition < mText.size(); }
  void PerformReset() override {
    // Counted so that the test can tell a reset from any other way of starting over.
    ++resets;
    mPosition = 0;
  }

 private:
  std::string mText;
  std::size_t mPosition = 0;
};

TEST(BinaryUploaderTest, RestartResetsOtherSourcesAndFailsWhenTheyCannot) {
  ReplayStream replay("abcdef");
  http::BinaryUploader uploader(replay);
  EXPECT_EQ(Supply(uploader, 4, false), "abcd");
  // Without the reset the source would go on at position 4 and supply "ef".
  EXPECT_EQ(Supply(uploader, 4, true), "abcd");
  EXPECT_EQ(replay.resets, 1);

  NullStream writeOnly;  // can neither seek nor reset
  http::BinaryUploader stuck(writeOnly);
  std::string room(4, '\0');
  RawMemoryStream chunk(room.data(), room.size(), 0);
  // The restart fails even though nothing has been supplied yet: a source that cannot seek is
  // reset whatever the count.
  test::ExpectError([&] { stuck(chunk, {}, true); }, ExCode::NotSupported, "");

  // The chunk must be the client's raw memory stream.
  MemoryBuffer text("abc", true, false);
  MemoryStream source(text);
  http::BinaryUploader uploader2(source);
  NullStream notAChunk;
  // A plain NullStream trips the assertion although the source itself is readable.
  test::ExpectError([&] { uploader2(notAChunk, {}, false); }, ExCode::AssertFailed);
}

}  // namespace
}  // namespace zel
