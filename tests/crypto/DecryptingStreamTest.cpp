#include "crypto/DecryptingStream.h"

#include "crypto/data/EncryptedDataVectors.h"
#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace zel::test::vectors;
using zel::CleanString;
using zel::DecryptionStream;
using zel::MemoryBuffer;
using zel::MemoryStream;
namespace ExCode = zel::ExCode;
namespace TrailerPolicy = zel::crypto::TrailerPolicy;

const CleanString kDecryptPw(kPassword);

// Chunk sizes in order; the last one repeats until the item is used up.
using Chunking = std::vector<std::uint64_t>;

class DecryptingStreamTest : public ::testing::Test {
 protected:
  // Feeds item in the chunks given, alternating the buffer and raw-memory write forms, and checks that the stream
  // completes exactly with the last chunk.
  void Feed(DecryptionStream& stream, const std::string& item, const Chunking& chunks) {
    std::uint64_t at = 0;
    for (std::size_t i = 0; at < item.size(); ++i) {
      EXPECT_FALSE(stream.IsComplete());
      const std::uint64_t n = std::min<std::uint64_t>(chunks[std::min(i, chunks.size() - 1)], item.size() - at);
      if (i % 2 == 0) {
        const MemoryBuffer chunk = Locked(item);
        stream.Write(chunk, at, n);
      } else {
        stream.Write(item.data(), item.size(), at, n);
      }
      at += n;
    }
    EXPECT_TRUE(stream.IsComplete());
  }

  std::string Plaintext() {
    sink.Lock();
    std::string text = Bytes(sinkBuffer);
    sink.Unlock();
    return text;
  }

  MemoryBuffer sinkBuffer = Unlocked();
  MemoryStream sink{sinkBuffer};
};

// With trailer: whole, byte by byte, split inside the header, the header alone, a chunk that holds the last body
// bytes and the first trailer bytes, a chunk of trailer bytes only, and fixed chunk sizes around those boundaries.
TEST_F(DecryptingStreamTest, AnyChunkingGivesThePlaintext) {
  const std::string item = FromHex(kItemWithTrailerHex);  // 17 + 44 + 20
  std::vector<Chunking> chunkings = {
      {81}, {1}, {10, 71}, {17, 64}, {17, 40, 10, 14}, {17, 44, 3, 17}, {61, 20}, {70, 11},
  };
  for (const std::uint64_t size : {2, 3, 16, 18, 20, 21, 40, 60, 62, 80}) {
    chunkings.push_back({size});
  }
  for (const Chunking& chunks : chunkings) {
    SCOPED_TRACE(::testing::PrintToString(chunks));
    sinkBuffer.Unlock();
    sink.SetLength(0);
    DecryptionStream stream(item.size(), kDecryptPw, sink);
    Feed(stream, item, chunks);
    EXPECT_EQ(Plaintext(), kPlaintext);
  }
}

TEST_F(DecryptingStreamTest, DeprecatedFieldAndOptionalTrailer) {
  {
    SCOPED_TRACE("21-byte header");
    const std::string item = WithDeprecatedField(FromHex(kItemWithTrailerHex));
    DecryptionStream stream(item.size(), kDecryptPw, sink);
    Feed(stream, item, {20, 1, 3});
    EXPECT_EQ(Plaintext(), kPlaintext);
  }
  {
    SCOPED_TRACE("no trailer, allowed");
    sinkBuffer.Unlock();
    sink.SetLength(0);
    const std::string item = FromHex(kItemWithoutTrailerHex);
    DecryptionStream stream(item.size(), kDecryptPw, sink, TrailerPolicy::Optional);
    Feed(stream, item, {7});
    EXPECT_EQ(Plaintext(), kPlaintext);
  }
  {
    SCOPED_TRACE("header only: the empty plaintext without trailer");
    sinkBuffer.Unlock();
    sink.SetLength(0);
    const std::string item = FromHex(kItemWithoutTrailerHex).substr(0, 17);
    DecryptionStream stream(item.size(), kDecryptPw, sink, TrailerPolicy::Optional);
    Feed(stream, item, {17});
    EXPECT_EQ(sink.GetLength(), 0u);
  }
}

// The whole files read through this stream always carry a trailer: one without (or with its bit cleared) is
// refused when the header completes, before any plaintext goes out.
TEST_F(DecryptingStreamTest, MissingTrailerIsRefusedByDefault) {
  std::string cleared = FromHex(kItemWithTrailerHex);
  cleared[0] = '\x00';
  for (const std::string& item : {cleared, FromHex(kItemWithoutTrailerHex)}) {
    DecryptionStream stream(item.size(), kDecryptPw, sink);
    const zel::Exception e = ThrownError([&] { stream.Write(item.data(), item.size(), 0, item.size()); });
    EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::IntegrityCheck);
    EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
    EXPECT_EQ(sink.GetLength(), 0u);
  }
}

// Wrong password or altered data: 5002 with the last chunk, whose plaintext is held back; earlier chunks went out.
TEST_F(DecryptingStreamTest, IntegrityFailureAtTheEnd) {
  struct Row {
    const char* name;
    std::uint64_t flip;
    const char* password;
  };
  const std::vector<Row> rows = {
      {"wrong password", 0, "Correct horse battery staple"},
      {"body byte", 30, kPassword},
      {"trailer byte", 75, kPassword},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sinkBuffer.Unlock();
    sink.SetLength(0);
    std::string item = FromHex(kItemWithTrailerHex);
    if (row.flip != 0) {
      item[row.flip] = static_cast<char>(item[row.flip] ^ 0x80);
    }
    DecryptionStream stream(item.size(), CleanString(row.password), sink);
    stream.Write(item.data(), item.size(), 0, 40);
    const zel::Exception e = ThrownError([&] { stream.Write(item.data(), item.size(), 40, item.size() - 40); });
    EXPECT_EQ(e.GetErrorCode(), ExCode::IntegrityCheck);
    EXPECT_FALSE(stream.IsComplete());
    EXPECT_EQ(sink.GetLength(), 23u);  // the body bytes of the first chunk
  }
}

TEST_F(DecryptingStreamTest, MalformedItemsAndExcessBytes) {
  const std::string item = FromHex(kItemWithTrailerHex);
  {
    SCOPED_TRACE("unknown version");
    std::string bad = item;
    bad[0] = '\x41';
    DecryptionStream stream(bad.size(), kDecryptPw, sink);
    const zel::Exception e = ThrownError([&] { stream.Write(bad.data(), bad.size(), 0, bad.size()); });
    EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::MalformedData);
    EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
  }
  // Announced sizes too small for the header, or for header and trailer.
  for (const std::uint64_t size : {1, 16, 17, 36}) {
    SCOPED_TRACE(size);
    DecryptionStream stream(size, kDecryptPw, sink);
    EXPECT_EQ(ThrownError([&] { stream.Write(item.data(), item.size(), 0, size); }).GetOriginatingErrorCode(),
              ExCode::MalformedData);
  }
  {
    SCOPED_TRACE("excess");
    DecryptionStream stream(item.size(), kDecryptPw, sink);
    EXPECT_EQ(ThrownError([&] { stream.Write(Locked(item + "!"), 0, item.size() + 1); }).GetErrorCode(),
              ExCode::AssertFailed);
    stream.Write(item.data(), item.size(), 0, 0);  // an empty chunk changes nothing
    sinkBuffer.Unlock();
    sink.SetLength(0);
    stream.Write(item.data(), item.size(), 0, item.size());
    EXPECT_TRUE(stream.IsComplete());
    EXPECT_EQ(ThrownError([&] { stream.Write("!", 1, 0, 1); }).GetDescription(), "mBytesProcessed < mCiphertextSize");
    EXPECT_EQ(ThrownError([&] { stream.GetPosition(); }).GetDescription(), "CanSeek()");
  }
  EXPECT_EQ(ThrownError([&] { DecryptionStream(81, CleanString(""), sink); }).GetDescription(), "mPassword.NotEmpty()");
}

// A restarted download: Reset takes the stream (and the plaintext stream) back to the first byte.
TEST_F(DecryptingStreamTest, ResetStartsTheItemAgain) {
  const std::string item = FromHex(kItemWithTrailerHex);
  DecryptionStream stream(item.size(), kDecryptPw, sink);
  for (const std::uint64_t stop : {5, 17, 50, 81}) {
    SCOPED_TRACE(stop);
    stream.Write(item.data(), item.size(), 0, stop);
    stream.Reset();
    EXPECT_FALSE(stream.IsComplete());
    EXPECT_EQ(sink.GetPosition(), 0u);
  }
  sink.SetLength(0);
  Feed(stream, item, {9});
  EXPECT_EQ(Plaintext(), kPlaintext);
}

}  // namespace
