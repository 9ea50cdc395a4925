/*
 * Ties a work function to its schedule: a pool worker calls DoWork, then Reschedule to learn
 * whether the task goes back to waiting, and the scheduler's scan asks GetNextRunTime whether it
 * is due.
 */
#include "tasks/Task.h"

#include "foundation/Checks.h"
#include "foundation/PrivateHeap.h"
#include "foundation/StopWatch.h"

#include <boost/make_shared.hpp>

#include <new>
#include <utility>

namespace zel {

// The empty group makes HasGroup false, so no busy group can hold this task back.
Task::Task(std::string name, Work work, SchedulePtr schedule)
    : Task(std::move(name), std::string(), std::move(work), std::move(schedule)) {}

Task::Task(std::string name, std::string group, Work work, SchedulePtr schedule)
    : mLogger(GetNamedLogger("Taskmaster")),
      mSchedule(std::move(schedule)),
      mWork(std::move(work)),
      mName(std::move(name)),
      mGroup(std::move(group)) {
  ZEL_ASSERT_NOT_NULL(mSchedule.get());
}

void* Task::operator new(std::size_t size) {
  void* block = PrivateHeap::Allocate(size);
  // An ordinary operator new must not return null, so exhaustion becomes an exception.
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

void Task::operator delete(void* block) noexcept {
  PrivateHeap::Release(block);
}

void Task::DoWork() {
  if (!IsDebugLoggingEnabled()) {
    try {
      mWork();
    } catch (Exception& exception) {
      exception.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__,
                                                                 ExCode::Rethrown, std::string()));
      // A bare throw passes on the same object, so the added frame reaches the caller.
      throw;
    }
    return;
  }

  ZEL_TRACE_PREFIX(mName.c_str());
  StopWatch watch;
  watch.Start();
  try {
    mWork();
  } catch (Exception& exception) {
    exception.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__,
                                                               ExCode::Rethrown, std::string()));
    throw;
  }
  // Skipped when the work throws, so a failed run logs no duration.
  watch.Stop();
  ZEL_LOG_TRACE("Task: " << mName << " {duration = " << watch << "}");
}

ScheduleTime Task::GetNextRunTime(ScheduleTime now) {
  // The scan calls this with the idle and group locks held, so a slow schedule also delays Queue.
  return mSchedule->GetNextRunTime(now);
}

bool Task::Reschedule() {
  return mSchedule->Reschedule();
}

}  // namespace zel
