#pragma once

// A named unit of work for the thread pool (Taskmaster.h): a name, an optional group, a work function and a
// schedule (Schedule.h).
//
// Ownership: a task handed to the pool belongs to the pool, which holds it through a TaskPtr and drops its
// reference when the task ends for good. Every Task lives on the private heap (class-level operator new and
// delete); create tasks with `new` (wrapped in a TaskPtr or handed to Taskmaster::Queue), not with
// boost::make_shared, which would bypass that heap.
//
// Threads: name, group and schedule are fixed at construction and may be read from any thread. The thread id is
// written only by the pool under its locks. DoWork runs on one worker at a time.

#include "foundation/Log.h"
#include "foundation/Shareable.h"
#include "tasks/Schedule.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread_only.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace zel {

class Task final : public virtual Sealed {
 public:
  using Work = boost::function<void()>;

  // The schedule is shared with the caller.
  Task(std::string name, Work work, SchedulePtr schedule);
  Task(std::string name, std::string group, Work work, SchedulePtr schedule);
  // The task takes sole ownership of the schedule (a template, so that a unique_ptr of a derived schedule picks
  // this form rather than the shared one).
  template <typename S>
  Task(std::string name, Work work, std::unique_ptr<S> schedule)
      : Task(std::move(name), std::string(), std::move(work), SchedulePtr(std::move(schedule))) {}
  template <typename S>
  Task(std::string name, std::string group, Work work, std::unique_ptr<S> schedule)
      : Task(std::move(name), std::move(group), std::move(work), SchedulePtr(std::move(schedule))) {}

  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Class-level allocation on the private heap. operator new throws std::bad_alloc when the heap is exhausted.
  static void* operator new(std::size_t size);
  static void operator delete(void* block) noexcept;

  // Runs the work once. A zel::Exception from the work gets one frame with code 9014 and is rethrown; every other
  // exception (standard ones, boost::thread_interrupted) passes unchanged. An empty work function throws
  // boost::bad_function_call. With DEBUG enabled on the program logger, the run is traced and timed on the
  // "Taskmaster" logger ("Task: <name> {duration = ...}" at TRACE).
  void DoWork();

  std::string GetName() const { return mName; }
  std::string GetGroup() const { return mGroup; }
  bool HasGroup() const { return !mGroup.empty(); }
  // Read-only views for the pool's searches (no copy).
  const std::string& Name() const { return mName; }
  const std::string& Group() const { return mGroup; }

  // Forward to the schedule.
  ScheduleTime GetNextRunTime(ScheduleTime now);
  bool Reschedule();

  // The worker that runs the task; none (a default id) while the task waits. Pool only, under its locks.
  void SetThreadId(boost::thread::id id) { mThreadId = id; }
  void ResetThreadId() { mThreadId = boost::thread::id(); }
  bool HasThread() const { return mThreadId != boost::thread::id(); }
  boost::thread::id GetThreadId() const { return mThreadId; }

 private:
  // The logger of the checks and traces in Task's members.
  const LoggerPtr& zelLogger() const { return mLogger; }

  LoggerPtr mLogger;
  SchedulePtr mSchedule;
  Work mWork;
  boost::thread::id mThreadId;
  std::string mName;
  std::string mGroup;
};

using TaskPtr = boost::shared_ptr<Task>;

}  // namespace zel
