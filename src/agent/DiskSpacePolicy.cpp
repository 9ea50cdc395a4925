/*
 * Measures free disk space on a schedule and publishes the outcome, while pacing the log warning
 * separately. The constructor resolves the seams to real services and stores what a check needs in
 * a State object, which the policy and the queued task share. State::Check does the work, whether
 * the task runs it or OnCheckDiskSpace calls it directly. Set-up queues the task, and the
 * destructor cancels it by the same name.
 */
#include "agent/DiskSpacePolicy.h"

#include "foundation/Checks.h"
#include "os/Environment.h"
#include "tasks/Dispatcher.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <nlohmann/json.hpp>

#include <utility>

namespace zel {

struct DiskSpacePolicy::State {
  // Set at construction.
  Path directory;
  Dispatcher* dispatcher;
  std::chrono::milliseconds interval;
  NowFunction now;
  std::function<std::uint64_t(const Path&)> freeSpace;

  // Touched only by the check, one run at a time.
  ScheduleTime nextWarning = ScheduleTime::min();

  void Check();
};

namespace {

constexpr std::chrono::seconds kWarningPause{10};

}  // namespace

DiskSpacePolicy::DiskSpacePolicy(const Path& logDirectory) : DiskSpacePolicy(logDirectory, Seams()) {}

DiskSpacePolicy::DiskSpacePolicy(const Path& logDirectory, Seams seams)
    : AgentPolicy("diskspace"),
      mTaskmaster(seams.taskmaster != nullptr ? *seams.taskmaster : *Taskmaster::GetInstance()),
      mState(std::make_shared<State>()) {
  mState->directory = logDirectory;
  mState->dispatcher = seams.dispatcher != nullptr ? seams.dispatcher : Dispatcher::GetInstance();
  mState->interval = seams.interval;
  mState->now = seams.now ? std::move(seams.now) : NowFunction(SteadyNow);
  mState->freeSpace = seams.freeSpace ? std::move(seams.freeSpace)
                                      : [](const Path& path) { return Environment::GetFreeDiskSpace(path); };
}

DiskSpacePolicy::~DiskSpacePolicy() {
  // An exception leaving a destructor would end the process, so a failed cancel is logged instead.
  try {
    mTaskmaster.Cancel(kTaskName, false);
  }
  ZEL_CATCH_AND_LOG()
}

bool DiskSpacePolicy::PerformSetup() {
  const std::shared_ptr<State> state = mState;
  mTaskmaster.Queue(new Task(
      kTaskName, [state] { state->Check(); }, SchedulePtr(new IntervalSchedule(state->interval, true, state->now))));
  return true;
}

void DiskSpacePolicy::OnCheckDiskSpace() {
  mState->Check();
}

void DiskSpacePolicy::State::Check() {
  try {
    const std::uint64_t free = freeSpace(directory);
    std::string low = "0";
    // The comparison is strict: exactly 104857600 free bytes still publish "0".
    if (free < kMinimumFreeSpace) {
      low = "1";
      const ScheduleTime current = now();
      // The limit starts at the earliest possible time, so the first low reading warns at once.
      // After a warning at second 100 the next can come at second 110. The default interval of 60
      // seconds is longer than this pause, which therefore matters for shorter intervals and
      // direct calls.
      if (current >= nextWarning) {
        ZEL_LOG_WARN("low disk space: " << free << " expecting: " << kMinimumFreeSpace);
        nextWarning = current + kWarningPause;
      }
    }
    // Outside the warning's pace: a low reading is published even when its warning is held back.
    dispatcher->Publish("DiskSpaceStatus", nlohmann::json{{"low", low}}, false);
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: "
                  << "Error checking disk space. " << e.what());
  }
}

}  // namespace zel
