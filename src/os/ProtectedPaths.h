#pragma once

// zel::Environment::ProtectedPathChecker: decides whether a path is one the agent never backs up and never offers
// for browsing. It keeps four process-wide lists of paths and names, in the host's path style:
//   root      leaf names protected directly under the root ("swapfile", ...)
//   prefix    beginnings of leaf names protected anywhere
//   global    leaf names protected anywhere
//   fullpath  folders protected with everything under them: the agent's all-users, temporary, data and database
//             folders and the account's cache folder (special folders the host has no counterpart for are left
//             out rather than added empty), then the host's system folders
// What the host adds is its own (ProtectedPaths.Linux.cpp): on Linux the root names "swapfile" and "swap.img"
// (swap files hold pages of memory, as the Windows page file does), no prefixes or global names (the Windows ones
// name Windows' own files, which on this host are ordinary user files), and the folders /proc, /sys, /dev, /run,
// the registry store's folder and every other mount point of a kernel file system that the mount table names
// (devtmpfs, proc, sysfs, cgroup, debugfs and the like).
// Besides the lists, a path that exists on one of the kernel's own file systems (proc, sysfs, cgroup, debugfs,
// tracefs, securityfs, bpf, devpts and the like, told by statfs) is protected wherever it is mounted, also when
// mounted after the last rebuild: a backup must never read /proc/kcore, and a walk never descends into them.
// The lists are empty until the first rebuild; until then no path is protected, the file-system rule included.
//
// Threads: any thread may check and any thread may rebuild, at the same time. A rebuild builds a complete new set
// of lists and swaps it in under a lock; a check works on the set that was current when it began, so it never
// sees a half-built list. A rebuild that throws leaves the previous set in place.
//
// Cost: a check compares the path with the lists and, for an absolute path of this host, reads the entry's status
// (fstatat); only an entry with an anonymous device (the kernel's file systems, but also tmpfs, overlays, btrfs and
// network file systems) has its file system asked about as well (open with O_PATH, fstatfs, close);
// IsProtectedOnOrdinaryFileSystem compares only.

#include "foundation/Path.h"
#include "os/Environment.h"

#include <cstdint>
#include <memory>
#include <string>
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
    // Paths on the kernel's own file systems are protected wherever those are mounted.
    bool systemFileSystems = false;
  };

  // Rebuilds the lists (as InitializeBlacklists) and logs their sizes at WARN. Throws what the rebuild throws.
  ProtectedPathChecker();

  // True when the path is protected; the first matching rule decides and names itself in a DEBUG line. Never
  // throws but std::bad_alloc: a path without a root skips the root rule, and a path of another style than the
  // lists is compared in the lists' style.
  static bool IsProtectedPath(const Path& path);
  // IsProtectedPath's answer for a path known to lie on a file system that is none of the kernel's own: the lists
  // only, without asking the kernel. A walk knows that of an entry on the device of a folder it has checked
  // (GetSystemFileSystem with the device); the answer is the same, and a folder's entries cost no system call.
  static bool IsProtectedOnOrdinaryFileSystem(const Path& path);

  // Builds a new set of lists, asking the facade for the folders anew, and makes it current. An exception from a
  // folder lookup (std::filesystem::filesystem_error when a folder cannot be made, zel::Exception from the lower
  // layers) reaches the caller and leaves the current set as it was.
  static void InitializeBlacklists();

  // The current set; never null (empty lists before the first rebuild). The set never changes once published.
  static std::shared_ptr<const Lists> GetLists();

  // Makes the lists empty again, as at process start; or makes the given set current. For tests.
  static void ResetLists();
  static void UseLists(std::shared_ptr<const Lists> lists);

  // The name of the kernel file system that holds the path (not following a last link), or empty when the path
  // lies on another one or cannot be seen. Never throws but std::bad_alloc. With a device, also the device (st_dev)
  // of the very entry whose file system was told, or 0 when it could not be seen.
  static std::string GetSystemFileSystem(const Path& path);
  static std::string GetSystemFileSystem(const Path& path, std::uint64_t& device);

 private:
  // The host's own entries, added to a set being built (ProtectedPaths.<host>.cpp).
  static void AddHostLists(Lists& lists);
  static bool IsProtectedPath(const Path& path, bool askKernel);
  static std::string GetSystemFileSystem(const Path& path, std::uint64_t* device);
};

}  // namespace zel
