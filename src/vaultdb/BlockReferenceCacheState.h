#pragma once

// zel::BlockReferenceCacheState: the state of a restore's reference record of one block (blockreferences.type).
// States are ordered by value: an update of a record takes effect only when its state is greater than the stored
// one, so a record can only move up this list.

#include <cstdint>

namespace zel {
namespace BlockReferenceCacheState {
enum Type : std::int32_t {
  // As counted at the start of the restore: no copy of the block is known.
  Counted = 0,
  // A copy of the block lies at the record's path and offset.
  Cached = 1,
};
}  // namespace BlockReferenceCacheState
}  // namespace zel
