/*
 * Three overloads form a chain, each settling one side before calling the next: the first checks
 * the source range and advances source, the second does the same for dest, and the last compares
 * plain lengths and moves the bytes. Capacities are passed on unreduced, so each offset has to be
 * checked before its pointer advances.
 */
#include "foundation/CopyBytes.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zel {

void CopyBytes(void* dest, std::uint64_t destCapacity, std::uint64_t destOffset, const void* source,
               std::uint64_t sourceCapacity, std::uint64_t sourceOffset, std::uint64_t nBytes) {
  if (source == dest) {
    const std::uint64_t lower = std::min(destOffset, sourceOffset);
    const std::uint64_t higher = std::max(destOffset, sourceOffset);
    std::uint64_t lowerEnd = 0;
    // With offsets 2 and 5, 4 bytes end at 6 and overlap, while 3 bytes end at 5 and do not. If
    // this sum wraps, sourceOffset + nBytes wraps too, and the check below refuses it.
    if (!__builtin_add_overflow(lower, nBytes, &lowerEnd) && higher < lowerEnd) {
      throw std::out_of_range("source == dest with an overlapping write");
    }
  }
  std::uint64_t sourceEnd = 0;
  // With capacity 10, offset 8 and 4 bytes, 12 > 10 is refused here; the last overload would only
  // compare 4 with 10.
  if (__builtin_add_overflow(sourceOffset, nBytes, &sourceEnd) || sourceEnd > sourceCapacity) {
    throw std::out_of_range("sourceOffset + nBytesToCopy > sourceCapacity");
  }
  CopyBytes(dest, destCapacity, destOffset, static_cast<const unsigned char*>(source) + sourceOffset, sourceCapacity,
            nBytes);
}

void CopyBytes(void* dest, std::uint64_t destCapacity, std::uint64_t destOffset, const void* source,
               std::uint64_t sourceCapacity, std::uint64_t nBytes) {
  if (source == dest && destOffset < nBytes) {
    throw std::out_of_range("source == dest with an overlapping write");
  }
  std::uint64_t destEnd = 0;
  if (__builtin_add_overflow(destOffset, nBytes, &destEnd) || destEnd > destCapacity) {
    throw std::out_of_range("destOffset + nBytesToCopy > destCapacity");
  }
  CopyBytes(static_cast<unsigned char*>(dest) + destOffset, destCapacity, source, sourceCapacity, nBytes);
}

void CopyBytes(void* dest, std::uint64_t destCapacity, const void* source, std::uint64_t sourceCapacity,
               std::uint64_t nBytes) {
  if (source == dest) {
    throw std::out_of_range("source == dest (overlapping writes not allowed)");
  }
  if (nBytes > sourceCapacity) {
    throw std::out_of_range("nBytesToCopy > sourceCapacity");
  }
  if (nBytes > destCapacity) {
    throw std::out_of_range("nBytesToCopy > destCapacity");
  }
  if (nBytes == 0) {
    return;  // a null pointer is acceptable with nothing to move, but not to memmove
  }
  // memmove: ranges of distinct start addresses may still overlap, which a plain copy would corrupt.
  std::memmove(dest, source, nBytes);
}

}  // namespace zel
