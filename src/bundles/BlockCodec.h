#pragma once

// Block records of a bundle: encoding (compress, then encrypt) and decoding (decrypt, then inflate).
//
// A block record is one flags byte and the payload (docs/formats/bundle.md):
//   0x01 compressed: the payload (after decryption) is one zlib stream (RFC 1950; written at level 7)
//   0x02 reserved: never written, refused by readers (9001 "Not implemented")
//   0x04 encrypted: the payload is one encrypted-data item without the HMAC trailer, under the volume master key
// Writers produce 0x00, 0x01, 0x04 and 0x05: the compressed form is kept only when it is strictly shorter than
// the block. A block's plain data is at most MAX_BLOCK_SIZE bytes.
//
// Errors (zel::Exception): encoding fails only on broken preconditions and deflate or key-derivation failures (9001,
// or the key factory's errors); decoding a record that is not one: 5007 (lies outside its bundle, unknown flag
// bits), 9001 (reserved flag), 5003 (encrypted record without a key), 4009 (payload that does not inflate, or
// inflates to more than MAX_BLOCK_SIZE bytes). A wrong key is not detected by the format (no trailer): it shows
// up as a payload that does not inflate, or as wrong plaintext.
//
// Threads: a BlockEncoder belongs to one thread (the backup's). InflateBlock and DecodeBlock keep no state and
// may run on several threads at once with different buffers.
//
// Cost: one deflate per block into scratch buffers reserved once, with libdeflate (whole-buffer deflate and inflate,
// two to three times faster than zlib's stream interface at the same level; what it writes is a standard zlib
// stream that zlib inflates, and it inflates what zlib wrote); the compressor is allocated once per encoder
// (bench/BlockCodecBench.cpp).

#include "foundation/MemoryBuffer.h"

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <memory>

namespace zel {

class CleanString;
class KeyFactory;

namespace BlockFlags {
enum Type : unsigned char {
  Compressed = 0x01,
  Reserved = 0x02,
  Encrypted = 0x04,
};
}  // namespace BlockFlags

// The largest block plaintext: 0x180000 bytes.
inline constexpr std::uint64_t MAX_BLOCK_SIZE = 0x180000;
// The deflate level for blocks.
inline constexpr int BLOCK_COMPRESSION_LEVEL = 7;

class BlockEncoder : private boost::noncopyable {
 public:
  // What Encode made: the flags byte and the payload to store after it (the block itself or a scratch buffer of
  // the encoder, locked at the payload's length; valid until the next Encode).
  struct Encoded {
    unsigned char header;
    const MemoryBuffer* payload;
  };

  BlockEncoder();
  ~BlockEncoder();

  // The worst-case deflate output for a block of MAX_BLOCK_SIZE bytes.
  static std::uint64_t GetCompressBound();

  // Deflates length bytes of source (from offset 0) into out from offset 0 in one call, out growing to the
  // worst-case room; out is left unlocked. Returns the compressed length (a zlib stream). 9001 when deflate fails.
  std::uint64_t Compress(const MemoryBuffer& source, std::uint64_t length, MemoryBuffer& out);

  // Encodes the locked bytes of block: compressed when that is strictly shorter, then encrypted with the next
  // key of the factory when one is given.
  Encoded Encode(const MemoryBuffer& block, KeyFactory* keyFactory);

 private:
  struct Deflater;

  std::unique_ptr<Deflater> mDeflater;
  MemoryBuffer mCompressionBuffer;
  MemoryBuffer mEncryptionBuffer;
};

// Inflates one zlib stream of length bytes at source into out from offset 0 (out unlocked on entry, growing to
// MAX_BLOCK_SIZE bytes of room) and locks out at the inflated length, which it returns.
std::uint64_t InflateBlock(const unsigned char* source, std::uint64_t length, MemoryBuffer& out);

// Decodes the block record of size bytes (flags byte included) whose flags byte is at offset in data (the bytes
// of a bundle: its locked bytes, or its capacity when unlocked). password is the master key's text, empty when
// the volume has none. out receives the plaintext from offset 0 and ends locked at its length, which is
// returned; scratch holds the decrypted payload of a compressed record. out and scratch are unlocked on entry
// (any lock is dropped).
std::uint64_t DecodeBlock(const MemoryBuffer& data, std::uint64_t offset, std::uint64_t size,
                          const CleanString& password, MemoryBuffer& out, MemoryBuffer& scratch);

// Decoding many encrypted records under one master key: GetBlockKeySalt gives each record's salt, the keys are
// derived together (crypto::Pbkdf2HmacSha1Batch), and the form of DecodeBlock below decodes each with its key.
//
// Copies the salt of an encrypted record (flags 0x04 or 0x05, inside data, with a whole header) to salt (16
// bytes); false for any other record, which DecodeBlock then decodes or reports as it does.
bool GetBlockKeySalt(const MemoryBuffer& data, std::uint64_t offset, std::uint64_t size, unsigned char* salt);
// DecodeBlock with the record's item key derived already from password and its salt (crypto::KDF_ITEM_KEY_SIZE
// bytes at key); a null key derives it as the form above does. Same plaintext, same errors.
std::uint64_t DecodeBlock(const MemoryBuffer& data, std::uint64_t offset, std::uint64_t size,
                          const CleanString& password, const unsigned char* key, MemoryBuffer& out,
                          MemoryBuffer& scratch);

}  // namespace zel
