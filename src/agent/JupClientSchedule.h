#pragma once

// zel::JupClientSchedule: the schedule of the heartbeat task and of the event-polling task. It runs its task at
// the interval of its status's current mode (JupClientStatus.h) and lowers the mode one level whenever the mode's
// time-out has passed at the moment the pool asks for the next run time. Raising or renewing the mode restarts
// the time-out and makes the task due at once.
//
// Transitions (the mode moves only through these):
//   below RealTime, TryThrottleUp(higher)      -> the requested mode: its interval, time-out restarted, due at once
//   any, TryThrottleUp(same or lower)          -> unchanged: time-out restarted, due at once
//   Active/RealTime, GetNextRunTime after the  -> one level lower: its interval and time-out, next run one new
//     time-out time (strictly earlier than now)   interval later
//   Idle                                       -> Idle, whatever the time
//
// Ownership: held through a shared pointer by the policy that built it and by the task queued on the pool.
//
// Threads: every member may be called from any thread. The status and the time-out time sit behind mLock, so the
// pool's scheduler (GetNextRunTime), the worker that has run the task (Reschedule) and the owning policy
// (TryThrottleUp, UpdateStatus) never see them half-changed; the interval and the next run time are guarded by
// the IntervalSchedule part's own lock, always taken after mLock. The wake-up callback is called without mLock.
//
// Time: "now" comes from the NowFunction given at construction (the steady clock by default), so tests drive the
// transitions with a clock of their own.
//
// Errors: TryThrottleUp with a mode outside Idle..RealTime: zel::Exception 9001 with a 9014 frame; nothing
// changes. A std::exception inside it is rethrown as 9024.

#include "agent/JupClientStatus.h"
#include "tasks/Schedule.h"

#include <functional>
#include <mutex>
#include <string>

namespace zel {

class JupClientSchedule : public IntervalSchedule {
 public:
  // Repeating, at the status's current interval; its time-out runs from now and the task is due at once. name
  // ("heartbeat" or "polling") appears only in log lines.
  JupClientSchedule(const JupClientStatus& status, std::string name, NowFunction now = SteadyNow);
  ~JupClientSchedule() override;

  JupClientSchedule(const JupClientSchedule&) = delete;
  JupClientSchedule& operator=(const JupClientSchedule&) = delete;

  // Called after every TryThrottleUp, so that a pool waiting for a later task notices the earlier due time (the
  // policies hand in Taskmaster::WakeScheduler). Empty: nobody is told. Set before the task is queued.
  void SetWakeUp(std::function<void()> wakeUp);

  // Restarts the current mode's time-out and makes the task due at once. The interval is not touched.
  void ResetTimestamps();
  // Raises the mode when the requested one is higher (switching to its interval); in every case restarts the
  // time-out and makes the task due at once.
  void TryThrottleUp(JupClientMode::Type mode);
  // May lower the mode by one level (see the table above); returns the next run time.
  ScheduleTime GetNextRunTime(ScheduleTime now) override;

  // Runs edit on the status under the schedule's lock: the configuration rewrites the tables this way. What edit
  // changed before it throws stays changed. The task goes on at its current interval until the next mode
  // change; the time-out takes the new value at the next raise or renewal. edit must not call the schedule.
  void UpdateStatus(const std::function<void(JupClientStatus&)>& edit);

  // Copies, read under the lock.
  JupClientStatus GetStatus() const;
  int GetMode() const;
  ScheduleTime GetTimeoutTime() const;
  const std::string& GetName() const { return mName; }

 private:
  // Both under mLock.
  void ResetTimestampsLocked();
  void LogReset() const;

  // Set at construction.
  const std::string mName;

  mutable std::mutex mLock;
  // Guarded by mLock.
  JupClientStatus mStatus;
  ScheduleTime mTimeoutTime;
  std::function<void()> mWakeUp;
};

}  // namespace zel
