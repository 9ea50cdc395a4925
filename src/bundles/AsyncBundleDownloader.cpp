#include "bundles/AsyncBundleDownloader.h"

#include "bundles/BundleManager.h"
#include "foundation/Checks.h"
#include "fs/AbstractFs.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"
#include "vaultdb/VaultDbTypes.h"

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <utility>

namespace zel {
namespace {

constexpr auto kWaitLimit = boost::chrono::minutes(5);
constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

}  // namespace

struct AsyncBundleDownloader::Shared {
  enum class SlotState { Empty = 0, InProgress = 1, Ready = 2, Error = 3 };

  struct Slot {
    std::int64_t bundleId = INVALID_BUNDLE_ID;
    SlotState state = SlotState::Empty;
    // Raised whenever the slot is emptied: a download hands its result only to the generation it reserved.
    std::uint64_t generation = 0;
    // Ready: the bundle's bytes, locked at their length, and, when they failed their MD5 check, the failure.
    std::unique_ptr<MemoryBuffer> data;
    std::string damage;
    // Ready: the number its download began as (see DownloadsBegun).
    std::uint64_t begunAs = 0;
    // Error: the storage's error, when the download ran and failed.
    Failure failure;
  };

  Shared(Taskmaster& pool, AbstractFs& storage, Md5Lookup lookup, std::string vault, std::vector<std::int64_t> ids,
         int slotCount, int maxConcurrent)
      : taskmaster(pool),
        storageFs(storage),
        md5Lookup(std::move(lookup)),
        vaultId(std::move(vault)),
        bundleIds(std::move(ids)),
        maxConcurrent(std::max(maxConcurrent, 1)),
        slots(static_cast<std::size_t>(std::max(slotCount, 1))) {}

  // Whether tasks of this run may still work. Under the mutex.
  bool IsCurrent(std::uint64_t taskRun) const { return taskRun == run && !stopped; }

  // Every wait of the downloader: at most five minutes, then 9020. An interruption point.
  static void WaitFor(boost::condition_variable& condition, boost::unique_lock<boost::mutex>& lock) {
    if (condition.wait_for(lock, kWaitLimit) == boost::cv_status::timeout) {
      ZEL_THROW(ExCode::Timeout, "Timeout waiting for condition");
    }
  }

  // A task of the run begins its work: false (and nothing counted) when the run is over.
  bool Enter(std::uint64_t taskRun) {
    boost::lock_guard<boost::mutex> lock(mutex);
    if (!IsCurrent(taskRun)) {
      return false;
    }
    ++runningTasks;
    return true;
  }

  void Leave() noexcept {
    try {
      boost::lock_guard<boost::mutex> lock(mutex);
      --runningTasks;
      tasksEnded.notify_all();
    } catch (...) {
      // Only a failing lock gets here.
    }
  }

  // The control task of the run is gone (ended, or dropped by the pool without running).
  void ControlEnded(std::uint64_t taskRun) noexcept {
    try {
      boost::lock_guard<boost::mutex> lock(mutex);
      if (taskRun == run) {
        controlAlive = false;
        firstReservationOrEnd = true;
        slotReserved.notify_all();
      }
    } catch (...) {
      // Only a failing lock gets here.
    }
  }

  void ResetSlotLocked(Slot& slot) {
    slot.bundleId = INVALID_BUNDLE_ID;
    slot.state = SlotState::Empty;
    slot.damage.clear();
    slot.begunAs = 0;
    slot.failure = Failure();
    ++slot.generation;
    KeepSpareLocked(std::move(slot.data));
  }

  void KeepSpareLocked(std::unique_ptr<MemoryBuffer> buffer) {
    if (buffer && spares.size() < slots.size()) {
      if (buffer->IsLocked()) {
        buffer->Unlock();
      }
      spares.push_back(std::move(buffer));
    }
  }

  std::unique_ptr<MemoryBuffer> TakeSpare() {
    boost::lock_guard<boost::mutex> lock(mutex);
    if (spares.empty()) {
      return nullptr;
    }
    std::unique_ptr<MemoryBuffer> buffer = std::move(spares.back());
    spares.pop_back();
    return buffer;
  }

  void KeepSpare(std::unique_ptr<MemoryBuffer> buffer) {
    boost::lock_guard<boost::mutex> lock(mutex);
    KeepSpareLocked(std::move(buffer));
  }

  // The end of a download: the slot takes the result when it still holds the generation the download reserved.
  void Finish(std::size_t index, std::uint64_t generation, std::unique_ptr<MemoryBuffer> buffer, bool ready,
              std::string damage = std::string(), Failure failure = Failure(), std::uint64_t begunAs = 0) noexcept {
    try {
      boost::lock_guard<boost::mutex> lock(mutex);
      if (ready) {
        lastSucceeded = std::max(lastSucceeded, begunAs);
      } else if (failure.code != ExCode::None) {
        lastFailed = std::max(lastFailed, failure.begunAs);
      }
      Slot& slot = slots[index];
      if (slot.generation != generation || slot.state != SlotState::InProgress) {
        KeepSpareLocked(std::move(buffer));
        return;
      }
      slot.state = ready ? SlotState::Ready : SlotState::Error;
      if (ready) {
        slot.data = std::move(buffer);
        slot.damage = std::move(damage);
        slot.begunAs = begunAs;
      } else {
        slot.failure = std::move(failure);
        if (slot.failure.code != ExCode::None) {
          slot.failure.downloadsBegun = downloadsBegun;
        }
        KeepSpareLocked(std::move(buffer));
      }
      downloadDone.notify_all();
    } catch (...) {
      // Only a failing lock gets here.
    }
  }

  // Whether no download is under way and none is about to begin (see SettleAfter). Under the mutex.
  bool IdleLocked() const {
    return CountInProgressLocked() == 0 && !(controlAlive && !stopped && downloadPos < bundleIds.size() &&
                                             FindSlotLocked(INVALID_BUNDLE_ID) != kNoSlot);
  }

  std::size_t CountInProgressLocked() const {
    return static_cast<std::size_t>(std::count_if(
        slots.begin(), slots.end(), [](const Slot& slot) { return slot.state == SlotState::InProgress; }));
  }

  std::size_t FindSlotLocked(std::int64_t bundleId) const {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].bundleId == bundleId) {
        return i;
      }
    }
    return kNoSlot;
  }

  void MainLoop(const std::shared_ptr<Shared>& self, std::uint64_t taskRun);
  void QueueDownload(const std::shared_ptr<Shared>& self, std::uint64_t taskRun, std::size_t index,
                     std::uint64_t generation, std::int64_t bundleId, std::uint64_t number);

  // Set at construction.
  Taskmaster& taskmaster;
  AbstractFs& storageFs;
  const Md5Lookup md5Lookup;
  const std::string vaultId;
  const std::vector<std::int64_t> bundleIds;
  const std::size_t maxConcurrent;

  mutable boost::mutex mutex;
  boost::condition_variable slotReserved;  // the control task reserved a slot or ended
  boost::condition_variable slotFreed;     // the consumer emptied a slot
  boost::condition_variable downloadDone;  // a download ended, well or badly; or the run ended
  boost::condition_variable tasksEnded;    // a task left its work
  // Guarded by mutex.
  std::vector<Slot> slots;
  std::vector<std::unique_ptr<MemoryBuffer>> spares;
  std::size_t expectedPos = 0;  // the consumer's: the next bundle GetBundle expects
  std::size_t downloadPos = 0;  // the control task's: the next bundle to reserve a slot for
  std::uint64_t run = 1;
  bool stopped = false;
  bool controlAlive = false;
  bool firstReservationOrEnd = false;
  int runningTasks = 0;
  std::uint64_t downloadsBegun = 0;
  std::uint64_t lastSucceeded = 0;  // the highest number of a download that succeeded
  std::uint64_t lastFailed = 0;     // and of one that failed with an error of the storage
};

namespace {

using Shared = AsyncBundleDownloader::Shared;

// Leaves the run's bookkeeping when the task's work ends, however it ends.
struct WorkScope {
  Shared& shared;
  ~WorkScope() { shared.Leave(); }
};

// Owned by the task's work (every copy shares it): its destructor runs when the pool lets go of the task, whether
// it ran or not, so that a dropped task leaves nothing waiting for it.
struct ControlTicket {
  ControlTicket(std::shared_ptr<Shared> state, std::uint64_t taskRun) : shared(std::move(state)), run(taskRun) {}
  ~ControlTicket() { shared->ControlEnded(run); }
  ControlTicket(const ControlTicket&) = delete;
  ControlTicket& operator=(const ControlTicket&) = delete;

  const std::shared_ptr<Shared> shared;
  const std::uint64_t run;
};

struct DownloadTicket {
  DownloadTicket(std::shared_ptr<Shared> state, std::uint64_t taskRun, std::size_t slotIndex, std::uint64_t slotGen,
                 std::int64_t bundle, std::uint64_t downloadNumber)
      : shared(std::move(state)),
        run(taskRun),
        index(slotIndex),
        generation(slotGen),
        bundleId(bundle),
        number(downloadNumber) {}
  // A download that never ran marks its slot Error: nobody waits for a bundle that will not come. After a run the
  // slot has left InProgress (or moved to a later generation), and this changes nothing.
  ~DownloadTicket() { shared->Finish(index, generation, nullptr, false); }
  DownloadTicket(const DownloadTicket&) = delete;
  DownloadTicket& operator=(const DownloadTicket&) = delete;

  const std::shared_ptr<Shared> shared;
  const std::uint64_t run;
  const std::size_t index;
  const std::uint64_t generation;
  const std::int64_t bundleId;
  const std::uint64_t number;
  std::string md5;
};

struct ControlWork {
  void operator()() const {
    Shared& shared = *ticket->shared;
    if (!shared.Enter(ticket->run)) {
      return;
    }
    WorkScope scope{shared};
    try {
      shared.MainLoop(ticket->shared, ticket->run);
    } catch (const Exception& e) {
      ZEL_LOG_ERROR("exception: " << e.GetDescription());
    } catch (const boost::thread_interrupted&) {
      ZEL_LOG_WARN("interrupted");
    } catch (const std::exception& e) {
      ZEL_LOG_ERROR("exception: " << e.what());
    }
    shared.ControlEnded(ticket->run);
  }

  std::shared_ptr<ControlTicket> ticket;
};

struct DownloadWork {
  void operator()() const {
    Shared& shared = *ticket->shared;
    if (!shared.Enter(ticket->run)) {
      return;
    }
    WorkScope scope{shared};
    const std::uint64_t number = ticket->number;
    std::unique_ptr<MemoryBuffer> buffer = shared.TakeSpare();
    bool ready = false;
    std::string damage;
    AsyncBundleDownloader::Failure failure;
    try {
      if (!buffer) {
        buffer = std::make_unique<MemoryBuffer>(AsyncBundleDownloader::SLOT_RESERVED_BYTES,
                                                MemoryBuffer::kDefaultMaxCapacity, true);
      }
      // The buffer is this task's alone until it is handed to the slot below. Bytes that fail their MD5 check are
      // handed over too, marked: the consumer checks each block it takes, and fetching them again would cost another
      // download for the same bytes.
      BundleManager::BundleRead read =
          BundleManager::ReadBundle(shared.storageFs, shared.vaultId, ticket->bundleId, *buffer, ticket->md5);
      buffer->Lock(read.length, 0);
      damage = std::move(read.md5Failure);
      ready = true;
    } catch (const Exception& e) {
      ZEL_LOG_ERROR("Exception: " << e.GetFullDescription());
      failure = {e.GetOriginatingErrorCode(), e.GetOriginatingDescription(), 0, number};
    } catch (const boost::thread_interrupted&) {
      ZEL_LOG_WARN("Async bundle downloader interrupted, terminating task");
    } catch (const std::exception& e) {
      ZEL_LOG_ERROR("Exception: " << e.what());
    }
    shared.Finish(ticket->index, ticket->generation, std::move(buffer), ready, std::move(damage), std::move(failure),
                  number);
  }

  std::shared_ptr<DownloadTicket> ticket;
};

}  // namespace

void AsyncBundleDownloader::Shared::MainLoop(const std::shared_ptr<Shared>& self, std::uint64_t taskRun) {
  for (;;) {
    std::int64_t bundleId = INVALID_BUNDLE_ID;
    {
      boost::lock_guard<boost::mutex> lock(mutex);
      if (!IsCurrent(taskRun) || downloadPos >= bundleIds.size()) {
        return;
      }
      // The position moves on only with the reservation: a stop while this task waits loses no bundle.
      bundleId = bundleIds[downloadPos];
    }
    boost::this_thread::interruption_point();

    std::size_t index = kNoSlot;
    std::uint64_t generation = 0;
    std::uint64_t number = 0;
    {
      boost::unique_lock<boost::mutex> lock(mutex);
      while (IsCurrent(taskRun) && CountInProgressLocked() >= maxConcurrent) {
        WaitFor(downloadDone, lock);
      }
      while (IsCurrent(taskRun) && (index = FindSlotLocked(INVALID_BUNDLE_ID)) == kNoSlot) {
        WaitFor(slotFreed, lock);
      }
      if (!IsCurrent(taskRun)) {
        return;
      }
      ++downloadPos;
      Slot& slot = slots[index];
      slot.state = SlotState::InProgress;
      slot.bundleId = bundleId;
      generation = slot.generation;
      // Numbered here, in the list's order, rather than as its task happens to begin on the pool.
      number = ++downloadsBegun;
      firstReservationOrEnd = true;
      slotReserved.notify_all();
    }
    QueueDownload(self, taskRun, index, generation, bundleId, number);
  }
}

void AsyncBundleDownloader::Shared::QueueDownload(const std::shared_ptr<Shared>& self, std::uint64_t taskRun,
                                                  std::size_t index, std::uint64_t generation, std::int64_t bundleId,
                                                  std::uint64_t number) {
  // From here on the ticket settles the slot: a lookup that fails, a task the pool drops, a download that ends.
  DownloadWork work{std::make_shared<DownloadTicket>(self, taskRun, index, generation, bundleId, number)};
  work.ticket->md5 = md5Lookup(bundleId);
  taskmaster.Queue(TaskPtr(new Task(ASYNC_DOWNLOAD_TASK, Task::Work(std::move(work)), GetImmediateSchedule())));
}

AsyncBundleDownloader::AsyncBundleDownloader(Taskmaster& taskmaster, AbstractFs& storageFs, Md5Lookup md5Lookup,
                                             std::string vaultId, std::vector<std::int64_t> bundleIds, int slotCount,
                                             int maxConcurrent)
    : mShared(std::make_shared<Shared>(taskmaster, storageFs, std::move(md5Lookup), std::move(vaultId),
                                       std::move(bundleIds), slotCount, maxConcurrent)) {}

AsyncBundleDownloader::~AsyncBundleDownloader() {
  try {
    Stop();
  } catch (const Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
  } catch (const std::exception& e) {
    ZEL_LOG_WARN("Stopping the read-ahead downloader failed: " << e.what());
  }
}

void AsyncBundleDownloader::Start() {
  ZEL_TRACE();
  Shared& shared = *mShared;
  std::uint64_t thisRun = 0;
  {
    boost::lock_guard<boost::mutex> lock(shared.mutex);
    if (shared.bundleIds.empty() || shared.downloadPos >= shared.bundleIds.size() ||
        (shared.controlAlive && !shared.stopped)) {
      return;
    }
    shared.stopped = false;
    shared.controlAlive = true;
    shared.firstReservationOrEnd = false;
    thisRun = shared.run;
  }
  // Queued without the mutex: the pool may drop a task under its own locks, and its ticket then takes the mutex.
  ControlWork work{std::make_shared<ControlTicket>(mShared, thisRun)};
  shared.taskmaster.Queue(TaskPtr(new Task(ASYNC_CONTROL_TASK, Task::Work(std::move(work)), GetImmediateSchedule())));
  // Without a free slot the first reservation waits for the consumer, who is here: it must not wait for it.
  boost::unique_lock<boost::mutex> lock(shared.mutex);
  while (shared.run == thisRun && !shared.firstReservationOrEnd &&
         shared.FindSlotLocked(INVALID_BUNDLE_ID) != kNoSlot) {
    Shared::WaitFor(shared.slotReserved, lock);
  }
}

void AsyncBundleDownloader::Stop() {
  ZEL_TRACE();
  // Once begun, a stop must end with no task working: nothing may interrupt the waits below.
  boost::this_thread::disable_interruption noInterruption;
  Shared& shared = *mShared;
  {
    boost::lock_guard<boost::mutex> lock(shared.mutex);
    shared.stopped = true;
    ++shared.run;
    shared.controlAlive = false;
    shared.downloadDone.notify_all();
    shared.slotFreed.notify_all();
    shared.slotReserved.notify_all();
  }
  shared.taskmaster.Cancel(ASYNC_CONTROL_TASK, false);
  shared.taskmaster.Cancel(ASYNC_DOWNLOAD_TASK, false);
  boost::unique_lock<boost::mutex> lock(shared.mutex);
  while (shared.runningTasks > 0) {
    shared.tasksEnded.wait(lock);
  }
  // No task works now and none of this run will: a slot still waiting for its download gets none.
  for (Shared::Slot& slot : shared.slots) {
    if (slot.state == Shared::SlotState::InProgress) {
      slot.state = Shared::SlotState::Error;
      ++slot.generation;
    }
  }
}

std::uint64_t AsyncBundleDownloader::DownloadsBegun() const {
  boost::lock_guard<boost::mutex> lock(mShared->mutex);
  return mShared->downloadsBegun;
}

bool AsyncBundleDownloader::ReadsAhead() const {
  return !mShared->bundleIds.empty();
}

AsyncBundleDownloader::Outcome AsyncBundleDownloader::SettleAfter(std::uint64_t after) {
  Shared& shared = *mShared;
  boost::unique_lock<boost::mutex> lock(shared.mutex);
  // Timed: a control task that ends without a reservation wakes no one waiting for a download.
  const auto until = boost::chrono::steady_clock::now() + kWaitLimit;
  while (!shared.IdleLocked() && boost::chrono::steady_clock::now() < until) {
    shared.downloadDone.wait_for(lock, boost::chrono::milliseconds(20));
  }
  return Outcome{shared.lastSucceeded > after, shared.lastFailed > after};
}

AsyncBundleDownloader::Outcome AsyncBundleDownloader::OutcomeAfter(std::uint64_t after) const {
  boost::lock_guard<boost::mutex> lock(mShared->mutex);
  return Outcome{mShared->lastSucceeded > after, mShared->lastFailed > after};
}

bool AsyncBundleDownloader::HasRunningTasks() const {
  boost::lock_guard<boost::mutex> lock(mShared->mutex);
  return mShared->runningTasks > 0;
}

bool AsyncBundleDownloader::FastForward(std::int64_t bundleId) {
  Shared& shared = *mShared;
  std::size_t position = 0;
  {
    boost::lock_guard<boost::mutex> lock(shared.mutex);
    const auto begin = shared.bundleIds.begin() + static_cast<std::ptrdiff_t>(shared.expectedPos);
    const auto found = std::find(begin, shared.bundleIds.end(), bundleId);
    if (found == shared.bundleIds.end()) {
      ZEL_LOG_WARN("Tried to fast-forward but bundle was not found. Bundle ID: " << bundleId);
      return false;
    }
    position = static_cast<std::size_t>(found - shared.bundleIds.begin());
  }
  Stop();
  {
    boost::lock_guard<boost::mutex> lock(shared.mutex);
    ZEL_LOG_DEBUG("Skipping " << static_cast<std::int64_t>(position) - static_cast<std::int64_t>(shared.downloadPos)
                              << " in read-ahead cache fast-forward");
    shared.downloadPos = position;
    shared.expectedPos = position;
    ZEL_ASSERT(shared.bundleIds[shared.downloadPos] == bundleId);
    for (Shared::Slot& slot : shared.slots) {
      shared.ResetSlotLocked(slot);
    }
  }
  Start();
  return true;
}

bool AsyncBundleDownloader::ConfirmExpectedOrder(std::int64_t bundleId) {
  std::int64_t expected = INVALID_BUNDLE_ID;
  {
    boost::lock_guard<boost::mutex> lock(mShared->mutex);
    if (mShared->expectedPos < mShared->bundleIds.size()) {
      expected = mShared->bundleIds[mShared->expectedPos];
    }
  }
  if (bundleId == expected) {
    return true;
  }
  ZEL_LOG_WARN("Unexpected (out or order?) bundle ID: " << bundleId << " expected: " << expected);
  if (FastForward(bundleId)) {
    ZEL_LOG_DEBUG("Fast-forward to bundle id " << bundleId << " successful");
    return true;
  }
  ZEL_LOG_WARN("Fast-forward FAILED to bundle id. " << bundleId);
  return false;
}

bool AsyncBundleDownloader::GetBundle(std::int64_t bundleId, std::unique_ptr<MemoryBuffer>& buffer, std::string* damage,
                                      Failure* failure, std::uint64_t* begunAs) {
  std::unique_ptr<MemoryBuffer> data = TakeBundle(bundleId, damage, failure, begunAs);
  if (!data) {
    return false;
  }
  mShared->KeepSpare(std::move(buffer));
  buffer = std::move(data);
  return true;
}

bool AsyncBundleDownloader::GetBundle(std::int64_t bundleId, MemoryBuffer& out, std::string* damage, Failure* failure,
                                      std::uint64_t* begunAs) {
  std::unique_ptr<MemoryBuffer> data = TakeBundle(bundleId, damage, failure, begunAs);
  if (!data) {
    return false;
  }
  Shared& shared = *mShared;
  // The copy runs outside the mutex: the slot is free already and the buffer is this thread's alone.
  try {
    if (out.IsLocked()) {
      out.Unlock();
    }
    const std::uint64_t length = data->GetLockedSize();
    if (length > 0) {
      out.Write(*data, 0, 0, length);
    }
    out.Lock(length, 0);
  } catch (...) {
    shared.KeepSpare(std::move(data));
    throw;
  }
  shared.KeepSpare(std::move(data));
  return true;
}

std::unique_ptr<MemoryBuffer> AsyncBundleDownloader::TakeBundle(std::int64_t bundleId, std::string* damage,
                                                                Failure* failure, std::uint64_t* begunAs) {
  ZEL_TRACE();
  if (damage != nullptr) {
    damage->clear();
  }
  if (failure != nullptr) {
    *failure = Failure();
  }
  if (begunAs != nullptr) {
    *begunAs = 0;
  }
  if (!ConfirmExpectedOrder(bundleId)) {
    ZEL_LOG_WARN("Tried to fetch out-of-order and fast-forward failed. Bundle Id: " << bundleId);
    return nullptr;
  }
  Shared& shared = *mShared;
  std::unique_ptr<MemoryBuffer> data;
  {
    boost::unique_lock<boost::mutex> lock(shared.mutex);
    for (;;) {
      const std::size_t index = shared.FindSlotLocked(bundleId);
      if (index == kNoSlot) {
        // The expected bundle is the next one the live control task reserves (every slot is free then): it is
        // waited for rather than missed because that task has not been scheduled yet.
        if (!shared.stopped && shared.controlAlive && shared.downloadPos == shared.expectedPos &&
            shared.expectedPos < shared.bundleIds.size() && shared.bundleIds[shared.expectedPos] == bundleId) {
          ZEL_LOG_TRACE("Bundle is about to be reserved, waiting for it. bundleid=" << bundleId);
          Shared::WaitFor(shared.slotReserved, lock);
          continue;
        }
        ZEL_LOG_WARN("Tried to fetch a bundle that wasn't in read-ahead cache: " << bundleId);
        return nullptr;
      }
      Shared::Slot& slot = shared.slots[index];
      if (slot.state == Shared::SlotState::Empty) {
        ZEL_THROW(ExCode::AssertFailed, "Shouldn't happen: staged bundle with ID has empty state");
      }
      if (slot.state == Shared::SlotState::InProgress) {
        ZEL_LOG_TRACE("Bundle is in progress, waiting for a ready condition. bundleid=" << bundleId);
        Shared::WaitFor(shared.downloadDone, lock);
        continue;
      }
      if (slot.state == Shared::SlotState::Ready && !slot.damage.empty() && damage == nullptr) {
        ZEL_LOG_ERROR("Fetched a bundle that failed its MD5 check in read-ahead cache: " << bundleId);
        shared.KeepSpareLocked(std::move(slot.data));
      } else if (slot.state == Shared::SlotState::Ready) {
        ZEL_LOG_TRACE("Successfully found bundle in read-ahead cache: " << bundleId);
        data = std::move(slot.data);
        if (damage != nullptr) {
          *damage = std::move(slot.damage);
        }
        if (begunAs != nullptr) {
          *begunAs = slot.begunAs;
        }
      } else {
        ZEL_LOG_ERROR("Fetched a bundle marked in error in read-ahead cache: " << bundleId);
        if (failure != nullptr) {
          *failure = std::move(slot.failure);
        }
      }
      shared.ResetSlotLocked(slot);
      ++shared.expectedPos;
      shared.slotFreed.notify_all();
      break;
    }
  }
  return data;
}

}  // namespace zel
