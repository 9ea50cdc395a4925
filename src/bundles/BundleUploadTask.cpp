/*
 * Uploads one finished bundle on a pool worker and reports how it ended. The call operator runs
 * WriteBundleFile, turns its return or exception into a success flag, digest and error text, and
 * hands these to the callback with the bundle. Writing and reporting sit in separate try blocks,
 * so an exception from the callback is never taken for a failed write and never causes a second
 * report.
 */
#include "bundles/BundleUploadTask.h"

#include "bundles/UploadHelpers.h"
#include "bundles/VolumeManager.h"
#include "foundation/Checks.h"
#include "foundation/MemoryStream.h"
#include "os/MetricsTimer.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include <chrono>
#include <exception>
#include <utility>

namespace zel {
namespace {

constexpr int kUploadMd5Nid = 4;

}  // namespace

BundleUploadTask::BundleUploadTask(std::string vaultId, Bundle bundle, AbstractFsPtr storage, Callback callback,
                                   NowFunction now)
    : mVaultId(std::move(vaultId)),
      mStorageFs(std::move(storage)),
      mBundle(std::move(bundle)),
      mUploadSeconds(0),
      mCallback(std::move(callback)),
      mNow(std::move(now)) {}

std::string BundleUploadTask::WriteBundleFile() {
  ZEL_TRACE();
  try {
    ZEL_ASSERT_NOT_NULL(mStorageFs.get());
    const Path path = VolumeManager::GetBundlePath(mVaultId, mBundle.GetId()).ConvertStyle(mStorageFs->GetPathStyle());
    const std::uint64_t size = mBundle.GetSize();
    // Computed once, before the loop: every attempt sends the same bytes, so they share one
    // digest.
    const std::string md5 = crypto::GetDigestHex(mBundle.GetData(), size, kUploadMd5Nid);
    MemoryStream stream(static_cast<const MemoryBuffer&>(mBundle.GetData()), size);
    for (int attempt = 1;; ++attempt) {
      try {
        // A failed attempt may have read part of the stream; without the rewind the next one would
        // start in the middle.
        stream.Reset();
        const ScheduleTime start = mNow();
        {
          MetricsTimer timer("Bundle Uploads");
          mStorageFs->WriteAll(path, stream, md5);
        }
        // The cast drops fractions: a write of 2.9 s adds 2, one of 0.9 s adds 0. A throwing
        // WriteAll skips this line, so failed attempts add nothing.
        mUploadSeconds += std::chrono::duration_cast<std::chrono::seconds>(mNow() - start).count();
        ZEL_LOG_TRACE("upload seconds for bundle(" << mBundle.GetId() << "): " << mUploadSeconds);
        break;
      } catch (const Exception& e) {
        ZEL_LOG_ERROR("Exception: " << e.GetFullDescription());
        // Attempts 1 and 2 fall through to the next pass; the third rethrows. Only Exception is
        // retried: an interruption or a standard exception leaves the loop at once.
        if (attempt == ATTEMPTS) {
          throw;
        }
      }
    }
    ZEL_LOG_DEBUG("Bundle upload and backend-integrity check successful {bundleid=" << mBundle.GetId() << "}");
    return md5;
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  }
}

void BundleUploadTask::operator()() {
  ZEL_TRACE();
  std::string md5;
  std::string error;
  bool success = false;
  try {
    md5 = WriteBundleFile();
    success = true;
  } catch (Exception& e) {
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::BundleWrite,
                                                       "bundle write failure"));
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    // Uses the originating code and description, so the frames added on the way up do not hide the
    // first cause.
    error = boost::str(boost::format("Error %1% (%2%). uploading bundle file. {bundleid= %3%}") %
                       e.GetOriginatingErrorCode() % e.GetOriginatingDescription() % mBundle.GetId());
    ZEL_LOG_ERROR(error);
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  } catch (const std::exception& e) {
    // The error text stays empty here, so the callback must judge by the success flag.
    ZEL_LOG_ERROR("Exception: " << e.what());
  }

  try {
    mCallback(mBundle, success, md5, mUploadSeconds, error);
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: " << e.what());
    ZEL_THROW(ExCode::BundleUpload, e.what());
  }
}

}  // namespace zel
