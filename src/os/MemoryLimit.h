#pragma once

// The memory the process may use: the machine's, or less when its control group (cgroup v2) sets a lower
// "memory.max" on its own group or one above it, as a container or a systemd unit's MemoryMax= does. Sizing a share
// of memory from the machine's alone would let a process in a 1 GiB group on a 64 GiB machine plan for 4 GiB.
//
// No state; any thread. Never throws.

#include "foundation/Path.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zel {

// The lowest "memory.max" of the process's cgroup v2 group and the groups above it, read under cgroupRoot (where the
// unified hierarchy is mounted) from the group named by the "0::<path>" line of procSelfCgroup (the text of
// /proc/self/cgroup). None when no group sets one ("max", no such line, files that cannot be read).
std::optional<std::uint64_t> CgroupMemoryLimit(const std::string& procSelfCgroup, const Path& cgroupRoot);

// The machine's physical memory, or the process's cgroup limit (/proc/self/cgroup, /sys/fs/cgroup) when lower; none
// when neither can be read.
std::optional<std::uint64_t> UsableMemory();

}  // namespace zel
