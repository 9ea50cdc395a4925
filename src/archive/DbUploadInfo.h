#pragma once

// zel::DbUploadInfo: what one upload of the vault-database archive reports. A plain record; one thread.

#include <cstdint>

namespace zel {

struct DbUploadInfo {
  std::uint64_t bytes = 0;   // size of the archive file sent (compressed, and encrypted when the volume is)
  std::int64_t seconds = 0;  // the transfer alone (the delta or the whole write), whole seconds rounded down
};

}  // namespace zel
