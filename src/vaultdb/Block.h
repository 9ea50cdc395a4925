#pragma once

// zel::Block: where one block lies in its bundle. A block record in a bundle is one flags byte followed by the
// payload; size counts that header byte and offset is the header byte's position. The same record describes a
// block row of the vault database (a listing of a bundle's blocks, a lookup by id).
//
// A plain value: copied freely, no locks.

#include "vaultdb/VaultDbTypes.h"

#include <cstdint>

namespace zel {

class Block {
 public:
  // The length of a block record's flags byte.
  static constexpr std::int64_t HEADER_SIZE = 1;

  Block() = default;
  Block(std::int64_t id, std::int64_t size, std::int64_t offset, std::int64_t rebaseBlockId)
      : mId(id), mSize(size), mOffset(offset), mRebaseBlockId(rebaseBlockId) {}

  void Set(std::int64_t id, std::int64_t size, std::int64_t offset, std::int64_t rebaseBlockId) {
    *this = Block(id, size, offset, rebaseBlockId);
  }

  std::int64_t GetId() const { return mId; }
  // The record's length, or the payload's without the header.
  std::int64_t GetSize(bool includeHeader) const { return includeHeader ? mSize : mSize - HEADER_SIZE; }
  // The header byte's offset in the bundle, or the first payload byte's.
  std::int64_t GetOffset(bool includeHeader) const { return includeHeader ? mOffset : mOffset + HEADER_SIZE; }
  // The block (marked not valid in the vault) that this one replaces; INVALID_BLOCK_ID when none.
  std::int64_t GetRebaseBlockId() const { return mRebaseBlockId; }
  bool HasRebaseBlockId() const { return mRebaseBlockId != INVALID_BLOCK_ID; }

 private:
  std::int64_t mId = INVALID_BLOCK_ID;
  std::int64_t mSize = 0;
  std::int64_t mOffset = 0;
  std::int64_t mRebaseBlockId = INVALID_BLOCK_ID;
};

}  // namespace zel
