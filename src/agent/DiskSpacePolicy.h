#pragma once

// zel::DiskSpacePolicy ("diskspace"): once a minute measures the free space of the volume that holds the agent's log
// folder, warns in the log while it is below 100 MiB, and publishes the result on "DiskSpaceStatus" (payload
// {"low": "1"} below the minimum, {"low": "0"} otherwise; local, successful, not serialised) on every check. The
// log-handling policy answers it.
//
// Ownership: the check's state is shared by the policy and its task ("Disk Space Checker"), so a run that is under
// way when the policy goes finishes on state that still exists. The destructor cancels the task; the tear-down does
// nothing of its own.
//
// Threads: the check runs on a worker of the pool, one run at a time.
//
// Errors: a failing free-space query (or any other failure of a run) is logged at ERROR ("Exception: Error checking
// disk space. <text>"); that run publishes nothing and the next one comes an interval later.

#include "agent/AgentPolicy.h"
#include "foundation/Path.h"
#include "tasks/Schedule.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace zel {

class Dispatcher;
class Taskmaster;

class DiskSpacePolicy : public AgentPolicy {
 public:
  static constexpr std::uint64_t kMinimumFreeSpace = 104857600;  // bytes: 100 MiB
  static constexpr char kTaskName[] = "Disk Space Checker";

  // Seams for tests; the agent uses the defaults.
  struct Seams {
    Taskmaster* taskmaster = nullptr;  // null: the process-wide pool
    Dispatcher* dispatcher = nullptr;  // null: the process-wide dispatcher
    std::chrono::milliseconds interval{60000};
    NowFunction now;  // the clock of the schedule and of the warning's pace; empty: the steady clock
    std::function<std::uint64_t(const Path&)> freeSpace;  // empty: Environment::GetFreeDiskSpace
  };

  explicit DiskSpacePolicy(const Path& logDirectory);
  DiskSpacePolicy(const Path& logDirectory, Seams seams);
  // Cancels the task by name.
  ~DiskSpacePolicy() override;

  // Queues the task with a repeating schedule, first due one interval from now. True.
  bool PerformSetup() override;

  // One check (the body of the task).
  void OnCheckDiskSpace();

  struct State;

 private:
  Taskmaster& mTaskmaster;
  const std::shared_ptr<State> mState;
};

}  // namespace zel
