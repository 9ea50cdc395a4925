#pragma once

// The program's source of cryptographically strong random bytes (OpenSSL's generator).
//
// Threads: any; no lock of its own (the generator is safe for concurrent use).

#include <cstdint>

namespace zel {

class MemoryBuffer;

namespace crypto {

// Fills the first count bytes of out (unlocked on entry; grown as needed) and locks out at count. Retries a failing
// generator up to 1000 times with 1 ms interruptible pauses, then throws zel::Exception 9001 "\"Random bytes are
// not cryptographically strong!\"". A thread interruption during a pause passes through; a count beyond the int
// range throws boost::numeric::bad_numeric_cast.
void GetRandomBytes(MemoryBuffer& out, std::uint64_t count);

// A uniformly distributed 32-bit value: 4 random bytes read as a little-endian integer. Retries like
// GetRandomBytes, then throws zel::Exception 9001 "\"Random number is not cryptographically strong!\"".
std::uint32_t GetRandomInt();

}  // namespace crypto
}  // namespace zel
