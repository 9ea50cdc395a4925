/*
 * Answers a capability question by asking the kernel for the calling thread's sets afresh on each
 * call and testing one effective bit.
 */
#include "os/Capabilities.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zel {

bool ThreadHasCapability(Capability::Type capability) noexcept {
  int number = CAP_DAC_OVERRIDE;
  switch (capability) {
    case Capability::PassFileModes:
      number = CAP_DAC_OVERRIDE;
      break;
    case Capability::ChangeOwners:
      number = CAP_CHOWN;
      break;
    case Capability::ActAsOwner:
      number = CAP_FOWNER;
      break;
  }
  // The calling thread's own sets (pid 0), not the process's main thread's.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface spreads 64 capability bits over two 32-bit elements, so capget
  // fills both.
  __user_cap_data_struct sets[2]{};
  if (::syscall(SYS_capget, &header, sets) != 0) {
    return false;
  }
  return (sets[CAP_TO_INDEX(number)].effective & CAP_TO_MASK(number)) != 0;
}

}  // namespace zel
