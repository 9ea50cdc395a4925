#pragma once

// zel::BlockToRepack: one live block of a bundle being repacked: its id, where its record lies in the old bundle
// (offset of the flags byte, record length with that byte) and its cleanup index. A plain value.

#include "vaultdb/VaultDbTypes.h"

#include <cstdint>

namespace zel {

struct BlockToRepack {
  std::int64_t mBlockId = INVALID_BLOCK_ID;
  std::int64_t mBundleOffset = 0;
  std::int64_t mSize = 0;
  std::int32_t mCleanupIndex = 0;
};

}  // namespace zel
