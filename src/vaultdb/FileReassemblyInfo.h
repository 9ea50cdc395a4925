#pragma once

// zel::FileReassemblyInfo: one block position of a stored file, as the restore reads it back: which block, and
// where its record lies (bundle, offset of the flags byte, record length with that byte). A block without a
// blocks row keeps the bundle id INVALID_BUNDLE_ID, which the block cache reports as a missing block.
// A plain value: copied freely, no locks.

#include "vaultdb/VaultDbTypes.h"

#include <cstdint>

namespace zel {

struct FileReassemblyInfo {
  std::int64_t mBlockId = INVALID_BLOCK_ID;
  std::int64_t mBundleId = INVALID_BUNDLE_ID;
  std::int64_t mBundleOffset = 0;
  std::int64_t mSize = 0;
};

}  // namespace zel
