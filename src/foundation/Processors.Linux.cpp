#include "foundation/Processors.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace zel {

unsigned UsableProcessorCount() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails only where the kernel's mask is wider than cpu_set_t (over 1024 processors): the machine's count then.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace zel
