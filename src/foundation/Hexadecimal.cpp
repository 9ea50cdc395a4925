/*
 * Converts bytes to and from hexadecimal and Base64 text. The hexadecimal overloads funnel into
 * two templates, one that appends digits and one that decodes pairs, so std::string and
 * CleanString behave alike. The Base64 side computes its sizes first and lets them decide where
 * padding starts or decoding stops. Overloads that read a buffer fetch a raw pointer for the
 * requested count and pass it to the same code; the two cross-conversions stage the bytes in a
 * temporary MemoryBuffer.
 */
#include "foundation/Hexadecimal.h"

#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/MemoryBuffer.h"

#include <new>

namespace zel {
namespace string {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// No character is rejected: anything at or below "9" (bytes 0x80 and above are negative) counts from "0", up to
// "Z" from "A", above it from "a".
int HexValue(char character) {
  // Plain char is unsigned on some platforms; the cast gives bytes from 0x80 up the same negative
  // value on all of them.
  const int c = static_cast<signed char>(character);
  if (c <= '9') {
    return c - 48;
  }
  if (c <= 'Z') {
    // "A" is 65 and gives 10 here; "a" is 97 and gives 10 below.
    return c - 55;
  }
  return c - 87;
}

template <typename Text>
void AppendHex(const void* data, std::size_t count, Text& out) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  out.reserve(out.size() + 2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    // The bytes are unsigned, so the shift brings in no sign bits and both indexes stay within 0
    // to 15: 0xAF gives "a", then "f".
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0F]);
  }
}

// Both text types decode through this one body; the checks keep the names the log readers know.
template <typename Text>
std::size_t DecodeHex(const Text& text, unsigned char* out, std::size_t bufferCapacity) {
  // Both checks run before the first write, so a text that fails them leaves the destination bytes
  // as they were.
  ZEL_ASSERT(text.length() % 2 == 0);
  const std::size_t bytes_needed = text.length() / 2;
  ZEL_ASSERT_LE(bytes_needed, bufferCapacity);
  for (std::size_t i = 0; i < bytes_needed; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    // HexValue can return values outside 0 to 15, negative ones included, so each half is cut to a
    // byte before joining. "4f" gives 0x40 | 0x0F = 0x4F; "0g" gives 0 | 16 = 0x10.
    out[i] = static_cast<unsigned char>(((high << 4) & 0xFF) | (low & 0xFF));
  }
  return bytes_needed;
}

template <typename Text>
std::uint64_t DecodeHexInto(const Text& text, MemoryBuffer& out) {
  // Grown before the length check, as callers of the buffer form have always seen.
  unsigned char* data = out.RawData(text.length() / 2, 0);
  // The capacity passed equals the bytes needed, so of the two checks only the one for an odd
  // length can fail here.
  return DecodeHex(text, data, text.length() / 2);
}

int Base64Value(char character) {
  const auto c = static_cast<unsigned char>(character);
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+' || c == '[') {
    return 62;
  }
  if (c == '/' || c == ']') {
    return 63;
  }
  // Padding characters end up here too and so add only zero bits to their group.
  return 0;
}

bool IsBase64Pad(char character) {
  return character == '=' || character == '_';
}

}  // namespace

bool InRange(char character, char low, char high) {
  const auto c = static_cast<signed char>(character);
  return static_cast<signed char>(low) <= c && c <= static_cast<signed char>(high);
}

bool IsHexDigit(char character) {
  // Bytes from 0x80 up compare as negative, below "0", so they fall in none of the three ranges.
  return InRange(character, '0', '9') || InRange(character, 'a', 'f') || InRange(character, 'A', 'F');
}

// Tests the characters but not the length: "abc" passes here, yet fails the even-length check in
// HexToBytes.
bool IsHex(const std::string& text) {
  for (const char c : text) {
    if (!IsHexDigit(c)) {
      return false;
    }
  }
  return true;
}

std::string BytesToHex(const void* data, std::size_t count) {
  std::string out;
  AppendHex(data, count, out);
  return out;
}

std::string BytesToHex(const MemoryBuffer& buffer, std::uint64_t count) {
  return BytesToHex(buffer.RawDataConst(count), count);
}

void BytesToHex(const void* data, std::size_t count, std::string& out) {
  AppendHex(data, count, out);
}

void BytesToHex(const void* data, std::size_t count, CleanString& out) {
  AppendHex(data, count, out);
}

void BytesToHex(const MemoryBuffer& buffer, std::uint64_t count, std::string& out) {
  AppendHex(buffer.RawDataConst(count), count, out);
}

void BytesToHex(const MemoryBuffer& buffer, std::uint64_t count, CleanString& out) {
  AppendHex(buffer.RawDataConst(count), count, out);
}

std::size_t HexToBytes(const std::string& text, unsigned char* out, std::size_t bufferCapacity) {
  return DecodeHex(text, out, bufferCapacity);
}

std::size_t HexToBytes(const CleanString& text, unsigned char* out, std::size_t bufferCapacity) {
  return DecodeHex(text, out, bufferCapacity);
}

std::uint64_t HexToBytes(const std::string& text, MemoryBuffer& out) {
  return DecodeHexInto(text, out);
}

std::uint64_t HexToBytes(const CleanString& text, MemoryBuffer& out) {
  return DecodeHexInto(text, out);
}

boost::shared_array<unsigned char> HexToBytes(const std::string& text) {
  if (text.empty()) {
    return boost::shared_array<unsigned char>(new unsigned char[0]);
  }
  // Tested before the allocation, so an odd text fails without allocating anything.
  ZEL_ASSERT(text.length() % 2 == 0);
  const std::size_t buffer_capacity = text.length() / 2;
  // The non-throwing new gives null when memory runs out, so the check below reports it instead of
  // std::bad_alloc.
  boost::shared_array<unsigned char> result(new (std::nothrow) unsigned char[buffer_capacity]);
  ZEL_ASSERT_NOT_NULL(result.get());
  const std::size_t num_bytes_decoded = HexToBytes(text, result.get(), buffer_capacity);
  ZEL_ASSERT_EQ(num_bytes_decoded, buffer_capacity);
  return result;
}

std::uint64_t Base64EncodedSize(std::uint64_t byteCount) {
  return 4 * (byteCount / 3) + (byteCount % 3 != 0 ? 4 : 0);
}

std::string Base64Encode(const void* data, std::uint64_t count, char pad, char char62, char char63) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::uint64_t size = Base64EncodedSize(count);
  // The number of characters that carry data; the rest of the last group is padding. One leftover
  // byte needs two characters and two need three: 4 bytes give size 8 and valid 6.
  const std::uint64_t valid = count % 3 == 1 ? size - 2 : count % 3 == 2 ? size - 1 : size;
  const auto character = [&](unsigned value) -> char {
    if (value < 26) {
      return static_cast<char>('A' + value);
    }
    if (value < 52) {
      return static_cast<char>('a' + value - 26);
    }
    if (value < 62) {
      return static_cast<char>('0' + value - 52);
    }
    return value == 62 ? char62 : char63;
  };

  std::string out;
  out.reserve(size);
  for (std::uint64_t i = 0; i < count; i += 3) {
    const unsigned t0 = bytes[i];
    // Bytes past the end count as zero, so nothing beyond count is read and the spare low bits of
    // the last data character are zero.
    const unsigned t1 = i + 1 < count ? bytes[i + 1] : 0;
    const unsigned t2 = i + 2 < count ? bytes[i + 2] : 0;
    // Splits 24 bits into four 6-bit values. The two bytes 0x4D 0x61 give 19, 22, 4 and 0; with
    // valid at 3 the output is "TWE=".
    const unsigned values[4] = {t0 >> 2, (t0 & 3) << 4 | t1 >> 4, (t1 & 15) << 2 | t2 >> 6, t2 & 63};
    for (const unsigned value : values) {
      out.push_back(out.size() < valid ? character(value) : pad);
    }
  }
  return out;
}

std::string Base64Encode(const std::string& bytes, char pad, char char62, char char63) {
  return Base64Encode(bytes.data(), bytes.size(), pad, char62, char63);
}

std::string Base64Encode(const MemoryBuffer& buffer, std::uint64_t count, char pad, char char62, char char63) {
  return Base64Encode(buffer.RawDataConst(count), count, pad, char62, char63);
}

std::uint64_t Base64DecodedSize(const std::string& text) {
  std::uint64_t count = (text.length() / 4) * 3;
  const std::size_t length = text.length();
  for (std::size_t back = 1; back <= 2 && back <= length; ++back) {
    // Testing count keeps the unsigned value from wrapping on a text such as "=", which has no
    // whole group. "TWE=" gives 3 - 1 = 2.
    if (IsBase64Pad(text[length - back]) && count > 0) {
      --count;
    }
  }
  return count;
}

std::uint64_t Base64Decode(const std::string& text, MemoryBuffer& out) {
  if (text.empty()) {
    out[0] = 0;
    return 0;
  }
  const std::uint64_t count = Base64DecodedSize(text);
  // count is at most three for each whole group of four characters, so i + 3 stays inside the
  // text.
  for (std::uint64_t off = 0, i = 0; off < count; off += 3, i += 4) {
    const unsigned a = Base64Value(text[i]);
    const unsigned b = Base64Value(text[i + 1]);
    const unsigned c = Base64Value(text[i + 2]);
    const unsigned d = Base64Value(text[i + 3]);
    out[off] = static_cast<unsigned char>(a << 2 | b >> 4);
    // Bytes that stand for padding are not written: "TWE=" has count 2, so out[2] is not touched.
    if (count - off > 1) {
      out[off + 1] = static_cast<unsigned char>((b & 15) << 4 | c >> 2);
    }
    if (count - off > 2) {
      out[off + 2] = static_cast<unsigned char>((c & 3) << 6 | d);
    }
  }
  return count;
}

std::string Base64Decode(const std::string& text) {
  // The added 1 keeps the requested capacity above zero for an empty text, where the decoder still
  // writes out[0].
  MemoryBuffer buffer(text.length() * 4 / 3 + 1, MemoryBuffer::kDefaultMaxCapacity, true);
  const std::uint64_t count = Base64Decode(text, buffer);
  return buffer.ToString(count, 0);
}

std::string Base64ToHex(const std::string& base64) {
  MemoryBuffer buffer(MemoryBuffer::kInlineCapacity, MemoryBuffer::kDefaultMaxCapacity, true);
  const std::uint64_t count = Base64Decode(base64, buffer);
  // count, not the buffer's capacity, bounds what is converted.
  return BytesToHex(buffer, count);
}

std::string HexToBase64(const std::string& hex) {
  MemoryBuffer buffer(MemoryBuffer::kInlineCapacity, MemoryBuffer::kDefaultMaxCapacity, true);
  const std::uint64_t count = HexToBytes(hex, buffer);
  return Base64Encode(buffer, count, '=', '+', '/');
}

}  // namespace string
}  // namespace zel
