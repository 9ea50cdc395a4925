#include "os/MetricsMonitor.h"

#include "foundation/Log.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace zel {
namespace {

// Process-wide state. Allocated once and never freed: timers in other threads or in static destructors may still
// record while the process ends.
struct MetricsState {
  // The gate that makes monitors exclusive. A flag under a condition variable rather than a mutex held by the
  // monitor, so that a monitor may end on another thread than the one that created it.
  std::mutex gateMutex;
  std::condition_variable gateFree;
  bool monitorAlive = false;  // guarded by gateMutex

  std::mutex mapMutex;
  std::map<std::string, MetricsItem> metrics;  // guarded by mapMutex
  bool recording = false;                      // guarded by mapMutex
};

MetricsState& State() {
  static MetricsState* const state = new MetricsState;
  return *state;
}

}  // namespace

MetricsMonitor::MetricsMonitor(const std::string& name) : mName(name) {
  MetricsState& state = State();
  {
    std::unique_lock<std::mutex> gate(state.gateMutex);
    state.gateFree.wait(gate, [&state] { return !state.monitorAlive; });
    state.monitorAlive = true;
  }
  std::lock_guard<std::mutex> lock(state.mapMutex);
  state.metrics.clear();
  state.recording = true;
}

MetricsMonitor::~MetricsMonitor() {
  MetricsState& state = State();
  std::map<std::string, MetricsItem> totals;
  {
    std::lock_guard<std::mutex> lock(state.mapMutex);
    state.recording = false;
    totals.swap(state.metrics);
  }
  // Logged outside the map lock so that worker threads recording meanwhile are not held up by the log; they are
  // dropped either way since recording has stopped.
  for (const auto& [metric, item] : totals) {
    ZEL_LOG_INFO("Metric: " << metric << " duration: " << item.duration << " incidents: " << item.incidents);
  }
  {
    std::lock_guard<std::mutex> gate(state.gateMutex);
    state.monitorAlive = false;
  }
  state.gateFree.notify_one();
}

void MetricsMonitor::Record(const std::string& metric, std::uint64_t milliseconds) {
  MetricsState& state = State();
  std::lock_guard<std::mutex> lock(state.mapMutex);
  if (state.recording) {
    state.metrics[metric].Add(milliseconds);
  }
}

}  // namespace zel
