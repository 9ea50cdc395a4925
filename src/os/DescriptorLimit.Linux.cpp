/*
 * Lifts the soft descriptor limit to the hard ceiling through getrlimit and setrlimit, reporting
 * failures by log and return value.
 */
#include "os/DescriptorLimit.h"

#include "foundation/Log.h"

#include <cerrno>
#include <cstring>

#include <sys/resource.h>

namespace zel {

std::uint64_t RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    // Copied first, since building the log line may change errno.
    const int error = errno;
    ZEL_LOG_WARN("The limit of open descriptors cannot be read: " << std::strerror(error));
    return 0;
  }
  if (limit.rlim_cur == limit.rlim_max) {
    return limit.rlim_cur;
  }
  // Kept because the next line overwrites the soft value that a refusal must report.
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    const int error = errno;
    ZEL_LOG_WARN("The limit of open descriptors stays {soft=" << before << ", hard=" << limit.rlim_max
                                                              << "}: " << std::strerror(error));
    return before;
  }
  return limit.rlim_cur;
}

}  // namespace zel
