// The program's start raises its soft limit of open descriptors to the hard one.

#include "os/DescriptorLimit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace zel {
namespace {

TEST(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const std::uint64_t raised = RaiseOpenFileLimit();
  struct rlimit after {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(raised, static_cast<std::uint64_t>(before.rlim_max));
  // Once raised, nothing changes.
  EXPECT_EQ(RaiseOpenFileLimit(), static_cast<std::uint64_t>(before.rlim_max));
}

}  // namespace
}  // namespace zel
