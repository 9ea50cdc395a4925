#pragma once

// zel::FoundFile: one finding of a backup's search phase as the vault database hands it back (one row of the
// search work tables, with the path of its directory), and the statuses a finding can have. A plain value record;
// its backup file id doubles as the cursor of zel::VaultDb::GetNextFoundFile.

#include "vaultdb/VaultDbTypes.h"

#include <cstdint>
#include <string>

namespace zel {

// Every status but Invalid is one bit, so a set of statuses is the OR of its members (a mask).
namespace FoundFileStatus {
enum Type : std::int32_t {
  Invalid = 0,    // never recorded
  New = 1,        // absent from the previous snapshot's listing of its directory
  Missing = 2,    // in the previous snapshot but not found (also every current file of a directory never entered)
  Updated = 4,    // differs from its stored version, or that version is not valid and is backed up again
  Unchanged = 8,  // equal to its stored version
};
}  // namespace FoundFileStatus

struct FoundFile {
  // The finding's id in the work table (ascending in order of insertion); -1 starts a walk at the first one.
  std::int64_t mBackupFileId = -1;
  // The stored version the finding refers to (Missing, Updated); INVALID_FILE_ID otherwise.
  std::int64_t mOldFileId = INVALID_FILE_ID;
  std::uint64_t mSize = 0;
  // The path text of the finding's directory; the entry's full path is mPath with mFilename appended.
  std::string mPath;
  std::string mFilename;
  VaultFileType::Type mType = static_cast<VaultFileType::Type>(-1);
  FoundFileStatus::Type mStatus = FoundFileStatus::New;
};

}  // namespace zel
