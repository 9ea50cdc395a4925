// zel::LocalFs: the platform's part of the whole-file write (temporary name, sync, rename) on Linux.

#include "fs/LocalFs.h"

#include "foundation/Checks.h"

#include <boost/format.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace {

std::string LocalFsErrorText(int error) {
  return std::string(std::strerror(error)) + " (" + std::to_string(error) + ")";
}

// Syncs what the descriptor names; EINTR is retried. The error number, 0 when synced.
int LocalFsSync(const std::string& native, int flags) {
  const int fd = ::open(native.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  int error = 0;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  ::close(fd);
  return error;
}

}  // namespace

Path LocalFs::TemporaryBeside(const Path& file) {
  // Hidden and with a suffix no reader takes for a bundle, an archive or a side file: a temporary left by a
  // killed process is never read as the file.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  const std::string leaf = file.GetLeaf();
  // Formatted by hand: boost::format's first parse on two upload threads at once races in the C++ library's
  // locale cache.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(generator()));
  const std::string name = "." + leaf.substr(0, 64) + "." + hex + ".partial";
  return file.GetParent() / Path(name);
}

bool LocalFs::IsWriteTemporaryName(const std::string& name) {
  // TemporaryBeside's form, piece by piece from the end: ".partial", the 16 digits, their dot, the name.
  static const std::string suffix = ".partial";
  constexpr std::size_t kDigits = 16;
  if (name.size() < 1 + 1 + 1 + kDigits + suffix.size() || name.front() != '.' ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::size_t digits = name.size() - suffix.size() - kDigits;
  for (std::size_t i = digits; i < digits + kDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  const std::size_t nameLength = digits - 1 - 1;  // less the leading dot and the dot before the digits
  return name[digits - 1] == '.' && nameLength >= 1 && nameLength <= 64;
}

std::size_t LocalFs::RemoveStaleTemporaries(const Path& folder) const {
  ZEL_TRACE();
  const std::string native = Absolute(folder, mWorkingDirectory).ToString();
  DIR* directory = ::opendir(native.c_str());
  if (directory == nullptr) {
    const int error = errno;
    if (error != ENOENT) {
      ZEL_LOG_WARN("Could not look for stale temporaries: " << LocalFsErrorText(error) << " {path=" << native << "}");
    }
    return 0;
  }
  const std::time_t staleBefore = std::time(nullptr) - static_cast<std::time_t>(kStaleTemporaryHours) * 3600;
  std::size_t removed = 0;
  while (const struct dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (!IsWriteTemporaryName(name)) {
      continue;
    }
    // Looked at, and removed, through the folder's own descriptor: a link is never followed.
    struct stat status {};
    if (::fstatat(::dirfd(directory), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        status.st_mtime >= staleBefore) {
      continue;
    }
    if (::unlinkat(::dirfd(directory), name.c_str(), 0) != 0) {
      const int error = errno;
      ZEL_LOG_WARN("Could not remove a stale temporary: " << LocalFsErrorText(error) << " {path=" << native << "/"
                                                          << name << "}");
      continue;
    }
    ZEL_LOG_INFO("Removed the temporary of a write that was cut off {path=" << native << "/" << name << "}");
    ++removed;
  }
  ::closedir(directory);
  return removed;
}

void LocalFs::SyncFile(const Path& file) {
  const int error = LocalFsSync(file.ToString(), O_RDONLY);
  if (error != 0) {
    ZEL_THROW(ExCode::WriteFailed,
              boost::format("Could not sync the file to the disk: %1% {path=%2%}") % LocalFsErrorText(error) % file);
  }
}

void LocalFs::SyncFolder(const Path& folder) {
  const std::string native = folder.IsEmpty() ? std::string(".") : folder.ToString();
  const int error = LocalFsSync(native, O_RDONLY | O_DIRECTORY);
  // Some file systems cannot sync a folder at all: that costs only the durability they never had.
  if (error != 0 && error != EINVAL && error != ENOTSUP) {
    ZEL_THROW(ExCode::WriteFailed, boost::format("Could not sync the folder to the disk: %1% {path=%2%}") %
                                       LocalFsErrorText(error) % native);
  }
}

void LocalFs::ReplaceFile(const Path& from, const Path& to) {
  if (::rename(from.ToString().c_str(), to.ToString().c_str()) != 0) {
    const int error = errno;
    ZEL_THROW(ExCode::MoveFailed,
              boost::format("Could not rename: %1% {from=%2%, to=%3%}") % LocalFsErrorText(error) % from % to);
  }
}

std::size_t LocalFs::GetNameLimit(const Path& folder) {
  const std::string native = Absolute(folder, mWorkingDirectory).ToString();
  errno = 0;
  const long limit = ::pathconf(native.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : kDefaultNameLimit;
}

void LocalFs::SyncDirectory(const Path& folder) {
  SyncFolder(Absolute(folder, mWorkingDirectory));
}

bool LocalFs::IsMissing(const Path& path) const {
  struct stat status {};
  if (::stat(Absolute(path, mWorkingDirectory).ToString().c_str(), &status) == 0) {
    return false;
  }
  return errno == ENOENT;
}

}  // namespace zel
