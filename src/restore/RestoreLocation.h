#pragma once

// Where a restored item goes, and which item paths a restore refuses. Free functions without state; any thread.
//
// MapRestoreLocation: the destination directory of an item from its recorded parent folder.
//   - no destination folder: the parent folder itself, in the destination's path style (items go back where they
//     were backed up from);
//   - with a destination folder D: D followed by the parent folder; a Windows parent loses its drive letter
//     (C:\Users\Ann -> D\Users\Ann), unless keepDriveFolder is set, when the letter becomes a folder of its own
//     (D\C\Users\Ann). The restore keeps the drive folder when it has two or more inclusion filters or when the
//     selection spans more than one drive, so that C:\x\f and D:\x\f never land on one path.
//
// CheckItemPath: parent folders and names come from a downloaded vault. A component "." or ".." would move the item
// out of its place (and out of the destination folder), an empty name or one holding a separator would name another
// entry: 5007 "Refusing to restore an item with this path {path=...}".

#include "foundation/Path.h"

#include <string>

namespace zel {

Path MapRestoreLocation(const Path& destination, const Path& parentPath, bool keepDriveFolder,
                        PathStyle::Type destinationStyle);

void CheckItemPath(const Path& parentPath, const std::string& name);

}  // namespace zel
