#pragma once

// zel::MetricsMonitor: marks one engine operation ("ConductBackup", ...) during which the timing metrics of the
// whole program are summed per name; when the monitor is destroyed it logs one INFO line per metric,
//   "Metric: <name> duration: <summed milliseconds> incidents: <count>"
// in byte order of the names, and forgets them. While no monitor exists, measurements are dropped.
//
// Monitors are exclusive across the process: a constructor waits until the monitor alive (on any thread) has been
// destroyed. A thread that holds a monitor must not create a second one (it would wait for itself forever).
// Record may be called from any thread at any time. Nothing here throws except on exhausted memory.

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <string>

namespace zel {

// The totals of one metric name.
struct MetricsItem {
  std::uint64_t duration = 0;   // summed milliseconds
  std::uint64_t incidents = 0;  // measurements added

  void Add(std::uint64_t milliseconds) {
    duration += milliseconds;
    ++incidents;
  }
};

class MetricsMonitor : private boost::noncopyable {
 public:
  // Waits for any other monitor to end, then starts recording with no metrics.
  explicit MetricsMonitor(const std::string& name);
  // Stops recording, logs the totals, empties them and lets the next monitor start.
  virtual ~MetricsMonitor();

  // Adds one measurement of the named activity while a monitor exists; otherwise does nothing.
  static void Record(const std::string& metric, std::uint64_t milliseconds);

 private:
  std::string mName;  // kept for debugging; not part of the output
};

}  // namespace zel
