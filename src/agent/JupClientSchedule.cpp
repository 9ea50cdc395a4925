/*
 * Turns mode changes into changes of the interval and the next run time, which the base class
 * keeps. A raise comes from outside through TryThrottleUp; a fall has no timer of its own and
 * happens only when the pool asks GetNextRunTime. Helpers ending in Locked expect the caller to
 * hold mLock, which one thread cannot take twice.
 */
#include "agent/JupClientSchedule.h"

#include "foundation/Checks.h"

#include <boost/thread/exceptions.hpp>

#include <chrono>
#include <utility>

namespace zel {

namespace {

std::int64_t WholeMilliseconds(JupClientStatus::Duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::int64_t WholeSeconds(JupClientStatus::Duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

}  // namespace

// The base is built before mStatus, so it starts with a placeholder interval of 0 that the body
// replaces with the current mode's.
JupClientSchedule::JupClientSchedule(const JupClientStatus& status, std::string name, NowFunction now)
    : IntervalSchedule(std::chrono::milliseconds(0), true, std::move(now)), mName(std::move(name)), mStatus(status) {
  std::lock_guard<std::mutex> lock(mLock);
  SetInterval(mStatus.GetInterval());
  ResetTimestampsLocked();
}

JupClientSchedule::~JupClientSchedule() = default;

void JupClientSchedule::SetWakeUp(std::function<void()> wakeUp) {
  std::lock_guard<std::mutex> lock(mLock);
  mWakeUp = std::move(wakeUp);
}

void JupClientSchedule::ResetTimestamps() {
  std::lock_guard<std::mutex> lock(mLock);
  ResetTimestampsLocked();
}

// Uses the time-out of the mode held now, so callers change the mode first.
void JupClientSchedule::ResetTimestampsLocked() {
  const ScheduleTime now = Now();
  mTimeoutTime = now + std::chrono::duration_cast<ScheduleClock::duration>(
                           std::chrono::milliseconds(WholeMilliseconds(mStatus.GetTimeout())));
  ResetNextRunTime();
  LogReset();
}

void JupClientSchedule::LogReset() const {
  ZEL_LOG_DEBUG("JUP: Resetting timeout for "
                << mName << ". Interval is now " << WholeMilliseconds(mStatus.GetInterval())
                << "ms and will time out after " << WholeSeconds(mStatus.GetTimeout()) << " seconds.");
}

void JupClientSchedule::TryThrottleUp(JupClientMode::Type mode) {
  std::function<void()> wakeUp;
  try {
    std::lock_guard<std::mutex> lock(mLock);
    if (mStatus.ThrottleUp(mode)) {
      SetInterval(mStatus.GetInterval());
      ZEL_LOG_DEBUG("JUP: Throttled " << mName << " up to mode " << static_cast<int>(mode) << ". Interval is now "
                                      << WholeMilliseconds(mStatus.GetInterval()) << " ms and will time out after "
                                      << WholeSeconds(mStatus.GetTimeout()) << " seconds.");
    }
    ResetTimestampsLocked();
    // Copied here and called after the lock is gone: a callback that led back into GetNextRunTime
    // would otherwise block on mLock.
    wakeUp = mWakeUp;
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::Unexpected)
  if (wakeUp) {
    wakeUp();
  }
}

ScheduleTime JupClientSchedule::GetNextRunTime(ScheduleTime now) {
  {
    std::lock_guard<std::mutex> lock(mLock);
    // ThrottleDown stands last because it changes the mode as it answers. One call drops one
    // level, however late it comes: with the built-in table, a RealTime time-out found expired at
    // 200 s gives Active until 320 s.
    if (mStatus.GetMode() != JupClientMode::Idle && mTimeoutTime < now && mStatus.ThrottleDown()) {
      ResetTimestampsLocked();
      SetInterval(mStatus.GetInterval());
      ZEL_LOG_DEBUG("JUP: Throttled " << mName << " down to mode " << mStatus.GetMode() << ". Interval is now "
                                      << WholeSeconds(mStatus.GetInterval()) << " seconds and will time out after "
                                      << WholeSeconds(mStatus.GetTimeout()) << " seconds.");
      // Has to come last: the reset made the task due at once, and this moves it one new interval
      // ahead, so a fall brings no extra run.
      Reschedule();
    }
  }
  return GetStoredNextRunTime();
}

void JupClientSchedule::UpdateStatus(const std::function<void(JupClientStatus&)>& edit) {
  std::lock_guard<std::mutex> lock(mLock);
  edit(mStatus);
}

JupClientStatus JupClientSchedule::GetStatus() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mStatus;
}

int JupClientSchedule::GetMode() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mStatus.GetMode();
}

ScheduleTime JupClientSchedule::GetTimeoutTime() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mTimeoutTime;
}

}  // namespace zel
