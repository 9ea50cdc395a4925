#pragma once

// Test support for the thread pool: latches, a controllable clock and task builders. Nothing here sleeps to
// synchronise; WaitUntil polls a condition up to a bounded time-out.

#include "tasks/Schedule.h"
#include "tasks/Task.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace zel::test {

// Generous: the sanitizer builds run slowly on a loaded machine. Only a failing test waits this long.
inline constexpr std::chrono::seconds kTimeout{120};

// Counts down to zero; Wait gives up after the time-out. WaitInterruptibly is a thread interruption point.
class Countdown {
 public:
  explicit Countdown(int count = 1) : mCount(count) {}

  void CountDown() {
    boost::lock_guard<boost::mutex> lock(mMutex);
    if (mCount > 0 && --mCount == 0) {
      mCondition.notify_all();
    }
  }
  bool IsDone() {
    boost::lock_guard<boost::mutex> lock(mMutex);
    return mCount == 0;
  }
  // Not an interruption point: a task blocked here cannot be interrupted.
  bool Wait(std::chrono::milliseconds timeout = kTimeout) {
    boost::this_thread::disable_interruption noInterruption;
    return WaitInterruptibly(timeout);
  }
  bool WaitInterruptibly(std::chrono::milliseconds timeout = kTimeout) {
    boost::unique_lock<boost::mutex> lock(mMutex);
    const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(timeout.count());
    while (mCount > 0) {
      if (mCondition.wait_until(lock, deadline) == boost::cv_status::timeout) {
        return mCount == 0;
      }
    }
    return true;
  }

 private:
  boost::mutex mMutex;
  boost::condition_variable mCondition;
  int mCount;
};

// Polls the condition until it holds or the time-out passes.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
  }
  return true;
}

// A steady clock that moves only when told to. Thread-safe.
class FakeClock {
 public:
  ScheduleTime Now() const { return ScheduleTime(std::chrono::nanoseconds(mNanos.load())); }
  void Advance(std::chrono::nanoseconds step) { mNanos += step.count(); }
  NowFunction Function() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<std::int64_t> mNanos{1'000'000'000'000};
};

inline TaskPtr MakeTask(std::string name, std::string group, Task::Work work,
                        SchedulePtr schedule = IMMEDIATE_SCHEDULE) {
  return TaskPtr(new Task(std::move(name), std::move(group), std::move(work), std::move(schedule)));
}

// Never due while a test runs.
inline SchedulePtr NeverDue() {
  return SchedulePtr(new IntervalSchedule(std::chrono::hours(1), false));
}

// Due at every scan and again after every run.
inline SchedulePtr EveryScan() {
  return SchedulePtr(new IntervalSchedule(std::chrono::milliseconds(0), true));
}

inline std::size_t LineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace zel::test
