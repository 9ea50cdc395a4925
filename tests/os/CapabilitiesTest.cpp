// The calling thread's capabilities, as the restore asks them: a thread that drops one lacks it, the others of the
// process keep it.

#include "os/Capabilities.h"

#include <gtest/gtest.h>

#include <thread>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zel {
namespace {

TEST(CapabilitiesTest, ADroppedCapabilityIsTheDroppingThreadsAlone) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root (CI runs as root)";
  }
  const struct {
    Capability::Type asked;
    int number;
  } rows[] = {{Capability::PassFileModes, CAP_DAC_OVERRIDE},
              {Capability::ChangeOwners, CAP_CHOWN},
              {Capability::ActAsOwner, CAP_FOWNER}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.number);
    ASSERT_TRUE(ThreadHasCapability(row.asked));
    // Both flags start at the value that fails the test, because an ASSERT inside the lambda
    // leaves only the lambda and the checks after join still run.
    bool inThread = true;
    bool othersInThread = false;
    std::thread([&] {
      // Process id 0 addresses the calling thread. Version 3 of the interface spreads each set
      // over two 32-bit structures, hence the array of two.
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct sets[2]{};
      ASSERT_EQ(::syscall(SYS_capget, &header, sets), 0);
      // Only the effective bit is cleared. CAP_FOWNER is 3, for example, so this is bit 3 of the
      // first structure.
      sets[CAP_TO_INDEX(row.number)].effective &= ~CAP_TO_MASK(row.number);
      ASSERT_EQ(::syscall(SYS_capset, &header, sets), 0);
      inThread = ThreadHasCapability(row.asked);
      othersInThread = true;
      for (const auto& other : rows) {
        if (other.number != row.number) {
          othersInThread = othersInThread && ThreadHasCapability(other.asked);
        }
      }
    }).join();
    EXPECT_FALSE(inThread);
    EXPECT_TRUE(othersInThread);
    EXPECT_TRUE(ThreadHasCapability(row.asked));
  }
}

}  // namespace
}  // namespace zel
