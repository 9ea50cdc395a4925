#include "bundles/BundleRepacker.h"

#include "bundles/BundleManager.h"
#include "bundles/BundleUploadTask.h"
#include "bundles/UploadBookkeeping.h"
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

BundleRepacker::BundleRepacker(AbstractFsPtr storage, const std::string& vaultId, boost::shared_ptr<VaultDb> vaultDb,
                               std::atomic<std::uint64_t>* uploadedBytes, Taskmaster* taskmaster)
    : mVaultId(vaultId),
      mStorageFs(std::move(storage)),
      mVaultDb(std::move(vaultDb)),
      mUploadedBytesCounter(uploadedBytes),
      mTaskmaster(taskmaster),
      mUploads(std::make_shared<UploadBookkeeping>(false)),
      mMaxPendingUploadBytes(MAX_PENDING_UPLOAD_BYTES) {
  ZEL_ASSERT_NOT_NULL(mTaskmaster);
  ZEL_ASSERT(mVaultDb != NULL);
  // The bookkeeping counts an upload's pending bytes only under an entry of its group list, the one Register picks:
  // this single entry, unnamed, takes the bytes of every upload. Without it nothing would be counted, so UploadBundle
  // would never wait for the window and WaitForAllUploads would return while uploads still run. The name is no task
  // group: the repacker queues its uploads without one (several run at once), where the bundle manager queues each in
  // the task group of its entry.
  mUploads->pending.emplace_back(std::string(), 0);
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
    std::string group;
    if (!mUploads->Register(bundleId, bundle.GetSize(), UPLOAD_TASK_NAME, group)) {
      ZEL_THROW(ExCode::BundleUpload, boost::format("Bundle uploads were cancelled {bundle_id=%1%}") % bundleId);
    }
    // From here on the ticket releases the bytes, whatever happens to the task.
    UploadRun run;
    run.ticket = std::make_shared<UploadRun::Ticket>(mUploads, bundleId);
    run.upload = std::make_shared<BundleUploadTask>(
        mVaultId, std::move(bundle), mStorageFs,
        [this](const Bundle& uploaded, bool success, const std::string& md5, std::int64_t seconds,
               const std::string& error) { OnBundleUploaded(uploaded, success, md5, seconds, error); });
    mTaskmaster->Queue(TaskPtr(new Task(UPLOAD_TASK_NAME, Task::Work(std::move(run)), GetImmediateSchedule())));
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::Unexpected)
  mInProcessBundles.erase(bundleId);
}

void BundleRepacker::WaitForPendingBytes(std::uint64_t limit) {
  for (;;) {
    bool more = false;
    {
      boost::unique_lock<boost::mutex> lock(mUploads->mutex);
      more = mUploads->PendingLocked() > limit;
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
  mUploads->Cancel("Bundle upload was cancelled", true);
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
  return mUploads->PendingLocked();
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
