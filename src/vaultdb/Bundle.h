#pragma once

// zel::Bundle: one bundle being packed (backup) or rebuilt (repacking): its bytes and the blocks in them.
//
// Bundle object format: nothing but block records, back to back in the order they were added; no header, trailer,
// padding or index, so the object's length is the bundle's size. A block record is one flags byte and the payload:
//   0x01  compressed: the payload (after decryption when 0x04 is set too) is one zlib stream (level 7)
//   0x02  reserved, never written; readers refuse it
//   0x04  encrypted: the payload is one encrypted-data message without the HMAC trailer
// so the bytes written are 0x00, 0x01, 0x04 and 0x05. A record's length is not in the bundle: the vault database
// keeps each block's size (header included) and offset (of the header byte). The bundle's integrity value is the
// lower-case hexadecimal MD5 of all its bytes.
//
// The data buffer is reserved at 0xA80000 bytes (where bundles are closed; a bundle made without an id reserves
// them when ReserveForWriting is called), may grow to 200 MiB, and wipes what it frees. Reset keeps the buffer, so
// one allocation serves every bundle of a backup.
//
// Cost: AddBlock is two copies into the reserved buffer and one map insert: no allocation beyond the map node until
// the buffer is full (about 20 GB/s for 64 KiB blocks, bench/VaultDbBench.cpp).
//
// Errors: AddBlock with a payload that is not locked, or growth beyond 200 MiB, fails the buffer's check (9001).
// Threads: no locks; filled by one thread. An upload takes the bundle over (the move constructor hands it the buffer,
// no bytes are copied); the filler goes on with a spare buffer (TakeBuffer and UseBuffer pass one back) or a new
// reserve. The copy constructor copies the bytes written, not the reserve.

#include "foundation/MemoryBuffer.h"
#include "vaultdb/Block.h"
#include "vaultdb/VaultDbTypes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace zel {

class Bundle {
 public:
  // Digest text of a block's plain data -> the block.
  using BlockMap = std::unordered_map<std::string, Block>;

  static constexpr std::uint64_t RESERVED_CAPACITY = 0xA80000;
  static constexpr std::uint64_t MAX_CAPACITY = 0xC800000;

  Bundle();
  explicit Bundle(std::int64_t bundleId);
  // A deep, independent copy.
  Bundle(const Bundle& other);
  // Takes everything over, the buffer included; the other is left as a new Bundle() (inline bytes only).
  Bundle(Bundle&& other);
  Bundle& operator=(const Bundle& other) = delete;

  std::int64_t GetId() const { return mId; }
  void SetId(std::int64_t bundleId) { mId = bundleId; }
  // Bytes written: also the offset of the next record.
  std::uint64_t GetSize() const { return mSize; }
  void SetSize(std::uint64_t size) { mSize = size; }
  MemoryBuffer& GetData() { return *mData; }
  const MemoryBuffer& GetData() const { return *mData; }
  BlockMap& GetBlocks() { return mBlocks; }
  const BlockMap& GetBlocks() const { return mBlocks; }
  const std::string& GetUploadGroup() const { return mUploadGroup; }
  void SetUploadGroup(const std::string& group) { mUploadGroup = group; }

  bool IsValid() const { return mId != INVALID_BUNDLE_ID; }
  // Id none, size 0, no blocks; the buffer stays and the next bundle is written over it.
  void Reset();
  // Gives an empty bundle (size 0) its full reserve, once: a bundle made without an id keeps only the buffer's
  // inline bytes until then.
  void ReserveForWriting();
  // Whether the buffer holds the full reserve.
  bool HasReserve() const { return mData->GetCapacity() >= RESERVED_CAPACITY; }
  // Hands the buffer out to be written over by another bundle (UseBuffer); this one is left as a new Bundle().
  std::unique_ptr<MemoryBuffer> TakeBuffer();
  // An empty bundle (size 0) writes over the spare from now on when the spare holds the reserve and is not locked;
  // otherwise the spare is dropped (it wipes what it held as it goes). Null is ignored.
  void UseBuffer(std::unique_ptr<MemoryBuffer> spare);
  // The id of the block added under the digest; INVALID_BLOCK_ID when there is none.
  std::int64_t FindBlockId(const std::string& digest) const;

  // Appends one record: the header bytes, then the payload's locked bytes; records the block under the digest
  // (a digest already present keeps its first block).
  void AddBlock(std::int64_t blockId, const unsigned char* header, int headerLength, const MemoryBuffer& payload,
                const std::string& digest, std::int64_t rebaseBlockId);

 private:
  std::string mUploadGroup;
  std::int64_t mId;
  // Always set; a pointer so that an upload can take it over and ReserveForWriting can replace it with a buffer of
  // exactly the reserve.
  std::unique_ptr<MemoryBuffer> mData;
  std::uint64_t mSize;
  BlockMap mBlocks;
};

}  // namespace zel
