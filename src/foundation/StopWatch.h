#pragma once

#include <chrono>
#include <cstdint>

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

}  // namespace zel
