#pragma once

// Vault helpers shared by the engines: the free-space check before and during a backup or restore, and the
// bundle id behind the name of a bundle object.
//
// Free space: the volume that holds a file system's working directory must keep a minimum free for the kind of
// operation, plus the bytes the operation still needs. The minimum is the integer (MiB) under the operation
// type's name in the configuration section "SystemPreferences.Environment.MinimumDiskSpaceMb" (dots in the name
// separate nested keys), else the built-in 500 MiB, or 0 for the operation type "null". A configured value that
// is missing, not an integer, negative or too large for a byte count keeps the built-in minimum (logged at INFO).
// Too few free inodes (fewer than the operation needs, on a file system that counts them) is logged at ERROR
// only.
//
// Errors: 3042 (DiskFull) "insufficient disk space on \"<dir>\" to perform <type>; actual: <free> expected:
// <needed>"; errors of the free-space and inode queries are logged at ERROR and pass unchanged. A retry helps
// only once space has been freed.
//
// Threads: no state of their own; any thread. The configuration is read through its own lock.

#include "fs/AbstractFs.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace zel {

class Path;

// The minimum kept free when the configuration names none: 524288000 bytes (500 MiB). The restore's block cache
// empties its paged bundles below it.
std::uint64_t GetDefaultMinimumDiskSpace();

// Where VerifyFreeSpace reads the configuration and asks the volume. The defaults are the process-wide
// configuration and zel::Environment; tests give their own.
struct DiskSpaceProbe {
  // The section "SystemPreferences.Environment.MinimumDiskSpaceMb" (an empty tree when there is none).
  std::function<boost::property_tree::ptree()> minimums;
  // Free bytes of the volume that holds the path.
  std::function<std::uint64_t(const Path&)> freeBytes;
  // Total and free inodes of that volume (both 0 where the file system does not count them).
  std::function<void(const Path&, std::uint64_t& total, std::uint64_t& free)> inodes;
  // Free bytes and inodes of the volume of a folder the file system holds open (the path: the folder's), in one
  // query; false when the file system holds no folders. Not set, or false: freeBytes and inodes of the path answer.
  std::function<bool(AbstractFs& fs, int folder, const Path& path, AbstractFs::VolumeSpace& out)> heldVolume;

  static DiskSpaceProbe System();
};

// The free-space checks of one operation: the minimum is read from the configuration once, when the object is made
// (logged as VerifyFreeSpace logs it), and each check then asks the volume alone, as VerifyFreeSpace does (the same
// outcome, errors and log lines). The probe is borrowed: it must outlive the object.
class FreeSpaceCheck {
 public:
  FreeSpaceCheck(std::string operationType, const DiskSpaceProbe& probe);
  std::uint64_t Minimum() const { return mMinimum; }
  // The volume that holds directory (an existing folder).
  void Verify(std::uint64_t bytesNeeded, const Path& directory, std::uint64_t requiredInodes) const;
  // The volume of the folder fs holds open as folder (directory: its path), in one query where the probe has one.
  void Verify(std::uint64_t bytesNeeded, AbstractFs& fs, int folder, const Path& directory,
              std::uint64_t requiredInodes) const;

 private:
  // The probe's answers for the path.
  void AskPath(const Path& directory, AbstractFs::VolumeSpace& space) const;
  void Check(std::uint64_t bytesNeeded, const Path& directory, std::uint64_t requiredInodes,
             const std::function<void(AbstractFs::VolumeSpace&)>& query) const;

  const std::string mOperationType;
  const DiskSpaceProbe& mProbe;
  std::uint64_t mMinimum;
};

// Returns when the volume of fs's working directory has room for the operation; 3042 otherwise.
void VerifyFreeSpace(std::uint64_t bytesNeeded, std::string operationType, AbstractFsPtr fs,
                     const std::uint64_t requiredInodes);
void VerifyFreeSpace(std::uint64_t bytesNeeded, std::string operationType, AbstractFsPtr fs,
                     const std::uint64_t requiredInodes, const DiskSpaceProbe& probe);
// The same for the volume that holds directory (an existing folder).
void VerifyFreeSpace(std::uint64_t bytesNeeded, std::string operationType, const Path& directory,
                     const std::uint64_t requiredInodes, const DiskSpaceProbe& probe);

// The id of a bundle object: its last path component when that is exactly ten decimal digits, else -1 (with a
// WARN line). Never throws for a bad name.
std::int64_t GetBundleId(const Path& path);

}  // namespace zel
