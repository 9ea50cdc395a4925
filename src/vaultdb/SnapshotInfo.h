#pragma once

// zel::SnapshotInfo: one completed snapshot as the cleanup report lists it. A plain value.

#include <cstdint>

namespace zel {

struct SnapshotInfo {
  SnapshotInfo(std::int64_t snapshotId, std::int64_t startDate) : mSnapshotId(snapshotId), mStartDate(startDate) {}

  std::int64_t mSnapshotId;
  // Seconds since 1970-01-01 UTC.
  std::int64_t mStartDate;
};

inline bool operator==(const SnapshotInfo& a, const SnapshotInfo& b) {
  return a.mSnapshotId == b.mSnapshotId && a.mStartDate == b.mStartDate;
}

}  // namespace zel
