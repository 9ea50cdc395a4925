// The block cache's private page folder on Linux: made with mode 0700 in one call, so that its files are never
// reachable by another user, not even for a moment.

#include "bundles/BlockCache.h"

#include "foundation/Checks.h"
#include "foundation/Processors.h"
#include "os/Helpers.h"

#include <boost/format.hpp>

#include <cerrno>


#include <sys/stat.h>
#include <sys/types.h>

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

int BlockCache::UsableProcessors() { return static_cast<int>(UsableProcessorCount()); }

}  // namespace zel
