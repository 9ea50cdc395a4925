#pragma once

// The processors the process may run on, which is what thread counts should follow: a process pinned to some
// processors (taskset, a cpuset, a container's limit on processors) that starts a thread per processor of the
// machine only makes its threads take turns.

namespace zel {

// The processors the calling thread may run on (its affinity mask, which threads inherit from the thread that
// starts them); the machine's logical processors when the mask cannot be read. At least 1. One system call: for
// the start of an engine or a pool, not for a hot path. Any thread; never throws.
unsigned UsableProcessorCount() noexcept;

}  // namespace zel
