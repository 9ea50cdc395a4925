/*
 * Combines two sources into one figure: sysconf's page count times page size, and the memory.max
 * files of the process's control groups. UsableMemory passes the text of /proc/self/cgroup to
 * CgroupMemoryLimit, which calls ReadLimit once per level of the group's path. An empty optional
 * means "no figure from here" throughout, so it drops out of each minimum instead of counting as
 * zero.
 */
#include "os/MemoryLimit.h"

#include "foundation/WholeFile.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

namespace zel {

namespace {

// The value of one memory.max file: none for "max" or a text that is no number.
std::optional<std::uint64_t> ReadLimit(const std::string& file) {
  std::string text;
  if (!ReadWholeFile(Path(file), text)) {
    return std::nullopt;
  }
  // The number must fill the whole text below, so a trailing newline left in place would turn
  // every limit into none.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.pop_back();
  }
  std::uint64_t value = 0;
  const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (fault != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> CgroupMemoryLimit(const std::string& procSelfCgroup, const Path& cgroupRoot) {
  try {
    std::istringstream lines(procSelfCgroup);
    std::string line;
    std::optional<std::string> group;
    while (std::getline(lines, line)) {
      if (line.rfind("0::", 0) == 0) {
        group = line.substr(3);
      }
    }
    // A path with "/.." would lead the walk out of cgroupRoot.
    if (!group || group->empty() || group->front() != '/' || group->find("/..") != std::string::npos) {
      return std::nullopt;
    }
    std::string root = cgroupRoot.ToString();
    while (root.size() > 1 && root.back() == '/') {
      root.pop_back();
    }
    // From the process's group up to the root of the hierarchy (as the process sees it): the lowest limit holds.
    std::optional<std::uint64_t> lowest;
    std::string at = *group;
    while (true) {
      while (at.size() > 1 && at.back() == '/') {
        at.pop_back();
      }
      if (const std::optional<std::uint64_t> limit = ReadLimit(root + (at == "/" ? std::string() : at) + "/memory.max")) {
        lowest = std::min(lowest.value_or(*limit), *limit);
      }
      if (at == "/") {
        break;
      }
      const std::size_t slash = at.rfind('/');
      // "/a/b" goes to "/a", then "/", where the loop ends; the leading "/" checked above
      // guarantees that rfind finds a slash.
      at = slash == 0 ? std::string("/") : at.substr(0, slash);
    }
    return lowest;
  } catch (const std::exception&) {
    return std::nullopt;  // only memory for the names can run out
  }
}

std::optional<std::uint64_t> UsableMemory() {
  std::optional<std::uint64_t> memory;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure, which the unsigned casts would turn into a huge size.
  if (pages > 0 && pageSize > 0) {
    memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }
  std::string cgroups;
  if (ReadWholeFile(Path("/proc/self/cgroup"), cgroups)) {
    if (const std::optional<std::uint64_t> limit = CgroupMemoryLimit(cgroups, Path("/sys/fs/cgroup"))) {
      memory = std::min(memory.value_or(*limit), *limit);
    }
  }
  return memory;
}

}  // namespace zel
