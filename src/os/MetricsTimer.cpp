#include "os/MetricsTimer.h"

#include "os/MetricsMonitor.h"

#include <algorithm>
#include <cstdint>

namespace zel {

MetricsTimer::MetricsTimer(const std::string& metric) : mMetric(metric) {
  mStopWatch.Start();
}

MetricsTimer::~MetricsTimer() {
  mStopWatch.Stop();
  // The steady clock never goes back; the clamp only keeps the conversion to unsigned defined.
  const std::int64_t elapsed = std::max<std::int64_t>(mStopWatch.GetElapsedMilliseconds(), 0);
  MetricsMonitor::Record(mMetric, static_cast<std::uint64_t>(elapsed));
}

}  // namespace zel
