#include "foundation/FileNames.h"

#include "foundation/Log.h"
#include "foundation/Unicode.h"

namespace zel {
namespace windows {

// Linux paths have no length limit that a prefix would lift, so both forms return the path unchanged.

std::wstring FilePathToExtendedPath(const std::wstring& path) {
  ZEL_LOG_TRACE("path: " << unicode::ToUtf8(path));
  return path;
}

std::string FilePathToExtendedPath(const std::string& path) {
  ZEL_LOG_TRACE("path: " << path);
  return path;
}

}  // namespace windows
}  // namespace zel
