// The protected paths of a Linux host: its swap files, its system folders, the registry store's folder, and
// whatever lies on one of the kernel's own file systems.

#include "os/ProtectedPaths.h"

#include "foundation/Checks.h"
#include "os/Drives.h"
#include "os/Registry.h"

#include <linux/magic.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace zel {
namespace {

constexpr const char* kRootNames[] = {"swapfile", "swap.img"};
constexpr const char* kSystemFolders[] = {"/proc", "/sys", "/dev", "/run"};

struct SystemFileSystem {
  std::uint64_t magic;  // statfs's f_type; 0 where the type shares another's (devtmpfs is a tmpfs to statfs)
  const char* name;     // the type in the mount table
};

// The kernel's own file systems: views of processes, devices, kernel objects and memory, never data anyone backs
// up, and some of them endless or harmful to read.
constexpr SystemFileSystem kSystemFileSystems[] = {
    {PROC_SUPER_MAGIC, "proc"},     {SYSFS_MAGIC, "sysfs"},         {0, "devtmpfs"},
    {DEVPTS_SUPER_MAGIC, "devpts"}, {CGROUP_SUPER_MAGIC, "cgroup"}, {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {DEBUGFS_MAGIC, "debugfs"},     {TRACEFS_MAGIC, "tracefs"},     {SECURITYFS_MAGIC, "securityfs"},
    {PSTOREFS_MAGIC, "pstore"},     {BPF_FS_MAGIC, "bpf"},          {EFIVARFS_MAGIC, "efivarfs"},
    {SELINUX_MAGIC, "selinuxfs"},   {SMACK_MAGIC, "smackfs"},       {BINFMTFS_MAGIC, "binfmt_misc"},
    {HUGETLBFS_MAGIC, "hugetlbfs"}, {NSFS_MAGIC, "nsfs"},           {0x62656570, "configfs"},
    {0x65735543, "fusectl"},        {0x19800202, "mqueue"},         {0x67596969, "rpc_pipefs"},
};

bool IsSystemFileSystemType(std::string_view type) {
  return std::any_of(std::begin(kSystemFileSystems), std::end(kSystemFileSystems),
                     [type](const SystemFileSystem& system) { return type == system.name; });
}

bool IsUnder(const std::vector<Path>& folders, const Path& path) {
  return std::any_of(folders.begin(), folders.end(), [&path](const Path& folder) { return folder.IsAncestorOf(path); });
}

}  // namespace

void Environment::ProtectedPathChecker::AddHostLists(Lists& lists) {
  for (const char* name : kRootNames) {
    lists.root.emplace_back(name);
  }
  std::vector<Path> system;
  for (const char* folder : kSystemFolders) {
    system.emplace_back(folder);
  }
  system.emplace_back(regstore::GetRootFolder());
  // Mount points of kernel file systems outside those folders; statfs cannot tell a devtmpfs from a tmpfs.
  for (const MountEntry& entry : ReadMountTable()) {
    const Path point(entry.mountPoint);
    if (IsSystemFileSystemType(entry.fsType) && point.HasRoot() && !IsUnder(system, point)) {
      system.push_back(point);
    }
  }
  for (const Path& folder : system) {
    lists.fullpath.push_back(folder);
    ZEL_LOG_TRACE("added path " << folder);
  }
  lists.systemFileSystems = true;
}

std::string Environment::ProtectedPathChecker::GetSystemFileSystem(const Path& path) {
  return GetSystemFileSystem(path, nullptr);
}

std::string Environment::ProtectedPathChecker::GetSystemFileSystem(const Path& path, std::uint64_t& device) {
  return GetSystemFileSystem(path, &device);
}

std::string Environment::ProtectedPathChecker::GetSystemFileSystem(const Path& path, std::uint64_t* device) {
  if (device != nullptr) {
    *device = 0;
  }
  if (path.GetStyle() != PathStyle::Unix || !path.HasRoot() || path.GetText().find('\0') != std::string::npos) {
    return std::string();
  }
  // The entry itself, not what a link at its end points to: a link is backed up as a link wherever it points.
  // None of the kernel's own file systems has a block device behind it: each has an anonymous device number, whose
  // major number is 0. An entry whose device has another major number lies on a disk's file system, and one read of
  // its status tells so; a walk asks this of every folder it lists.
  struct stat status {};
  if (::fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::string();
  }
  if (major(status.st_dev) != 0) {
    if (device != nullptr) {
      *device = static_cast<std::uint64_t>(status.st_dev);
    }
    return std::string();
  }
  const int descriptor = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    return std::string();
  }
  struct statfs info {};
  int result = ::fstatfs(descriptor, &info);
  struct stat entry {};
  // The device of the same entry the file system was told of, through the same descriptor.
  if (result == 0 && device != nullptr && ::fstat(descriptor, &entry) == 0) {
    *device = static_cast<std::uint64_t>(entry.st_dev);
  }
  ::close(descriptor);
  if (result != 0) {
    return std::string();
  }
  const auto magic = static_cast<std::uint64_t>(info.f_type) & 0xFFFFFFFFu;
  for (const SystemFileSystem& system : kSystemFileSystems) {
    if (system.magic != 0 && system.magic == magic) {
      return system.name;
    }
  }
  return std::string();
}

}  // namespace zel
