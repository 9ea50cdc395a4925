// The private heap beside the C runtime's calloc/free, as the backup engine uses it: every thread allocates
// zeroed block buffers of 4 KiB to 2 MiB (sizes spread evenly on a log scale), writes to every page of each (as
// a buffer being filled would) and releases it, keeping the last four alive. At 1, 4 and 8 threads; max_call_us
// is the longest single allocation or release seen by any thread.
//
// Then the latency a thread sees beside busy ones: one thread allocates and releases small zeroed blocks (64 B
// to 4 KiB) while seven others run the workload above; max_wait_us is its longest single call, over_1ms the
// number of its calls that took longer than 1 ms. Its context switches tell the causes of long calls apart:
// slept counts the times it went to sleep (on a lock that stayed held), preempted the times the machine took its
// core away (on a loaded machine every thread is, whatever allocator it calls).
//
// Targets: at 8 threads the heap takes at most 1.5 times as long as calloc/free; the small-block thread never
// waits longer than 1 ms (or than calloc/free's longest wait in the same run, where the machine itself stalls).
// Run: stow_bench --benchmark_filter='ZeroedBlocks|SmallBesideBusy'

#include "foundation/PrivateHeap.h"

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

struct PrivateHeapBlocks {
  static void* Zeroed(std::size_t size) { return zel::PrivateHeap::AllocateZeroed(1, size); }
  static void Free(void* block) { zel::PrivateHeap::Release(block); }
};

struct CallocBlocks {
  static void* Zeroed(std::size_t size) { return std::calloc(1, size); }
  static void Free(void* block) { std::free(block); }
};

constexpr std::size_t kPage = 4096;
constexpr std::size_t kLive = 4;

// Sizes spread evenly on a log scale between low and high, the same for every run of a thread.
std::vector<std::size_t> LogSizes(std::size_t low, std::size_t high, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> exponent(std::log2(static_cast<double>(low)),
                                                  std::log2(static_cast<double>(high)));
  std::vector<std::size_t> sizes(4096);
  for (std::size_t& size : sizes) {
    size = static_cast<std::size_t>(std::exp2(exponent(random)));
  }
  return sizes;
}

void TouchPages(void* block, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(block);
  for (std::size_t offset = 0; offset < size; offset += kPage) {
    bytes[offset] = 1;
  }
  bytes[size - 1] = 1;
}

using Clock = std::chrono::steady_clock;

std::int64_t Microseconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

// The calling thread's voluntary and involuntary context switches so far.
std::array<long, 2> ContextSwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return {usage.ru_nvcsw, usage.ru_nivcsw};
}

void RaiseTo(std::atomic<std::int64_t>& maximum, std::int64_t value) {
  std::int64_t seen = maximum.load(std::memory_order_relaxed);
  while (value > seen && !maximum.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// One step of the busy workload: allocate the next size, fill, release the oldest. Returns the longest call.
template <typename Blocks>
Clock::duration BusyStep(const std::vector<std::size_t>& sizes, std::size_t& next, std::array<void*, kLive>& live) {
  const std::size_t size = sizes[next++ % sizes.size()];
  void*& slot = live[next % kLive];
  Clock::time_point start = Clock::now();
  if (slot != nullptr) {
    Blocks::Free(slot);
  }
  const Clock::duration release = Clock::now() - start;
  start = Clock::now();
  slot = Blocks::Zeroed(size);
  const Clock::duration allocate = Clock::now() - start;
  if (slot == nullptr) {
    std::abort();
  }
  TouchPages(slot, size);
  return std::max(release, allocate);
}

std::atomic<std::int64_t> gMaxCall{0};

template <typename Blocks>
void BM_ZeroedBlocks(benchmark::State& state) {
  const std::vector<std::size_t> sizes = LogSizes(4096, 2 << 20, 17 + static_cast<unsigned>(state.thread_index()));
  std::array<void*, kLive> live{};
  std::size_t next = 0;
  if (state.thread_index() == 0) {
    gMaxCall = 0;
  }
  std::int64_t longest = 0;
  for (auto _ : state) {
    const std::int64_t call = Microseconds(BusyStep<Blocks>(sizes, next, live));
    if (call > longest) {
      longest = call;
      RaiseTo(gMaxCall, call);
    }
  }
  for (void* block : live) {
    if (block != nullptr) {
      Blocks::Free(block);
    }
  }
  if (state.thread_index() == 0) {
    // Every thread has left its loop (the loop ends at a barrier), so the maximum is complete.
    state.counters["max_call_us"] = static_cast<double>(gMaxCall.load());
  }
}
BENCHMARK(BM_ZeroedBlocks<PrivateHeapBlocks>)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_ZeroedBlocks<CallocBlocks>)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

template <typename Blocks>
void BM_SmallBesideBusy(benchmark::State& state) {
  if (state.thread_index() != 0) {
    const std::vector<std::size_t> sizes = LogSizes(4096, 2 << 20, 31 + static_cast<unsigned>(state.thread_index()));
    std::array<void*, kLive> live{};
    std::size_t next = 0;
    for (auto _ : state) {
      // As many busy steps per iteration as the small thread makes small ones, roughly, so that the busy threads
      // keep going for as long as the small thread measures.
      for (int i = 0; i < 4; ++i) {
        BusyStep<Blocks>(sizes, next, live);
      }
    }
    for (void* block : live) {
      if (block != nullptr) {
        Blocks::Free(block);
      }
    }
    return;
  }
  const std::vector<std::size_t> sizes = LogSizes(64, 4096, 7);
  std::size_t next = 0;
  std::int64_t longest = 0;
  std::int64_t overOneMillisecond = 0;
  const std::array<long, 2> switchesBefore = ContextSwitches();
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      const std::size_t size = sizes[next++ % sizes.size()];
      Clock::time_point start = Clock::now();
      void* block = Blocks::Zeroed(size);
      const Clock::duration allocate = Clock::now() - start;
      if (block == nullptr) {
        std::abort();
      }
      static_cast<unsigned char*>(block)[size - 1] = 1;
      start = Clock::now();
      Blocks::Free(block);
      const Clock::duration release = Clock::now() - start;
      const std::int64_t wait = std::max(Microseconds(allocate), Microseconds(release));
      longest = std::max(longest, wait);
      overOneMillisecond += wait > 1000 ? 1 : 0;
    }
  }
  state.counters["max_wait_us"] = static_cast<double>(longest);
  state.counters["calls"] = static_cast<double>(2 * next);
  state.counters["over_1ms"] = static_cast<double>(overOneMillisecond);
  const std::array<long, 2> switchesAfter = ContextSwitches();
  state.counters["slept"] = static_cast<double>(switchesAfter[0] - switchesBefore[0]);
  state.counters["preempted"] = static_cast<double>(switchesAfter[1] - switchesBefore[1]);
}
BENCHMARK(BM_SmallBesideBusy<PrivateHeapBlocks>)->Threads(8)->UseRealTime();
BENCHMARK(BM_SmallBesideBusy<CallocBlocks>)->Threads(8)->UseRealTime();

}  // namespace
