/*
 * Checks the conversions between host and network byte order for 16, 32 and 64 bits. One test
 * looks at the bytes in memory; the other fixes the swapped values at compile time and converts
 * sample values there and back.
 */
#include "foundation/ByteOrder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// The bytes of a value as they lie in memory.
template <typename T>
std::array<unsigned char, sizeof(T)> MemoryBytes(T value) {
  std::array<unsigned char, sizeof(T)> bytes;
  // Copying the bytes out shows their order in memory without reading the value through a pointer
  // of another type.
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// Network order puts the most significant byte first in memory, whatever the host.
TEST(ByteOrderTest, NetworkOrderIsBigEndianInMemory) {
  // The extra parentheses keep the commas of the expected array from splitting the macro's
  // arguments.
  EXPECT_EQ(MemoryBytes(zel::HostToNetwork64(0x0102030405060708ull)),
            (std::array<unsigned char, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(MemoryBytes(zel::HostToNetwork32(0x01020304u)), (std::array<unsigned char, 4>{1, 2, 3, 4}));
  EXPECT_EQ(MemoryBytes(zel::HostToNetwork16(std::uint16_t{0x0102})), (std::array<unsigned char, 2>{1, 2}));
}

TEST(ByteOrderTest, LittleEndianHostValuesAndRoundTrips) {
  // The swapped constants below hold only on a little-endian host, so any other host stops the
  // build here.
  static_assert(std::endian::native == std::endian::little, "the Linux hosts are little-endian");
  static_assert(zel::HostToNetwork64(0x0102030405060708ull) == 0x0807060504030201ull);
  static_assert(zel::HostToNetwork32(0x01020304u) == 0x04030201u);
  static_assert(zel::HostToNetwork16(0x0102) == 0x0201);

  for (const std::uint64_t value : {0ull, ~0ull, 0x0102030405060708ull, 0x8000000000000001ull, 0xFFull}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(zel::NetworkToHost64(zel::HostToNetwork64(value)), value);
    EXPECT_EQ(zel::HostToNetwork64(zel::NetworkToHost64(value)), value);
    // The cast keeps the low half: 0x0102030405060708 becomes 0x05060708.
    const auto low = static_cast<std::uint32_t>(value);
    EXPECT_EQ(zel::NetworkToHost32(zel::HostToNetwork32(low)), low);
    const auto low16 = static_cast<std::uint16_t>(value);
    EXPECT_EQ(zel::NetworkToHost16(zel::HostToNetwork16(low16)), low16);
  }
  EXPECT_EQ(zel::HostToNetwork64(0), 0u);
  EXPECT_EQ(zel::HostToNetwork64(~0ull), ~0ull);
}

}  // namespace
