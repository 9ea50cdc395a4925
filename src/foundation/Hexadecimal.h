#pragma once

// Hexadecimal and Base64 text forms of bytes, over raw memory, memory buffers, byte strings and clean strings.
//
// Hexadecimal: two characters per byte, high nibble first, "0"-"9" and "a"-"f" on output, either case on input.
// The decoders are strict about lengths (an odd text, or one that does not fit the destination, fails the check:
// zel::Exception 9001) but reject no character: a character that is not a digit decodes by the digit arithmetic
// (callers that must refuse bad text test it with IsHex first).
//
// Base64: the encoder takes the pad and the characters for 62 and 63 (the system passes "=", "+", "/": RFC 4648
// without line breaks) and always pads the last group. The decoder accepts "+" or "[" as 62, "/" or "]" as 63,
// "=" or "_" as padding, decodes any other character as 0, checks no length and drops a trailing partial group.
//
// Buffer forms take their bytes through the buffer's own checks (capacity, and the locked size when locked) and
// raise its errors (MemoryBuffer.h). No state; any thread, each call on its own destination.

#include <boost/shared_array.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zel {

class CleanString;
class MemoryBuffer;

namespace string {

// low <= character <= high, the characters compared as signed 8-bit values.
bool InRange(char character, char low, char high);
bool IsHexDigit(char character);
// Every character a hex digit; true for the empty text.
bool IsHex(const std::string& text);

std::string BytesToHex(const void* data, std::size_t count);
// The first count bytes of the buffer (RawDataConst(count)).
std::string BytesToHex(const MemoryBuffer& buffer, std::uint64_t count);
// Append to what out already holds.
void BytesToHex(const void* data, std::size_t count, std::string& out);
void BytesToHex(const void* data, std::size_t count, CleanString& out);
void BytesToHex(const MemoryBuffer& buffer, std::uint64_t count, std::string& out);
void BytesToHex(const MemoryBuffer& buffer, std::uint64_t count, CleanString& out);

// Decodes text into out and returns text.length() / 2. Fails (9001) on an odd length ("text.length() % 2 == 0")
// and when the bytes do not fit bufferCapacity (message "bytes_needed").
std::size_t HexToBytes(const std::string& text, unsigned char* out, std::size_t bufferCapacity);
std::size_t HexToBytes(const CleanString& text, unsigned char* out, std::size_t bufferCapacity);
// Decodes into out from offset 0, growing it first (out must be unlocked); does not lock out.
std::uint64_t HexToBytes(const std::string& text, MemoryBuffer& out);
std::uint64_t HexToBytes(const CleanString& text, MemoryBuffer& out);
// A new array of text.length() / 2 bytes; never null (the empty text gives an empty array).
boost::shared_array<unsigned char> HexToBytes(const std::string& text);

// 4 * ceil(n / 3).
std::uint64_t Base64EncodedSize(std::uint64_t byteCount);
std::string Base64Encode(const void* data, std::uint64_t count, char pad, char char62, char char63);
std::string Base64Encode(const std::string& bytes, char pad, char char62, char char63);
// The first count bytes of the buffer (RawDataConst(count)).
std::string Base64Encode(const MemoryBuffer& buffer, std::uint64_t count, char pad, char char62, char char63);

// (length / 4) * 3, less one for each of the last two characters that is "=" or "_", never below 0.
std::uint64_t Base64DecodedSize(const std::string& text);
// Decodes into out from offset 0 through its writable operator[] (grows it as needed; a locked buffer is written
// while no growth is needed) and returns the byte count; out is not locked. The empty text sets out[0] to 0.
std::uint64_t Base64Decode(const std::string& text, MemoryBuffer& out);
// The decoded bytes as a byte string, staged in a clean buffer; a text over 157,286,399 characters fails (9001,
// "reservedCapacity").
std::string Base64Decode(const std::string& text);

std::string Base64ToHex(const std::string& base64);
// Standard alphabet ("=", "+", "/").
std::string HexToBase64(const std::string& hex);

}  // namespace string
}  // namespace zel
