#pragma once

// Byte helpers of the bundle tests: buffers from literals and back, and data that deflate cannot shrink.

#include "foundation/MemoryBuffer.h"

#include <cstdint>
#include <random>
#include <string>

namespace zel::test {

// A clean buffer holding the text, locked at its length.
inline MemoryBuffer Locked(const std::string& text) {
  return MemoryBuffer(text.data(), text.size(), true, MemoryBuffer::kDefaultMaxCapacity, true);
}

// The locked bytes of a buffer.
inline std::string Text(const MemoryBuffer& buffer) {
  return buffer.GetLockedSize() == 0 ? std::string() : buffer.ToString();
}

// Pseudo-random bytes (the same for the same seed): deflate makes them longer, so they are stored raw.
inline std::string Incompressible(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(random());
  }
  return bytes;
}

}  // namespace zel::test
