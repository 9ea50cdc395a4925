// The Linux layer of the local file system: opening, reading, writing and closing files, the status of a path,
// volume sizes and labels, folder listings and the drive list.

#include "fs/WindowsFs.h"

#include "foundation/BinaryStream.h"
#include "foundation/Checks.h"
#include "foundation/FileNames.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/SafeInt.h"
#include "fs/WinLink.h"
#include "os/Drives.h"
#include "os/Helpers.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace zel {
namespace {

// A read of a large whole (a bundle, an archive) goes in large pieces; anything smaller (the backup's 32 KiB pieces of
// a file among them) in small ones: the buffer is cleared when made and when freed, which costs more than the system
// calls it saves on a small file.
constexpr std::uint64_t kReadChunk = 4096;
constexpr std::uint64_t kLargeReadChunk = 256 * 1024;
constexpr std::uint64_t kLargeRead = 1024 * 1024;
constexpr std::uint64_t kWriteChunk = 1024 * 1024;
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPrivateFileMode = 0600;
constexpr const char* kLabelFolder = "/dev/disk/by-label";
constexpr const char* kDriveMimeType = "application/folder";
// Drives of the types that Windows' mask 3 takes (no root directory, removable, fixed, CD-ROM, RAM disk).
constexpr unsigned int kDriveTypeMask = 3;

// The helpers below log where the class does.
const LoggerPtr& zelLogger() {
  static const LoggerPtr logger = GetNamedLogger("Windows");
  return logger;
}

// What the status of one entry carries, from statx or, where the kernel or a sandbox refuses statx, from lstat.
struct EntryStatus {
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t birthTime = 0;  // 0: the file system does not record it
  std::uint64_t device = 0;    // the device the entry lies on, whatever its kind
  // The inode is the raw number here; FillFileStat's caller decides whether it is kept.
  FileChangeStamp change;
};

// A time as nanoseconds since 1970; none when it does not fit 64 bits (beyond the years 1677 to 2262): each time
// of a stamp stands on its own, so one such time leaves the other one known.
std::optional<std::int64_t> ToNanoseconds(std::int64_t seconds, std::int64_t nanoseconds) {
  std::int64_t scaled = 0;
  std::int64_t out = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000000000}, &scaled) ||
      __builtin_add_overflow(scaled, nanoseconds, &out)) {
    return std::nullopt;
  }
  return out;
}

// 0 and the status, or the errno of the failure. Links are not followed. An empty name: the open file that directory
// is the descriptor of. fromServer: a network file system's status is asked of its server, not of the attributes
// the client keeps for a while (NFS for up to a minute), so that it shows a change another machine just made.
int ReadEntryStatus(int directory, const char* name, EntryStatus& status, bool fromServer = false) {
  const int emptyPath = *name == '\0' ? AT_EMPTY_PATH : 0;
  struct statx extended {};
  if (::statx(directory, name,
              AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | emptyPath | (fromServer ? AT_STATX_FORCE_SYNC : 0),
              STATX_BASIC_STATS | STATX_BTIME, &extended) == 0) {
    status.mode = extended.stx_mode;
    status.uid = extended.stx_uid;
    status.gid = extended.stx_gid;
    status.size = extended.stx_size;
    status.mtime = extended.stx_mtime.tv_sec;
    status.birthTime = (extended.stx_mask & STATX_BTIME) != 0 ? extended.stx_btime.tv_sec : 0;
    status.device = makedev(extended.stx_dev_major, extended.stx_dev_minor);
    if ((extended.stx_mask & STATX_MTIME) != 0) {
      status.change.mtimeNs = ToNanoseconds(extended.stx_mtime.tv_sec, extended.stx_mtime.tv_nsec);
    }
    if ((extended.stx_mask & STATX_CTIME) != 0) {
      status.change.ctimeNs = ToNanoseconds(extended.stx_ctime.tv_sec, extended.stx_ctime.tv_nsec);
    }
    if ((extended.stx_mask & STATX_INO) != 0) {
      status.change.inode = extended.stx_ino;
      status.change.device = makedev(extended.stx_dev_major, extended.stx_dev_minor);
    }
    return 0;
  }
  if (errno != ENOSYS && errno != EPERM) {
    return errno;
  }
  struct stat plain {};
  if (::fstatat(directory, name, &plain, AT_SYMLINK_NOFOLLOW | emptyPath) != 0) {
    return errno;
  }
  status.mode = plain.st_mode;
  status.uid = plain.st_uid;
  status.gid = plain.st_gid;
  status.size = static_cast<std::uint64_t>(plain.st_size);
  status.mtime = plain.st_mtim.tv_sec;
  status.device = plain.st_dev;
  status.change.mtimeNs = ToNanoseconds(plain.st_mtim.tv_sec, plain.st_mtim.tv_nsec);
  status.change.ctimeNs = ToNanoseconds(plain.st_ctim.tv_sec, plain.st_ctim.tv_nsec);
  status.change.inode = plain.st_ino;
  status.change.device = plain.st_dev;
  return 0;
}

// What the change stamps of a file system's files need from its type (one statfs).
struct FileSystemFacts {
  // It keeps a file's inode number for the file's life, across mounts: local disk file systems and tmpfs. Network
  // file systems (NFS, SMB) may take the number from a server that renumbers (SMB's "noserverino" makes them up),
  // user-space file systems often number files anew at every mount, and overlays may mix the numbers of their
  // layers: a number from any of those could make an unchanged file look new, so it is not kept.
  bool keepsInodeNumbers = false;
  // The step of its times where the type alone tells that it is coarse (FileChangeStamp::granularityNs); 0 where the
  // times themselves tell. FAT (msdos, vfat) keeps the modification time in two-second steps, exFAT in the same steps
  // with hundredths that not every writer fills, and neither keeps a status-change time of its own (the kernel gives
  // the modification time's). FUSE: a user-space server gives the times in the steps of its protocol (SFTP's are
  // whole seconds), and the kernel answers from the attributes it keeps for a second by default. A file system of
  // whole seconds (ext4 with 128-byte inodes, ext3, HFS+, ISO 9660) shows it in every time it gives, which
  // FileChangeStamp::Granularity reads: it needs no entry.
  std::int64_t timeGranularityNs = 0;
  // How far the clock that stamps its times may stand from this machine's (FileChangeStamp::clockAllowanceNs): a
  // network file system takes them from its server, a user-space one from whatever its server reads (a remote host
  // over SFTP, another machine's share), and a cluster file system from the node that made the change.
  std::int64_t clockAllowanceNs = 0;
};

FileSystemFacts ReadFileSystemFacts(int descriptor) {
  constexpr long kExt = 0xEF53;  // ext2, ext3, ext4
  constexpr long kXfs = 0x58465342;
  constexpr long kBtrfs = 0x9123683E;
  constexpr long kF2fs = 0xF2F52010;
  constexpr long kTmpfs = 0x01021994;
  constexpr long kZfs = 0x2FC12FC1;
  constexpr long kMsdos = 0x4D44;  // msdos and vfat
  constexpr long kExfat = 0x2011BAB0;
  constexpr long kFuse = 0x65735546;
  // Times from another machine's clock.
  constexpr long kRemoteClockTypes[] = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x01021997,  // 9p (v9fs)
      0x00C36400,  // Ceph
      0x5346414F,  // AFS
      0x6B414653,  // kAFS
      0x73757245,  // Coda
      0x564C,      // NCP
      0x0BD00BD0,  // Lustre
      0x01161970,  // GFS2
      0x7461636F,  // OCFS2
      0x47504653,  // GPFS
      0x19830326,  // BeeGFS
      0x20030528,  // OrangeFS
      0x786F4256,  // vboxsf (a virtual machine's host folders)
      kFuse,
  };
  FileSystemFacts facts;
  struct statfs status {};
  if (::fstatfs(descriptor, &status) != 0) {
    return facts;
  }
  const long type = static_cast<long>(status.f_type);
  facts.keepsInodeNumbers =
      type == kExt || type == kXfs || type == kBtrfs || type == kF2fs || type == kTmpfs || type == kZfs;
  if (type == kMsdos || type == kExfat) {
    facts.timeGranularityNs = FileChangeStamp::kCoarsestStepNs;
  } else if (type == kFuse) {
    facts.timeGranularityNs = FileChangeStamp::kSecondNs;
  }
  for (const long remote : kRemoteClockTypes) {
    if (type == remote) {
      facts.clockAllowanceNs = FileChangeStamp::kServerClockAllowanceNs;
    }
  }
  return facts;
}

// The stamp keeps its inode number only for a regular file on a device known to keep the numbers.
void KeepInodeOnlyOn(std::optional<std::uint64_t> stableDevice, FileStat& out) {
  const bool regular = !out.mIsDirectory && !out.mIsSymlink && S_ISREG(out.mAttributes.mMode);
  if (!regular || !stableDevice || out.mChange.device != *stableDevice) {
    out.mChange.inode = 0;
    out.mChange.device = 0;
  }
}

// The side-file flags of a record that Stat fills (the path as the file system names it): a data file's side file
// tells whether it is encrypted; a folder has none, which spares a walk one failed open per folder.
void FillSideFileFlags(const LocalFs& fs, const Path& nativePath, FileStat& out) {
  try {
    out.mIsEncrypted = !out.mIsDirectory && fs.IsEncrypted(nativePath);
  } catch (const Exception& e) {
    // In a user's folder "x.meta.json" is just a file of the user's: one that holds no side-file JSON must not
    // keep "x" from being listed and backed up. Reading a whole file still checks its side file strictly.
    if (e.GetErrorCode() != ExCode::MalformedData) {
      throw;
    }
    ZEL_LOG_DEBUG("Side file holds no metadata; taken as not encrypted {path=" << nativePath.GetText() << "}");
    out.mIsEncrypted = false;
  }
  out.mIsMetadataFile = !out.mIsDirectory && LocalFs::IsMetadataFile(nativePath);
}

// The text a link stores; empty, with a warning, when it cannot be read.
std::string ReadLinkTarget(int directory, const char* name) {
  try {
    return WinLink::ReadTarget(directory, name);
  }
  ZEL_CATCH_AND_LOG()
  return std::string();
}

// Fills a record for the entry name of the directory (AT_FDCWD and a whole path for Stat). Returns the errno of a
// failed status, 0 on success. The change stamp carries the raw inode number: the caller keeps it only where
// KeepInodeOnlyOn allows.
int FillFileStat(int directory, const char* name, const Path& entryPath, std::uint32_t attributeMask, FileStat& out,
                 bool fromServer = false) {
  EntryStatus status;
  if (const int error = ReadEntryStatus(directory, name, status, fromServer); error != 0) {
    return error;
  }
  out.mPath = entryPath;
  out.mAttributeMask = attributeMask;
  out.mSize = status.size;
  // Exactly what this host's metadata JSON carries, with the flags a read back of it gives.
  BasicFileAttributes& attributes = out.mAttributes;
  attributes.Reset(false);
  attributes.mMode = status.mode;
  attributes.mHasMode = status.mode != 0;
  attributes.mUid = status.uid;
  attributes.mHasUid = true;
  attributes.mGid = status.gid;
  attributes.mHasGid = true;
  attributes.mCtime = status.birthTime;
  attributes.mHasCtime = status.birthTime != 0;
  attributes.mMtime = status.mtime;
  attributes.mHasMtime = status.mtime != 0;
  out.mChange = status.change;
  out.mDevice = status.device;
  out.mIsDirectory = S_ISDIR(status.mode);
  out.mIsSymlink = S_ISLNK(status.mode);
  out.mIsJunction = false;
  if (out.mIsSymlink) {
    attributes.mTarget = ReadLinkTarget(directory, name);
    // A link to a folder is a folder link; a dangling link is a file link.
    struct stat through {};
    out.mIsDirectory = ::fstatat(directory, name, &through, 0) == 0 && S_ISDIR(through.st_mode);
  }
  out.UpdateMimeType();
  return 0;
}

// The name under /dev/disk/by-label with its escapes (\x20 for a blank) decoded.
std::string DecodeLabel(const std::string& name) {
  std::string label;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && std::isxdigit(name[i + 2]) &&
        std::isxdigit(name[i + 3])) {
      label += static_cast<char>(std::stoi(name.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      label += name[i];
    }
  }
  return label;
}

// The label of a block device, or empty.
std::string LabelOfDevice(dev_t device) {
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(kLabelFolder), ::closedir);
  if (!folder) {
    return std::string();
  }
  while (const struct dirent* entry = ::readdir(folder.get())) {
    struct stat status {};
    if (::fstatat(::dirfd(folder.get()), entry->d_name, &status, 0) == 0 && S_ISBLK(status.st_mode) &&
        status.st_rdev == device) {
      return DecodeLabel(entry->d_name);
    }
  }
  return std::string();
}

// The block device behind a file system, through the mount table: file systems such as btrfs give their files
// an anonymous device number, and only the table's source names the disk.
dev_t MountedDevice(dev_t device) {
  for (const MountEntry& entry : ReadMountTable()) {
    if (makedev(entry.major, entry.minor) != device) {
      continue;
    }
    struct stat source {};
    if (!entry.source.empty() && entry.source[0] == '/' && ::stat(entry.source.c_str(), &source) == 0 &&
        S_ISBLK(source.st_mode)) {
      return source.st_rdev;
    }
    break;
  }
  return device;
}

}  // namespace

std::string WindowsFs::GetFileSystemLabel(const Path& path) {
  ZEL_TRACE();
  const std::string native = windows::FilePathToExtendedPath(Absolute(path, mWorkingDirectory).ToString());
  struct stat status {};
  if (::stat(native.c_str(), &status) != 0) {
    const int error = errno;
    ZEL_THROW(ExCode::OsCallFailed,
              boost::format("GetVolumeInformation failed with %1% (%2%)") % windows::GetErrorMessage(error) % error);
  }
  const std::string label = LabelOfDevice(MountedDevice(status.st_dev));
  ZEL_LOG_DEBUG("volume name: " << label);
  return label;
}

void WindowsFs::StatFs(const Path& path, FileSystemStat& out) {
  ZEL_TRACE();
  const std::string native = windows::FilePathToExtendedPath(Absolute(path, mWorkingDirectory).ToString());
  struct statvfs info {};
  if (::statvfs(native.c_str(), &info) != 0) {
    const int error = errno;
    ZEL_THROW(ExCode::OsCallFailed, boost::format("Cannot read the volume size of \"%1%\": %2% (%3%)") % native %
                                        windows::GetErrorMessage(error) % error);
  }
  const SafeInt<std::uint64_t> total = SafeInt<std::uint64_t>(info.f_blocks) * info.f_frsize;
  const SafeInt<std::uint64_t> available = SafeInt<std::uint64_t>(info.f_bavail) * info.f_frsize;
  out.mTotalSize = total;
  out.mUsedSize = total - available;
}

std::uint64_t WindowsFs::GetFileSize(AbstractFileRefPtr ref) {
  ZEL_ASSERT_NOT_NULL(ref.get());
  struct stat status {};
  if (ref->IsOpen() && ::fstat(static_cast<int>(ref->GetHandle()), &status) == 0) {
    return static_cast<std::uint64_t>(status.st_size);
  }
  return GetFileSize(ref->GetPath());
}

std::uint64_t WindowsFs::GetFileSize(const Path& path) {
  const std::string native = windows::FilePathToExtendedPath(Absolute(path, mWorkingDirectory).ToString());
  struct stat status {};
  if (::stat(native.c_str(), &status) != 0) {
    ZEL_THROW(ExCode::FileNotFound, windows::GetLastErrorMessage());
  }
  return static_cast<std::uint64_t>(status.st_size);
}

bool WindowsFs::Stat(AbstractFileRefPtr ref, FileStat& out) {
  ZEL_ASSERT_NOT_NULL(ref.get());
  if (!ref->IsOpen()) {
    return Stat(ref->GetPath(), out);
  }
  // The open file's own status: what was read through the reference is that file's, whatever its path names by now
  // (another file renamed into its place, or nothing).
  const std::string native = windows::FilePathToExtendedPath(Absolute(ref->GetPath(), mWorkingDirectory).ToString());
  const Path nativePath(native);
  const int descriptor = static_cast<int>(ref->GetHandle());
  // What tells whether a file changed while it was read: on a file system whose times come from a server, the
  // server's own status.
  const FileSystemFacts facts = ReadFileSystemFacts(descriptor);
  if (const int error = FillFileStat(descriptor, "", nativePath, GetAttributeMask(), out, facts.clockAllowanceNs > 0);
      error != 0) {
    ZEL_THROW(ExCode::OsCallFailed,
              boost::format("Cannot read the status of open file %1%: %2%") % native % windows::GetErrorMessage(error));
  }
  KeepInodeOnlyOn(facts.keepsInodeNumbers ? std::optional<std::uint64_t>(out.mChange.device) : std::nullopt, out);
  out.mChange.granularityNs = facts.timeGranularityNs;
  out.mChange.clockAllowanceNs = facts.clockAllowanceNs;
  FillSideFileFlags(*this, nativePath, out);
  return true;
}

bool WindowsFs::Stat(const Path& path, FileStat& out) {
  // Statting is where a walk spends its time: a cancelled walk stops here.
  boost::this_thread::interruption_point();
  ZEL_LOG_TRACE(" path name length: " << path.GetLength() << " path name: " << path);
  const std::string native = windows::FilePathToExtendedPath(Absolute(path, mWorkingDirectory).ToString());
  const Path nativePath(native);
  if (FillFileStat(AT_FDCWD, native.c_str(), nativePath, GetAttributeMask(), out) != 0) {
    ZEL_LOG_TRACE("cannot stat: " << native << " (" << windows::GetLastErrorMessage() << ")");
    return false;
  }
  // Only a regular file's number is kept, and only a regular file's stamp is compared: its own file system is asked
  // (a path, so a link would be followed).
  std::optional<std::uint64_t> stableDevice;
  if (S_ISREG(out.mAttributes.mMode)) {
    const int file = ::open(native.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file >= 0) {
      const FileSystemFacts facts = ReadFileSystemFacts(file);
      // Where the times come from a server, its own status, not the attributes the client keeps for a while: what
      // tells whether the file changed since.
      FileStat fresh;
      if (facts.clockAllowanceNs > 0 && FillFileStat(file, "", nativePath, GetAttributeMask(), fresh, true) == 0 &&
          S_ISREG(fresh.mAttributes.mMode)) {
        out = std::move(fresh);
      }
      if (facts.keepsInodeNumbers) {
        stableDevice = out.mChange.device;
      }
      out.mChange.granularityNs = facts.timeGranularityNs;
      out.mChange.clockAllowanceNs = facts.clockAllowanceNs;
      ::close(file);
    }
  }
  KeepInodeOnlyOn(stableDevice, out);
  FillSideFileFlags(*this, nativePath, out);
  ZEL_LOG_TRACE("windows path: " << native);
  return true;
}

AbstractFileRefPtr WindowsFs::Open(const Path& path, AccessMode::Type mode) {
  ZEL_TRACE();
  const Path absolute = Absolute(path, mWorkingDirectory);
  // The reference would refuse the path (a NUL would make open() name another file): refused before opening.
  ZEL_ASSERT(local::IsValidName(absolute.GetText()));
  const std::string native = windows::FilePathToExtendedPath(absolute.ToString());
  int flags = O_CLOEXEC;
  switch (mode) {
    case AccessMode::Read:
      flags |= O_RDONLY | O_NONBLOCK;
      break;
    case AccessMode::ReadForBackup:
      flags |= O_RDONLY | O_NONBLOCK | O_NOFOLLOW;
      break;
    case AccessMode::Write:
    case AccessMode::WritePrivate:
      flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case AccessMode::ReadWrite:
      flags |= O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK;
      break;
    default:
      ZEL_THROW(ExCode::NotSupported, std::string());
  }
  const bool writing = mode == AccessMode::Write || mode == AccessMode::WritePrivate;
  if (writing) {
    // A fresh file every time: whatever cannot be removed here makes the exclusive create below fail, rather
    // than the new content landing in (or through) what was there.
    ::unlink(native.c_str());
  }
  // A private file is never readable by others, not even for the moment between its creation and a chmod.
  const int descriptor =
      ::open(native.c_str(), flags, mode == AccessMode::WritePrivate ? kPrivateFileMode : kNewFileMode);
  std::string failure;
  int error = 0;
  if (descriptor < 0) {
    error = errno;
    failure = windows::GetErrorMessage(error);
  } else if (!writing) {
    // Only regular files are read or written: a FIFO would block, a device would be read for ever.
    struct stat status {};
    int statusFlags = -1;
    if (::fstat(descriptor, &status) != 0) {
      error = errno;
      failure = windows::GetErrorMessage(error);
    } else if (!S_ISREG(status.st_mode)) {
      failure = S_ISDIR(status.st_mode) ? "Is a directory" : "Not a regular file";
    } else if ((statusFlags = ::fcntl(descriptor, F_GETFL)) < 0 ||
               ::fcntl(descriptor, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
      error = errno;
      failure = windows::GetErrorMessage(error);
    }
    if (!failure.empty()) {
      ::close(descriptor);
    }
  }
  if (!failure.empty()) {
    const std::string message = (boost::format("GetLastError(%2%) Cannot open file \"%1%\"") % native % failure).str();
    ZEL_LOG_ERROR(message);
    const bool missing = error == ENOENT && (mode == AccessMode::Read || mode == AccessMode::ReadForBackup);
    ZEL_THROW(missing ? ExCode::FileNotFound : ExCode::OpenFailed, message);
  }
  ZEL_LOG_TRACE("Opened \"" << path << "\"");
  const AbstractFileRefPtr ref = boost::make_shared<WindowsFileRef>(absolute, descriptor, mode);
  return ref;
}

std::uint64_t WindowsFs::Read(AbstractFileRefPtr ref, BinaryStream& destination, std::uint64_t count,
                              std::uint64_t offset) {
  ZEL_ASSERT_NOT_NULL(ref.get());
  const int descriptor = static_cast<int>(ref->GetHandle());
  if (offset != kCurrentPosition && ::lseek(descriptor, SafeInt<off_t>(offset), SEEK_SET) < 0) {
    const int error = errno;
    ZEL_THROW(ExCode::OsCallFailed,
              boost::format("SEEK failed with %2% (%1%)") % error % windows::GetErrorMessage(error));
  }
  const std::uint64_t piece = count >= kLargeRead ? kLargeReadChunk : kReadChunk;
  MemoryBuffer buffer(std::clamp<std::uint64_t>(count, 512, piece), kMaxWholeFileSize, true);
  SafeInt<std::uint64_t> total = 0;
  std::uint64_t remaining = count;
  while (remaining > 0) {
    boost::this_thread::interruption_point();
    const std::uint64_t chunk = std::min(piece, remaining);
    unsigned char* data = buffer.RawData(chunk, 0);
    const ssize_t got = ::read(descriptor, data, chunk);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      ZEL_THROW(ExCode::OsCallFailed,
                boost::format("READ failed with %2% (%1%)") % error % windows::GetErrorMessage(error));
    }
    if (got == 0) {
      break;
    }
    destination.Write(data, static_cast<std::uint64_t>(got), 0, static_cast<std::uint64_t>(got));
    total += got;
    remaining -= static_cast<std::uint64_t>(got);
  }
  return total;
}

void WindowsFs::Write(AbstractFileRefPtr ref, BinaryStream& source, std::uint64_t offset) {
  ZEL_ASSERT_NOT_NULL(ref.get());
  const int descriptor = static_cast<int>(ref->GetHandle());
  if (offset != kCurrentPosition && ::lseek(descriptor, SafeInt<off_t>(offset), SEEK_SET) < 0) {
    const int error = errno;
    ZEL_THROW(ExCode::OsCallFailed,
              boost::format("SEEK failed with %2% (%1%)") % error % windows::GetErrorMessage(error));
  }
  // A source that knows how much it holds gets a buffer of that size: a stream that writes a file 4 KiB at a
  // time must not pay for a cleared megabyte on each call.
  std::uint64_t chunkSize = kWriteChunk;
  if (source.CanSeek()) {
    try {
      const std::uint64_t length = source.GetLength();
      const std::uint64_t position = source.GetPosition();
      chunkSize = std::clamp<std::uint64_t>(length > position ? length - position : 0, 512, kWriteChunk);
    } catch (const Exception&) {
      // A stream without a length: whole chunks.
    }
  }
  MemoryBuffer buffer(chunkSize, kMaxWholeFileSize, true);
  while (source.HasMoreData()) {
    boost::this_thread::interruption_point();
    const std::uint64_t got = source.Read(buffer, 0, chunkSize);
    if (got == 0) {
      break;
    }
    const unsigned char* data = buffer.RawDataConst(got, 0);
    std::uint64_t written = 0;
    while (written < got) {
      const ssize_t n = ::write(descriptor, data + written, got - written);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        const int error = errno;
        ZEL_LOG_ERROR("Exception: bytes written: " << written << " does not equal bytes read: " << got
                                                   << " GetLastError(): " << error << ": "
                                                   << windows::GetErrorMessage(error));
        ZEL_THROW(ExCode::OsCallFailed,
                  boost::format("WRITE failed with %2% (%1%)") % error % windows::GetErrorMessage(error));
      }
      written += static_cast<std::uint64_t>(n);
    }
  }
}

void WindowsFs::Flush(AbstractFileRefPtr ref) {
  ZEL_ASSERT_NOT_NULL(ref.get());
  if (::fsync(static_cast<int>(ref->GetHandle())) != 0) {
    const int error = errno;
    ZEL_THROW(ExCode::WriteFailed, boost::format("FSYNC failed with %2% (%1%) {path=%3%}") % error %
                                       windows::GetErrorMessage(error) % ref->GetPath());
  }
}

void WindowsFs::Close(AbstractFileRefPtr ref) {
  ZEL_ASSERT_NOT_NULL(ref.get());
  const int descriptor = static_cast<int>(ref->GetHandle());
  // Linux releases the descriptor even when close reports an error, so the reference is not open either way.
  ref->ResetHandle();
  if (::close(descriptor) != 0) {
    ZEL_THROW(ExCode::CloseFailed, boost::format("could not close %1%") % ref->GetPath());
  }
}

void WindowsFs::ListDrivesHelper(std::vector<FileStat>& out) {
  std::vector<std::string> roots;
  windows::ListDrives(kDriveTypeMask, roots);
  for (const std::string& root : roots) {
    boost::this_thread::interruption_point();
    try {
      // A mount point that cannot be opened (no permission, a stale network mount) is left out, as a drive
      // without medium is.
      std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(root.c_str()), ::closedir);
      if (folder) {
        FileStat drive;
        drive.mPath = Path(root);
        drive.mIsDirectory = true;
        drive.mMimeType = kDriveMimeType;
        out.push_back(drive);
      }
    }
    ZEL_CATCH_AND_LOG()
  }
}

std::uint64_t WindowsFs::ListDirectoryHelper(const Path& path, std::vector<FileStat>& out, bool fill) {
  ZEL_TRACE();
  const Path absolute = Absolute(path, mWorkingDirectory);
  const std::string native = windows::FilePathToExtendedPath(absolute.ToString());
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(native.c_str()), ::closedir);
  if (!folder) {
    const std::string message =
        (boost::format("Directory inaccessible: %1% Last error message: %2%") % native % windows::GetLastErrorMessage())
            .str();
    ZEL_LOG_DEBUG(message);
    ZEL_THROW(ExCode::ListDirFailed, message);
  }
  const int directory = ::dirfd(folder.get());
  // A mount point plays a drive root: its parent lies on another device, or it is its own parent ("/").
  struct stat self {};
  struct stat parent {};
  const bool selfKnown = ::fstat(directory, &self) == 0;
  const bool driveRoot = selfKnown && ::fstatat(directory, "..", &parent, 0) == 0 &&
                         (self.st_dev != parent.st_dev || self.st_ino == parent.st_ino);
  // The entries on the folder's own device share its file system (a mount point below it has another device).
  std::optional<std::uint64_t> stableDevice;
  FileSystemFacts facts;
  if (fill && selfKnown) {
    facts = ReadFileSystemFacts(directory);
    if (facts.keepsInodeNumbers) {
      stableDevice = self.st_dev;
    }
  }
  const std::uint32_t attributeMask = GetAttributeMask();
  std::uint64_t count = 0;
  try {
    for (;;) {
      boost::this_thread::interruption_point();
      errno = 0;
      const struct dirent* entry = NextDirectoryEntry(folder.get());
      if (entry == nullptr) {
        if (errno != 0) {
          // Ending here would make every entry not yet read look deleted.
          const int error = errno;
          ZEL_THROW(ExCode::InvalidArgument, boost::format("Directory listing failed: %1% Last error message: %2%") %
                                                 native % windows::GetErrorMessage(error));
        }
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      const Path entryPath = absolute / name.c_str();
      if (driveRoot && IsLeftOutOfDriveRoot(entryPath)) {
        continue;
      }
      if (fill) {
        FileStat record;
        const int error = FillFileStat(directory, name.c_str(), entryPath, attributeMask, record);
        if (error == ENOENT) {
          continue;  // removed since it was read: it is gone, as if listed a moment later
        }
        if (error != 0) {
          ZEL_THROW(ExCode::InvalidArgument,
                    boost::format("Cannot read the status of %1%: %2%") % entryPath % windows::GetErrorMessage(error));
        }
        KeepInodeOnlyOn(stableDevice, record);
        // A mount point below the folder lies on another file system: its times speak for themselves.
        if (record.mDevice == self.st_dev) {
          record.mChange.granularityNs = facts.timeGranularityNs;
          record.mChange.clockAllowanceNs = facts.clockAllowanceNs;
        }
        out.push_back(record);
      }
      ++count;
      ZEL_LOG_TRACE("Found file: " << entryPath);
    }
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  } catch (const Exception& e) {
    if (e.GetErrorCode() == ExCode::InvalidArgument) {
      throw;
    }
    ZEL_THROW(ExCode::InvalidArgument, e.GetDescription());
  } catch (const std::exception& e) {
    ZEL_THROW(ExCode::InvalidArgument, e.what());
  }
  return count;
}

// The name an entry has in its held folder: the path's leaf, which must be one plain name.
std::string WindowsFs::HeldEntryName(const Path& path) {
  const std::string name = path.GetLeaf();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    ZEL_THROW(ExCode::InvalidArgument, boost::format("No name of an entry {path=%1%}") % path);
  }
  return name;
}

int WindowsFs::OpenFolder(const Path& path) {
  const std::string native = windows::FilePathToExtendedPath(Absolute(path, mWorkingDirectory).ToString());
  const int folder = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    const int error = errno;
    ZEL_THROW(error == ENOTDIR ? ExCode::NotADirectory : ExCode::OpenFailed,
              boost::format("Cannot open folder: %1% {path=%2%}") % windows::GetErrorMessage(error) % native);
  }
  return folder;
}

int WindowsFs::OpenFolderAt(int folder, const Path& path, bool follow) {
  const std::string name = HeldEntryName(path);
  const int opened = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (opened < 0) {
    const int error = errno;
    ZEL_THROW(error == ENOTDIR || error == ELOOP ? ExCode::NotADirectory : ExCode::OpenFailed,
              boost::format("Cannot open folder: %1% {path=%2%}") % windows::GetErrorMessage(error) % path);
  }
  return opened;
}

namespace {

// StatFolder's record of a held folder's status.
void FillFolderStatus(const struct stat& status, const Path& path, FileStat& out) {
  out.mPath = path;
  out.mAttributes.Reset(false);
  out.mAttributes.mMode = status.st_mode;
  out.mAttributes.mHasMode = true;
  out.mAttributes.mUid = status.st_uid;
  out.mAttributes.mHasUid = true;
  out.mAttributes.mGid = status.st_gid;
  out.mAttributes.mHasGid = true;
  out.mIsDirectory = S_ISDIR(status.st_mode);
  out.mIsSymlink = false;
  out.mIsJunction = false;
}

}  // namespace

int WindowsFs::OpenFolderIfFolderAt(int folder, const Path& path) noexcept {
  const std::string name = path.GetLeaf();
  if (folder < 0 || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return kNoFolder;
  }
  // A link is refused by O_NOFOLLOW, anything but a folder by O_DIRECTORY: the caller looks at those.
  const int opened = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return opened < 0 ? kNoFolder : opened;
}

int WindowsFs::OpenFolderPassingNoLink(int folder, const std::string& relative) noexcept {
  // A kernel before 5.6 has no such walk, and a filter of system calls may refuse it: asked once.
  static std::atomic<bool> unsupported{false};
  if (folder < 0 || relative.empty() || relative.find('\0') != std::string::npos ||
      unsupported.load(std::memory_order_relaxed)) {
    return kNoFolder;
  }
  // Only names: the kernel's walk would go up for "..", where the caller's levels go down.
  for (std::size_t start = 0; start <= relative.size();) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::size_t length = end - start;
    if (length == 0 || (length == 1 && relative[start] == '.') ||
        (length == 2 && relative.compare(start, 2, "..") == 0)) {
      return kNoFolder;
    }
    start = end + 1;
  }
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const long opened = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
  if (opened < 0) {
    // No such call, or one that a filter of the process's calls refuses every time.
    if (errno == ENOSYS || errno == EPERM) {
      unsupported.store(true, std::memory_order_relaxed);
    }
    return kNoFolder;
  }
  return static_cast<int>(opened);
}

int WindowsFs::OpenParentFolder(int folder, const Path& path) {
  const int opened = ::openat(folder, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) {
    const int error = errno;
    ZEL_THROW(ExCode::OpenFailed,
              boost::format("Cannot open the folder above: %1% {path=%2%}") % windows::GetErrorMessage(error) % path);
  }
  return opened;
}

std::string WindowsFs::ReadLinkAt(int folder, const Path& path) {
  const std::string name = HeldEntryName(path);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (length < 0) {
      const int error = errno;
      ZEL_THROW(error == EINVAL ? ExCode::InvalidArgument : ExCode::OpenFailed,
                boost::format("Cannot read a link: %1% {path=%2%}") % windows::GetErrorMessage(error) % path);
    }
    // A text that fills the buffer may have been cut: read again with room to spare.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(2 * target.size());
  }
}

bool WindowsFs::IsFolderEmpty(int folder, const Path& path) {
  // A listing of its own: the held descriptor's position is never moved. Read raw, without a stream over it (which
  // costs a status and two flag calls of its own): an empty folder takes an open, two reads and a close.
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) {
    const int error = errno;
    ZEL_THROW(ExCode::ListDirFailed,
              boost::format("Cannot list a folder: %1% {path=%2%}") % windows::GetErrorMessage(error) % path);
  }
  struct CloseListed {
    ~CloseListed() { ::close(descriptor); }
    int descriptor;
  } closeListed{listed};
  alignas(8) char buffer[4096];
  for (;;) {
    const ssize_t length = ::getdents64(listed, buffer, sizeof buffer);
    if (length < 0) {
      const int error = errno;
      ZEL_THROW(ExCode::ListDirFailed,
                boost::format("Cannot list a folder: %1% {path=%2%}") % windows::GetErrorMessage(error) % path);
    }
    if (length == 0) {
      return true;
    }
    for (ssize_t at = 0; at < length;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        return false;
      }
      at += entry->d_reclen;
    }
  }
}

void WindowsFs::CloseFolder(int folder) noexcept {
  if (folder >= 0) {
    ::close(folder);
  }
}

int WindowsFs::DuplicateFolder(int folder) {
  if (folder < 0) {
    return kNoFolder;
  }
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    const int error = errno;
    ZEL_THROW(ExCode::OpenFailed, boost::format("Cannot hold a folder again: %1%") % windows::GetErrorMessage(error));
  }
  return copy;
}

bool WindowsFs::StatAt(int folder, const Path& path, FileStat& out) {
  boost::this_thread::interruption_point();
  const std::string name = HeldEntryName(path);
  if (FillFileStat(folder, name.c_str(), path, GetAttributeMask(), out) != 0) {
    return false;
  }
  KeepInodeOnlyOn(std::nullopt, out);
  out.mIsMetadataFile = !out.mIsDirectory && IsMetadataFile(path);
  return true;
}

bool WindowsFs::StatFolder(int folder, const Path& path, FileStat& out) {
  struct stat status {};
  if (::fstat(folder, &status) != 0) {
    return false;
  }
  FillFolderStatus(status, path, out);
  return true;
}

AbstractFs::FolderIdentity WindowsFs::IdentifyFolder(int folder) {
  FolderIdentity identity;
  struct stat held {};
  if (folder != kNoFolder && ::fstat(folder, &held) == 0 && S_ISDIR(held.st_mode)) {
    identity.known = true;
    identity.device = static_cast<std::uint64_t>(held.st_dev);
    identity.inode = static_cast<std::uint64_t>(held.st_ino);
  }
  return identity;
}

bool WindowsFs::StatAndIdentifyFolder(int folder, const Path& path, FileStat& out, FolderIdentity& identity) {
  identity = FolderIdentity();
  struct stat status {};
  if (folder == kNoFolder || ::fstat(folder, &status) != 0) {
    return false;
  }
  FillFolderStatus(status, path, out);
  if (out.mIsDirectory) {
    identity.known = true;
    identity.device = static_cast<std::uint64_t>(status.st_dev);
    identity.inode = static_cast<std::uint64_t>(status.st_ino);
  }
  return true;
}

bool WindowsFs::IsFolderAt(int folder, const Path& path, bool follow, const FolderIdentity& identity) {
  const std::string name = HeldEntryName(path);
  struct stat entry {};
  return identity.known && ::fstatat(folder, name.c_str(), &entry, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(entry.st_mode) && static_cast<std::uint64_t>(entry.st_dev) == identity.device &&
         static_cast<std::uint64_t>(entry.st_ino) == identity.inode;
}

AbstractFileRefPtr WindowsFs::OpenAt(int folder, const Path& path, AccessMode::Type mode) {
  ZEL_TRACE();
  return CreateInFolder(folder, path, mode, true);
}

AbstractFileRefPtr WindowsFs::CreateAt(int folder, const Path& path, AccessMode::Type mode) {
  ZEL_TRACE();
  return CreateInFolder(folder, path, mode, false);
}

AbstractFileRefPtr WindowsFs::CreateInFolder(int folder, const Path& path, AccessMode::Type mode, bool replace) {
  if (mode != AccessMode::Write && mode != AccessMode::WritePrivate) {
    ZEL_THROW(ExCode::NotSupported, std::string());
  }
  const std::string name = HeldEntryName(path);
  // As Open: a fresh file every time, never what (or what through) an entry left there names; an entry in the way
  // is removed when replacing (usually there is none, so the exclusive create comes first).
  const auto create = [&] {
    return ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode == AccessMode::WritePrivate ? kPrivateFileMode : kNewFileMode);
  };
  int descriptor = create();
  if (descriptor < 0 && errno == EEXIST) {
    if (!replace) {
      return AbstractFileRefPtr();
    }
    ::unlinkat(folder, name.c_str(), 0);
    descriptor = create();
  }
  if (descriptor < 0) {
    const int error = errno;
    const std::string message =
        (boost::format("GetLastError(%2%) Cannot open file \"%1%\"") % path % windows::GetErrorMessage(error)).str();
    ZEL_LOG_ERROR(message);
    ZEL_THROW(ExCode::OpenFailed, message);
  }
  return boost::make_shared<WindowsFileRef>(Absolute(path, mWorkingDirectory), descriptor, mode);
}

}  // namespace zel
