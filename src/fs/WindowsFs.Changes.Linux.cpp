// The Linux layer of the local file system's changes: attributes and times, rename, delete, copy, folders, links
// and the folder probe.

#include "fs/WindowsFs.h"

#include "foundation/Checks.h"
#include "foundation/FileNames.h"
#include "foundation/SafeInt.h"
#include "os/Helpers.h"

#include <boost/format.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace zel {
namespace {

constexpr std::uint32_t kReadOnlyAttribute = 0x1;  // FILE_ATTRIBUTE_READONLY
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kNewFolderMode = 0777;
constexpr std::size_t kCopyChunk = 1024 * 1024;

const LoggerPtr& zelLogger() {
  static const LoggerPtr logger = GetNamedLogger("Windows");
  return logger;
}

// Set once the advice to run with the rights to change file times has been logged.
std::atomic<bool> gAdministratorWarned{false};

// The native text of a path resolved against the working directory. A NUL inside would make every system call
// act on the text before it, another entry than the one named: refused.
std::string NativePath(const Path& path, const Path& workingDirectory) {
  std::string native = windows::FilePathToExtendedPath(Absolute(path, workingDirectory).ToString());
  if (native.find('\0') != std::string::npos) {
    ZEL_THROW(ExCode::InvalidArgument, boost::format("Path holds a NUL character {path=%1%}") % native.c_str());
  }
  return native;
}

std::string ErrorText(int error) {
  return windows::GetErrorMessage(error);
}

void WarnAdministrator(int error) {
  if ((error == EPERM || error == EACCES) && !gAdministratorWarned.exchange(true)) {
    ZEL_LOG_WARN("You must run as a system administrator to alter file dates and times.");
  }
}

std::string Octal(mode_t mode) {
  std::ostringstream text;
  text << '0' << std::oct << mode;
  return text.str();
}

// The umask of the process, read without changing it (umask() would change it for every thread for a moment);
// 022 where the kernel does not show it.
mode_t CurrentUmask() {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> status(std::fopen("/proc/self/status", "re"), std::fclose);
  if (status) {
    char line[256];
    while (std::fgets(line, sizeof line, status.get()) != nullptr) {
      unsigned int mask = 0;
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        return static_cast<mode_t>(mask) & 0777;
      }
    }
  }
  return 022;
}

// A rename that never replaces, for file systems without RENAME_NOREPLACE: a second name for the file, then the
// old name removed. Where a hard link cannot be made (folders, file systems without them) the target is tested
// to be free just before a plain rename. Both names in the folder (AT_FDCWD: paths). 0 or the errno of the failure.
int RenameWithoutReplacing(int folder, const std::string& source, const std::string& target) {
  if (::linkat(folder, source.c_str(), folder, target.c_str(), 0) == 0) {
    if (::unlinkat(folder, source.c_str(), 0) == 0) {
      return 0;
    }
    const int error = errno;
    ::unlinkat(folder, target.c_str(), 0);
    return error;
  }
  const int linkError = errno;
  if (linkError != EPERM && linkError != EOPNOTSUPP && linkError != EMLINK) {
    return linkError;
  }
  struct stat status {};
  if (::fstatat(folder, target.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return EEXIST;
  }
  if (errno != ENOENT) {
    return errno;
  }
  return ::renameat(folder, source.c_str(), folder, target.c_str()) == 0 ? 0 : errno;
}

// Renames source to target in the folder (AT_FDCWD: paths) without ever replacing target: RENAME_NOREPLACE, or the
// steps above where the file system lacks it. A failure throws with the error's text: AlreadyExists when target is
// taken (a folder there that is not empty, for the plain rename of the steps above), MoveFailed for any other.
void RenameNeverReplacing(int folder, const std::string& source, const std::string& target) {
  if (::renameat2(folder, source.c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  int error = errno;
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
    error = RenameWithoutReplacing(folder, source, target);
    if (error == 0) {
      return;
    }
  }
  ZEL_THROW(error == EEXIST || error == ENOTEMPTY ? ExCode::AlreadyExists : ExCode::MoveFailed, ErrorText(error));
}

// Writes the whole buffer, continuing short writes. 0 or errno.
int WriteFully(int descriptor, const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(descriptor, data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

// The bytes of one open file into another, with an interruption point per chunk. 0 or errno.
int CopyContents(int from, int to) {
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    boost::this_thread::interruption_point();
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (got == 0) {
      return 0;
    }
    if (const int error = WriteFully(to, buffer.data(), static_cast<std::size_t>(got)); error != 0) {
      return error;
    }
  }
}

enum class CopyStage { Source, Target, Transfer };

// Copies a regular file to a target that must not exist yet, with its permission bits and modification time.
// 0, or the errno of the failure and the stage at which it happened; a target that was made is removed again.
int CopyRegularFile(const std::string& source, const std::string& target, CopyStage& stage) {
  stage = CopyStage::Source;
  const windows::ScopedHandle in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.IsValid()) {
    return errno;
  }
  struct stat status {};
  if (::fstat(in.Get(), &status) != 0) {
    return errno;
  }
  // Only a regular file is read: a FIFO would wait for a writer, a device would be read without end.
  if (!S_ISREG(status.st_mode)) {
    return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  }
  stage = CopyStage::Target;
  const mode_t permissions = status.st_mode & 0777;
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
  if (out < 0) {
    return errno;
  }
  stage = CopyStage::Transfer;
  int error = 0;
  try {
    error = CopyContents(in.Get(), out);
  } catch (...) {
    ::close(out);
    ::unlink(target.c_str());
    throw;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, status.st_mtim};
  if (error == 0 && (::fchmod(out, permissions) != 0 || ::futimens(out, times) != 0)) {
    error = errno;
  }
  // A network file system may report a failed write only when the file is closed.
  if (::close(out) != 0 && error == 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(target.c_str());
  }
  return error;
}

// The entry itself, opened without following (a link, whatever it points to, is opened as itself): what it is.
int OpenEntryItself(int folder, const std::string& name) {
  return ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

void StatEntryItself(const windows::ScopedHandle& entry, const Path& path, struct stat& status) {
  if (!entry.IsValid() || ::fstat(entry.Get(), &status) != 0) {
    const int error = errno;
    ZEL_THROW(ExCode::WriteFailed,
              boost::format("Could not open an entry to set its attributes: %1% {path=%2%}") % ErrorText(error) % path);
  }
}

// The recorded owner, mode and time of the opened entry: every change goes to what was opened, whatever takes its
// name meanwhile. Failures are logged, never thrown.
void ApplyAttributesToEntry(int entry, const struct stat& status, const BasicFileAttributes& attributes,
                            const std::string& path) {
  if (!attributes.mHasUid && !attributes.mHasGid && !attributes.mHasMode && !attributes.mHasWattr) {
    ZEL_LOG_ERROR("Could not set file attributes " << attributes.mWattr << " for " << path);
  }
  if (attributes.mHasUid || attributes.mHasGid) {
    const uid_t uid = attributes.mHasUid ? static_cast<uid_t>(attributes.mUid) : static_cast<uid_t>(-1);
    const gid_t gid = attributes.mHasGid ? static_cast<gid_t>(attributes.mGid) : static_cast<gid_t>(-1);
    if (::fchownat(entry, "", uid, gid, AT_EMPTY_PATH) != 0) {
      const int error = errno;
      ZEL_LOG_ERROR("Could not set file owner " << attributes.mUid << ":" << attributes.mGid << " for " << path << ". "
                                                << ErrorText(error));
    }
  }
  // A link has no mode of its own on Linux. The mode this host recorded, else Windows' read-only bit: a read-only
  // file loses its write bits (a folder marked read-only on Windows stays writable there, and so it does here). The
  // descriptor's name under /proc is that entry, never another.
  const bool readOnly = attributes.mHasWattr && (attributes.mWattr & kReadOnlyAttribute) != 0;
  if (!S_ISLNK(status.st_mode) && (attributes.mHasMode || (readOnly && !S_ISDIR(status.st_mode)))) {
    const mode_t mode = attributes.mHasMode ? static_cast<mode_t>(attributes.mMode) & kPermissionBits
                                            : (status.st_mode & kPermissionBits) & ~kWriteBits;
    const std::string named = "/proc/self/fd/" + std::to_string(entry);
    if (::chmod(named.c_str(), mode) != 0) {
      const int error = errno;
      ZEL_LOG_ERROR("Could not set file attributes " << Octal(mode) << " for " << path << ". " << ErrorText(error));
    }
  }
  if (S_ISDIR(status.st_mode)) {
    return;  // a folder gets no time
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(attributes.mMtime), 0}};
  if (::utimensat(entry, "", times, AT_EMPTY_PATH) != 0) {
    const int error = errno;
    ZEL_LOG_ERROR("Could not set file time for " << path << ". " << ErrorText(error));
    WarnAdministrator(error);
  }
}

}  // namespace

void WindowsFs::SetAttributes(const Path& path, BasicFileAttributes attributes) {
  ZEL_TRACE();
  boost::this_thread::interruption_point();
  try {
    const std::string native = NativePath(path, mWorkingDirectory);
    ZEL_LOG_TRACE("Attributes: " << attributes.mWattr);
    ZEL_LOG_TRACE("Setting attributes for: " << native);
    // What cannot be set is logged, never thrown.
    const windows::ScopedHandle entry(OpenEntryItself(AT_FDCWD, native));
    struct stat status {};
    if (!entry.IsValid() || ::fstat(entry.Get(), &status) != 0) {
      const int error = errno;
      ZEL_LOG_ERROR("Could not open file to set timestamp: " << native << ".  " << ErrorText(error) << " (" << error
                                                             << ")");
      WarnAdministrator(error);
      return;
    }
    ApplyAttributesToEntry(entry.Get(), status, attributes, native);
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

void WindowsFs::SetAttributes(AbstractFileRefPtr ref, const FileStat& stat, unsigned int) {
  ZEL_ASSERT_NOT_NULL(ref.get());
  ZEL_ASSERT(ref->IsOpen());
  boost::this_thread::interruption_point();
  const int descriptor = static_cast<int>(ref->GetHandle());
  const BasicFileAttributes& attributes = stat.mAttributes;
  const Path& path = ref->GetPath();
  // The owner first: changing it clears the set-id bits, which the mode then puts back. A file that has the recorded
  // owner and group already (root restoring root's files, a user their own) keeps them without a change on the disk:
  // the mode below comes out the same either way.
  if (attributes.mHasUid || attributes.mHasGid) {
    const uid_t uid = attributes.mHasUid ? static_cast<uid_t>(attributes.mUid) : static_cast<uid_t>(-1);
    const gid_t gid = attributes.mHasGid ? static_cast<gid_t>(attributes.mGid) : static_cast<gid_t>(-1);
    struct stat open {};
    const bool hasThem = ::fstat(descriptor, &open) == 0 && (!attributes.mHasUid || open.st_uid == uid) &&
                         (!attributes.mHasGid || open.st_gid == gid);
    if (!hasThem && ::fchown(descriptor, uid, gid) != 0) {
      const int error = errno;
      ZEL_LOG_ERROR("Could not set file owner " << attributes.mUid << ":" << attributes.mGid << " for " << path << ". "
                                                << ErrorText(error));
    }
  }
  // Without a recorded mode, the mode a new file gets (a file opened private has not got it yet).
  mode_t mode = attributes.mHasMode ? static_cast<mode_t>(attributes.mMode) & kPermissionBits
                                    : static_cast<mode_t>(0666) & ~CurrentUmask();
  if (!attributes.mHasMode && attributes.mHasWattr && (attributes.mWattr & kReadOnlyAttribute) != 0) {
    mode &= ~kWriteBits;
  }
  if (::fchmod(descriptor, mode) != 0) {
    const int error = errno;
    ZEL_LOG_ERROR("Could not set file attributes " << Octal(mode) << " for " << path << ". " << ErrorText(error));
  }
}

bool WindowsFs::SetModificationTime(AbstractFileRefPtr ref, std::int64_t mtime) {
  ZEL_ASSERT_NOT_NULL(ref.get());
  ZEL_ASSERT(ref->IsOpen());
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
  if (::futimens(static_cast<int>(ref->GetHandle()), times) != 0) {
    const int error = errno;
    ZEL_LOG_ERROR("Could not set file time for " << ref->GetPath() << ". " << ErrorText(error));
    WarnAdministrator(error);
    return false;
  }
  return true;
}

void WindowsFs::Rename(const Path& from, const Path& to) {
  ZEL_TRACE();
  const std::string source = NativePath(from, mWorkingDirectory);
  const std::string target = NativePath(to, mWorkingDirectory);
  try {
    RenameNeverReplacing(AT_FDCWD, source, target);
  } catch (const Exception& e) {
    // The file system's contract for a rename by path: every failure is 3020, a taken name included. Only the
    // held-folder form (RenameAt) tells a taken name apart, for the restore that keeps or moves aside what is there.
    if (e.GetErrorCode() != ExCode::AlreadyExists) {
      throw;
    }
    ZEL_THROW(ExCode::MoveFailed, e.GetDescription());
  }
}

void WindowsFs::Delete(const Path& path) {
  ZEL_TRACE();
  boost::this_thread::interruption_point();
  const std::string native = NativePath(path, mWorkingDirectory);
  if (::unlink(native.c_str()) == 0) {
    DeleteMetadata(path);
    return;
  }
  const int error = errno;
  FileStat stat;
  if (!Stat(path, stat)) {
    ZEL_THROW(ExCode::FileNotFound, std::string());
  }
  if (!stat.mIsDirectory) {
    ZEL_THROW(ExCode::OsCallFailed, ErrorText(error));
  }
  if (stat.mIsSymlink || stat.mIsJunction) {
    ZEL_THROW(ExCode::DeleteFailed, ErrorText(error));
  }
  ZEL_THROW(ExCode::IsADirectory, ErrorText(error));
}

void WindowsFs::Copy(const Path& from, const Path& to) {
  ZEL_TRACE();
  const std::string source = NativePath(from, mWorkingDirectory);
  const std::string target = NativePath(to, mWorkingDirectory);
  ZEL_LOG_TRACE("from: " << source << " to: " << target);
  CopyStage stage = CopyStage::Source;
  const int error = CopyRegularFile(source, target, stage);
  if (error == 0) {
    return;
  }
  ZEL_LOG_DEBUG("last error: " << ErrorText(error) << "(" << error << ")");
  if (stage == CopyStage::Source && error == ENOENT) {
    ZEL_THROW(ExCode::FileNotFound, boost::format("Source file not found and can't be copied: %1%") % from);
  }
  if (stage == CopyStage::Target && error == EEXIST) {
    ZEL_THROW(ExCode::AlreadyExists, boost::format("Destination file already exists: %1%") % to);
  }
  ZEL_THROW(ExCode::CopyFailed,
            boost::format("File copy from %3% to %4% failed (%1%): %2%") % error % ErrorText(error) % from % to);
}

bool WindowsFs::IsDir(const Path& path) {
  const std::string native = windows::FilePathToExtendedPath(Absolute(path, mWorkingDirectory).ToString());
  struct stat status {};
  if (native.find('\0') != std::string::npos || ::stat(native.c_str(), &status) != 0) {
    ZEL_LOG_INFO("File or directory " << native.c_str() << "... not found inside the function zel::WindowsFs::IsDir");
    return false;
  }
  return S_ISDIR(status.st_mode);
}

void WindowsFs::MakeDir(const Path& path) {
  ZEL_TRACE();
  const std::string native = NativePath(path, mWorkingDirectory);
  if (::mkdir(native.c_str(), kNewFolderMode) != 0) {
    const int error = errno;
    ZEL_THROW(ExCode::MakeDirFailed,
              boost::format("MakeDir failed for %3% with %2% (%1%)") % error % ErrorText(error) % native);
  }
}

void WindowsFs::RemoveDir(const Path& path, bool recursive) {
  ZEL_TRACE();
  const std::string native = NativePath(path, mWorkingDirectory);
  if (recursive) {
    // Emptying a link would empty the folder it points to, outside the tree being removed.
    struct stat status {};
    if (::lstat(native.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      ZEL_THROW(ExCode::NoSuchDirectory, "Directory not found or inaccessible: " + native + ". " + ErrorText(ENOTDIR));
    }
    std::vector<FileStat> entries;
    try {
      ListDirectory(path, entries);
    }
    ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::StreamPosition)
    for (const FileStat& entry : entries) {
      try {
        if (entry.mIsDirectory && !entry.mIsSymlink && !entry.mIsJunction) {
          RemoveDir(entry.mPath, true);
        } else {
          try {
            Delete(entry.mPath);
          } catch (const Exception& e) {
            // Gone already: a side file goes with its data file, which may come first in the listing.
            if (e.GetErrorCode() != ExCode::FileNotFound) {
              throw;
            }
          }
        }
      }
      ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::StreamPosition)
    }
  }
  if (::rmdir(native.c_str()) != 0) {
    const int error = errno;
    ZEL_THROW(ExCode::NoSuchDirectory, "Directory not found or inaccessible: " + native + ". " + ErrorText(error));
  }
}

void WindowsFs::CreateLocalHardLink(const Path& link, const Path& existing) {
  ZEL_TRACE();
  const std::string linkPath = NativePath(link, mWorkingDirectory);
  const std::string existingPath = NativePath(existing, mWorkingDirectory);
  if (::link(existingPath.c_str(), linkPath.c_str()) != 0) {
    const int error = errno;
    ZEL_THROW(ExCode::OsCallFailed, boost::format("Could not create a hard link %3% for %4% with %2% (%1%)") % error %
                                        ErrorText(error) % link % existing);
  }
}

void WindowsFs::CreateSymlink(const Path& link, const Path& target, bool) {
  ZEL_TRACE();
  const std::string linkPath = NativePath(link, mWorkingDirectory);
  // The target is stored as given: a relative target must stay relative to where the link lies, as it was when
  // the link was backed up.
  const std::string targetText = target.GetText();
  int error = targetText.find('\0') != std::string::npos ? EINVAL : 0;
  if (error == 0 && ::symlink(targetText.c_str(), linkPath.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ZEL_THROW(ExCode::OsCallFailed, boost::format("Could not create a symlink %3% for %4% with %2% (%1%)") % error %
                                        ErrorText(error) % link % target);
  }
}

bool WindowsFs::IsFolderAccessible(const Path& path) {
  ZEL_TRACE();
  try {
    const std::string native = windows::FilePathToExtendedPath(path.ToString());
    if (native.find('\0') != std::string::npos) {
      return false;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(native.c_str()), ::closedir);
    return folder != nullptr;
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

void WindowsFs::RenameAt(int folder, const Path& from, const Path& to) {
  ZEL_TRACE();
  RenameNeverReplacing(folder, HeldEntryName(from), HeldEntryName(to));
}

void WindowsFs::DeleteAt(int folder, const Path& path) {
  ZEL_TRACE();
  boost::this_thread::interruption_point();
  const std::string name = HeldEntryName(path);
  if (::unlinkat(folder, name.c_str(), 0) == 0) {
    return;
  }
  const int error = errno;
  if (error == ENOENT) {
    ZEL_THROW(ExCode::FileNotFound, std::string());
  }
  if (error == EISDIR || error == EPERM) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
      ZEL_THROW(ExCode::IsADirectory, ErrorText(error));
    }
  }
  ZEL_THROW(ExCode::OsCallFailed, ErrorText(error));
}

void WindowsFs::RemoveDirAt(int folder, const Path& path) {
  ZEL_TRACE();
  const std::string name = HeldEntryName(path);
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) {
    const int error = errno;
    ZEL_THROW(ExCode::NoSuchDirectory,
              "Directory not found or inaccessible: " + path.ToString() + ". " + ErrorText(error));
  }
}

void WindowsFs::MakeDirAt(int folder, const Path& path, std::uint32_t mode) {
  ZEL_TRACE();
  const std::string name = HeldEntryName(path);
  if (::mkdirat(folder, name.c_str(), static_cast<mode_t>(mode) & kPermissionBits) != 0) {
    const int error = errno;
    ZEL_THROW(ExCode::MakeDirFailed,
              boost::format("MakeDir failed for %3% with %2% (%1%)") % error % ErrorText(error) % path);
  }
}

void WindowsFs::CreateSymlinkAt(int folder, const Path& link, const Path& target, bool) {
  ZEL_TRACE();
  const std::string name = HeldEntryName(link);
  const std::string targetText = target.GetText();
  int error = targetText.find('\0') != std::string::npos ? EINVAL : 0;
  if (error == 0 && ::symlinkat(targetText.c_str(), folder, name.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ZEL_THROW(ExCode::OsCallFailed, boost::format("Could not create a symlink %3% for %4% with %2% (%1%)") % error %
                                        ErrorText(error) % link % target);
  }
}

void WindowsFs::SetAttributesAt(int folder, const Path& path, const BasicFileAttributes& attributes) {
  ZEL_TRACE();
  boost::this_thread::interruption_point();
  struct stat status {};
  const windows::ScopedHandle entry(OpenEntryItself(folder, HeldEntryName(path)));
  StatEntryItself(entry, path, status);
  ApplyAttributesToEntry(entry.Get(), status, attributes, path.ToString());
}

void WindowsFs::SetLinkAttributesAt(int folder, const Path& link, const BasicFileAttributes& attributes) {
  ZEL_TRACE();
  boost::this_thread::interruption_point();
  struct stat status {};
  const windows::ScopedHandle entry(OpenEntryItself(folder, HeldEntryName(link)));
  StatEntryItself(entry, link, status);
  // A link, as made: anything else in its place was put there by someone else. (Its owner may be the mount's rather
  // than this process's, and a link given its attributes gives away nothing of what it names.)
  if (!S_ISLNK(status.st_mode)) {
    ZEL_THROW(ExCode::AccessDenied, "Another entry is in the place of a link just made {path=" + link.ToString() + "}");
  }
  ApplyAttributesToEntry(entry.Get(), status, attributes, link.ToString());
}

void WindowsFs::SetFolderOwnerAndMode(int folder, const Path& path, const BasicFileAttributes& attributes) {
  ZEL_TRACE();
  boost::this_thread::interruption_point();
  // The owner first: changing it clears the set-id bits, which the mode then puts back.
  if (attributes.mHasUid || attributes.mHasGid) {
    const uid_t uid = attributes.mHasUid ? static_cast<uid_t>(attributes.mUid) : static_cast<uid_t>(-1);
    const gid_t gid = attributes.mHasGid ? static_cast<gid_t>(attributes.mGid) : static_cast<gid_t>(-1);
    if (::fchown(folder, uid, gid) != 0) {
      const int error = errno;
      ZEL_THROW(ExCode::WriteFailed, boost::format("Could not set the owner %1%:%2% of a folder: %3% {path=%4%}") %
                                         attributes.mUid % attributes.mGid % ErrorText(error) % path);
    }
  }
  // A folder marked read-only on Windows stays writable here, as it does there.
  if (attributes.mHasMode) {
    const mode_t mode = static_cast<mode_t>(attributes.mMode) & kPermissionBits;
    if (::fchmod(folder, mode) != 0) {
      const int error = errno;
      ZEL_THROW(ExCode::WriteFailed, boost::format("Could not set the mode %1% of a folder: %2% {path=%3%}") %
                                         Octal(mode) % ErrorText(error) % path);
    }
  }
}

namespace {

// fchmodat2 (Linux 6.6), which takes AT_EMPTY_PATH: glibc before 2.39 has no wrapper, nor a number for it in every
// header.
constexpr long kFchmodat2 = 452;

}  // namespace

int WindowsFs::ChangeModeOfReferenceItself(int reference, std::uint32_t mode) {
  return static_cast<int>(::syscall(kFchmodat2, reference, "", static_cast<unsigned int>(mode), AT_EMPTY_PATH));
}

// fchmodat2 on the reference itself; where the kernel has no such call or refuses the flag, or a filter of system calls
// (a container's profile, a service's) refuses the call itself with EPERM, chmod of the reference's name under /proc,
// which names that very entry (and nothing where /proc is not mounted) and checks the caller's right to the change
// again, so a change truly refused is refused there too.
int WindowsFs::ChangeModeOfReference(int reference, std::uint32_t mode) {
  if (ChangeModeOfReferenceItself(reference, mode) == 0) {
    return 0;
  }
  if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM) {
    return -1;
  }
  const std::string named = "/proc/self/fd/" + std::to_string(reference);
  return ::chmod(named.c_str(), static_cast<mode_t>(mode));
}

bool WindowsFs::StatFolderEntryAt(int folder, const Path& path, FileStat& out, FolderIdentity& identity) {
  identity = FolderIdentity();
  struct stat status {};
  if (::fstatat(folder, HeldEntryName(path).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) {
    return false;
  }
  out.mPath = path;
  out.mAttributes.Reset(false);
  out.mAttributes.mMode = status.st_mode;
  out.mAttributes.mHasMode = true;
  out.mAttributes.mUid = status.st_uid;
  out.mAttributes.mHasUid = true;
  out.mAttributes.mGid = status.st_gid;
  out.mAttributes.mHasGid = true;
  out.mIsDirectory = true;
  out.mIsSymlink = false;
  out.mIsJunction = false;
  identity.known = true;
  identity.device = static_cast<std::uint64_t>(status.st_dev);
  identity.inode = static_cast<std::uint64_t>(status.st_ino);
  return true;
}

void WindowsFs::SetFolderEntryOwnerAndMode(int folder, const Path& path, const BasicFileAttributes& attributes,
                                           const FolderIdentity& expected) {
  ZEL_TRACE();
  boost::this_thread::interruption_point();
  // A reference to the entry itself, which needs no right on it: every change goes to what it names.
  const windows::ScopedHandle entry(
      ::openat(folder, HeldEntryName(path).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!entry.IsValid() || ::fstat(entry.Get(), &status) != 0) {
    const int error = errno;
    ZEL_THROW(
        error == ENOTDIR || error == ELOOP ? ExCode::NotADirectory : ExCode::WriteFailed,
        boost::format("Could not reach a folder to set its owner and mode: %1% {path=%2%}") % ErrorText(error) % path);
  }
  if (expected.known && (static_cast<std::uint64_t>(status.st_dev) != expected.device ||
                         static_cast<std::uint64_t>(status.st_ino) != expected.inode)) {
    ZEL_THROW(ExCode::MoveFailed, boost::format("Another folder is in the place of a folder {path=%1%}") % path);
  }
  // The owner first: changing it clears the set-id bits, which the mode then puts back.
  if (attributes.mHasUid || attributes.mHasGid) {
    const uid_t uid = attributes.mHasUid ? static_cast<uid_t>(attributes.mUid) : static_cast<uid_t>(-1);
    const gid_t gid = attributes.mHasGid ? static_cast<gid_t>(attributes.mGid) : static_cast<gid_t>(-1);
    if (::fchownat(entry.Get(), "", uid, gid, AT_EMPTY_PATH) != 0) {
      const int error = errno;
      ZEL_THROW(ExCode::WriteFailed, boost::format("Could not set the owner %1%:%2% of a folder: %3% {path=%4%}") %
                                         attributes.mUid % attributes.mGid % ErrorText(error) % path);
    }
  }
  if (attributes.mHasMode) {
    const mode_t mode = static_cast<mode_t>(attributes.mMode) & kPermissionBits;
    if (ChangeModeOfReference(entry.Get(), mode) != 0) {
      const int error = errno;
      ZEL_THROW(ExCode::WriteFailed, boost::format("Could not set the mode %1% of a folder: %2% {path=%3%}") %
                                         Octal(mode) % ErrorText(error) % path);
    }
  }
}

bool WindowsFs::SetFolderMark(int folder, const std::string& name, const std::string& value) {
  if (::fsetxattr(folder, name.c_str(), value.data(), value.size(), 0) == 0) {
    return true;
  }
  const int error = errno;
  ZEL_LOG_DEBUG("Folder mark not set {name=" << name << "}: " << ErrorText(error));
  return false;
}

AbstractFs::FolderMark WindowsFs::GetFolderMark(int folder, const std::string& name, std::string& value) {
  value.clear();
  // Read at the size asked for; a value that grows in between is asked for again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t size = ::fgetxattr(folder, name.c_str(), nullptr, 0);
    if (size < 0) {
      // Only a file system that keeps such attributes and lets the caller read this one answers "none".
      return errno == ENODATA ? FolderMark::Absent : FolderMark::Unknown;
    }
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(folder, name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return FolderMark::Present;
    }
    if (errno != ERANGE) {
      break;
    }
  }
  value.clear();
  return FolderMark::Unknown;
}

void WindowsFs::RemoveFolderMark(int folder, const Path& path, const std::string& name) {
  int error = ::fremovexattr(folder, name.c_str()) == 0 ? 0 : errno;
  if (error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP) {
    error = 0;
  }
  if (error != 0) {
    ZEL_THROW(ExCode::WriteFailed,
              boost::format("Could not remove the mark of a folder: %1% {path=%2%}") % ErrorText(error) % path);
  }
}

void WindowsFs::SyncHeldFolder(int folder, const Path& path) {
  while (::fsync(folder) != 0) {
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    // Some file systems cannot sync a folder at all: that costs only the durability they never had.
    if (error == EINVAL || error == ENOTSUP) {
      return;
    }
    ZEL_THROW(ExCode::WriteFailed,
              boost::format("Could not sync the folder to the disk: %1% {path=%2%}") % ErrorText(error) % path);
  }
}

// syncfs reports a write-back error of the file system met since the folder was opened (the kernel keeps one per
// file system), so a file written in the folder after that and lost on the way to the disk fails the sync.
void WindowsFs::SyncFileSystemAt(int folder, const Path& path) {
  if (folder == kNoFolder) {
    AbstractFs::SyncFileSystemAt(folder, path);
    return;
  }
  while (::syncfs(folder) != 0) {
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    ZEL_THROW(ExCode::WriteFailed,
              boost::format("Could not sync the file system to the disk: %1% {path=%2%}") % ErrorText(error) % path);
  }
}

namespace {

// Local disk file systems whose sync of the whole file system writes and flushes every file as its own sync would
// (network and user-space file systems may not pass it on to where the data lies).
bool IsLocalDiskFileSystem(long type) {
  constexpr long kExt = 0xEF53;  // ext2, ext3, ext4
  constexpr long kXfs = 0x58465342;
  constexpr long kBtrfs = 0x9123683E;
  constexpr long kF2fs = 0xF2F52010;
  return type == kExt || type == kXfs || type == kBtrfs || type == kF2fs;
}

// syncfs reports the file system's lost writes from Linux 5.8 on; before, it said nothing of them.
bool SyncfsReportsLostWrites() {
  static const bool reports = [] {
    struct utsname name {};
    int major = 0;
    int minor = 0;
    return ::uname(&name) == 0 && std::sscanf(name.release, "%d.%d", &major, &minor) == 2 &&
           (major > 5 || (major == 5 && minor >= 8));
  }();
  return reports;
}

}  // namespace

bool WindowsFs::SyncsWholeFileSystemAt(int folder) {
  struct statfs status {};
  return folder != kNoFolder && SyncfsReportsLostWrites() && ::fstatfs(folder, &status) == 0 &&
         IsLocalDiskFileSystem(static_cast<long>(status.f_type));
}

bool WindowsFs::GetVolumeSpaceAt(int folder, const Path& path, VolumeSpace& out) {
  if (folder == kNoFolder) {
    return false;
  }
  struct statvfs info {};
  if (::fstatvfs(folder, &info) != 0) {
    const int error = errno;
    ZEL_THROW(ExCode::OsCallFailed,
              boost::format("Cannot read the free space of a folder: %1% {path=%2%}") % ErrorText(error) % path);
  }
  // f_bavail, not f_bfree: the blocks reserved for the superuser are not ours to fill.
  SafeInt<std::uint64_t> bytes(info.f_bavail);
  bytes *= info.f_frsize;
  out.freeBytes = bytes;
  out.totalInodes = info.f_files;
  out.freeInodes = info.f_favail;
  return true;
}

void WindowsFs::SyncEntryAt(int folder, const Path& path) {
  const std::string name = HeldEntryName(path);
  const int descriptor = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int error = descriptor < 0 ? errno : 0;
  if (descriptor >= 0) {
    while (::fsync(descriptor) != 0) {
      if (errno != EINTR) {
        error = errno;
        break;
      }
    }
    ::close(descriptor);
  }
  if (error != 0) {
    ZEL_THROW(ExCode::WriteFailed,
              boost::format("Could not sync the file to the disk: %1% {path=%2%}") % ErrorText(error) % path);
  }
}

}  // namespace zel
