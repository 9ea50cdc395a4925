#pragma once

// zel::Digest: a message digest of data fed in pieces, the algorithm chosen by its OpenSSL numeric identifier
// (NID). The system uses 4 (MD5, results as hexadecimal), 64 (SHA-1, Base64) and 674 (SHA-512, Base64).
//
// The object alternates between collecting (after construction or an Update) and finalized (after Finalize, or a
// result accessor, which finalises first when needed). A result can be read any number of times until the next
// Update, which starts a new digest over the bytes given from then on.
//
// Errors: an NID without a digest method throws zel::Exception 9005 "Digest type <nid> not recognized" from the
// constructor. Every OpenSSL failure, Finalize twice without an Update ("!mFinalized"), and a data range that the
// buffer does not hold (zel::MemoryBuffer's checks) throw 9001. A retry cannot help.
//
// Threads: none of its own; one thread at a time. Not copyable.

#include "foundation/MemoryBuffer.h"

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <string>

// OpenSSL's digest types (openssl/types.h), kept out of this header.
struct evp_md_ctx_st;
struct evp_md_st;

namespace zel {

class Digest : private boost::noncopyable {
 public:
  // Starts OpenSSL (zel::OpenSslInit::Initialize) and a running digest of the algorithm with that NID.
  explicit Digest(int nid);
  virtual ~Digest();

  // Digests the first len bytes of data (locked buffers: within the locked size).
  void Update(const MemoryBuffer& data, std::uint64_t len);
  // Digests len bytes of data from offset.
  void Update(const MemoryBuffer& data, std::uint64_t len, std::uint64_t offset);
  void Update(const void* data, std::uint64_t len);

  // Closes the running digest into the result and starts a new running digest.
  void Finalize();

  // The last result: lower-case hexadecimal, standard Base64 with "=" padding, or the bytes themselves (locked at
  // the digest size; the reference stays valid as long as the object, its content changes with the next result).
  std::string ToHex();
  std::string ToBase64();
  const MemoryBuffer& ToBinary();

  // Discards the running digest and starts a fresh one: the next result covers only what is fed after the reset
  // (the empty input when nothing is).
  void Reset();

 private:
  void InitializeDigestContext();
  void EnsureFinalized();

  evp_md_ctx_st* mContext;
  evp_md_st* mMd;
  MemoryBuffer mLastFinalizedDigest;
  bool mFinalized;
};

}  // namespace zel
