#pragma once

namespace zel {

// What a job kind does around the cancellation of its tasks when a stop operation runs (StopOperation.h): the
// jobs derive from it (their stopped-state publications live in PostPublishActions). All three hooks are empty
// here. Called on the worker that runs the stop, one hook at a time, in the order PreCancelActions,
// PostCancelActions, PostPublishActions; a hook may throw, which ends the stop without the later hooks. Held
// through a boost::shared_ptr, shared by the creator and the stop operation.
class TaskKillerActions {
 public:
  TaskKillerActions() = default;
  virtual ~TaskKillerActions() = default;

  // Before the job's tasks are cancelled.
  virtual void PreCancelActions() {}
  // After the cancellation has returned (a running task's worker has ended).
  virtual void PostCancelActions() {}
  // Last: publishes the job's stopped state in the job kinds of the agent.
  virtual void PostPublishActions() {}

 protected:
  TaskKillerActions(const TaskKillerActions&) = default;
  TaskKillerActions& operator=(const TaskKillerActions&) = default;
};

}  // namespace zel
