#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>

namespace zel {

// Measures elapsed time on a steady clock. Start and Stop may be called any number of times; each overwrites its
// time point. Before both have been called the elapsed values are whatever the two points give (possibly
// negative). Belongs to one thread. The clock is a parameter so that tests can drive it.
template <typename Clock>
class BasicStopWatch {
 public:
  using TimePoint = typename Clock::time_point;

  void Start() { mStart = Clock::now(); }
  void Stop() { mStop = Clock::now(); }

  // Whole milliseconds (seconds) from start to stop, the fraction cut off.
  std::int64_t GetElapsedMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(mStop - mStart).count();
  }
  std::int64_t GetElapsedSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(mStop - mStart).count();
  }
  typename Clock::duration GetElapsed() const { return mStop - mStart; }

 private:
  TimePoint mStart{};
  TimePoint mStop{};
};

using StopWatch = BasicStopWatch<std::chrono::steady_clock>;

// The elapsed time as log lines print it: "N microseconds" under one millisecond, "N ms" under 3 seconds,
// "about N seconds" up to 120 seconds, above that "about N minutes" (whole minutes, cut off).
template <typename Clock>
std::ostream& operator<<(std::ostream& out, const BasicStopWatch<Clock>& watch) {
  const auto elapsed = watch.GetElapsed();
  const std::int64_t milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (milliseconds == 0) {
    out << std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() << " microseconds";
  } else if (seconds > 120) {
    out << "about " << seconds / 60 << " minutes";
  } else if (seconds >= 3) {
    out << "about " << seconds << " seconds";
  } else {
    out << milliseconds << " ms";
  }
  return out;
}

}  // namespace zel
