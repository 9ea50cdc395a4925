#pragma once

// zel::MetricsTimer: times one named activity for the running zel::MetricsMonitor. The constructor starts a
// steady-clock stopwatch; the destructor adds the elapsed whole milliseconds to the metric of that name, which
// counts only if a monitor exists at that moment. Neither throws (short of exhausted memory). Belongs to the
// thread that created it; any number may run at once.

#include "foundation/StopWatch.h"

#include <boost/noncopyable.hpp>

#include <string>

namespace zel {

class MetricsTimer : private boost::noncopyable {
 public:
  explicit MetricsTimer(const std::string& metric);
  virtual ~MetricsTimer();

 private:
  std::string mMetric;
  StopWatch mStopWatch;
};

}  // namespace zel
