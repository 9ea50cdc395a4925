#pragma once

// zel::SnapshotStats: a summary of a whole vault database. Retained means a cleanup index that never expires
// (present in the latest snapshot, or kept indefinitely); expiring means every other cleanup index. Bytes are the
// stored sizes of file versions and of block records. A plain value, all zero when made.

#include <cstdint>

namespace zel {

struct SnapshotStats {
  std::int64_t mRetainedFileCount = 0;
  std::int64_t mExpiringFileCount = 0;
  std::int64_t mRetainedFileBytes = 0;
  std::int64_t mExpiringFileBytes = 0;
  std::int64_t mRetainedBlockBytes = 0;
  std::int64_t mExpiringBlockBytes = 0;
  // The garbage of all bundles as last measured (bundles.garbagesize).
  std::int64_t mGarbageBytes = 0;
};

}  // namespace zel
