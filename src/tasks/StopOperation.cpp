/*
 * Stops a job by calling its kill hooks around Taskmaster::Cancel inside one try block, so the
 * first call that throws skips the rest and leaves only an error line.
 */
#include "tasks/StopOperation.h"

#include "foundation/Checks.h"
#include "tasks/Taskmaster.h"

#include <boost/thread/thread.hpp>

#include <utility>

namespace zel {

StopOperation::StopOperation(Taskmaster* taskmaster, std::string taskName, boost::shared_ptr<TaskKillerActions> actions)
    : mTaskmaster(taskmaster), mTaskName(std::move(taskName)), mActions(std::move(actions)) {
  ZEL_ASSERT_NOT_NULL(mTaskmaster);
  // Checks the member because the parameter has been moved from and is empty by now.
  ZEL_ASSERT_NOT_NULL(mActions);
}

StopOperation::~StopOperation() = default;

void StopOperation::operator()() {
  ZEL_TRACE();
  PerformStopOperation();
}

void StopOperation::PerformStopOperation() {
  // The log line must get out even while an interruption is pending; the stop's creator is not told.
  try {
    mActions->PreCancelActions();
    // False matches by name substring; on a pool that is not running Cancel returns at once, and
    // the later hooks still run.
    mTaskmaster->Cancel(mTaskName, false);
    mActions->PostCancelActions();
    mActions->PostPublishActions();
  } catch (const Exception& exception) {
    boost::this_thread::disable_interruption noInterruption;
    ZEL_LOG_ERROR("Exception: " << exception.GetDescription());
  } catch (const boost::thread_interrupted&) {
    // Needs its own handler: boost::thread_interrupted does not derive from std::exception.
    boost::this_thread::disable_interruption noInterruption;
    ZEL_LOG_ERROR("Exception: thread interrupted");
  } catch (const std::exception& exception) {
    boost::this_thread::disable_interruption noInterruption;
    ZEL_LOG_ERROR("Exception: " << exception.what());
  }
}

}  // namespace zel
