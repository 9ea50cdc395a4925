// Block records: the flags byte, compression kept only when strictly shorter, encryption, and decoding with its
// refusals.

#include "bundles/BlockCodec.h"
#include "bundles/BundleTestSupport.h"
#include "crypto/EncryptedData.h"
#include "crypto/KeyDerivation.h"
#include "crypto/KeyFactory.h"
#include "crypto/SecureString.h"
#include "foundation/CleanString.h"
#include "support/TestSupport.h"
#include "tasks/Taskmaster.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <array>
#include <iterator>
#include <vector>

namespace zel {
namespace {

using test::ExpectError;
using test::Incompressible;
using test::Locked;
using test::Text;

// The factory encrypts with this key, and Decode and Decrypt are given the same one, so records
// made with the shared factory open without a key being named.
const CleanString kKey("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// The block as zlib itself compresses it (level 7 unless said).
std::string ZlibLevel7(const std::string& plain, int level = 7) {
  // compressBound gives the worst-case length, so compress2 cannot run out of room even where
  // level 0 or noise makes the stream longer than the input. compress2 then overwrites size with
  // the real length, which the resize below needs.
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                      plain.size(), level),
            Z_OK);
  out.resize(size);
  return out;
}

// Lines of words, numbers and punctuation, as documents and logs hold: deflate takes them to about a third.
std::string Prose(std::size_t size, std::uint64_t seed) {
  static const char* const kWords[] = {"the",     "backup", "of",  "volume", "restored", "error", "file",  "at",
                                       "request", "bundle", "and", "time",   "user",     "vault", "block", "a"};
  std::string out;
  // A linear congruential generator modulo 2^64: the same seed yields the same text on every run.
  // The low bits of such a state repeat after short periods, so the choices below are taken from
  // shifted, higher bits.
  std::uint64_t state = seed * 6364136223846793005ull + 1442695040888963407ull;
  while (out.size() < size) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    out += kWords[(state >> 33) % 16];
    // About one word in nine is followed by a number below 100000, a full stop and a line break,
    // the others by a single space.
    out += (state >> 40) % 9 == 0 ? " " + std::to_string((state >> 20) % 100000) + ".\n" : " ";
  }
  // The last word or number may run past the wanted size, so the text is cut to it exactly.
  out.resize(size);
  return out;
}

// Inflates with zlib alone, as a check independent of the reader under test. The output has room
// for one block of MAX_BLOCK_SIZE, so a stream that holds more fails the expectation.
std::string Inflate(const std::string& stream) {
  std::string out(MAX_BLOCK_SIZE, '\0');
  uLongf size = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(stream.data()),
                       stream.size()),
            Z_OK);
  out.resize(size);
  return out;
}

// The pool and the key factory are set up once for the suite and shared by its tests through
// static pointers. The encoder is an ordinary member, so a test starts with a new one and then
// reuses it from block to block.
class BlockCodecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pool = new Taskmaster();
    pool->Run();
    factory = new KeyFactory(SecureString(kKey), 2, pool);
  }
  static void TearDownTestSuite() {
    // Reverse order of the set-up: the factory was given the pool, so it goes first, while the
    // pool still runs.
    delete factory;
    pool->Stop();
    delete pool;
  }

  // One record: the flags byte and the payload, as a bundle holds it.
  std::string Record(const BlockEncoder::Encoded& encoded) {
    // The string owns its bytes, so a record can be kept, joined to others or damaged while the
    // encoder goes on to further blocks.
    return std::string(1, static_cast<char>(encoded.header)) + Text(*encoded.payload);
  }
  // Decodes a record that fills its whole buffer, with new output and scratch buffers so that
  // nothing carries over from an earlier call. The returned length must agree with the size the
  // output is locked at. Errors from DecodeBlock pass through to the caller, which the refusal
  // tests rely on.
  std::string Decode(const std::string& record, const CleanString& key = kKey) {
    const MemoryBuffer data = Locked(record);
    MemoryBuffer out(512, MemoryBuffer::kDefaultMaxCapacity, true);
    MemoryBuffer scratch(512, MemoryBuffer::kDefaultMaxCapacity, true);
    const std::uint64_t n = DecodeBlock(data, 0, record.size(), key, out, scratch);
    EXPECT_EQ(n, out.GetLockedSize());
    return Text(out);
  }

  static Taskmaster* pool;
  static KeyFactory* factory;
  BlockEncoder encoder;
};
Taskmaster* BlockCodecTest::pool = nullptr;
KeyFactory* BlockCodecTest::factory = nullptr;

// The caller decides on encryption by passing a factory or null, while compression follows from
// the data. The two bits are independent: 0x01 for compressed and 0x04 for encrypted add up to
// 0x05.
TEST_F(BlockCodecTest, HeaderTable) {
  const std::string compressible(20000, 'z');
  const std::string incompressible = Incompressible(20000, 7);
  struct Row {
    const char* name;
    const std::string& plain;
    bool encrypt;
    unsigned char header;
  } rows[] = {
      {"raw", incompressible, false, 0x00},
      {"compressed", compressible, false, 0x01},
      {"encrypted raw", incompressible, true, 0x04},
      {"encrypted and compressed", compressible, true, 0x05},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MemoryBuffer block = Locked(row.plain);
    const BlockEncoder::Encoded encoded = encoder.Encode(block, row.encrypt ? factory : nullptr);
    EXPECT_EQ(encoded.header, row.header);
    const std::string payload = Text(*encoded.payload);
    // What lies behind the flags byte, once decrypted where 0x04 says so.
    std::string inner = payload;
    if (row.encrypt) {
      // A second encoder measures the compressed length, so that the fixture's encoder is not used
      // again before Record reads its payload at the end of the loop.
      BlockEncoder other;
      MemoryBuffer deflated(512, MemoryBuffer::kDefaultMaxCapacity, true);
      const std::uint64_t compressed = other.Compress(block, row.plain.size(), deflated);
      // Encryption adds 17 bytes to what it wraps: the raw block of 20000 bytes gives a payload of
      // 20017. The flags byte is not part of the payload.
      EXPECT_EQ(payload.size(), 17 + (row.header & 0x01 ? compressed : row.plain.size()));
      EXPECT_EQ(payload[0], '\0');  // the item's version byte: no trailer
      MemoryBuffer plain(512, MemoryBuffer::kDefaultMaxCapacity, true);
      crypto::Decrypt(Locked(payload), kKey, plain, crypto::TrailerPolicy::Optional);
      inner = Text(plain);
    }
    if (row.header & 0x01) {
      // A zlib stream: deflate with a 32 KiB window, header check bits right, no preset dictionary.
      ASSERT_GE(inner.size(), 6u);
      // Two header bytes and a four-byte checksum are the least a zlib stream can have, hence the
      // fatal check for 6 before indexing. In 0x78 the low half, 8, means deflate and the high
      // half, 7, a window of 2^(7+8) bytes.
      const unsigned cmf = static_cast<unsigned char>(inner[0]);
      const unsigned flg = static_cast<unsigned char>(inner[1]);
      EXPECT_EQ(cmf, 0x78u);
      // Read as one big-endian number, the two header bytes must be a multiple of 31. For example
      // 0x78 0x9C is 30876, or 31 * 996.
      EXPECT_EQ((cmf * 256 + flg) % 31, 0u);
      EXPECT_EQ(flg & 0x20, 0u);
      EXPECT_EQ(Inflate(inner), row.plain);
    } else {
      EXPECT_EQ(inner, row.plain);  // incompressible blocks stay raw
    }
    EXPECT_EQ(Decode(Record(encoded)), row.plain);
  }
}

// Every kind of block crosses between the two deflate implementations both ways: what the encoder writes inflates
// with zlib, what zlib wrote (any level, stored blocks included) decodes with the reader, and compression is kept
// exactly when it is strictly shorter.
TEST_F(BlockCodecTest, BlocksCrossBetweenZlibAndTheEncoder) {
  // The checks after the loop pick rows by position (2 text, 3 incompressible, 4 all zero), so a
  // new row belongs at the end.
  struct Row {
    const char* name;
    std::string plain;
  } rows[] = {
      {"empty", ""},
      {"tiny", "ab"},
      {"text", Prose(70000, 1)},
      {"incompressible", Incompressible(70000, 9)},
      {"all zero", std::string(MAX_BLOCK_SIZE, '\0')},
      {"large, text and noise", Prose(MAX_BLOCK_SIZE / 2, 2) + Incompressible(MAX_BLOCK_SIZE / 2, 4)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MemoryBuffer block = Locked(row.plain);
    MemoryBuffer deflated(512, MemoryBuffer::kDefaultMaxCapacity, true);
    const std::uint64_t compressed = encoder.Compress(block, row.plain.size(), deflated);
    // Compress returns the stream's length, and the buffer is locked at that length before Text
    // reads it.
    deflated.Lock(compressed, 0);
    const std::string stream = Text(deflated);
    // The stream must be valid even where Encode will turn it down for being too long.
    EXPECT_EQ(Inflate(stream), row.plain);

    const BlockEncoder::Encoded encoded = encoder.Encode(block, nullptr);
    // A tie counts as not shorter and stays raw. "ab" cannot win: the zlib header and checksum
    // alone take 6 bytes.
    const bool kept = compressed < row.plain.size();
    EXPECT_EQ(encoded.header, kept ? 0x01 : 0x00);
    EXPECT_EQ(Text(*encoded.payload), kept ? stream : row.plain);
    EXPECT_EQ(Decode(Record(encoded)), row.plain);

    // Level 0 merely stores, so its stream is longer than the block, and for the rows of
    // MAX_BLOCK_SIZE longer than the largest block. The reader must therefore not apply the block
    // limit to its input.
    for (const int level : {0, 1, 7, 9}) {
      SCOPED_TRACE(level);
      EXPECT_EQ(Decode("\x01" + ZlibLevel7(row.plain, level)), row.plain);
    }
  }
  // The kinds that must be kept compressed are.
  EXPECT_EQ(encoder.Encode(Locked(rows[2].plain), nullptr).header, 0x01);
  EXPECT_EQ(encoder.Encode(Locked(rows[4].plain), nullptr).header, 0x01);
  EXPECT_EQ(encoder.Encode(Locked(rows[3].plain), nullptr).header, 0x00);
}

// A damaged zlib stream is refused with the decompression error, whatever the damage, and never passes for a block.
TEST_F(BlockCodecTest, DamagedStreamsAreRefused) {
  const std::string plain = Prose(50000, 3);
  const std::string stream = ZlibLevel7(plain);
  const auto flipped = [&](std::size_t at) {
    std::string damaged = stream;
    // XOR with a nonzero value changes the byte whatever it was, so the damage is real at any
    // position.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    return damaged;
  };
  // The preset dictionary row uses 0x78 0xBB because 30907 is 31 * 997: the check bits are right,
  // and it is the dictionary bit, 0x20, that stands out. Flipping the last byte hits the Adler-32
  // checksum, which comes after all of the data.
  struct Row {
    const char* name;
    std::string stream;
  } rows[] = {
      {"header check bits wrong", flipped(1)},
      {"not deflate (method 7)", "\x77" + stream.substr(1)},
      {"preset dictionary asked for", std::string("\x78\xBB") + stream.substr(2)},
      {"byte flipped in the middle", flipped(stream.size() / 2)},
      {"checksum wrong", flipped(stream.size() - 1)},
      {"truncated", stream.substr(0, stream.size() / 2)},
      {"only the header", stream.substr(0, 2)},
      {"empty", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto e = test::CatchError([&] { Decode("\x01" + row.stream); });
    // Fatal, because the next line dereferences the caught error.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetOriginatingErrorCode(), ExCode::Decompression);
  }
  // Bytes after the end of a whole stream are ignored, as zlib's inflate ignores them.
  EXPECT_EQ(Decode("\x01" + stream + "trailing"), plain);
}

TEST_F(BlockCodecTest, CompressionIsKeptOnlyWhenStrictlyShorter) {
  // Tiny blocks grow under deflate: stored raw.
  for (const std::string& plain : {std::string(), std::string("a"), std::string("abcdefgh")}) {
    // With fixed Huffman codes "abcdefgh" needs 3 + 8 * 8 + 7 = 74 bits, so 10 bytes, and 6 more
    // for header and checksum: 16 bytes against 8 raw.
    const MemoryBuffer block = Locked(plain);
    const BlockEncoder::Encoded encoded = encoder.Encode(block, nullptr);
    EXPECT_EQ(encoded.header, 0x00) << plain;
    EXPECT_EQ(Text(*encoded.payload), plain);
  }
  // The same encoder over many blocks gives what a fresh one gives.
  BlockEncoder fresh;
  for (int i = 0; i < 3; ++i) {
    // The noise keeps about its size and the run of q shrinks to almost nothing, so the compressed
    // form wins. Any state left in the longer-used encoder by its earlier blocks would show as
    // different bytes.
    const std::string plain = Incompressible(3000, i) + std::string(3000, 'q');
    EXPECT_EQ(Record(encoder.Encode(Locked(plain), nullptr)), Record(fresh.Encode(Locked(plain), nullptr)));
  }
}

TEST_F(BlockCodecTest, LargestBlocksRoundTrip) {
  // The run takes the compressed path and the noise the raw one. The noise record is 18 bytes
  // longer than MAX_BLOCK_SIZE, by the flags byte and the 17 bytes of encryption, and must still
  // decode.
  for (const std::string& plain : {std::string(MAX_BLOCK_SIZE, '\x01'), Incompressible(MAX_BLOCK_SIZE, 3)}) {
    EXPECT_EQ(Decode(Record(encoder.Encode(Locked(plain), factory))), plain);
  }
}

TEST_F(BlockCodecTest, InflationLimit) {
  MemoryBuffer out(512, MemoryBuffer::kDefaultMaxCapacity, true);
  const std::string exact = ZlibLevel7(std::string(MAX_BLOCK_SIZE, 'x'));
  EXPECT_EQ(InflateBlock(reinterpret_cast<const unsigned char*>(exact.data()), exact.size(), out), MAX_BLOCK_SIZE);
  EXPECT_EQ(out.GetLockedSize(), MAX_BLOCK_SIZE);

  // This stream is whole and valid, and very short; just its output is one byte too long. zlib
  // reports that as lack of room, Z_BUF_ERROR, and not as bad data.
  const std::string over = ZlibLevel7(std::string(MAX_BLOCK_SIZE + 1, 'x'));
  ExpectError([&] { InflateBlock(reinterpret_cast<const unsigned char*>(over.data()), over.size(), out); },
              ExCode::Decompression,
              "Unable to decompress the block. inflate failed (" + std::to_string(Z_BUF_ERROR) + ")");
  // The first byte, 't' (0x74), has 4 in its low half where deflate needs 8, so the header is
  // already refused as a data error.
  const std::string garbage = "this is no zlib stream";
  ExpectError([&] { InflateBlock(reinterpret_cast<const unsigned char*>(garbage.data()), garbage.size(), out); },
              ExCode::Decompression,
              "Unable to decompress the block. inflate failed (" + std::to_string(Z_DATA_ERROR) + ")");
}

TEST_F(BlockCodecTest, RecordsThatAreRefused) {
  // Cutting three bytes below removes part of the four-byte checksum: the data is all there, yet
  // the record must be refused because the stream never reaches its end.
  const std::string compressed = ZlibLevel7(std::string(5000, 'k'));
  struct Row {
    const char* name;
    // Flags and text are separate literals because a hex escape takes in every hex digit that
    // follows: "\x02abc" would be read as one oversized character. In the row with 0x07 the
    // reserved bit 0x02 decides, although the known bits 0x01 and 0x04 are set too.
    std::string record;
    CleanString key;
    ExCode::Type code;
    // Left empty where the error code alone is compared.
    std::string message;
  } rows[] = {
      {"reserved flag 0x02",
       "\x02"
       "abc",
       kKey, ExCode::AssertFailed, "Not implemented"},
      {"reserved flag with others",
       "\x07"
       "abc",
       kKey, ExCode::AssertFailed, "Not implemented"},
      {"unknown flag 0x08",
       "\x08"
       "abc",
       kKey, ExCode::MalformedData, "Unknown block flags {flags=8}"},
      {"encrypted without a key", "\x04" + std::string(30, 'e'), CleanString(), ExCode::MissingKey,
       "Missing decryption key"},
      {"encrypted payload shorter than its header", std::string("\x04") + "short", kKey, ExCode::MalformedData, ""},
      {"compressed payload that is no zlib stream",
       "\x01"
       "plain",
       kKey, ExCode::Decompression, ""},
      {"truncated zlib stream", "\x01" + compressed.substr(0, compressed.size() - 3), kKey, ExCode::Decompression, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.message.empty()) {
      if (const auto e = test::CatchError([&] { Decode(row.record, row.key); })) {
        EXPECT_EQ(e->GetOriginatingErrorCode(), row.code);
      }
    } else {
      ExpectError([&] { Decode(row.record, row.key); }, row.code, row.message);
    }
  }
}

TEST_F(BlockCodecTest, RecordsAreFoundByOffsetAndSizeOnly) {
  const std::string first = Record(encoder.Encode(Locked(std::string(9000, 'a')), factory));
  const std::string second = Record(encoder.Encode(Locked(Incompressible(700, 1)), nullptr));
  // The records lie end to end with no separator or length between them, so the caller must supply
  // the right offset and size.
  const MemoryBuffer bundle = Locked(first + second);
  MemoryBuffer out(512, MemoryBuffer::kDefaultMaxCapacity, true);
  MemoryBuffer scratch(512, MemoryBuffer::kDefaultMaxCapacity, true);
  EXPECT_EQ(DecodeBlock(bundle, 0, first.size(), kKey, out, scratch), 9000u);
  EXPECT_EQ(Text(out), std::string(9000, 'a'));
  // The same buffers serve again: after 9000 bytes the output must hold exactly the 700 of this
  // record, with no remainder of the first.
  EXPECT_EQ(DecodeBlock(bundle, first.size(), second.size(), kKey, out, scratch), 700u);
  EXPECT_EQ(Text(out), Incompressible(700, 1));
  // In turn: one byte past the end, a start at the end, a record without even a flags byte, and an
  // offset of 2^64 - 1. The last plus 2 wraps to 1, so a bounds check that simply adds offset and
  // size would let it pass.
  for (const auto& [offset, size] : {std::pair<std::uint64_t, std::uint64_t>{first.size(), second.size() + 1},
                                     {first.size() + second.size(), 1},
                                     {0, 0},
                                     {~std::uint64_t{0}, 2}}) {
    ExpectError([&] { DecodeBlock(bundle, offset, size, kKey, out, scratch); }, ExCode::MalformedData);
  }
}

// The batched form: salts read from the encrypted records, keys derived together, and each record decoded with its
// key gives what the password form gives; other records have no salt to read.
TEST_F(BlockCodecTest, RecordsDecodeAlikeWithKeysDerivedTogether) {
  const std::string records[] = {
      Record(encoder.Encode(Locked(std::string(9000, 'a')), factory)),  // encrypted, compressed
      Record(encoder.Encode(Locked(Incompressible(700, 2)), factory)),  // encrypted
      Record(encoder.Encode(Locked(std::string(3000, 'c')), nullptr)),  // compressed
      Record(encoder.Encode(Locked(Incompressible(300, 3)), nullptr)),  // plain
      std::string("\x04") + "short",                                    // encrypted, header cut short
  };
  // Matches records by index. The last record has the encryption flag, but its 5 payload bytes
  // cannot hold the salt, so it counts as having none.
  const bool salted[] = {true, true, false, false, false};
  std::string joined;
  std::vector<std::uint64_t> offsets;
  for (const std::string& record : records) {
    offsets.push_back(joined.size());
    joined += record;
  }
  const MemoryBuffer bundle = Locked(joined);
  // Sized in full beforehand, since saltList and keyList point into these arrays and a later
  // resize would leave the pointers dangling.
  std::vector<std::array<unsigned char, crypto::KDF_SALT_SIZE>> salts(std::size(records));
  std::vector<std::array<unsigned char, crypto::KDF_ITEM_KEY_SIZE>> keys(std::size(records));
  std::vector<const unsigned char*> saltList;
  std::vector<unsigned char*> keyList;
  for (std::size_t i = 0; i < std::size(records); ++i) {
    EXPECT_EQ(GetBlockKeySalt(bundle, offsets[i], records[i].size(), salts[i].data()), salted[i]) << i;
    if (salted[i]) {
      // The lists hold entries for the encrypted records alone, in matching order, so the batch
      // writes the key of record i straight into keys[i].
      saltList.push_back(salts[i].data());
      keyList.push_back(keys[i].data());
    }
  }
  // A range outside the bundle yields false, not an error. salts[0] is already listed for the
  // derivation below, so a call that wrote to it here would spoil the first record's key.
  EXPECT_FALSE(GetBlockKeySalt(bundle, joined.size(), 2, salts[0].data()));
  ASSERT_TRUE(crypto::Pbkdf2HmacSha1Batch(kKey, saltList.data(), crypto::KDF_SALT_SIZE, saltList.size(),
                                          crypto::KDF_ITEM_ITERATIONS, keyList.data(), crypto::KDF_ITEM_KEY_SIZE));
  MemoryBuffer out(512, MemoryBuffer::kDefaultMaxCapacity, true);
  MemoryBuffer scratch(512, MemoryBuffer::kDefaultMaxCapacity, true);
  for (std::size_t i = 0; i < std::size(records); ++i) {
    SCOPED_TRACE(i);
    // Null says that no key was derived for this record. The password is passed along in either
    // case.
    const unsigned char* key = salted[i] ? keys[i].data() : nullptr;
    // The record cut short is refused with the same code as in the password form, even though no
    // derived key comes with it.
    if (i == 4) {
      const auto e =
          test::CatchError([&] { DecodeBlock(bundle, offsets[i], records[i].size(), kKey, key, out, scratch); });
      ASSERT_TRUE(e);
      EXPECT_EQ(e->GetOriginatingErrorCode(), ExCode::MalformedData);
      continue;
    }
    const std::uint64_t n = DecodeBlock(bundle, offsets[i], records[i].size(), kKey, key, out, scratch);
    EXPECT_EQ(n, out.GetLockedSize());
    // Decode goes through the password form, so the two ways of getting the key are compared on
    // the same record.
    EXPECT_EQ(Text(out), Decode(records[i]));
  }
}

}  // namespace
}  // namespace zel
