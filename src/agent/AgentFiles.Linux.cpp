/*
 * Makes a folder path from its outermost missing parent inwards, and narrows the process umask
 * that applies to whatever is created afterwards.
 */
#include "agent/AgentFiles.h"

#include "foundation/Checks.h"
#include "foundation/Path.h"

#include <boost/format.hpp>

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>

namespace zel {
namespace {

constexpr mode_t kPrivateMask = 077;
constexpr mode_t kFolderMode = 0700;

[[noreturn]] void ThrowCannotCreate(const std::string& folder, int error) {
  ZEL_THROW(ExCode::MakeDirFailed,
            boost::format("Cannot create folder {path=%1%, errmsg=%2%}") % folder % std::strerror(error));
}

// Follows symbolic links, so a link to a folder counts; a failed stat of any kind reads as false.
bool IsFolder(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Recurses on the parent before making the folder itself: for "/a/b" with only "/a" present, the
// call for "/a" returns at once and mkdir makes "/a/b".
void CreateWithParents(const std::string& folder) {
  if (folder.empty() || IsFolder(folder)) {
    return;
  }
  const std::string::size_type slash = folder.find_last_of('/');
  // A slash at index 0 means the parent is the root, which needs no making.
  if (slash != std::string::npos && slash > 0) {
    CreateWithParents(folder.substr(0, slash));
  }
  if (::mkdir(folder.c_str(), kFolderMode) != 0) {
    const int error = errno;
    // Made meanwhile by another thread or process: fine. Anything else in the way is not.
    if (error != EEXIST) {
      ThrowCannotCreate(folder, error);
    }
    // EEXIST also comes back for a plain file, reported here as ENOTDIR.
    if (!IsFolder(folder)) {
      ThrowCannotCreate(folder, ENOTDIR);
    }
  }
}

}  // namespace

void RestrictNewFilesToOwner() {
  ::umask(kPrivateMask);
}

void CreatePrivateFolder(const Path& folder) {
  std::string text = folder.ToString();
  // The size check keeps "/" from becoming empty.
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  CreateWithParents(text);
}

}  // namespace zel
