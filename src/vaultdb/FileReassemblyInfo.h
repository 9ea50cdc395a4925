#pragma once

// zel::FileReassemblyInfo: one block position of a stored file, as the restore reads it back: which block, and
// where its record lies (bundle, offset of the flags byte, record length with that byte). A block without a
// blocks row keeps the bundle id INVALID_BUNDLE_ID, which the block cache reports as a missing block.
// A plain value: copied freely, no locks.

#include "vaultdb/VaultDbTypes.h"

#include <cstdint>
#include <vector>

namespace zel {

struct FileReassemblyInfo {
  std::int64_t mBlockId = INVALID_BLOCK_ID;
  std::int64_t mBundleId = INVALID_BUNDLE_ID;
  std::int64_t mBundleOffset = 0;
  std::int64_t mSize = 0;
};

// The block lists of a run of file ids, as one query gives them (VaultDb::GetReassemblyInfoFromFileId): every file id
// from mFirst to mLast has its list here, an empty one for a file without positions. Read-only once filled.
struct FileBlockLists {
  std::int64_t mFirst = 0;
  // Below mFirst: the run is empty.
  std::int64_t mLast = -1;
  // The file id of each position, ascending; each file's positions in order.
  std::vector<std::int64_t> mFileIds;
  std::vector<FileReassemblyInfo> mPositions;

  bool Covers(std::int64_t fileId) const { return fileId >= mFirst && fileId <= mLast; }
  // Replaces blocks by the list of a file the run covers, as VaultDb::GetReassemblyInfoForFileId gives it, with the
  // same WARN line for each position whose block has no row (VaultDb.Restore.cpp). 9001 for a file not covered.
  void Get(std::int64_t fileId, std::vector<FileReassemblyInfo>& blocks) const;
};

}  // namespace zel
