// Deletion of the flagged bundles from storage by N parallel workers, and their cancellation.

#include "cleanup/VaultCleanupEngine.h"

#include "bundles/UploadHelpers.h"
#include "bundles/VolumeManager.h"
#include "foundation/Checks.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"
#include "vaultdb/VaultDb.h"

#include <boost/chrono/duration.hpp>
#include <boost/format.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread_only.hpp>

#include <utility>

namespace zel {
namespace {

constexpr auto kWorkerWaitSlice = boost::chrono::seconds(2);

}  // namespace

// What the workers of one deletion share: their own references to the database and the storage, the cursor over
// the flagged bundles, each worker's phase and the last failure reported. Held by the engine and by every queued
// worker task, so a task the pool runs or drops after the engine is gone touches only this.
struct VaultCleanupEngine::DeletionRun {
  enum class Phase { Queued, Running, Done };

  DeletionRun(VaultDbPtr database, AbstractFsPtr storage, int workers)
      : db(std::move(database)), storageFs(std::move(storage)), phases(static_cast<std::size_t>(workers)) {}

  // The worker starts; false when the deletion is stopped (the worker then counts as done).
  bool Begin(std::size_t worker) {
    boost::lock_guard<boost::mutex> lock(mutex);
    if (stopped) {
      phases[worker] = Phase::Done;
      changed.notify_all();
      return false;
    }
    phases[worker] = Phase::Running;
    return true;
  }

  // The worker ended, with the failure it records (code None: none).
  void End(std::size_t worker, ExCode::Type code, const std::string& description) noexcept {
    try {
      boost::lock_guard<boost::mutex> lock(mutex);
      phases[worker] = Phase::Done;
      if (code != ExCode::None) {
        failed = true;
        errorCode = code;
        errorDescription = description;
      }
      changed.notify_all();
    } catch (...) {
      // Only a failing lock gets here.
    }
  }

  // The pool let go of the worker's task without running it: its share of the bundles stays flagged, so the run
  // must not count the deletion as done.
  void Abandon(std::size_t worker) noexcept {
    try {
      boost::lock_guard<boost::mutex> lock(mutex);
      if (phases[worker] != Phase::Queued) {
        return;
      }
      phases[worker] = Phase::Done;
      if (!stopped) {
        failed = true;
        errorCode = ExCode::Unexpected;
        errorDescription = boost::str(boost::format("Cleanup worker was dropped before it ran {worker=%1%}") % worker);
      }
      changed.notify_all();
    } catch (...) {
      // Only a failing lock gets here.
    }
  }

  bool AllDoneLocked() const {
    for (const Phase phase : phases) {
      if (phase != Phase::Done) {
        return false;
      }
    }
    return true;
  }

  bool AnyRunningLocked() const {
    for (const Phase phase : phases) {
      if (phase == Phase::Running) {
        return true;
      }
    }
    return false;
  }

  // Set at construction.
  const VaultDbPtr db;
  const AbstractFsPtr storageFs;

  boost::mutex mutex;  // the deletion mutex
  boost::condition_variable changed;
  // Guarded by mutex.
  std::vector<Phase> phases;
  std::int64_t cursor = INVALID_BUNDLE_ID;  // the last flagged bundle handed to a worker
  bool stopped = false;
  bool failed = false;
  ExCode::Type errorCode = ExCode::None;
  std::string errorDescription;
};

// One worker's task. The ticket marks the worker done when the last copy of the task goes unrun.
struct VaultCleanupEngine::DeletionWorker {
  struct Ticket {
    Ticket(std::shared_ptr<DeletionRun> deletion, std::size_t index) : run(std::move(deletion)), worker(index) {}
    ~Ticket() { run->Abandon(worker); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    const std::shared_ptr<DeletionRun> run;
    const std::size_t worker;
  };

  void operator()() const {
    DeletionRun& run = *ticket->run;
    if (!run.Begin(ticket->worker)) {
      return;
    }
    // The engine is used only from here on, while the worker counts as running: the engine waits for that.
    try {
      engine->DeleteObsoleteBundles(run);
      run.End(ticket->worker, ExCode::None, std::string());
    } catch (const Exception& e) {
      run.End(ticket->worker, e.GetErrorCode(), e.GetDescription());
      throw;
    } catch (const boost::thread_interrupted&) {
      run.End(ticket->worker, ExCode::None, std::string());
      throw;
    } catch (const std::exception& e) {
      run.End(ticket->worker, ExCode::Unexpected, e.what());
      throw;
    } catch (...) {
      run.End(ticket->worker, ExCode::Unexpected, "Cleanup worker ended by an unknown exception");
      throw;
    }
  }

  std::shared_ptr<Ticket> ticket;
  VaultCleanupEngine* engine;
};

void VaultCleanupEngine::SetupTaskGroups() {
  const int count = mSeams.workerCount > 0 ? mSeams.workerCount : GetWorkerThreadCount();
  mWorkerGroupNames.clear();
  for (int i = 1; i <= count; ++i) {
    const std::string name = boost::str(boost::format(WORKER_NAME_FORMAT) % i % count);
    mWorkerGroupNames.push_back(name);
    ZEL_LOG_TRACE("create task group: " << name);
  }
}

void VaultCleanupEngine::DeleteObsoleteBundlesFromStorage() {
  ZEL_TRACE();
  const std::size_t workers = mWorkerGroupNames.size();
  mDeletion = std::make_shared<DeletionRun>(mVaultDb, mStorageFs, static_cast<int>(workers));
  for (std::size_t i = 0; i < workers; ++i) {
    DeletionWorker worker{std::make_shared<DeletionWorker::Ticket>(mDeletion, i), this};
    mTaskmaster->Queue(TaskPtr(new Task(mWorkerGroupNames[i], Task::Work(std::move(worker)), GetImmediateSchedule())));
  }

  boost::unique_lock<boost::mutex> lock(mDeletion->mutex);
  while (!mDeletion->AllDoneLocked()) {
    // An interruption point: a stop request ends the wait and the run cancels the workers.
    mDeletion->changed.wait_for(lock, kWorkerWaitSlice);
  }
  if (mDeletion->failed) {
    const ExCode::Type code = mDeletion->errorCode;
    const std::string description = mDeletion->errorDescription;
    lock.unlock();
    ZEL_THROW(code, description);
  }
}

void VaultCleanupEngine::DeleteObsoleteBundles(DeletionRun& run) {
  for (;;) {
    std::int64_t bundleId = INVALID_BUNDLE_ID;
    std::uint64_t size = 0;
    {
      // One query under the mutex: no two workers take the same bundle.
      boost::lock_guard<boost::mutex> lock(run.mutex);
      if (run.stopped || !run.db->GetNextFlaggedBundle(run.cursor, size)) {
        return;
      }
      bundleId = run.cursor;
    }
    boost::this_thread::interruption_point();

    const Path path =
        VolumeManager::GetBundlePath(mSettings.mVaultId, bundleId).ConvertStyle(run.storageFs->GetPathStyle());
    ZEL_LOG_INFO("Deleting obsolete bundle {bundleid=" << bundleId << ", storage_path=" << path << "}");
    try {
      run.storageFs->Delete(path);
    } catch (const Exception& e) {
      ZEL_LOG_DEBUG(e.GetFullDescription());
      if (run.storageFs->Exists(path)) {
        throw;
      }
      ZEL_LOG_WARN("Cleanup tried to delete a non-existent obsolete bundle file {path=" << path << "}");
      continue;
    }
    mBytesCompleted.fetch_add(size);
    TickProgressQuietly(false);
  }
}

bool VaultCleanupEngine::HasUnfinishedDeletion() {
  if (!mDeletion) {
    return false;
  }
  boost::lock_guard<boost::mutex> lock(mDeletion->mutex);
  return !mDeletion->AllDoneLocked();
}

void VaultCleanupEngine::CancelCleanupWorkers() {
  ZEL_TRACE();
  // The wait below is what keeps a worker stuck in storage from using the engine after the run has left.
  boost::this_thread::disable_interruption noInterruption;
  const std::shared_ptr<DeletionRun> deletion = mDeletion;
  if (deletion) {
    boost::lock_guard<boost::mutex> lock(deletion->mutex);
    deletion->stopped = true;
  }
  mTaskmaster->Cancel(WORKER_NAME_KEY, false);
  if (deletion) {
    boost::unique_lock<boost::mutex> lock(deletion->mutex);
    while (deletion->AnyRunningLocked()) {
      deletion->changed.wait(lock);
    }
  }
}

}  // namespace zel
