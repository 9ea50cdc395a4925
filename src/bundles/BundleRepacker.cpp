#include "bundles/BundleRepacker.h"

#include "bundles/BundleManager.h"
#include "bundles/BundleUploadTask.h"
#include "foundation/Checks.h"
#include "foundation/SafeInt.h"
#include "foundation/StringHelpers.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"
#include "vaultdb/VaultDb.h"

#include <boost/chrono/duration.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <charconv>
#include <map>
#include <utility>
#include <vector>

namespace zel {
namespace {

constexpr auto kPendingPoll = boost::chrono::milliseconds(50);

// A decimal field of a movement instruction; 5007 when it is not one whole number of the type.
template <typename T>
T ParseField(const std::string& field, const std::string& line) {
  T value{};
  const char* end = field.data() + field.size();
  const auto result = std::from_chars(field.data(), end, value);
  if (field.empty() || result.ec != std::errc() || result.ptr != end) {
    ZEL_THROW(ExCode::MalformedData,
              boost::format("Repack instruction field is not a number {field=%1%, line=%2%}") % field % line);
  }
  return value;
}

}  // namespace

// The bookkeeping of the uploads, shared with every queued run: a run that the pool runs or drops after the
// repacker is gone touches only this. An upload is registered before its task reaches the pool and leaves exactly
// once (its run ended, the pool dropped it, a cancellation took it while queued); that releases its bytes.
struct BundleRepacker::UploadState {
  enum class Phase { Queued, Running };
  struct Upload {
    std::uint64_t size = 0;
    Phase phase = Phase::Queued;
    bool reported = false;  // the completion has recorded its outcome
  };

  // False (nothing registered) after a cancellation.
  bool Register(std::int64_t bundleId, std::uint64_t size) {
    boost::lock_guard<boost::mutex> lock(mutex);
    if (cancelled) {
      return false;
    }
    Upload& upload = uploads[bundleId];
    upload.size = size;
    pending += size;
    return true;
  }

  // The run starts; false when the upload is no longer wanted.
  bool Begin(std::int64_t bundleId) {
    boost::lock_guard<boost::mutex> lock(mutex);
    const auto it = uploads.find(bundleId);
    if (cancelled || it == uploads.end()) {
      return false;
    }
    it->second.phase = Phase::Running;
    return true;
  }

  void End(std::int64_t bundleId) noexcept { Remove(bundleId, "Bundle upload ended without a result"); }
  void Abandon(std::int64_t bundleId) noexcept { Remove(bundleId, "Bundle upload was dropped before it ran"); }

  // Records the outcome of an upload whose completion ran.
  void Report(std::int64_t bundleId, bool success, const std::string& error) {
    boost::lock_guard<boost::mutex> lock(mutex);
    if (!success) {
      FailLocked(error);
    }
    const auto it = uploads.find(bundleId);
    if (it != uploads.end()) {
      it->second.reported = true;
    }
  }

  // Takes every queued upload and refuses new ones; true when one is running.
  bool Cancel() {
    boost::lock_guard<boost::mutex> lock(mutex);
    cancelled = true;
    bool running = false;
    for (auto it = uploads.begin(); it != uploads.end();) {
      if (it->second.phase == Phase::Running) {
        running = true;
        ++it;
      } else {
        FailLocked(boost::str(boost::format("Bundle upload was cancelled {bundle_id=%1%}") % it->first));
        pending -= it->second.size;
        it = uploads.erase(it);
      }
    }
    changed.notify_all();
    return running;
  }

  void WaitUntilNoneRunning() {
    boost::unique_lock<boost::mutex> lock(mutex);
    while (!uploads.empty()) {
      changed.wait(lock);
    }
  }

  bool HasOutstanding() {
    boost::lock_guard<boost::mutex> lock(mutex);
    return !uploads.empty();
  }

  void FailLocked(const std::string& text) {
    failed = true;
    error = text;
  }

  mutable boost::mutex mutex;
  boost::condition_variable changed;  // an upload ended or was taken
  // Guarded by mutex.
  std::map<std::int64_t, Upload> uploads;
  std::uint64_t pending = 0;
  bool cancelled = false;
  bool failed = false;
  std::string error;

 private:
  void Remove(std::int64_t bundleId, const char* unreported) noexcept {
    try {
      boost::lock_guard<boost::mutex> lock(mutex);
      const auto it = uploads.find(bundleId);
      if (it == uploads.end()) {
        return;
      }
      if (!it->second.reported) {
        // Nothing says the bundle is in storage: its blocks must not be re-pointed to it.
        FailLocked(boost::str(boost::format("%1% {bundle_id=%2%}") % unreported % bundleId));
      }
      pending -= it->second.size;
      uploads.erase(it);
      changed.notify_all();
    } catch (...) {
      // Only a failing lock gets here; nothing more can be done on this path.
    }
  }
};

// One queued upload. The ticket takes the upload out of the bookkeeping when the last copy of the run goes: the
// pool dropped the task unrun, or the run ended (and then it is gone already).
struct BundleRepacker::UploadRun {
  struct Ticket {
    Ticket(std::shared_ptr<UploadState> uploads, std::int64_t id) : state(std::move(uploads)), bundleId(id) {}
    ~Ticket() { state->Abandon(bundleId); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    const std::shared_ptr<UploadState> state;
    const std::int64_t bundleId;
  };

  void operator()() const {
    if (!ticket->state->Begin(ticket->bundleId)) {
      return;
    }
    struct EndOfRun {
      const Ticket& ticket;
      ~EndOfRun() { ticket.state->End(ticket.bundleId); }
    } end{*ticket};
    (*upload)();
  }

  std::shared_ptr<Ticket> ticket;
  std::shared_ptr<BundleUploadTask> upload;
};

BundleRepacker::BundleRepacker(AbstractFsPtr storage, const std::string& vaultId, boost::shared_ptr<VaultDb> vaultDb,
                               std::atomic<std::uint64_t>* uploadedBytes, Taskmaster* taskmaster)
    : mVaultId(vaultId),
      mStorageFs(std::move(storage)),
      mVaultDb(std::move(vaultDb)),
      mUploadedBytesCounter(uploadedBytes),
      mTaskmaster(taskmaster),
      mUploads(std::make_shared<UploadState>()),
      mMaxPendingUploadBytes(MAX_PENDING_UPLOAD_BYTES) {
  ZEL_ASSERT_NOT_NULL(mTaskmaster);
  ZEL_ASSERT(mVaultDb != NULL);
}

BundleRepacker::~BundleRepacker() {
  try {
    if (mUploads->HasOutstanding()) {
      CancelUploads();
    }
  } catch (const Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
  } catch (const std::exception& e) {
    ZEL_LOG_WARN("std::exception in " << ZEL_FUNCTION_NAME << " at " << __LINE__ << " (" << e.what() << ")");
  }
}

void BundleRepacker::SetProgressTick(std::function<void()> tick) {
  mProgressTick = std::move(tick);
}

void BundleRepacker::SetMaxPendingUploadBytes(std::uint64_t bytes) {
  mMaxPendingUploadBytes = bytes;
}

void BundleRepacker::CreateBundle(std::int64_t bundleId) {
  ZEL_TRACE();
  ZEL_LOG_DEBUG("Allocating new in-memory bundle {bundle_id=" << bundleId << "}");
  mInProcessBundles.erase(bundleId);
  // Built in place: a temporary would reserve, copy and wipe a whole bundle buffer for nothing.
  mInProcessBundles.try_emplace(bundleId, bundleId);
}

void BundleRepacker::DownloadAndRepackBundle(std::int64_t bundleId, const std::string& md5,
                                             const std::string& movementInstructions) {
  ZEL_TRACE();
  ZEL_ASSERT(bundleId != INVALID_BUNDLE_ID);
  ZEL_ASSERT(!movementInstructions.empty());
  ZEL_LOG_DEBUG("Downloading and repacking bundle {bundle_id=" << bundleId << "}");
  Bundle oldBundle(bundleId);
  const std::uint64_t size = BundleManager::DownloadBundle(*mStorageFs, mVaultId, oldBundle, md5);
  EmptyBundleIntoOtherBundles(oldBundle, size, movementInstructions);
}

void BundleRepacker::EmptyBundleIntoOtherBundles(const Bundle& oldBundle, std::uint64_t oldSize,
                                                 const std::string& instructions) {
  ZEL_TRACE();
  std::vector<std::string> lines;
  string::Split(instructions, std::string("\n"), lines, true);
  for (const std::string& line : lines) {
    if (line.empty()) {
      continue;
    }
    std::vector<std::string> fields;
    string::Split(line, std::string("\t"), fields, true);
    if (fields.size() != 3) {
      ZEL_LOG_WARN("Encountered a bad repack instruction: " << line);
      continue;
    }
    const auto offset = ParseField<std::uint64_t>(fields[0], line);
    const auto length = ParseField<std::uint64_t>(fields[1], line);
    const auto newBundleId = ParseField<std::int64_t>(fields[2], line);
    ZEL_LOG_DEBUG("Processing block movement instruction {bundleid=" << newBundleId << ", offset=" << offset
                                                                     << ", len=" << length << "}");
    const auto target = mInProcessBundles.find(newBundleId);
    if (target == mInProcessBundles.end()) {
      const std::string text =
          boost::str(boost::format("No in-memory bundle for this bundle id {bundle_id=%1%}") % newBundleId);
      ZEL_LOG_ERROR(text);
      ZEL_THROW(ExCode::RestoreItem, text);
    }
    std::uint64_t end = 0;
    if (!SafeAdd(offset, length, end) || end > oldSize) {
      // A plan that does not match the bundle in storage: copying would put foreign bytes where blocks are expected.
      const std::string text =
          boost::str(boost::format("Repack range lies outside the downloaded bundle {bundle_id=%1%, offset=%2%, "
                                   "len=%3%, size=%4%}") %
                     oldBundle.GetId() % offset % length % oldSize);
      ZEL_LOG_ERROR(text);
      ZEL_THROW(ExCode::RestoreItem, text);
    }
    if (length == 0) {
      continue;
    }
    Bundle& bundle = target->second;
    SafeInt<std::uint64_t> newSize(bundle.GetSize());
    newSize += length;
    bundle.GetData().Write(oldBundle.GetData(), offset, bundle.GetSize(), length);
    bundle.SetSize(newSize);
  }
}

void BundleRepacker::UploadBundle(std::int64_t bundleId) {
  ZEL_TRACE();
  ZEL_LOG_DEBUG("Uploading bundle {bundle_id=" << bundleId << "}");
  ZEL_ASSERT(mInProcessBundles.count(bundleId) == 1);
  WaitForPendingBytes(mMaxPendingUploadBytes);

  Bundle& bundle = mInProcessBundles.at(bundleId);
  try {
    if (!mUploads->Register(bundleId, bundle.GetSize())) {
      ZEL_THROW(ExCode::BundleUpload, boost::format("Bundle uploads were cancelled {bundle_id=%1%}") % bundleId);
    }
    // From here on the ticket releases the bytes, whatever happens to the task.
    UploadRun run;
    run.ticket = std::make_shared<UploadRun::Ticket>(mUploads, bundleId);
    run.upload = std::make_shared<BundleUploadTask>(
        mVaultId, bundle, mStorageFs,
        [this](const Bundle& uploaded, bool success, const std::string& md5, std::int64_t seconds,
               const std::string& error) { OnBundleUploaded(uploaded, success, md5, seconds, error); });
    mTaskmaster->Queue(TaskPtr(new Task(UPLOAD_TASK_NAME, Task::Work(std::move(run)), GetImmediateSchedule())));
  } catch (Exception& e) {
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  } catch (const std::exception& e) {
    ZEL_THROW(ExCode::Unexpected, e.what());
  }
  mInProcessBundles.erase(bundleId);
}

void BundleRepacker::WaitForPendingBytes(std::uint64_t limit) {
  for (;;) {
    bool more = false;
    {
      boost::unique_lock<boost::mutex> lock(mUploads->mutex);
      more = mUploads->pending > limit;
      if (more) {
        // Woken as soon as an upload releases its bytes; the time-out paces the progress ticks.
        mUploads->changed.wait_for(lock, kPendingPoll);
      }
    }
    Tick();
    if (!more) {
      return;
    }
  }
}

void BundleRepacker::WaitForAllUploads() {
  ZEL_TRACE();
  WaitForPendingBytes(0);
}

void BundleRepacker::CancelUploads() {
  ZEL_TRACE();
  // The wait is what keeps a running upload from calling back into a repacker that is going away.
  boost::this_thread::disable_interruption noInterruption;
  mUploads->Cancel();
  // Queued runs would do nothing now; they leave the pool, and the running ones are interrupted.
  mTaskmaster->Cancel(UPLOAD_TASK_NAME, false);
  mUploads->WaitUntilNoneRunning();
}

void BundleRepacker::OnBundleUploaded(const Bundle& bundle, bool success, const std::string& md5,
                                      std::int64_t /*uploadSeconds*/, const std::string& error) {
  const std::int64_t bundleId = bundle.GetId();
  bool recorded = success;
  std::string failure = error;
  if (success) {
    try {
      mVaultDb->SetRepackBundleMd5(bundleId, md5);
    } catch (const Exception& e) {
      ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
      recorded = false;
      failure = boost::str(boost::format("Failed to record the MD5 of repacked bundle {bundle_id=%1%}: %2%") %
                           bundleId % e.GetOriginatingDescription());
    }
  } else {
    ZEL_LOG_ERROR("Bundle upload failed {bundle_id=" << bundleId << "}, Error: " << error);
    if (failure.empty()) {
      failure = boost::str(boost::format("Bundle upload failed {bundle_id=%1%}") % bundleId);
    }
  }
  mUploads->Report(bundleId, recorded, failure);
  if (mUploadedBytesCounter != nullptr) {
    mUploadedBytesCounter->fetch_add(bundle.GetSize());
  }
  Tick();
}

bool BundleRepacker::UploadFailed() const {
  boost::lock_guard<boost::mutex> lock(mUploads->mutex);
  return mUploads->failed;
}

std::string BundleRepacker::GetUploadError() const {
  boost::lock_guard<boost::mutex> lock(mUploads->mutex);
  return mUploads->error;
}

std::uint64_t BundleRepacker::GetPendingUploadBytes() const {
  boost::lock_guard<boost::mutex> lock(mUploads->mutex);
  return mUploads->pending;
}

const Bundle* BundleRepacker::FindInProcessBundle(std::int64_t bundleId) const {
  const auto it = mInProcessBundles.find(bundleId);
  return it == mInProcessBundles.end() ? nullptr : &it->second;
}

void BundleRepacker::Tick() {
  if (mProgressTick) {
    mProgressTick();
  }
}

}  // namespace zel
