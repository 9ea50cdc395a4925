#pragma once

// zel::CopyBytes: a byte copy that checks both ends' bounds before it moves anything. The cipher context and the
// raw memory stream copy through it.
//
// Every violated bound throws std::out_of_range (not zel::Exception) whose message names the bound:
//   "source == dest with an overlapping write"         the same memory on both sides and the ranges overlap
//   "sourceOffset + nBytesToCopy > sourceCapacity"     the source does not hold the bytes (or the sum wraps)
//   "destOffset + nBytesToCopy > destCapacity"         the destination has no room (or the sum wraps)
//   "source == dest (overlapping writes not allowed)"  the two start addresses are the same
//   "nBytesToCopy > sourceCapacity", "nBytesToCopy > destCapacity"
// Nothing is copied then. A copy of 0 bytes succeeds when the bounds hold.
//
// Threads: no state; any thread.

#include <cstdint>

namespace zel {

// nBytes from source + sourceOffset to dest + destOffset.
void CopyBytes(void* dest, std::uint64_t destCapacity, std::uint64_t destOffset, const void* source,
               std::uint64_t sourceCapacity, std::uint64_t sourceOffset, std::uint64_t nBytes);
// nBytes from source to dest + destOffset.
void CopyBytes(void* dest, std::uint64_t destCapacity, std::uint64_t destOffset, const void* source,
               std::uint64_t sourceCapacity, std::uint64_t nBytes);
// nBytes from source to dest.
void CopyBytes(void* dest, std::uint64_t destCapacity, const void* source, std::uint64_t sourceCapacity,
               std::uint64_t nBytes);

}  // namespace zel
