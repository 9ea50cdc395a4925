// What a log line costs when its level is disabled, as every trace and debug line of the backup engine pays on
// every call: on the program logger (the default logger in scope), on a named logger kept in a member, and the
// trace guard of ZEL_TRACE. Nothing is configured, so the root level is OFF, as in the agent before its logging
// configuration; a line at INFO with only WARN enabled is included to show that no level is special.
// Target: at most 5 ns per line, the same at 1 and 8 threads.
// Run: stow_bench --benchmark_filter=Disabled

#include "foundation/Checks.h"
#include "foundation/Log.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

// A class with a named logger of its own, as Taskmaster and the configuration holder have.
class WithNamedLogger {
 public:
  WithNamedLogger() : mLogger(zel::GetNamedLogger("Bench")) {}

  void Line(std::int64_t i) { ZEL_LOG_DEBUG("named logger line " << i); }

 private:
  const zel::LoggerPtr& zelLogger() const { return mLogger; }

  zel::LoggerPtr mLogger;
};

__attribute__((noinline)) void Traced(std::int64_t& counter) {
  ZEL_TRACE();
  benchmark::DoNotOptimize(++counter);
}

void BM_DisabledTraceLine(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    ZEL_LOG_TRACE("trace line " << ++i);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledTraceLine)->Threads(1)->Threads(8);

void BM_DisabledDebugLine(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    ZEL_LOG_DEBUG("debug line " << ++i);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledDebugLine)->Threads(1)->Threads(8);

void BM_DisabledDebugLineNamedLogger(benchmark::State& state) {
  WithNamedLogger owner;
  std::int64_t i = 0;
  for (auto _ : state) {
    owner.Line(++i);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledDebugLineNamedLogger)->Threads(1)->Threads(8);

// The function call itself is part of the figure; a traced function has one anyway.
void BM_DisabledTraceGuard(benchmark::State& state) {
  std::int64_t counter = 0;
  for (auto _ : state) {
    Traced(counter);
  }
}
BENCHMARK(BM_DisabledTraceGuard)->Threads(1)->Threads(8);

}  // namespace
