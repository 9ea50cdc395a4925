// The block cache's private page folder on Linux: made with mode 0700 in one call, so that its files are never
// reachable by another user, not even for a moment; its page files read back through the folder held.

#include "bundles/BlockCache.h"

#include "foundation/Checks.h"
#include "foundation/Processors.h"
#include "os/Helpers.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace zel {

void BlockCache::MakePrivateDirectory(const Path& path) {
  const std::string native = path.ToString();
  // mkdir never follows a link in the last component and fails on anything already there.
  if (::mkdir(native.c_str(), S_IRWXU) != 0) {
    const int error = errno;
    ZEL_THROW(ExCode::MakeDirFailed, boost::format("MakeDir failed for %3% with %2% (%1%)") % error %
                                         windows::GetErrorMessage(error) % native);
  }
}

void BlockCache::ReadPageFile(int folder, const Path& path, unsigned char* into, std::uint64_t length) {
  const std::string name = path.GetLeaf();
  // A page file is the cache's own: what stands under its name in the held folder is read as it is, never what a
  // link there names.
  const int descriptor = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    const int error = errno;
    ZEL_THROW(
        error == ENOENT ? ExCode::FileNotFound : ExCode::OpenFailed,
        boost::format("Cannot open the page file %3% with %2% (%1%)") % error % windows::GetErrorMessage(error) % path);
  }
  struct Closed {
    int descriptor;
    ~Closed() { ::close(descriptor); }
  } closed{descriptor};
  // The length written, then one byte more: only a read that returns 0 there proves the length without a status
  // call, and a read may stop short anywhere, so the reads go on until one returns 0 or the byte beyond arrives.
  constexpr std::uint64_t kMostPerRead = 1ull << 30;
  unsigned char beyond = 0;
  std::uint64_t done = 0;
  for (;;) {
    const bool within = done < length;
    const ssize_t got =
        within ? ::read(descriptor, into + done, static_cast<std::size_t>(std::min(length - done, kMostPerRead)))
               : ::read(descriptor, &beyond, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      const int error = errno;
      ZEL_THROW(ExCode::ReadFailed, boost::format("Cannot read the page file %3% with %2% (%1%)") % error %
                                        windows::GetErrorMessage(error) % path);
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::uint64_t>(got);
    if (!within) {
      break;  // longer than written
    }
  }
  if (done != length) {
    ZEL_THROW(ExCode::ReadFailed,
              boost::format("The page file is damaged: its length is not the one written {path=%1%, length=%2%, "
                            "read=%3%%4%}") %
                  path % length % done % (done > length ? " or more" : ""));
  }
}

void BlockCache::RemoveUnreadablePageFile(int folder, const Path& path) {
  const std::string name = path.GetLeaf();
  // unlinkat removes the entry itself, a link included, never what a link names; a later page file of the block can
  // take the name then (its rename never replaces).
  if (::unlinkat(folder, name.c_str(), 0) != 0) {
    const int error = errno;
    if (error == ENOENT) {
      return;
    }
    ZEL_THROW(ExCode::DeleteFailed, boost::format("Cannot remove the page file %3% with %2% (%1%)") % error %
                                        windows::GetErrorMessage(error) % path);
  }
}

int BlockCache::UsableProcessors() {
  return static_cast<int>(UsableProcessorCount());
}

}  // namespace zel
