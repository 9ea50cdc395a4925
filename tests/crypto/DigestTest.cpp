/*
 * Checks the one-shot-or-incremental digest object and the stream that digests bytes as they pass
 * through it, against fixed MD5, SHA-1 and SHA-512 results. The digest tests drive a single object
 * through feeding, results and resets, since its state after a result matters as much as the
 * result. The stream tests wrap a memory stream holding or receiving 12000 patterned bytes, move
 * them in various chunk sizes, and compare both the moved bytes and the digest. The remaining
 * tests cover refused identifiers, refused stream operations, and a reset that must rewind the
 * inner stream along with the digest.
 */
#include "crypto/Digest.h"
#include "crypto/DigestStream.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using zel::Digest;
using zel::DigestStream;
using zel::DigestStreamMode;
using zel::MemoryBuffer;
using zel::MemoryStream;
using zel::test::ExpectError;

// Growth limit for the target buffers, which start at 512 bytes and have to grow to take what the
// tests put in them.
constexpr std::uint64_t kMax = MemoryBuffer::kDefaultMaxCapacity;
// These three are OpenSSL's numeric object identifiers (NIDs) for the algorithms.
constexpr int kMd5 = 4;
constexpr int kSha1 = 64;
constexpr int kSha512 = 674;
// Transfer size given to every DigestStream here; it caps a single stream-to-stream read, so 12000
// bytes move as 5120 + 5120 + 1760.
constexpr std::uint64_t kTransfer = 5120;

// 12000 bytes: (i * 31 + 7) mod 251.
std::string Source() {
  // The bytes start 7, 38, 69 and repeat with period 251. None of the larger chunk sizes below is
  // a multiple of 251 (5120 leaves 100, for example), so a chunk repeated or moved out of place
  // changes the content.
  std::string bytes;
  for (int i = 0; i < 12000; ++i) {
    bytes.push_back(static_cast<char>((i * 31 + 7) % 251));
  }
  return bytes;
}

// Expected values computed with python3 hashlib and base64 (and spot-checked with `openssl dgst`).
struct Expected {
  int nid;
  const char* hex;
  const char* base64;
};
// MD5 must stay first: the write-mode and reset tests take their expected value from index 0.
const std::vector<Expected> kOfSource = {
    {kMd5, "ce6b4db8107a394d9b4305bda20a2e1b", "zmtNuBB6OU2bQwW9ogouGw=="},
    {kSha1, "93783a22b5c8dffae30dc82f965ef83cce6a4c3c", "k3g6IrXI3/rjDcgvll74PM5qTDw="},
    {kSha512,
     "4d39b18b6cf191923ebbf416dda84f4747962335a15559d8e4ece25c31c18639ed7daa23580dc24a8aef5ff031e11da409c0e6b0ee9007e26"
     "cc41f7aff1a5779",
     "TTmxi2zxkZI+u/QW3ahPR0eWIzWhVVnY5OziXDHBhjntfaojWA3CSorvX/Ax4R2kCcDmsO6QB+JsxB96/xpXeQ=="},
};

// Each row runs one Digest object through the whole cycle, so every step starts from the state the
// previous one left, and the order of the steps is part of the test.
TEST(DigestTest, VectorsAndResultCycle) {
  struct Row {
    const char* name;
    int nid;
    const char* emptyHex;
    const char* emptyBase64;
    const char* abcHex;
    const char* abcBase64;
    std::uint64_t size;
  };
  const std::vector<Row> rows = {
      {"MD5", kMd5, "d41d8cd98f00b204e9800998ecf8427e", "1B2M2Y8AsgTpgAmY7PhCfg==", "900150983cd24fb0d6963f7d28e17f72",
       "kAFQmDzST7DWlj99KOF/cg==", 16},
      {"SHA-1", kSha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "2jmj7l5rSw0yVb/vlWAYkK/YBwk=", "a9993e364706816aba3e25717850c26c9cd0d89d", "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=", 20},
      {"SHA-512", kSha512,
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a"
       "81a538327af927da3e",
       "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
       "0e2a9ac94fa54ca49f",
       "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==", 64},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Digest digest(row.nid);
    // Never updated: the digest of empty input; asking twice gives the same result without a second finalisation.
    EXPECT_EQ(digest.ToHex(), row.emptyHex);
    EXPECT_EQ(digest.ToBase64(), row.emptyBase64);
    // ToHex above has already finalised the digest, so an explicit Finalize is refused.
    ExpectError([&] { digest.Finalize(); }, zel::ExCode::AssertFailed, "!mFinalized");

    // After a result, an Update starts a new digest: "abc" fed through the three forms.
    const MemoryBuffer abc(std::string("xabc"), true, true);
    // Offset 1, count 1 picks the "a" out of "xabc"; digesting the leading x would show that the
    // offset was ignored.
    digest.Update(abc, 1, 1);
    digest.Update("b", 1);
    digest.Update(MemoryBuffer(std::string("c"), true, true), 1);
    EXPECT_EQ(digest.ToHex(), row.abcHex);
    EXPECT_EQ(digest.ToBase64(), row.abcBase64);
    // The size is in raw bytes, half the number of hex digits: 16 for MD5's 32.
    EXPECT_EQ(digest.ToBinary().GetLockedSize(), row.size);
    EXPECT_EQ(digest.ToBinary().ToHexString(), row.abcHex);

    // Reset drops the running digest: what follows is digested from empty input.
    digest.Update("junk", 4);
    digest.Reset();
    digest.Update("abc", 3);
    EXPECT_EQ(digest.ToHex(), row.abcHex);

    // A reset after a result with nothing fed since gives the digest of empty input, not the previous result (the
    // digest of an empty file read after another file).
    digest.Reset();
    EXPECT_EQ(digest.ToHex(), row.emptyHex);
    EXPECT_EQ(digest.ToBase64(), row.emptyBase64);
  }
}

TEST(DigestTest, UnknownNids) {
  for (const int nid : {0, 6 /* rsaEncryption: no digest */, 99999}) {
    SCOPED_TRACE(nid);
    ExpectError([&] { Digest digest(nid); }, zel::ExCode::InvalidItem,
                "Digest type " + std::to_string(nid) + " not recognized");
    // The stream refuses an unknown identifier in its constructor too, before any data moves.
    ExpectError(
        [&] {
          MemoryBuffer buffer(512, kMax, true);
          MemoryStream inner(buffer);
          DigestStream stream(nid, inner, DigestStreamMode::Write, kTransfer);
        },
        zel::ExCode::InvalidItem);
  }
}

// Every way of reading through a read-mode stream, in chunks of several sizes, moves the source unchanged and
// digests exactly what moved.
TEST(DigestTest, ReadModeOverChunkings) {
  const std::string source = Source();
  const MemoryBuffer sourceBuffer(source, true, true);
  struct Row {
    const char* name;
    // Reads everything from the stream into out; returns the counts of the individual reads.
    std::function<std::vector<std::uint64_t>(DigestStream&, std::string& out)> drain;
  };
  // Each drain loop ends when a read returns 0, which marks the end of the source.
  const std::vector<Row> rows = {
      {"stream to stream, 5120-byte transfers",
       [](DigestStream& stream, std::string& out) {
         MemoryBuffer target(512, kMax, true);
         MemoryStream sink(target);
         std::vector<std::uint64_t> counts;
         // Asks for far more than the source holds, so the size of each read is set by the
         // transfer size and not by the request.
         while (const std::uint64_t n = stream.Read(sink, 100000)) {
           counts.push_back(n);
         }
         // ToString takes the count first and the offset second, the reverse of Read and Write.
         out = target.ToString(sink.GetLength(), 0);
         return counts;
       }},
      {"raw reads of 7 bytes at an offset",
       [](DigestStream& stream, std::string& out) {
         std::vector<std::uint64_t> counts;
         char chunk[10];
         // Offset 3 plus 7 bytes fills the 10-byte array exactly. As 12000 is not a multiple of 7,
         // a short read must occur, hence appending n bytes and not 7.
         while (const std::uint64_t n = stream.Read(chunk, sizeof(chunk), 3, 7)) {
           counts.push_back(n);
           out.append(chunk + 3, n);
         }
         return counts;
       }},
      {"buffer reads of 4096 bytes at an offset",
       [](DigestStream& stream, std::string& out) {
         std::vector<std::uint64_t> counts;
         MemoryBuffer chunk(512, kMax, true);
         // Needs 4097 bytes, so the 512-byte buffer has to grow during the first read.
         while (const std::uint64_t n = stream.Read(chunk, 1, 4096)) {
           counts.push_back(n);
           out += chunk.ToString(n, 1);
         }
         return counts;
       }},
  };
  for (const Row& row : rows) {
    for (const Expected& expected : kOfSource) {
      SCOPED_TRACE(std::string(row.name) + ", NID " + std::to_string(expected.nid));
      // A new inner stream for each algorithm starts at the first byte again, while the source
      // buffer is shared.
      MemoryStream inner(sourceBuffer);
      DigestStream stream(expected.nid, inner, DigestStreamMode::Read, kTransfer);
      EXPECT_EQ(stream.GetLength(), source.size());
      std::string moved;
      const std::vector<std::uint64_t> counts = row.drain(stream, moved);
      EXPECT_EQ(moved, source);
      EXPECT_FALSE(stream.HasMoreData());
      EXPECT_EQ(stream.ToHex(), expected.hex);
      EXPECT_EQ(stream.ToBase64(), expected.base64);
      // The exact counts are checked for the stream-to-stream row alone, which is found by the
      // "5120" in its name; keep that number there when renaming rows.
      if (std::string(row.name).find("5120") != std::string::npos) {
        EXPECT_EQ(counts, (std::vector<std::uint64_t>{5120, 5120, 1760}));
      }
    }
  }
}

TEST(DigestTest, WriteModeOverChunkings) {
  const std::string source = Source();
  const MemoryBuffer sourceBuffer(source, true, true);
  for (const std::uint64_t chunk : {1ull, 1000ull, 5120ull, 12000ull}) {
    for (const bool fromBuffer : {false, true}) {
      SCOPED_TRACE(std::to_string(chunk) + (fromBuffer ? " from a buffer" : " from raw memory"));
      MemoryBuffer target(512, kMax, true);
      MemoryStream inner(target);
      DigestStream stream(kMd5, inner, DigestStreamMode::Write, kTransfer);
      for (std::uint64_t at = 0; at < source.size(); at += chunk) {
        // Shortens the last chunk: with 5120, the third write starts at 10240 and carries 1760
        // bytes.
        const std::uint64_t n = std::min<std::uint64_t>(chunk, source.size() - at);
        if (fromBuffer) {
          stream.Write(sourceBuffer, at, n);
        } else {
          // The raw form takes the size of the whole memory block before offset and count, so the
          // range can be checked against it.
          stream.Write(source.data(), source.size(), at, n);
        }
      }
      // Uses the stream's length, as the buffer's capacity may be larger than what was written.
      EXPECT_EQ(target.ToString(inner.GetLength(), 0), source);
      EXPECT_EQ(stream.ToHex(), kOfSource[0].hex);
    }
  }
}

TEST(DigestTest, StreamRefusals) {
  MemoryBuffer buffer(std::string("0123456789"), false, true);
  // Reader and writer share this stream of length 10; that works because every action below is
  // refused before it moves data.
  MemoryStream inner(buffer, 10);
  DigestStream reader(kSha1, inner, DigestStreamMode::Read, kTransfer);
  DigestStream writer(kSha1, inner, DigestStreamMode::Write, kTransfer);
  char bytes[10] = {};
  struct Row {
    const char* name;
    std::function<void()> action;
    const char* message;
  };
  // The last row asks for 5 bytes from offset 6, which needs 11 bytes where the array has 10.
  const std::vector<Row> rows = {
      {"seek of a reader", [&] { reader.Seek(0, zel::SeekOrigin::Begin); }, "CanSeek()"},
      {"position of a reader", [&] { reader.GetPosition(); }, "CanSeek()"},
      {"seek of a writer", [&] { writer.Seek(0, zel::SeekOrigin::Begin); }, "CanSeek()"},
      {"position of a writer", [&] { writer.GetPosition(); }, "CanSeek()"},
      {"write to a reader", [&] { reader.Write(bytes, sizeof(bytes), 0, 1); }, "CanWrite()"},
      {"read from a writer", [&] { writer.Read(bytes, sizeof(bytes), 0, 1); }, "CanRead()"},
      {"write beyond its buffer", [&] { writer.Write(bytes, sizeof(bytes), 6, 5); }, "bytes_needed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectError(row.action, zel::ExCode::AssertFailed, row.message);
  }
  // The refused write reached neither the digest nor the inner stream.
  EXPECT_EQ(inner.GetLength(), 10u);
  // This is the SHA-1 of empty input, so the writer's digest took in nothing.
  EXPECT_EQ(writer.ToHex(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(DigestTest, StreamResetRestartsDigestAndInnerStream) {
  const std::string source = Source();
  const MemoryBuffer sourceBuffer(source, true, true);
  MemoryStream inner(sourceBuffer);
  DigestStream stream(kMd5, inner, DigestStreamMode::Read, kTransfer);
  MemoryBuffer chunk(512, kMax, true);
  // The reads themselves do the work: they run the whole source through the digest, and the chunk
  // contents are not looked at.
  while (stream.Read(chunk, 0, 3000) > 0) {
  }
  EXPECT_EQ(stream.ToHex(), kOfSource[0].hex);

  stream.Reset();
  // The inner stream must be rewound as well, or the next read would find the source already used
  // up.
  EXPECT_EQ(inner.GetPosition(), 0u);
  // No data since the reset: the digest of empty input, never the result taken before it.
  EXPECT_EQ(stream.ToHex(), "d41d8cd98f00b204e9800998ecf8427e");
  // A partial read after the reset digests only what was read since.
  stream.Read(chunk, 0, 3);
  // A separate digest over the first three source bytes gives the expected value; it matches only
  // if the read restarted at position 0 and nothing from the first pass was kept.
  Digest firstThree(kMd5);
  firstThree.Update(source.data(), 3);
  EXPECT_EQ(stream.ToHex(), firstThree.ToHex());
}

}  // namespace
