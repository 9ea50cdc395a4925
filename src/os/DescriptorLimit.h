#pragma once

// The process's limit of open descriptors. A restore holds a bounded number of folders and files open whatever the
// depth of the tree, but the uploads, downloads, writer threads and page files of a busy agent add up: the program
// raises its soft limit to the hard one at start (systemd's default soft limit is 1024, its hard one far higher; the
// agent calls no select(), which cannot watch descriptors above 1023).
//
// No state of its own; call it from the program's start, before threads open descriptors.

#include <cstdint>

namespace zel {

// Raises the soft limit of open descriptors (RLIMIT_NOFILE) to the hard one. Returns the soft limit in force
// afterwards; a refused change leaves it as it was (a WARN line when a logger is set up). Never throws.
std::uint64_t RaiseOpenFileLimit();

}  // namespace zel
