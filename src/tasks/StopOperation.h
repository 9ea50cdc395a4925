#pragma once

// zel::StopOperation: the unit of work that stops a running or queued job. It cancels every task of a Taskmaster
// whose name contains a given text and runs the job kind's kill actions (TaskKillerActions.h) around the
// cancellation, in this order: PreCancelActions, Cancel, PostCancelActions, PostPublishActions. A failure in any
// step ends the sequence (the later steps do not run); it is logged at ERROR on the program logger and not passed
// on, and the stop is not retried.
//
// Ownership: the Taskmaster is borrowed and must outlive the operation; the actions are shared with the creator.
// Threads: meant to run as the work of a run-once task outside any group, so that it runs while the job's group
// is busy. The cancellation waits for a running matching task's worker to end and holds the calling thread
// meanwhile. Must not run on the task it cancels (see Taskmaster::Cancel). Copies share the actions.

#include "tasks/TaskKillerActions.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace zel {

class Taskmaster;

class StopOperation {
 public:
  // Asserts that taskmaster and actions are not null (9001).
  StopOperation(Taskmaster* taskmaster, std::string taskName, boost::shared_ptr<TaskKillerActions> actions);
  virtual ~StopOperation();

  StopOperation(const StopOperation&) = default;
  StopOperation& operator=(const StopOperation&) = default;

  // Runs the stop inside a scoped trace. Never throws.
  void operator()();
  // The stop itself. Never throws; a thread interruption of the calling thread ends the sequence and is logged,
  // not passed on.
  void PerformStopOperation();

  const std::string& GetTaskName() const { return mTaskName; }

 private:
  Taskmaster* mTaskmaster;
  std::string mTaskName;
  boost::shared_ptr<TaskKillerActions> mActions;
};

}  // namespace zel
