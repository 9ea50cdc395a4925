#pragma once

// The host's drives. Linux has no drive letters: its volumes are the mount points of the mount table
// (/proc/self/mountinfo), and each stands where a Windows host lists a drive root. The mount's file-system type
// decides which of Windows' drive types it plays, so that callers keep filtering with Windows' type masks:
//   remote (4)     network file systems (nfs, cifs, sshfs, ceph, ...)
//   CD-ROM (5)     iso9660, udf
//   fixed (3)      disk file systems (ext4, xfs, btrfs, vfat, ntfs, overlay, ...)
//   unknown (0)    everything else: the kernel's pseudo file systems (proc, sysfs, cgroup, devpts, ...), squashfs
//                  images, unrecognised types, and memory file systems (tmpfs, ramfs), which on Linux hold the
//                  system's run-time state (/run, /dev/shm, /sys/fs/cgroup) rather than volumes anyone backs up
// No mount plays a removable drive, a RAM disk or a drive without root directory.
//
// Free functions without state; callable from any thread. They throw nothing but std::bad_alloc.

#include <string>
#include <vector>

namespace zel {

// One line of the mount table.
struct MountEntry {
  unsigned int major = 0;  // the device of the mounted file system (st_dev of its files)
  unsigned int minor = 0;
  std::string mountPoint;  // with the table's octal escapes (\040 for a blank, ...) decoded
  std::string fsType;
  std::string source;  // the mounted device or resource, decoded; "none" and the like for pseudo file systems
};

// The entries of a mountinfo text, in its order. A line without the fields of the format is skipped.
std::vector<MountEntry> ParseMountInfo(const std::string& text);
// The entries of /proc/self/mountinfo; none when it cannot be read.
std::vector<MountEntry> ReadMountTable();

namespace windows {

namespace DriveType {
enum Type : unsigned int {
  Unknown = 0,
  NoRootDirectory = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6,
};
}  // namespace DriveType

DriveType::Type GetDriveType(const MountEntry& entry);

// Appends the mount point of every mount whose drive type, ANDed with typeMask, is not 0, sorted by text and
// each once (a point mounted over several times counts once). The form with a table takes its entries instead of
// the host's.
void ListDrives(unsigned int typeMask, std::vector<std::string>& drives);
void ListDrives(unsigned int typeMask, const std::vector<MountEntry>& table, std::vector<std::string>& drives);

}  // namespace windows
}  // namespace zel
