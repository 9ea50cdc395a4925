#include "foundation/Processors.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace zel {
namespace {

// The first count processors of the process's own mask.
cpu_set_t FirstProcessorsOf(const cpu_set_t& mask, int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&set) < count; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) {
      CPU_SET(cpu, &set);
    }
  }
  return set;
}

TEST(ProcessorsTest, CountsTheProcessorsTheThreadMayRunOn) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(mask), &mask), 0);
  const int all = CPU_COUNT(&mask);
  ASSERT_GT(all, 0);
  EXPECT_EQ(UsableProcessorCount(), static_cast<unsigned>(all));

  // A thread pinned to fewer processors than the machine has (as taskset pins a process) counts those alone, and
  // so do the threads it starts.
  std::vector<int> counts = {1, all};
  if (all > 2) {
    counts.push_back(2);
  }
  for (const int count : counts) {
    SCOPED_TRACE(count);
    const cpu_set_t pinned = FirstProcessorsOf(mask, count);
    unsigned seen = 0;
    unsigned seenByChild = 0;
    std::thread thread([&] {
      if (::pthread_setaffinity_np(::pthread_self(), sizeof(pinned), &pinned) != 0) {
        return;
      }
      seen = UsableProcessorCount();
      std::thread child([&] { seenByChild = UsableProcessorCount(); });
      child.join();
    });
    thread.join();
    EXPECT_EQ(seen, static_cast<unsigned>(count));
    EXPECT_EQ(seenByChild, static_cast<unsigned>(count));
  }
}

}  // namespace
}  // namespace zel
