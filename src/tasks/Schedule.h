#pragma once

// Schedules: when a task of the thread pool (Taskmaster.h) is next due, and whether it runs again after a run.
//
// Time base: every schedule time is a point of the monotonic steady clock. Where "now" comes from is a NowFunction,
// the steady clock unless a test gives its own; the pool and the schedules of one test share the same one.

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace boost::posix_time {
class time_duration;
}  // namespace boost::posix_time

namespace zel {

using ScheduleClock = std::chrono::steady_clock;
using ScheduleTime = ScheduleClock::time_point;

// Reads the current time. Must be callable from any thread.
using NowFunction = std::function<ScheduleTime()>;

// The steady clock's now.
ScheduleTime SteadyNow();

// The contract between a task and the pool. The pool calls GetNextRunTime on every scan while the task waits, and
// Reschedule once after every completed run (also after a failed one); for one task the two never overlap. A
// schedule shared by several tasks must allow concurrent calls. Either may throw zel::Exception; the pool logs
// it (and drops the task when it comes from Reschedule).
class Schedule {
 public:
  virtual ~Schedule();

  // The time at which the task is next due, given the current time; due when not later than now.
  virtual ScheduleTime GetNextRunTime(ScheduleTime now) = 0;
  // Prepares the next due time after a run; false when the task is not to run again.
  virtual bool Reschedule() = 0;

 protected:
  Schedule() = default;
  Schedule(const Schedule&) = default;
  Schedule& operator=(const Schedule&) = default;
};

using SchedulePtr = boost::shared_ptr<Schedule>;

// Due at every scan (GetNextRunTime returns the now it is given), runs once. No state.
class ImmediateSchedule : public Schedule {
 public:
  ScheduleTime GetNextRunTime(ScheduleTime now) override;
  bool Reschedule() override;
};

// The one shared immediate schedule of the process, the schedule of every run-once task. Created while static
// objects are constructed; code that itself runs during static initialisation uses GetImmediateSchedule().
extern const SchedulePtr IMMEDIATE_SCHEDULE;
const SchedulePtr& GetImmediateSchedule();

// Due one interval after construction (or after the last run, or after an assignment); with repeat, again one
// interval after every run. The interval is held in whole milliseconds, cut toward zero (999 microseconds become
// 0, which with repeat makes the task due again at once after every run). Thread-safe: its state is guarded by
// its own lock, so ResetNextRunTime may be called from any thread while the pool uses the schedule. Derived
// schedules (the event polling schedule) may replace GetNextRunTime and read the state through the protected
// accessors.
class IntervalSchedule : public Schedule {
 public:
  template <typename Rep, typename Period>
  IntervalSchedule(std::chrono::duration<Rep, Period> interval, bool repeat, NowFunction now = SteadyNow)
      : IntervalSchedule(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count(), repeat,
                         std::move(now)) {}
  IntervalSchedule(const boost::posix_time::time_duration& interval, bool repeat, NowFunction now = SteadyNow);
  ~IntervalSchedule() override;

  // Takes the repeat flag and the interval of other (not its next run, nor its clock), then calls the virtual
  // Reschedule: the countdown restarts from the moment of assignment.
  IntervalSchedule& operator=(const IntervalSchedule& other);
  IntervalSchedule(const IntervalSchedule&) = delete;

  // The stored next run; the given time is not used.
  ScheduleTime GetNextRunTime(ScheduleTime now) override;
  // next run = now + interval; returns the repeat flag.
  bool Reschedule() override;

  // next run = now: due at the pool's next scan. Does not wake the pool; the scheduler sees it when its current
  // wait ends or a queue operation wakes it.
  void ResetNextRunTime();
  // Replaces the interval; the stored next run is unchanged until the next Reschedule.
  template <typename Rep, typename Period>
  void SetInterval(std::chrono::duration<Rep, Period> interval) {
    SetIntervalMilliseconds(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
  }
  void SetInterval(const boost::posix_time::time_duration& interval);

  std::int64_t GetIntervalMilliseconds() const;
  bool IsRepeating() const;

 protected:
  ScheduleTime GetStoredNextRunTime() const;
  ScheduleTime Now() const;

 private:
  IntervalSchedule(std::int64_t intervalMilliseconds, bool repeat, NowFunction now);
  void SetIntervalMilliseconds(std::int64_t intervalMilliseconds);

  const NowFunction mNow;

  mutable std::mutex mMutex;
  // Guarded by mMutex.
  ScheduleTime mNextRun;
  std::int64_t mIntervalMilliseconds;
  bool mRepeat;
};

}  // namespace zel
