#pragma once

// Conversion of unsigned integers between the host's byte order and network byte order (big-endian). Each
// HostToNetwork function is its own inverse, and the NetworkToHost twin computes the same thing. The vault
// database passes its 64-bit hash halves through HostToNetwork64 so that their hexadecimal text shows the most
// significant byte first on any host. No state, never throws.

#include <bit>
#include <cstdint>

namespace zel {

constexpr std::uint16_t HostToNetwork16(std::uint16_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    return __builtin_bswap16(value);
  } else {
    return value;
  }
}

constexpr std::uint32_t HostToNetwork32(std::uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    return __builtin_bswap32(value);
  } else {
    return value;
  }
}

// The full byte reversal on a little-endian host; unchanged on a big-endian one, where the value already is in
// network order (exchanging its 32-bit halves there would not be).
constexpr std::uint64_t HostToNetwork64(std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    return __builtin_bswap64(value);
  } else {
    return value;
  }
}

constexpr std::uint16_t NetworkToHost16(std::uint16_t value) {
  return HostToNetwork16(value);
}

constexpr std::uint32_t NetworkToHost32(std::uint32_t value) {
  return HostToNetwork32(value);
}

constexpr std::uint64_t NetworkToHost64(std::uint64_t value) {
  return HostToNetwork64(value);
}

}  // namespace zel
