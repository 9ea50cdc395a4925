#pragma once

// zel::HmacSha1: HMAC-SHA1 (RFC 2104) of data fed in pieces, under a key held in the object's own copy of a
// locked zel::MemoryBuffer. After each result the object restarts itself under the same key and keeps the
// result, so one object authenticates several messages in turn and the result can be read several times, in
// several encodings, until the next Update.
//
// States: unkeyed (default construction) -> accumulating (keyed constructor, SetKey, Update) -> result held
// (Finalize, or ToHex/ToBase64/ToBinary, which finalise first when needed). Update from "result held" starts a
// new message; SetKey changes the key and leaves the state and the held result alone.
//
// Errors: every precondition and every OpenSSL result is a check that throws zel::Exception 9001 with the
// checked expression as message: "key.IsLocked()" and "key.GetLockedSize() > 8" (keyed constructor; SetKey has
// no minimum, but its key must be locked), "mInitialized" (Update or Finalize before a key), "!mFinalized"
// (Finalize twice without an Update), "mFinalized", and the buffer checks of zel::MemoryBuffer when the data
// range passes the buffer's locked size or capacity. A failed call leaves the flags as they were.
//
// Secrets: the key copy and the result live in clean buffers and are wiped with the object.
// Threads: none of its own; one thread at a time. Not copyable.

#include "foundation/MemoryBuffer.h"

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <string>

// OpenSSL's MAC context (openssl/types.h), kept out of this header.
struct evp_mac_ctx_st;

namespace zel {
namespace crypto {

// Size of an HMAC-SHA1 result and of the trailer of the encrypted-data format.
inline constexpr std::uint64_t HMAC_SHA1_SIZE_BYTES = 20;

}  // namespace crypto

class HmacSha1 : private boost::noncopyable {
 public:
  // Unkeyed; starts OpenSSL (zel::OpenSslInit::Initialize). Call SetKey before feeding it.
  HmacSha1();
  // Keyed with a copy of key, which must be locked and hold more than 8 bytes.
  explicit HmacSha1(const MemoryBuffer& key);
  ~HmacSha1();

  // Re-keys with a copy of key (locked; any length). Works on an unkeyed object.
  void SetKey(const MemoryBuffer& key);

  // Feeds the first len bytes of data.
  void Update(const MemoryBuffer& data, std::uint64_t len);
  // Feeds the len bytes of data that start at offset.
  void Update(const MemoryBuffer& data, std::uint64_t len, std::uint64_t offset);
  // Feeds len raw bytes.
  void Update(const void* data, std::uint64_t len);

  // Computes the result of the bytes fed since the last restart and restarts under the same key.
  void Finalize();

  // The result as 40 lower-case hexadecimal digits.
  std::string ToHex();
  // The result in standard Base64 with "=" padding (28 characters).
  std::string ToBase64();
  // The result itself (20 locked bytes); valid as long as the object, replaced by the next result.
  const MemoryBuffer& ToBinary();

  // Restarts the running message under the current key.
  void Reset();

 private:
  void InitializeHmacContext();
  void EnsureFinalized();

  bool mInitialized;
  MemoryBuffer mKey;
  evp_mac_ctx_st* mContext;
  MemoryBuffer mLastFinalizedHmac;
  bool mFinalized;
};

}  // namespace zel
