#pragma once

// The fast cipher: Blowfish in 64-bit cipher-feedback mode for bytes that never leave the process (the protected
// form of zel::SecureString). Keyed directly with the bytes of a key buffer; no key derivation, no salt, no
// header, no authentication; the output is exactly as long as the input. Every call starts afresh (an all-zero
// 8-byte initial vector), so the same bytes under the same key always give the same output. Not the
// encrypted-data format.
//
// Key ("password"): the locked bytes of a buffer, at least ENCRYPT_FAST_MIN_PASSWORD_SIZE of them; Blowfish uses
// at most the first 72.
//
// out must be unlocked; it grows as needed (within its maximum) and is left unlocked. source must hold count
// readable bytes from offset 0. Nothing is authenticated: a wrong key gives wrong bytes, not an error.
//
// Errors (zel::Exception 9001): a key with fewer than 16 locked bytes (message "password.GetLockedSize()") or an
// unlocked key buffer; a source without count readable bytes; a locked out. A count or key length beyond the int
// range throws boost::numeric::bad_numeric_cast. Nothing is retried.
//
// Threads: no shared state; concurrent calls on different buffers are independent.

#include <cstdint>

namespace zel {

class CleanString;
class MemoryBuffer;

namespace crypto {

inline constexpr std::uint64_t ENCRYPT_FAST_MIN_PASSWORD_SIZE = 16;

// The plaintext's bytes (its length, no terminator) into the first bytes of out.
void EncryptFast(const CleanString& plaintext, const MemoryBuffer& password, MemoryBuffer& out);
// The first count bytes of source into the first count bytes of out.
void EncryptFast(const MemoryBuffer& source, std::uint64_t count, const MemoryBuffer& password, MemoryBuffer& out);
void DecryptFast(const MemoryBuffer& source, std::uint64_t count, const MemoryBuffer& password, MemoryBuffer& out);

}  // namespace crypto
}  // namespace zel
