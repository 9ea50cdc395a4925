/*
 * Works out when a pool task is next due and whether it runs again. An immediate schedule answers
 * from its argument alone, while an interval schedule stores a due time that the pool reads on
 * each scan and that Reschedule moves forward after a run. Construction and assignment go through
 * Reschedule too, so the due time comes from the same overflow-checked sum. The clock is called
 * with the schedule's mutex free, and that mutex guards the due time, interval and repeat flag.
 */
#include "tasks/Schedule.h"

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/make_shared.hpp>

#include <utility>

namespace zel {
namespace {

std::int64_t ToMilliseconds(const boost::posix_time::time_duration& interval) {
  return interval.total_milliseconds();
}

// now + interval, held at the clock's ends instead of overflowing (an interval of centuries means "never").
ScheduleTime AddInterval(ScheduleTime now, std::int64_t intervalMilliseconds) {
  using Nanos = std::chrono::nanoseconds;
  constexpr std::int64_t kNanosPerMilli = 1'000'000;
  const std::int64_t base = std::chrono::duration_cast<Nanos>(now.time_since_epoch()).count();
  std::int64_t step = 0;
  std::int64_t sum = 0;
  // The step has the interval's sign, so the sum can overflow only in that direction and the sign
  // picks the end. 1500 ms make a step of 1,500,000,000 ns; 10,000,000,000,000 ms (about 317
  // years) already overflow the multiplication and give max().
  if (__builtin_mul_overflow(intervalMilliseconds, kNanosPerMilli, &step) || __builtin_add_overflow(base, step, &sum)) {
    return intervalMilliseconds < 0 ? ScheduleTime::min() : ScheduleTime::max();
  }
  return ScheduleTime(std::chrono::duration_cast<ScheduleTime::duration>(Nanos(sum)));
}

}  // namespace

ScheduleTime SteadyNow() {
  return ScheduleClock::now();
}

Schedule::~Schedule() = default;

ScheduleTime ImmediateSchedule::GetNextRunTime(ScheduleTime now) {
  return now;
}

bool ImmediateSchedule::Reschedule() {
  return false;
}

const SchedulePtr& GetImmediateSchedule() {
  // Never destroyed: tasks released late in process exit may still hold it.
  static const SchedulePtr* const schedule = new SchedulePtr(boost::make_shared<ImmediateSchedule>());
  return *schedule;
}

const SchedulePtr IMMEDIATE_SCHEDULE = GetImmediateSchedule();

// The public forms cut the interval toward zero (duration_cast, total_milliseconds): 999 microseconds make 0.
IntervalSchedule::IntervalSchedule(std::int64_t intervalMilliseconds, bool repeat, NowFunction now)
    : mNow(now ? std::move(now) : NowFunction(SteadyNow)),
      mNextRun(mNow()),
      mIntervalMilliseconds(intervalMilliseconds),
      mRepeat(repeat) {
  // Not a virtual call here (the derived part does not exist yet): the first due time is one interval from now.
  IntervalSchedule::Reschedule();
}

IntervalSchedule::IntervalSchedule(const boost::posix_time::time_duration& interval, bool repeat, NowFunction now)
    : IntervalSchedule(ToMilliseconds(interval), repeat, std::move(now)) {}

IntervalSchedule::~IntervalSchedule() = default;

IntervalSchedule& IntervalSchedule::operator=(const IntervalSchedule& other) {
  if (this != &other) {
    std::int64_t interval = 0;
    bool repeat = false;
    {
      // The two locks are held one after the other, never together, so that a = b and b = a on two
      // threads cannot deadlock.
      std::lock_guard<std::mutex> lock(other.mMutex);
      interval = other.mIntervalMilliseconds;
      repeat = other.mRepeat;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mIntervalMilliseconds = interval;
    mRepeat = repeat;
  }
  // Called with the lock released, as Reschedule takes mMutex itself and std::mutex is not
  // recursive. Self-assignment also gets here and restarts the countdown.
  Reschedule();
  return *this;
}

ScheduleTime IntervalSchedule::GetNextRunTime(ScheduleTime) {
  return GetStoredNextRunTime();
}

bool IntervalSchedule::Reschedule() {
  const ScheduleTime now = mNow();
  std::lock_guard<std::mutex> lock(mMutex);
  // Counts from the present, not from the previous due time: with 1000 ms, a run due at 5000 that
  // ends at 5300 is next due at 6300.
  mNextRun = AddInterval(now, mIntervalMilliseconds);
  return mRepeat;
}

void IntervalSchedule::ResetNextRunTime() {
  const ScheduleTime now = mNow();
  std::lock_guard<std::mutex> lock(mMutex);
  // The interval stays as it is, so the next Reschedule returns to the usual spacing.
  mNextRun = now;
}

void IntervalSchedule::SetInterval(const boost::posix_time::time_duration& interval) {
  SetIntervalMilliseconds(ToMilliseconds(interval));
}

void IntervalSchedule::SetIntervalMilliseconds(std::int64_t intervalMilliseconds) {
  std::lock_guard<std::mutex> lock(mMutex);
  mIntervalMilliseconds = intervalMilliseconds;
}

std::int64_t IntervalSchedule::GetIntervalMilliseconds() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mIntervalMilliseconds;
}

bool IntervalSchedule::IsRepeating() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRepeat;
}

ScheduleTime IntervalSchedule::GetStoredNextRunTime() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mNextRun;
}

ScheduleTime IntervalSchedule::Now() const {
  return mNow();
}

}  // namespace zel
