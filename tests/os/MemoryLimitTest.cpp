// The memory the process may use: the lowest cgroup v2 "memory.max" of its group and those above it, when set.

#include "os/MemoryLimit.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace zel {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(MemoryLimitTest, TheLowestLimitOfTheGroupAndThoseAboveItHolds) {
  struct Row {
    const char* name;
    const char* procSelfCgroup;
    std::map<std::string, std::string> limits;  // memory.max by group folder under the root ("" for the root)
    std::optional<std::uint64_t> expected;
  };
  const std::string oneGiB = std::to_string(1024 * kMiB);
  // "max" and a missing file both count as no limit, and so does text that is only partly a
  // number: "12abc" is not read as 12. With the service at "max" and its slice at 512 MiB, the
  // slice decides. The climbing path yields nothing although "b" holds 1000, so ".." is not
  // followed.
  const std::vector<Row> rows = {
      {"its own group's", "0::/system.slice/agent.service\n", {{"system.slice/agent.service", oneGiB + "\n"},
                                                              {"system.slice", "max\n"}}, 1024 * kMiB},
      {"a group above it lower", "0::/system.slice/agent.service\n", {{"system.slice/agent.service", "max\n"},
                                                                     {"system.slice", std::to_string(512 * kMiB)}},
       512 * kMiB},
      {"a container's root group", "0::/\n", {{"", std::to_string(300 * kMiB) + "\n"}}, 300 * kMiB},
      {"no limit anywhere", "0::/user.slice/a\n", {{"user.slice/a", "max\n"}, {"user.slice", "max\n"}}, std::nullopt},
      {"no memory.max files", "0::/user.slice/a\n", {}, std::nullopt},
      {"cgroup v1 only", "4:memory:/user.slice\n1:name=systemd:/user.slice\n", {{"user.slice", "1000"}},
       std::nullopt},
      {"a value that is no number", "0::/a\n", {{"a", "12abc\n"}}, std::nullopt},
      {"a path that climbs", "0::/a/../b\n", {{"b", "1000"}}, std::nullopt},
      {"hybrid: the v2 line counts", "5:memory:/x\n0::/a\n", {{"a", "4096"}}, 4096},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new root for each row keeps a memory.max written by an earlier row from counting as a
    // limit here.
    const test::TempFolder root("cgroup");
    for (const auto& [group, limit] : row.limits) {
      // An empty group name stands for the root folder itself, as in the container row.
      const std::filesystem::path folder = group.empty() ? root.Get() : root.Get() / group;
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "memory.max") << limit;
    }
    // The cgroup text and the root folder are both passed in, so the result does not depend on the
    // machine's own groups.
    EXPECT_EQ(CgroupMemoryLimit(row.procSelfCgroup, Path(root.Get().string())), row.expected);
  }
}

TEST(MemoryLimitTest, TheUsableMemoryIsAtMostTheMachines) {
  const std::optional<std::uint64_t> usable = UsableMemory();
  // A value is expected even where no cgroup limit is set.
  ASSERT_TRUE(usable.has_value());
  EXPECT_GT(*usable, 0u);
  // Both factors are widened before the multiplication, so the product cannot overflow a 32-bit
  // long: 4,194,304 pages of 4096 bytes are already 16 GiB.
  EXPECT_LE(*usable, static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                         static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
}

}  // namespace
}  // namespace zel
