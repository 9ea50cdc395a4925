#pragma once

// zel::Environment::ProtectedPathChecker: decides whether a path is one the agent never backs up and never offers
// for browsing. It keeps four process-wide lists of paths and names, in the host's path style:
//   root      leaf names protected directly under a volume root ("pagefile.sys", "$recycle.bin", ...)
//   prefix    beginnings of leaf names protected anywhere ("ntuser.dat")
//   global    leaf names protected anywhere ("desktop.ini", "thumbs.db")
//   fullpath  folders protected with everything under them: the agent's all-users, temporary, data and database
//             folders and the account's cache folder (special folders the host has no counterpart for are left
//             out rather than added empty)
// The lists are empty until the first rebuild; until then no path is protected.
//
// Threads: any thread may check and any thread may rebuild, at the same time. A rebuild builds a complete new set
// of lists and swaps it in under a lock; a check works on the set that was current when it began, so it never
// sees a half-built list. A rebuild that throws leaves the previous set in place.

#include "foundation/Path.h"
#include "os/Environment.h"

#include <memory>
#include <vector>

namespace zel {

class Environment::ProtectedPathChecker {
 public:
  // One immutable set of the four lists.
  struct Lists {
    std::vector<Path> root;
    std::vector<Path> prefix;
    std::vector<Path> global;
    std::vector<Path> fullpath;
  };

  // Rebuilds the lists (as InitializeBlacklists) and logs their sizes at WARN. Throws what the rebuild throws.
  ProtectedPathChecker();

  // True when the path is protected; the first matching rule decides and names itself in a DEBUG line. Never
  // throws but std::bad_alloc: a path without a root skips the root rule, and a path of another style than the
  // lists is compared in the lists' style.
  static bool IsProtectedPath(const Path& path);

  // Builds a new set of lists, asking the facade for the folders anew, and makes it current. An exception from a
  // folder lookup (std::filesystem::filesystem_error when a folder cannot be made, zel::Exception from the lower
  // layers) reaches the caller and leaves the current set as it was.
  static void InitializeBlacklists();

  // The current set; never null (empty lists before the first rebuild). The set never changes once published.
  static std::shared_ptr<const Lists> GetLists();

  // Makes the lists empty again, as at process start. For tests.
  static void ResetLists();
};

}  // namespace zel
