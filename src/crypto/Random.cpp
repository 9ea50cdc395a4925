/*
 * Draws random bytes from OpenSSL into a caller's buffer or an integer. Each function keeps its
 * own retry loop, shares no state with the other, and throws once its attempts run out.
 */
#include "crypto/Random.h"

#include "foundation/Checks.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/Sleep.h"

#include <openssl/rand.h>
#include <boost/numeric/conversion/cast.hpp>

namespace zel::crypto {

void GetRandomBytes(MemoryBuffer& out, std::uint64_t count) {
  constexpr int kAttempts = 1000;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int n = boost::numeric_cast<int>(count);
    if (RAND_bytes(out.RawData(count, 0), n) == 1) {
      // Locked only after success, so a failed attempt leaves the buffer writable for the next
      // one.
      out.Lock(count, 0);
      return;
    }
    // The generator fails while it cannot (re)seed; that tends to pass, so wait a little and try again.
    SleepMilliseconds(1);
  }
  ZEL_THROW(ExCode::AssertFailed, "\"Random bytes are not cryptographically strong!\"");
}

std::uint32_t GetRandomInt() {
  constexpr int kAttempts = 1000;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) == 1) {
      // Widened before shifting, because a promoted byte is a signed int. Bytes 1, 2, 0, 0 give
      // 513.
      return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
             static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    }
    SleepMilliseconds(1);
  }
  ZEL_THROW(ExCode::AssertFailed, "\"Random number is not cryptographically strong!\"");
}

}  // namespace zel::crypto
