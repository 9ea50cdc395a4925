#include "tasks/Taskmaster.h"

#include "foundation/Checks.h"
#include "foundation/CriticalSection.h"
#include "foundation/Processors.h"
#include "os/Helpers.h"
#include "tasks/Task.h"

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace zel {
namespace {

using ThreadPtr = std::unique_ptr<boost::thread>;

std::string ThreadIdText(boost::thread::id id) {
  // Boost prints a thread id in lower-case hexadecimal without prefix, and "{Not-any-thread}" for none.
  std::ostringstream text;
  text << id;
  return text.str();
}

std::string CancelledLine(const Task& task) {
  return "Task \"" + task.Name() + "\" was canceled";
}

bool Remove(TaskList& tasks, const TaskPtr& task) {
  const auto it = std::find(tasks.begin(), tasks.end(), task);
  if (it == tasks.end()) {
    return false;
  }
  tasks.erase(it);
  return true;
}

// Joins threads that are ending or have been told to end; interruption of the caller is held off meanwhile, so a
// thread object is never dropped while its thread runs.
void JoinAll(std::vector<ThreadPtr>& threads) {
  boost::this_thread::disable_interruption noInterruption;
  for (auto& thread : threads) {
    if (thread->joinable() && thread->get_id() != boost::this_thread::get_id()) {
      thread->join();
    } else if (thread->joinable()) {
      // Stop called from a worker of this pool: that worker ends after its task returns.
      thread->detach();
    }
  }
  threads.clear();
}

}  // namespace

// The ready queue: due tasks waiting for a worker ("on deck"), first in, first out. The "lock" argument tells
// whether an operation takes the queue's mutex itself or runs under the mutex its caller holds.
class AsapQueue {
 public:
  AsapQueue() : mLogger(GetNamedLogger("AsapQueue")) {}

  boost::mutex& Mutex() { return mMutex; }

  // Waits (an interruption point) until a task is on deck; the caller then holds the queue's mutex.
  void WaitForTask(boost::unique_lock<boost::mutex>& lock) {
    while (mTasks.empty()) {
      mCondition.wait(lock);
    }
  }

  TaskPtr PopFront(bool lock) {
    boost::unique_lock<boost::mutex> guard(mMutex, boost::defer_lock);
    if (lock) {
      guard.lock();
    }
    ZEL_ASSERT(!mTasks.empty());
    TaskPtr task = mTasks.front();
    mTasks.pop_front();
    ZEL_LOG_TRACE("task: " << task->Name());
    return task;
  }

  // Called with the idle lock (and the group lock) held: the ready-queue mutex comes after them.
  void PushBackAndNotify(const TaskPtr& task) {
    ZEL_LOG_TRACE("Task: " << task->Name());
    {
      boost::lock_guard<boost::mutex> guard(mMutex);
      mTasks.push_back(task);
    }
    mCondition.notify_one();
  }

  // Drops every task on deck; returns them so that their groups can be freed.
  TaskList Clear() {
    TaskList dropped;
    boost::lock_guard<boost::mutex> guard(mMutex);
    dropped.swap(mTasks);
    return dropped;
  }

  TaskPtr FindAndRemoveBySubstring(const std::string& substring, bool lock) {
    boost::unique_lock<boost::mutex> guard(mMutex, boost::defer_lock);
    if (lock) {
      guard.lock();
      try {
        return FindAndRemoveTaskBySubstring(mTasks, substring);
      }
      ZEL_CATCH_AND_LOG()
      return TaskPtr();
    }
    return FindAndRemoveTaskBySubstring(mTasks, substring);
  }

  bool FindAndRemove(const std::string& groupName, bool lock) {
    boost::unique_lock<boost::mutex> guard(mMutex, boost::defer_lock);
    if (lock) {
      guard.lock();
    }
    return FindAndRemoveAllTasksByGroupName(mTasks, groupName);
  }

  // With the mutex held.
  const TaskList& Tasks() const { return mTasks; }

 private:
  const LoggerPtr& zelLogger() const { return mLogger; }

  boost::condition_variable mCondition;
  boost::mutex mMutex;
  TaskList mTasks;  // guarded by mMutex
  LoggerPtr mLogger;
};

class Taskmaster::Impl {
 public:
  explicit Impl(Seams seams)
      : mNow(seams.now ? std::move(seams.now) : NowFunction(SteadyNow)),
        mLogicalProcessors(seams.logicalProcessors),
        mWorkerLookup(std::move(seams.workerLookup)),
        mLogger(GetNamedLogger("Taskmaster")) {}

  // Joins what a Cancel that overlapped Stop may have left behind.
  ~Impl() { ReapRetired(true); }

  void SetNumThreads(int numThreads) {
    boost::lock_guard<boost::mutex> lock(mStateMutex);
    mNumThreads = numThreads;
  }

  int GetNumThreads() const {
    boost::lock_guard<boost::mutex> lock(mStateMutex);
    return mNumThreads;
  }

  State::Type GetState() const {
    boost::lock_guard<boost::mutex> lock(mStateMutex);
    return mState;
  }

  bool IsRunning() const { return GetState() == State::Running; }

  void Run();
  void Stop();
  void Queue(const TaskPtr& task);
  void Cancel(const std::string& key, bool isGroup);
  bool ClearItemsFromQueues(const std::string& key, bool isGroup);
  std::string ListThreads();
  std::string ListTasks();
  void AppendTaskDescriptions(std::string& text, const TaskList& tasks, const std::string& label);

  std::uint64_t GetScanCount() const { return mScanCount.load(); }

  void WakeScheduler();

 private:
  const LoggerPtr& zelLogger() const { return mLogger; }

  void SpawnWorker();
  void ReplaceWorker();
  // Joins the workers that ended on their own; with wait false only those that have ended already.
  void ReapRetired(bool wait);
  void Retire();
  void Think();
  ScheduleTime Scan(ScheduleTime now);
  void DropFailedSchedule(TaskList::iterator& it);
  void WaitForWakeUp(ScheduleTime now, ScheduleTime earliest);
  void WorkerThread();
  void WorkerLoop();
  TaskPtr TakeTask();
  bool DriveTask(const TaskPtr& task);
  bool LeaveActive(const TaskPtr& task, bool& dropAfterRun);
  void FreeGroup(const std::string& group);
  bool IsCancelRequested(const std::string& name);
  ThreadPtr FindWorker(const Task& task);
  TaskPtr TakeRunningMatch(const std::string& key, bool isGroup);

  class CancelRequest;

  // Set at construction.
  const NowFunction mNow;
  const unsigned mLogicalProcessors;
  const std::function<bool(const std::string&)> mWorkerLookup;
  const LoggerPtr mLogger;

  // The state lock comes before every other lock of the pool.
  mutable boost::mutex mStateMutex;
  int mNumThreads = 5;                  // guarded by mStateMutex
  State::Type mState = State::Created;  // guarded by mStateMutex
  ThreadPtr mScheduler;                 // guarded by mStateMutex

  CriticalSection mIdleLock;
  TaskList mIdle;  // guarded by mIdleLock

  CriticalSection mGroupLock;
  std::set<std::string> mBusyGroups;  // guarded by mGroupLock

  AsapQueue mReady;

  CriticalSection mActiveLock;
  TaskList mActive;  // guarded by mActiveLock
  // Running tasks whose cancellation reached them without interrupting them (a group cancel, or a Cancel called
  // from the task's own work): dropped after their run instead of going back to the idle list. Guarded by
  // mActiveLock; every removal from mActive also clears the mark.
  std::set<const Task*> mDropAfterRun;

  // A leaf lock: taken alone.
  std::mutex mCancelMutex;
  std::multiset<std::string> mCancelRequests;  // guarded by mCancelMutex

  // A leaf lock, so that a registration completes while a canceller holds the idle and active locks. A worker
  // is in mWorkers from before it can take a task until a canceller or Stop takes it out to join it, or until it
  // ends on its own and moves itself to mRetired, where the next SpawnWorker or Stop joins it.
  std::mutex mRegistryMutex;
  std::map<boost::thread::id, ThreadPtr> mWorkers;  // guarded by mRegistryMutex
  std::vector<ThreadPtr> mRetired;                  // guarded by mRegistryMutex

  // The scheduler's wake-up: a flag set under its mutex, so a wake-up that arrives while the scheduler scans is
  // not lost.
  boost::mutex mWakeMutex;
  boost::condition_variable mWakeCondition;
  bool mWakePending = false;  // guarded by mWakeMutex

  std::atomic<std::uint64_t> mScanCount{0};
};

// Holds a key in the cancellation requests for the life of one Cancel.
class Taskmaster::Impl::CancelRequest {
 public:
  CancelRequest(Impl& impl, const std::string& key) : mImpl(impl) {
    std::lock_guard<std::mutex> lock(mImpl.mCancelMutex);
    mEntry = mImpl.mCancelRequests.insert(key);
  }
  ~CancelRequest() {
    std::lock_guard<std::mutex> lock(mImpl.mCancelMutex);
    mImpl.mCancelRequests.erase(mEntry);
  }
  CancelRequest(const CancelRequest&) = delete;
  CancelRequest& operator=(const CancelRequest&) = delete;

 private:
  Impl& mImpl;
  std::multiset<std::string>::iterator mEntry;
};

void Taskmaster::Impl::Run() {
  ZEL_TRACE();
  boost::lock_guard<boost::mutex> lock(mStateMutex);
  if (mState == State::Running) {
    ZEL_LOG_DEBUG("running");
    return;
  }
  if (mState == State::ShutDown) {
    ZEL_LOG_WARN("Taskmaster: Restarting after shutting down. This should normally only happen in test mode.");
  } else {
    ZEL_LOG_DEBUG("state: " << static_cast<int>(mState));
  }

  const unsigned processors = mLogicalProcessors != 0 ? mLogicalProcessors : UsableProcessorCount();
  const int configured = std::max(mNumThreads, 0);
  const int workers = configured + (processors > static_cast<unsigned>(configured) ? 1 : 0);
  try {
    for (int i = 0; i < workers; ++i) {
      SpawnWorker();
    }
    mScheduler = std::make_unique<boost::thread>([this] { Think(); });
  } catch (...) {
    // A pool that did not start must not leave threads behind that outlive it.
    std::vector<ThreadPtr> started;
    {
      std::lock_guard<std::mutex> registry(mRegistryMutex);
      for (auto& entry : mWorkers) {
        entry.second->interrupt();
        started.push_back(std::move(entry.second));
      }
      mWorkers.clear();
    }
    JoinAll(started);
    throw;
  }
  mState = State::Running;
  ZEL_LOG_INFO("Taskmaster initialized {num_threads=" << mNumThreads << "}");
}

void Taskmaster::Impl::SpawnWorker() {
  ZEL_TRACE();
  ReapRetired(false);
  // Registered under the registry lock before the thread can pass its start gate (WorkerThread), so every
  // worker that runs a task can be found by a canceller.
  std::lock_guard<std::mutex> registry(mRegistryMutex);
  auto thread = std::make_unique<boost::thread>([this] { WorkerThread(); });
  const boost::thread::id id = thread->get_id();
  mWorkers.emplace(id, std::move(thread));
}

void Taskmaster::Impl::ReplaceWorker() {
  // Under the state lock: no worker is started once Stop has collected the workers it waits for.
  boost::lock_guard<boost::mutex> lock(mStateMutex);
  if (mState == State::Running) {
    SpawnWorker();
  }
}

void Taskmaster::Impl::ReapRetired(bool wait) {
  std::vector<ThreadPtr> retired;
  {
    std::lock_guard<std::mutex> registry(mRegistryMutex);
    retired.swap(mRetired);
  }
  if (wait) {
    JoinAll(retired);
    return;
  }
  // Without waiting: a retired worker may still be running a task that ignores interruption (its canceller was
  // interrupted), and the caller may hold the state lock that such a worker needs to finish.
  std::vector<ThreadPtr> running;
  {
    boost::this_thread::disable_interruption noInterruption;
    for (auto& thread : retired) {
      if (!thread->try_join_for(boost::chrono::milliseconds(0))) {
        running.push_back(std::move(thread));
      }
    }
  }
  std::lock_guard<std::mutex> registry(mRegistryMutex);
  for (auto& thread : running) {
    mRetired.push_back(std::move(thread));
  }
}

void Taskmaster::Impl::Retire() {
  std::lock_guard<std::mutex> registry(mRegistryMutex);
  const auto it = mWorkers.find(boost::this_thread::get_id());
  if (it != mWorkers.end()) {
    mRetired.push_back(std::move(it->second));
    mWorkers.erase(it);
  }
}

void Taskmaster::Impl::Stop() {
  ThreadPtr scheduler;
  std::vector<ThreadPtr> workers;
  {
    boost::lock_guard<boost::mutex> lock(mStateMutex);
    if (mState != State::Running) {
      return;
    }
    mState = State::ShutDown;
    scheduler = std::move(mScheduler);
    std::lock_guard<std::mutex> registry(mRegistryMutex);
    for (auto& entry : mWorkers) {
      workers.push_back(std::move(entry.second));
    }
    mWorkers.clear();
  }

  boost::this_thread::disable_interruption noInterruption;
  if (scheduler) {
    scheduler->interrupt();
    scheduler->join();
  }
  // Dropped tasks never reach a worker: their groups must not stay busy for a later Run.
  for (const TaskPtr& task : mReady.Clear()) {
    if (task->HasGroup()) {
      FreeGroup(task->Group());
    }
  }
  for (auto& worker : workers) {
    worker->interrupt();
  }
  JoinAll(workers);
  ReapRetired(true);
}

void Taskmaster::Impl::Queue(const TaskPtr& task) {
  ZEL_TRACE();
  ZEL_ASSERT_NOT_NULL(task.get());
  ZEL_LOG_TRACE("task name: " << task->Name());
  if (IsCancelRequested(task->Name())) {
    ZEL_LOG_DEBUG("Throwing away task due to cancellation request: " << task->Name());
    return;
  }
  {
    CriticalSection::ScopedLock idle(mIdleLock);
    mIdle.push_back(task);
  }
  WakeScheduler();
}

bool Taskmaster::Impl::IsCancelRequested(const std::string& name) {
  std::lock_guard<std::mutex> lock(mCancelMutex);
  return mCancelRequests.count(name) != 0;
}

void Taskmaster::Impl::WakeScheduler() {
  {
    boost::lock_guard<boost::mutex> lock(mWakeMutex);
    mWakePending = true;
  }
  mWakeCondition.notify_one();
}

void Taskmaster::Impl::FreeGroup(const std::string& group) {
  {
    CriticalSection::ScopedLock groups(mGroupLock);
    mBusyGroups.erase(group);
  }
  // A task of the group may be due and held back: the scheduler waits for this wake-up instead of rescanning.
  WakeScheduler();
}

void Taskmaster::Impl::Think() {
  SetCurrentThreadPriority(ThreadPriority::High);
  try {
    for (;;) {
      {
        // Cleared before the scan: a wake-up that comes during the scan keeps the next wait from blocking.
        boost::lock_guard<boost::mutex> lock(mWakeMutex);
        mWakePending = false;
      }
      const ScheduleTime now = mNow();
      const ScheduleTime earliest = Scan(now);
      WaitForWakeUp(now, earliest);
    }
  }
  ZEL_CATCH_AND_LOG()
}

ScheduleTime Taskmaster::Impl::Scan(ScheduleTime now) {
  ++mScanCount;
  ScheduleTime earliest = ScheduleTime::max();
  CriticalSection::ScopedLock idle(mIdleLock);
  CriticalSection::ScopedLock groups(mGroupLock);
  for (auto it = mIdle.begin(); it != mIdle.end();) {
    boost::this_thread::interruption_point();
    const TaskPtr task = *it;
    ScheduleTime next;
    try {
      next = task->GetNextRunTime(now);
    } catch (const boost::thread_interrupted&) {
      throw;
    } catch (const Exception& exception) {
      ZEL_LOG_WARN("\n" << exception.GetFullDescription() << "\n");
      DropFailedSchedule(it);
      continue;
    } catch (const std::exception& exception) {
      ZEL_LOG_WARN("std::exception in " << ZEL_FUNCTION_NAME << " at " << __LINE__ << " (" << exception.what() << ")");
      DropFailedSchedule(it);
      continue;
    } catch (...) {
      ZEL_LOG_WARN("unknown exception in " << ZEL_FUNCTION_NAME << " at " << __LINE__);
      DropFailedSchedule(it);
      continue;
    }
    if (next > now) {
      earliest = std::min(earliest, next);
      ++it;
      continue;
    }
    if (task->HasGroup()) {
      if (mBusyGroups.count(task->Group()) != 0) {
        // Held back by its group: freeing the group wakes the scheduler, so this task sets no wait time.
        ++it;
        continue;
      }
      mBusyGroups.insert(task->Group());
    }
    it = mIdle.erase(it);
    mReady.PushBackAndNotify(task);
  }
  return earliest;
}

void Taskmaster::Impl::DropFailedSchedule(TaskList::iterator& it) {
  // One schedule that cannot answer must not keep every other task from becoming due: it loses its task.
  ZEL_LOG_WARN("Throwing away task whose schedule failed: " << (*it)->Name());
  it = mIdle.erase(it);
}

void Taskmaster::Impl::WaitForWakeUp(ScheduleTime now, ScheduleTime earliest) {
  boost::unique_lock<boost::mutex> lock(mWakeMutex);
  if (earliest == ScheduleTime::max()) {
    while (!mWakePending) {
      mWakeCondition.wait(lock);
    }
    return;
  }
  if (earliest <= now) {
    return;
  }
  const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(earliest - now);
  // A day at most: a longer wait only ends in a rescan that finds the same time, and the deadline cannot overflow.
  constexpr std::int64_t kLongestWait = 24 * 60 * 60 * 1000;
  const std::int64_t milliseconds =
      std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(microseconds).count(), kLongestWait);
  if (milliseconds <= 0) {
    return;
  }
  const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(milliseconds);
  while (!mWakePending) {
    if (mWakeCondition.wait_until(lock, deadline) == boost::cv_status::timeout) {
      return;
    }
  }
}

void Taskmaster::Impl::WorkerThread() {
  {
    // The start gate: SpawnWorker holds the registry lock until this worker is registered.
    std::lock_guard<std::mutex> gate(mRegistryMutex);
  }
  try {
    WorkerLoop();
  } catch (const boost::thread_interrupted&) {
    // Logged by the loop; the worker ends.
  }
  Retire();
}

TaskPtr Taskmaster::Impl::TakeTask() {
  boost::unique_lock<boost::mutex> ready(mReady.Mutex());
  mReady.WaitForTask(ready);
  CriticalSection::ScopedLock active(mActiveLock);
  TaskPtr task = mReady.PopFront(false);
  mActive.push_back(task);
  task->SetThreadId(boost::this_thread::get_id());
  return task;
}

bool Taskmaster::Impl::LeaveActive(const TaskPtr& task, bool& dropAfterRun) {
  CriticalSection::ScopedLock active(mActiveLock);
  dropAfterRun = mDropAfterRun.erase(task.get()) != 0;
  return Remove(mActive, task);
}

void Taskmaster::Impl::WorkerLoop() {
  for (;;) {
    TaskPtr task;
    bool groupHeld = false;
    auto freeGroup = [&] {
      if (groupHeld) {
        groupHeld = false;
        FreeGroup(task->Group());
      }
    };
    try {
      task = TakeTask();
      groupHeld = task->HasGroup();

      if (!DriveTask(task)) {
        // The pool is stopping: the task is abandoned, and neither it nor its group may stay behind.
        bool dropAfterRun = false;
        LeaveActive(task, dropAfterRun);
        freeGroup();
        return;
      }

      bool dropAfterRun = false;
      if (!LeaveActive(task, dropAfterRun)) {
        ZEL_LOG_INFO(CancelledLine(*task));
        throw boost::thread_interrupted();
      }

      if (task->Reschedule()) {
        if (dropAfterRun || IsCancelRequested(task->Name())) {
          ZEL_LOG_DEBUG("Throwing away task due to cancellation request: " << task->Name());
        } else {
          {
            CriticalSection::ScopedLock idle(mIdleLock);
            task->ResetThreadId();
            mIdle.push_back(task);
          }
          WakeScheduler();
        }
      }
      freeGroup();
    } catch (const Exception& exception) {
      freeGroup();
      ZEL_LOG_WARN("\n" << exception.GetFullDescription() << "\n");
    } catch (const boost::thread_interrupted&) {
      bool replace = false;
      if (task) {
        // Still active means no canceller took the task (and none will start a replacement): the interruption
        // came from elsewhere, and this worker replaces itself so that the pool keeps its size.
        bool dropAfterRun = false;
        replace = LeaveActive(task, dropAfterRun);
      }
      freeGroup();
      ZEL_LOG_DEBUG("Thread interrupted");
      if (replace) {
        boost::this_thread::disable_interruption noInterruption;
        ReplaceWorker();
      }
      throw;
    } catch (const std::exception& exception) {
      freeGroup();
      ZEL_LOG_WARN("std::exception in " << ZEL_FUNCTION_NAME << " at " << __LINE__ << " (" << exception.what() << ")");
    } catch (...) {
      freeGroup();
      ZEL_LOG_WARN("unknown exception in " << ZEL_FUNCTION_NAME << " at " << __LINE__);
    }
  }
}

bool Taskmaster::Impl::DriveTask(const TaskPtr& task) {
  try {
    task->DoWork();
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_INFO(CancelledLine(*task));
    boost::lock_guard<boost::mutex> lock(mStateMutex);
    if (mState == State::Running) {
      throw;
    }
    return false;
  } catch (const std::exception& exception) {
    ZEL_LOG_ERROR("Task \"" << task->Name() << "\" threw an exception: " << exception.what());
  } catch (...) {
    ZEL_LOG_ERROR("Task \"" << task->Name() << "\" threw an anonymous exception");
  }
  boost::lock_guard<boost::mutex> lock(mStateMutex);
  return mState == State::Running;
}

ThreadPtr Taskmaster::Impl::FindWorker(const Task& task) {
  if (mWorkerLookup && !mWorkerLookup(task.Name())) {
    return ThreadPtr();
  }
  std::lock_guard<std::mutex> registry(mRegistryMutex);
  const auto it = mWorkers.find(task.GetThreadId());
  if (it == mWorkers.end()) {
    return ThreadPtr();
  }
  ThreadPtr worker = std::move(it->second);
  mWorkers.erase(it);
  return worker;
}

TaskPtr Taskmaster::Impl::TakeRunningMatch(const std::string& key, bool isGroup) {
  // With the idle and active locks held. The caller's own task (Cancel called from a task's work) cannot be
  // waited for: it is marked to be dropped after its run and left out of the search.
  const boost::thread::id self = boost::this_thread::get_id();
  TaskList own;
  for (auto it = mActive.begin(); it != mActive.end(); ++it) {
    if ((*it)->GetThreadId() == self) {
      const bool matches = isGroup ? (*it)->Group() == key : (*it)->Name().find(key) != std::string::npos;
      if (matches && !key.empty()) {
        mDropAfterRun.insert(it->get());
      }
      own.splice(own.begin(), mActive, it);
      break;
    }
  }
  TaskPtr task;
  try {
    task = isGroup ? FindAndRemoveTaskByGroupName(mActive, key) : FindAndRemoveTaskBySubstring(mActive, key);
  } catch (...) {
    mActive.splice(mActive.end(), own);
    throw;
  }
  mActive.splice(mActive.end(), own);
  if (task) {
    mDropAfterRun.erase(task.get());
  }
  return task;
}

void Taskmaster::Impl::Cancel(const std::string& key, bool isGroup) {
  ZEL_TRACE();
  ZEL_LOG_DEBUG("task substring: " << key);
  if (!IsRunning()) {
    return;
  }
  CancelRequest request(*this, key);
  if (ClearItemsFromQueues(key, isGroup)) {
    return;
  }

  for (;;) {
    TaskPtr task;
    ThreadPtr worker;
    {
      CriticalSection::ScopedLock idle(mIdleLock);
      CriticalSection::ScopedLock active(mActiveLock);
      WakeScheduler();
      task = TakeRunningMatch(key, isGroup);
      if (!task) {
        return;
      }
      // One lookup, and no waiting under the locks: a worker is registered before it can take a task (its start
      // gate in WorkerThread), so a running task's worker is either found now or has left the registry for
      // good (Stop took it), and a later lookup would find nothing either.
      worker = FindWorker(*task);
      if (worker) {
        worker->interrupt();
      }
    }

    if (worker) {
      try {
        worker->join();
      } catch (const boost::thread_interrupted&) {
        // This canceller was interrupted while it waited: the worker is joined later by the pool.
        {
          std::lock_guard<std::mutex> registry(mRegistryMutex);
          mRetired.push_back(std::move(worker));
        }
        boost::this_thread::disable_interruption noInterruption;
        ReplaceWorker();
        throw;
      }
      worker.reset();
    } else {
      // The task runs to its end; its worker then finds the task gone and ends. Replace it now, or the pool would
      // be one worker short for good.
      ZEL_LOG_DEBUG("Worker of canceled task not found, starting a replacement {task=" << task->Name() << "}");
    }
    ReplaceWorker();
  }
}

bool Taskmaster::Impl::ClearItemsFromQueues(const std::string& key, bool isGroup) {
  bool removedIdle = false;
  TaskPtr onDeck;
  bool removedOnDeckGroup = false;
  {
    // All three lists at once, in the pool's lock order, so that no task of a cancelled group moves from one
    // list to the next unseen while they are searched.
    CriticalSection::ScopedLock idle(mIdleLock);
    boost::unique_lock<boost::mutex> ready(mReady.Mutex());
    CriticalSection::ScopedLock active(mActiveLock);
    if (isGroup) {
      removedIdle = FindAndRemoveAllTasksByGroupName(mIdle, key);
      // A rebuilt group must not run beside what is left of its old copy: drop its on-deck task, and its running
      // task is not put back after its run (it is not interrupted when idle tasks were found).
      removedOnDeckGroup = mReady.FindAndRemove(key, false);
      if (removedIdle) {
        for (const TaskPtr& task : mActive) {
          if (task->Group() == key) {
            mDropAfterRun.insert(task.get());
          }
        }
      }
    } else {
      while (FindAndRemoveTaskBySubstring(mIdle, key)) {
        ZEL_LOG_DEBUG("Canceled idle task");
      }
      onDeck = mReady.FindAndRemoveBySubstring(key, false);
      if (onDeck) {
        ZEL_LOG_DEBUG("Canceled A task");
      }
    }
  }
  // A task taken off the deck never reaches a worker, so its group is freed here.
  if (removedOnDeckGroup) {
    FreeGroup(key);
  }
  if (onDeck && onDeck->HasGroup()) {
    FreeGroup(onDeck->Group());
  }
  WakeScheduler();
  return removedIdle;
}

std::string Taskmaster::Impl::ListThreads() {
  ZEL_TRACE();
  std::string text;
  {
    CriticalSection::ScopedLock idle(mIdleLock);
    CriticalSection::ScopedLock active(mActiveLock);
    std::lock_guard<std::mutex> registry(mRegistryMutex);
    for (const auto& entry : mWorkers) {
      text += ThreadIdText(entry.first) + "\n";
    }
  }
  ZEL_LOG_DEBUG("list: " << text);
  return text;
}

std::string Taskmaster::Impl::ListTasks() {
  ZEL_TRACE();
  std::string text;
  {
    CriticalSection::ScopedLock idle(mIdleLock);
    boost::lock_guard<boost::mutex> ready(mReady.Mutex());
    CriticalSection::ScopedLock active(mActiveLock);
    AppendTaskDescriptions(text, mIdle, "idle");
    AppendTaskDescriptions(text, mActive, "active");
    AppendTaskDescriptions(text, mReady.Tasks(), "on deck");
  }
  ZEL_LOG_TRACE("list: " << text);
  return text;
}

void Taskmaster::Impl::AppendTaskDescriptions(std::string& text, const TaskList& tasks, const std::string& label) {
  ZEL_TRACE();
  for (const TaskPtr& task : tasks) {
    text += task->Name() + " (" + (task->HasThread() ? ThreadIdText(task->GetThreadId()) : label) + ")\n";
  }
  ZEL_LOG_DEBUG("descriptions:\n" << text);
}

Taskmaster::Taskmaster() : Taskmaster(Seams()) {}

Taskmaster::Taskmaster(Seams seams) : mImpl(std::make_unique<Impl>(std::move(seams))) {}

Taskmaster::~Taskmaster() {
  mImpl->Stop();
}

void Taskmaster::SetNumThreads(int numThreads) {
  mImpl->SetNumThreads(numThreads);
}

int Taskmaster::GetNumThreads() const {
  return mImpl->GetNumThreads();
}

Taskmaster::State::Type Taskmaster::GetState() const {
  return mImpl->GetState();
}

void Taskmaster::Run() {
  mImpl->Run();
}

void Taskmaster::Stop() {
  mImpl->Stop();
}

void Taskmaster::Queue(const TaskPtr& task) {
  mImpl->Queue(task);
}

void Taskmaster::Queue(Task* newTask) {
  mImpl->Queue(TaskPtr(newTask));
}

void Taskmaster::Queue(std::unique_ptr<Task> task) {
  mImpl->Queue(TaskPtr(task.release()));
}

void Taskmaster::Cancel(const std::string& key, bool isGroup) {
  mImpl->Cancel(key, isGroup);
}

void Taskmaster::WakeScheduler() {
  mImpl->WakeScheduler();
}

std::string Taskmaster::ListThreads() {
  return mImpl->ListThreads();
}

std::string Taskmaster::ListTasks() {
  return mImpl->ListTasks();
}

bool Taskmaster::HasTaskContaining(const std::string& text) {
  return mImpl->ListTasks().find(text) != std::string::npos;
}

std::uint64_t Taskmaster::GetScanCount() const {
  return mImpl->GetScanCount();
}

}  // namespace zel
