/*
 * Pins down how hexadecimal and base64 text turn into bytes and back, through free functions and
 * through MemoryBuffer methods. Tables of text and bytes run through several entry points, so that
 * the array, buffer and string forms are held to one result. Decoding is lenient about characters
 * outside the alphabet but strict about odd hexadecimal lengths, capacities and locks. A buffer's
 * lock state decides which forms work without a byte count.
 */
#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "foundation/Hexadecimal.h"
#include "foundation/MemoryBuffer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using zel::MemoryBuffer;
namespace zs = zel::string;
using zel::test::ExpectError;

constexpr std::uint64_t kHexMax = MemoryBuffer::kDefaultMaxCapacity;

std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(HexadecimalTest, HexRoundTripsAndLenientDigits) {
  struct Row {
    std::string hex;
    std::string bytes;
  };
  // Decoding rows; those written in lower-case digits also encode back to the same text.
  const std::vector<Row> rows = {
      {"", ""},
      {"00abff", Bytes({0x00, 0xAB, 0xFF})},
      {"00ABff", Bytes({0x00, 0xAB, 0xFF})},
      {"0123456789abcdef", Bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF})},
      // Characters that are not digits decode by the digit arithmetic.
      {"zz", Bytes({0x33})},
      {"0g", Bytes({0x10})},
      {"G0", Bytes({0x00})},
  };
  // The expected bytes fit a letter counting as its distance from 'a' or 'A' plus 10, with the
  // high digit shifted by 4 and the two joined by OR. So z is 35 (0x23) and zz gives 0x233, of
  // which the low byte 0x33 remains, while G0 gives 0x100 and leaves 0x00.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hex);
    // The array comes without a length, so the test derives it from the text; empty text must
    // still give a non-null pointer.
    const auto array = zs::HexToBytes(row.hex);
    ASSERT_NE(array.get(), nullptr);
    EXPECT_EQ(std::string(array.get(), array.get() + row.hex.size() / 2), row.bytes);

    MemoryBuffer buffer(512, kHexMax, true);
    EXPECT_EQ(zs::HexToBytes(row.hex, buffer), row.bytes.size());
    // Decoding into a buffer leaves it unlocked, so reading back needs a count, whereas LoadHex
    // locks the buffer at the decoded size.
    EXPECT_FALSE(buffer.IsLocked());
    EXPECT_EQ(buffer.ToString(row.bytes.size(), 0), row.bytes);

    MemoryBuffer loaded(512, kHexMax, true);
    EXPECT_EQ(loaded.LoadHex(zel::CleanString(row.hex)), row.bytes.size());
    EXPECT_EQ(loaded.GetLockedSize(), row.bytes.size());

    // Encoding writes lower-case digits, so 00ABff passes IsHex but is skipped here: its bytes
    // come back as 00abff.
    if (zs::IsHex(row.hex) && row.hex == zs::BytesToHex(row.bytes.data(), row.bytes.size())) {
      EXPECT_EQ(loaded.ToHexString(), row.hex);
    }
  }
  EXPECT_EQ(zs::BytesToHex(Bytes({0x00, 0xAB, 0xFF}).data(), 3), "00abff");
}

TEST(HexadecimalTest, HexFailures) {
  zel::test::LogCapture log;
  unsigned char two[2] = {};
  ExpectError([] { zs::HexToBytes(std::string("abc")); }, zel::ExCode::AssertFailed, "text.length() % 2 == 0");
  ExpectError([&] { zs::HexToBytes(std::string("aabbcc"), two, 2); }, zel::ExCode::AssertFailed, "bytes_needed");
  // Half of 3 rounds down to 1 and would fit in two bytes, so the parity check has to be the one
  // that fails.
  ExpectError([&] { zs::HexToBytes(zel::CleanString("abc"), two, 2); }, zel::ExCode::AssertFailed,
              "text.length() % 2 == 0");
  EXPECT_EQ(log.Messages("ERROR"), (std::vector<std::string>{
                                       "Assert failed! text.length() % 2 == 0",
                                       "Assert failed! bytes_needed <= bufferCapacitywith {a = 3, b = 2}",
                                       "Assert failed! text.length() % 2 == 0",
                                   }));

  // Into a buffer: grown to half the text first, so an odd text can leave it larger.
  MemoryBuffer buffer(512, kHexMax, true);
  // 2049 / 2 is 1024, which does not fit in 512, so the capacity has doubled once before the odd
  // length is refused.
  ExpectError([&] { buffer.LoadHex(std::string(2049, 'a')); }, zel::ExCode::AssertFailed, "text.length() % 2 == 0");
  EXPECT_EQ(buffer.GetCapacity(), 1024u);
  EXPECT_FALSE(buffer.IsLocked());

  // A lock over zero bytes still refuses the decoder, even though the single byte of 00 would fit.
  buffer.Lock(0, 0);
  ExpectError([&] { zs::HexToBytes(std::string("00"), buffer); }, zel::ExCode::AssertFailed, "!mLocked");
  MemoryBuffer small(512, 512, true);
  ExpectError([&] { zs::HexToBytes(std::string(1026, '0'), small); }, zel::ExCode::AssertFailed,
              "bytes_needed <= mMaxBufferCapacity");

  // The forms without a count need a locked buffer.
  MemoryBuffer unlocked(512, kHexMax, true);
  const std::string lockMessage = "Memory buffer must be locked to determine which bytes are valid.";
  ExpectError([&] { unlocked.ToHexString(); }, zel::ExCode::AssertFailed, lockMessage);
  ExpectError([&] { unlocked.ToBase64('=', '+', '/'); }, zel::ExCode::AssertFailed, lockMessage);
  // With a count given no lock is needed, and the limit is the capacity of 512 instead.
  ExpectError([&] { unlocked.ToHexString(513); }, zel::ExCode::AssertFailed,
              "SafeAdd(nBytes, offset, bytes_needed) && bytes_needed <= mBufferCapacity");
  // Encoding from a locked buffer stays within its locked bytes.
  const MemoryBuffer locked(std::string("abc"), true, true);
  // Four bytes fit the capacity but not the three that the lock covers.
  ExpectError([&] { zs::BytesToHex(locked, 4); }, zel::ExCode::AssertFailed,
              "offset + nBytesNeeded <= mNumLockedBytes");
  ExpectError([&] { zs::Base64Encode(locked, 4, '=', '+', '/'); }, zel::ExCode::AssertFailed,
              "offset + nBytesNeeded <= mNumLockedBytes");
}

TEST(HexadecimalTest, HexDigitsAndAppendingForms) {
  EXPECT_TRUE(zs::IsHex(""));
  EXPECT_TRUE(zs::IsHex("09afAF"));
  EXPECT_FALSE(zs::IsHex("0x1F"));
  EXPECT_FALSE(zs::IsHex("0g"));
  // 0xB0 is the digit 0 (0x30) with the top bit set, so a lookup that masked that bit would accept
  // it.
  EXPECT_FALSE(zs::IsHexDigit('\xB0'));
  EXPECT_TRUE(zs::InRange('5', '0', '9'));
  EXPECT_FALSE(zs::InRange('\x80', '\0', '\x7F'));  // compared as signed: 0x80 is below 0

  const MemoryBuffer key(std::string("\x01\xFE", 2), true, true);
  std::string plain = "id:";
  // The forms that take a destination append to it, so the prefix stays and successive calls add
  // up.
  zs::BytesToHex(key, 2, plain);
  EXPECT_EQ(plain, "id:01fe");
  zel::CleanString clean("key=");
  key.ToHexString(clean);
  EXPECT_EQ(std::string(clean.data(), clean.size()), "key=01fe");
  zs::BytesToHex("\xAB", 1, clean);
  EXPECT_EQ(std::string(clean.data(), clean.size()), "key=01feab");
  EXPECT_EQ(zs::BytesToHex(key, 2), "01fe");
  EXPECT_EQ(key.ToHexString(1), "01");
}

TEST(HexadecimalTest, Base64Rfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    SCOPED_TRACE(bytes);
    // The encoded size is 4 characters per started group of 3 bytes, so 4 bytes give 8. The
    // encoders take the pad first, then the characters for 62 and 63.
    EXPECT_EQ(zs::Base64EncodedSize(bytes.size()), text.size());
    EXPECT_EQ(zs::Base64Encode(bytes, '=', '+', '/'), text);
    const MemoryBuffer buffer(bytes, true, true);
    EXPECT_EQ(buffer.ToBase64('=', '+', '/'), text);
    EXPECT_EQ(zs::Base64DecodedSize(text), bytes.size());
    EXPECT_EQ(zs::Base64Decode(text), bytes);
    EXPECT_EQ(zs::Base64ToHex(text), zs::BytesToHex(bytes.data(), bytes.size()));
    EXPECT_EQ(zs::HexToBase64(zs::BytesToHex(bytes.data(), bytes.size())), text);
  }
}

TEST(HexadecimalTest, Base64LenientDecoding) {
  struct Row {
    const char* name;
    std::string text;
    std::string bytes;
  };
  // The decoded size is 3 bytes per complete group of 4, less the pads among the last two
  // characters, and it stays 0 when there is no complete group. In ab=c the values 26, 27, 0 and
  // 28 give 0x69 0xB0 0x1C; the pad takes off one byte, so 0x1C is dropped.
  const std::vector<Row> rows = {
      {"standard alphabet", "+/8=", Bytes({0xFB, 0xFF})},
      {"second alphabet", "[]8_", Bytes({0xFB, 0xFF})},
      {"padded", "YWJjZA==", "abcd"},
      {"partial group dropped", "YWJjZA", "abc"},
      {"lone partial group", "YQ", ""},
      {"pad counts among the last two", "ab=c", Bytes({0x69, 0xB0})},
      {"outside the alphabet is 0", "Zm!v", Bytes({0x66, 0x60, 0x2F})},
      {"high bytes are 0", "Zm\xC3v", Bytes({0x66, 0x60, 0x2F})},
      {"pad inside the text is 0", "Z=9v", Bytes({0x64, 0x0F, 0x6F})},
      {"lone pad", "=", ""},
      {"two pads", "==", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(zs::Base64DecodedSize(row.text), row.bytes.size());
    EXPECT_EQ(zs::Base64Decode(row.text), row.bytes);
  }
  EXPECT_EQ(zs::Base64Encode(Bytes({0xFB, 0xFF}), '_', '[', ']'), "[]8_");
  EXPECT_EQ(zs::Base64Encode(Bytes({0xFB}), '_', '[', ']'), "[w__");
}

TEST(HexadecimalTest, Base64DecodeIntoBuffers) {
  // The empty text sets byte 0.
  MemoryBuffer buffer(512, kHexMax, false);
  // A nonzero byte is placed first so that the write of 0 shows although the returned count is 0.
  buffer[0] = 0xAA;
  EXPECT_EQ(zs::Base64Decode(std::string(), buffer), 0u);
  EXPECT_EQ(buffer.ReadByte(0), 0);

  // A locked buffer large enough is written; one that must grow refuses.
  MemoryBuffer locked(std::string("xxxxxx"), true, true);
  // Eight characters decode to exactly the six locked bytes. 700 characters need 525, more than
  // the capacity of 512, so the buffer would have to grow and the lock refuses that.
  EXPECT_EQ(zs::Base64Decode(std::string("Zm9vYmFy"), locked), 6u);
  EXPECT_EQ(locked.ToString(), "foobar");
  ExpectError([&] { zs::Base64Decode(std::string(700, 'A'), locked); }, zel::ExCode::AssertFailed, "!mLocked");

  // Decoding grows the destination within its maximum.
  MemoryBuffer growing(512, kHexMax, true);
  // 1000 / 4 * 3 is 750, so 512 doubles once; the maximum of 600 below cannot hold it.
  EXPECT_EQ(zs::Base64Decode(std::string(1000, 'A'), growing), 750u);
  EXPECT_EQ(growing.GetCapacity(), 1024u);
  MemoryBuffer bounded(512, 600, true);
  ExpectError([&] { zs::Base64Decode(std::string(1000, 'A'), bounded); }, zel::ExCode::AssertFailed,
              "bytes_needed <= mMaxBufferCapacity");
}

TEST(HexadecimalTest, Base64StringDecoderRefusesTextsBeyondTheMaximum) {
  // The text stands for 117964800 bytes. The refusal names the reservation, as the MemoryBuffer
  // constructor does, and not the growth check met above.
  ExpectError([] { zs::Base64Decode(std::string(157286400, 'A')); }, zel::ExCode::AssertFailed, "reservedCapacity");
}

}  // namespace
