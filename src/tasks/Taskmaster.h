#pragma once

// zel::Taskmaster: the agent's thread pool and scheduler.
//
// One scheduler thread (raised priority) moves due tasks from the idle list onto the ready queue ("on deck") in
// the order they were queued or put back; worker threads take them from there and run them. Task groups
// serialise work: at most one task of a group is on deck or running at a time, and freeing a group wakes the
// scheduler, so a task held back by its group goes on deck as soon as the group is free (without the scheduler
// spinning meanwhile). After a run the task's schedule decides whether it goes back to the idle list. Cancellation
// is cooperative: a running task ends at its next interruption point (interruptible sleeps and waits) and its
// worker is replaced.
//
// Threads: every public operation may be called from any thread, including the pool's own workers (stop commands
// run as tasks), except Stop and the destructor, which must not run on a worker of this pool. Locks, when several
// are held, are taken in the order: state, idle list, groups, ready queue, active list; the worker registry's and
// the cancellation requests' locks are leaves.
//
// Errors: Cancel with an empty key throws zel::Exception 9001 ("!groupName.empty()" or "!substring.empty()").
// Failures of tasks and schedules never leave the pool: they are logged on the "Taskmaster" logger.
//
// The process-wide instance is reached through GetInstance (Singletons.cpp); tests build their own.

#include "foundation/Shareable.h"
#include "tasks/Schedule.h"

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace zel {

class Task;
using TaskPtr = boost::shared_ptr<Task>;
using TaskList = std::list<TaskPtr>;

class Taskmaster final : public Shareable<Taskmaster>, private boost::noncopyable, public virtual Sealed {
 public:
  struct State {
    enum Type : int {
      Created = 0,
      Running = 1,
      ShutDown = 2,
    };
  };

  // Seams for tests; the agent uses the defaults.
  struct Seams {
    // Where the scheduler reads the current time; the steady clock when empty.
    NowFunction now;
    // The processors as Run sees them; 0 counts those the process may run on (UsableProcessorCount).
    unsigned logicalProcessors = 0;
    // Fault injection for Cancel's worker-registry lookup: called with the running task's name before the
    // lookup, under the pool's idle and active locks (it must not call the pool); false makes the lookup miss,
    // as when the worker has already left the registry. Empty: every lookup is real.
    std::function<bool(const std::string& taskName)> workerLookup;
  };

  // State Created with 5 configured workers; nothing runs until Run.
  Taskmaster();
  explicit Taskmaster(Seams seams);
  // Stops the pool first when it is running.
  ~Taskmaster() override;

  // The process-wide pool, created (state Created, 5 workers) on the first call under the accessor's own lock and
  // never destroyed. Thread-safe.
  static Taskmaster* GetInstance();

  // The configured worker count; set before Run.
  void SetNumThreads(int numThreads);
  int GetNumThreads() const;
  State::Type GetState() const;

  // Starts the configured number of workers (one more when the machine has more logical processors than that)
  // and the scheduler. Does nothing when running; after Stop it starts again with the lists kept by Stop.
  void Run();
  // Stops the scheduler and every worker and waits for them. Tasks on deck are dropped; a running task is
  // interrupted at its next interruption point and dropped; the groups of all of them are freed. Idle tasks stay
  // for a later Run. Does nothing unless running.
  void Stop();

  // Adds a task to the idle list (the pool need not be running) and wakes the scheduler. A task whose name equals
  // the key of a Cancel in progress is dropped. The raw pointer form takes ownership of a task made with new.
  void Queue(const TaskPtr& task);
  void Queue(Task* newTask);
  void Queue(std::unique_ptr<Task> task);

  // Cancels by group (isGroup: tasks whose group equals key) or by name (tasks whose name contains key); does
  // nothing unless running. Idle matches are dropped, and on-deck ones too (for a name key only the first on-deck
  // match). When a group key removed idle tasks, the group's running task is left to finish but is not put back;
  // otherwise matching running tasks are interrupted one after another, and for each the call waits until its
  // worker has ended and then starts a replacement worker. A task whose name equals the key and that is queued
  // while the call runs is dropped. Called from the work of a task that matches its own key, that task is not
  // interrupted (a thread cannot wait for itself); it runs to its end and is not put back.
  void Cancel(const std::string& key, bool isGroup);

  // Makes the scheduler scan its tasks at once, for a schedule whose due time was moved earlier from outside the
  // pool (IntervalSchedule::ResetNextRunTime does not wake it). Cheap; any thread.
  void WakeScheduler();

  // One line per registered worker, in ascending thread-id order: the id in lower-case hexadecimal and "\n".
  std::string ListThreads();
  // One line per task: idle ones, then running ones, then those on deck; each "name (label)\n" where the label is
  // the running worker's thread id in hexadecimal, or "idle" / "on deck".
  std::string ListTasks();
  // Whether ListTasks contains the text (labels and thread ids included).
  bool HasTaskContaining(const std::string& text);

  // Test seam: the number of scans the scheduler has made since construction.
  std::uint64_t GetScanCount() const;

  class Impl;

 private:
  std::unique_ptr<Impl> mImpl;
};

// List operations of the pool, on the program logger. Each asserts a non-empty key (9001).
// Removes every task whose group equals groupName; whether any was removed.
bool FindAndRemoveAllTasksByGroupName(TaskList& tasks, const std::string& groupName);
// Removes and returns the first task whose group equals groupName; null when none.
TaskPtr FindAndRemoveTaskByGroupName(TaskList& tasks, const std::string& groupName);
// Removes and returns the first task whose name contains substring; null when none.
TaskPtr FindAndRemoveTaskBySubstring(TaskList& tasks, const std::string& substring);

}  // namespace zel
