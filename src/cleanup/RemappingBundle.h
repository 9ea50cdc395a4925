#pragma once

// zel::RemappingBundle: one new bundle of a repacking plan while it is filled with live blocks of old bundles: the
// cleanup-index group it receives (the smaller of a block's cleanup index and the run's current index + 53), its
// id, and the bytes placed in it so far, which are also the offset of the next block placed in it. A plain value,
// without ordering or comparison.

#include "vaultdb/VaultDbTypes.h"

#include <cstdint>

namespace zel {

struct RemappingBundle {
  // Group 0, no bundle, nothing placed.
  RemappingBundle() = default;
  // A new empty bundle of a group.
  RemappingBundle(std::int32_t cleanupIndexGroup, std::int64_t bundleId)
      : mCleanupIndexGroup(cleanupIndexGroup), mBundleId(bundleId) {}

  std::int32_t mCleanupIndexGroup = 0;
  std::int64_t mBundleId = INVALID_BUNDLE_ID;
  std::uint64_t mSize = 0;
};

}  // namespace zel
