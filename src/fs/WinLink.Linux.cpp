// The Linux side of links: a link is a symbolic link, read with readlink; junctions do not exist.

#include "fs/WinLink.h"

#include "foundation/Checks.h"
#include "foundation/Unicode.h"
#include "os/Helpers.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace zel {

bool WinLink::CreateJunction(const std::wstring&, const std::wstring&) {
  errno = EOPNOTSUPP;
  return false;
}

std::wstring WinLink::GetTarget(const std::wstring& path) {
  return unicode::ToWide(ReadTarget(AT_FDCWD, unicode::ToUtf8(path).c_str()));
}

std::string WinLink::GetTarget(const std::string& path) {
  return ReadTarget(AT_FDCWD, path.c_str());
}

std::string WinLink::ReadTarget(int directory, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(directory, name, target.data(), target.size());
    if (length < 0) {
      const int error = errno;
      ZEL_THROW(ExCode::InvalidArgument, windows::GetErrorMessage(error) + " path: " + name);
    }
    // A target that fills the buffer may have been cut: read again into a larger one.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace zel
