/*
 * Restricts the modes of the log folder and of the log files in it, working on open descriptors.
 * The folder is opened and restricted first, then listed, and each matching entry is opened
 * relative to the same folder descriptor, so renaming the folder midway does not redirect the
 * work. A failure on one file skips that file; a folder that cannot be opened or listed ends the
 * run.
 */
#include "agent/LogFiles.h"

#include "foundation/Checks.h"
#include "foundation/LogSetup.h"
#include "foundation/Path.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace {

constexpr mode_t kLogFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

void Warn(const std::string& what, const std::string& path, int error) {
  ZEL_LOG_WARN("Log files: cannot " << what << " {path=" << path << ", errmsg=" << std::strerror(error) << "}");
}

// Through an open descriptor, so that what is changed is what was checked.
void Restrict(int fd, mode_t mode, const std::string& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    Warn("read the mode", path, errno);
    return;
  }
  // The mask drops the file type that st_mode also carries: a regular file with 0100644 gives
  // 0644, which differs from 0600, so fchmod runs. One already at 0600 is not touched.
  if ((status.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    Warn("restrict the mode", path, errno);
  }
}

}  // namespace

void MakeLogFilesPrivate(const Path& logDirectory) {
  const std::string folder = logDirectory.ToString();
  // O_DIRECTORY refuses anything but a folder, and O_NOFOLLOW refuses a link as the last part of
  // the path; links higher up are still followed.
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd < 0) {
    if (errno != ENOENT) {
      Warn("open the folder", folder, errno);
    }
    return;
  }
  Restrict(folderFd, kLogFolderMode, folder);

  // fdopendir takes the descriptor over; a second one stays for openat.
  const int listFd = ::dup(folderFd);
  DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (listing == nullptr) {
    Warn("list the folder", folder, errno);
    // fdopendir owns the descriptor only when it succeeds, so after a failure the duplicate still
    // has to be closed here.
    if (listFd >= 0) {
      ::close(listFd);
    }
    ::close(folderFd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    const std::string path = folder + "/" + name;
    if (!IsAgentLogFile(logDirectory / name)) {
      continue;
    }
    // O_NONBLOCK keeps the open from waiting for a writer when a matching name is a FIFO; the
    // S_ISREG test below then leaves it alone.
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // A link (ELOOP) is not the agent's log and is left alone.
      if (errno != ELOOP && errno != ENOENT) {
        // ENOENT is passed over as well, since a file may be renamed or deleted between the
        // listing and this open.
        Warn("open", path, errno);
      }
      continue;
    }
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
      Restrict(fd, kFileMode, path);
    }
    ::close(fd);
  }
  ::closedir(listing);
  ::close(folderFd);
}

}  // namespace zel
