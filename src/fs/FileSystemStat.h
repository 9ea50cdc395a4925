#pragma once

// zel::FileSystemStat: the sizes of the volume or store that holds a path, as zel::AbstractFs::StatFs fills
// them. A plain value.

#include <cstdint>

namespace zel {

struct FileSystemStat {
  std::uint64_t mTotalSize = 0;  // bytes
  std::uint64_t mUsedSize = 0;   // bytes: the total less what the calling user may still use
};

}  // namespace zel
