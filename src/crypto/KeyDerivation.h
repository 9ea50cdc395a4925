#pragma once

// Password-based key derivation: PBKDF2 with HMAC-SHA1 (RFC 8018) over the bytes of the password's text, no
// terminator. Every key of the encrypted-data format, the key factory's pre-derived keys and the master key's
// check value come from here; the bytes are those of OpenSSL's PKCS5_PBKDF2_HMAC with SHA-1.
//
// Errors: a salt that is not KDF_SALT_SIZE bytes fails the check "saltSize != zel::crypto::KDF_SALT_SIZE"
// (zel::Exception 9001, message "saltSize"); an output buffer that is locked on entry fails the buffer's own
// write check (9001) before anything is derived; a size that does not fit an int throws
// boost::numeric::bad_numeric_cast; an output size of 0 or an iteration count of 0 fails the check "0 != error"
// (9001). A retry cannot help. An empty password is accepted: callers that need one check it.
//
// Threads: no shared state; any number of threads may derive at once.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zel {

class CleanString;
class MemoryBuffer;

namespace crypto {

// Salt size of every derivation (bytes).
inline constexpr std::uint64_t KDF_SALT_SIZE = 16;
// Iterations of the overload without a count.
inline constexpr std::uint64_t KDF_DEFAULT_ITERATIONS = 100;
// Iterations and key size of every item key of the encrypted-data format and of the key factory.
inline constexpr std::uint64_t KDF_ITEM_ITERATIONS = 10000;
inline constexpr std::uint64_t KDF_ITEM_KEY_SIZE = 32;

// out = PBKDF2-HMAC-SHA1(password, salt, iterations, outSize bytes), written from offset 0 (the buffer grows as
// needed within its maximum) and locked at outSize.
void Kdf(const CleanString& password, const unsigned char* salt, std::uint64_t saltSize, MemoryBuffer& out,
         std::uint64_t outSize, std::uint64_t iterations);

// The same over the first KDF_SALT_SIZE bytes of salt, which must be locked and hold at least that many
// (9001 otherwise).
void Kdf(const CleanString& password, const MemoryBuffer& salt, MemoryBuffer& out, std::uint64_t outSize,
         std::uint64_t iterations);

// The same with KDF_DEFAULT_ITERATIONS (100) iterations.
void Kdf(const CleanString& password, const unsigned char* salt, std::uint64_t saltSize, MemoryBuffer& out,
         std::uint64_t outSize);

// The derivation itself, without the format's rules: any salt size, outSize bytes written to out (which must hold
// them). The HMAC pad states are computed once per call and reused for every iteration. iterations and outSize of
// 0 write nothing and return false; otherwise true.
bool Pbkdf2HmacSha1(const CleanString& password, const unsigned char* salt, std::size_t saltSize,
                    std::uint64_t iterations, unsigned char* out, std::size_t outSize);

// The same for count keys from one password at once, the i-th from salts[i] into outs[i] (outSize bytes each).
// The chains of iterations of several keys run side by side (on the vector units' lanes, or interleaved on the SHA
// instructions), so a batch of PreferredKdfBatch() keys costs about what one key does. false as above, and for a
// count of 0. stop, when given, cuts the batch short once it is set (it is looked at every 64 iterations): the result
// is then false and the outputs are not keys.
bool Pbkdf2HmacSha1Batch(const CleanString& password, const unsigned char* const* salts, std::size_t saltSize,
                         std::size_t count, std::uint64_t iterations, unsigned char* const* outs, std::size_t outSize,
                         const std::atomic<bool>* stop = nullptr);

// How many item keys (KDF_ITEM_KEY_SIZE bytes) one batch derives in about the time of a single key: 8 where the
// processor has AVX-512, 4 with AVX2, 1 otherwise.
std::size_t PreferredKdfBatch();

namespace detail {

// Test seam: whether the derivation may use the processor's SHA instructions where it has them (the default);
// false takes the portable path. Returns the previous setting. Process-wide.
bool AllowShaExtensions(bool allowed);
// Test seam: how many chains batches may run at once on the processor's vector units where it has them: 16
// (AVX-512, the default), 8 (AVX2 at most) or 0 (none). Returns the previous setting. Process-wide.
std::size_t AllowVectorLanes(std::size_t lanes);

}  // namespace detail
}  // namespace crypto
}  // namespace zel
