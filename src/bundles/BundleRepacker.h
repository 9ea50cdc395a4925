#pragma once

// zel::BundleRepacker: carries out a cleanup's repacking plan. It downloads the old bundles the plan names, copies
// byte ranges of them (whole block records, header byte and payload as stored) onto the end of new in-memory
// bundles, and uploads each new bundle once it is complete. It decides nothing about what goes where: the
// cleanup engine reads the plan from the vault database and calls CreateBundle, DownloadAndRepackBundle and
// UploadBundle in plan order, then WaitForAllUploads; blocks are never decoded, so no key is needed.
//
// Movement instructions of one old bundle: lines "offset\tlength\tnew bundle id" (decimal, separated by line feeds;
// runs of separators count as one). A line without exactly three fields is skipped with a WARN line. A range is
// appended to the new bundle it names, which must have been created and not yet uploaded, and must lie within the
// downloaded old bundle.
//
// Uploads: each completed new bundle is written by a BundleUploadTask, queued as a pool task named
// "bundle_repack_upload_group" (no task group, so several run at once). UploadBundle first waits while more than
// the window (50 MiB) of bundle bytes are pending, ticking the progress callback every 50 ms at least. The end of
// each upload (success or failure) releases its bytes, adds its size to the caller's counter and ticks; a success
// records the new bundle's MD5 in the plan (VaultDb::SetRepackBundleMd5). A failed upload does not stop the
// others: it is recorded (UploadFailed, GetUploadError: the last failure's text) and the caller fails the run
// after WaitForAllUploads. An upload that never reports (interrupted, dropped by the pool, cancelled) and a digest
// that cannot be recorded count as failures too, so the caller never re-points blocks to a bundle that may not be
// in storage.
//
// Stopping: CancelUploads drops the queued uploads, interrupts the running ones and waits until none runs; no
// upload starts afterwards. The destructor does the same when anything is still outstanding, so no upload calls
// back into a destroyed repacker. Interruption is held off while it waits.
//
// Errors (zel::Exception): 4012 "No in-memory bundle for this bundle id {bundle_id=<id>}" for a range whose new
// bundle does not exist (not created, or already uploaded), and 4012 "Repack range lies outside the downloaded
// bundle {bundle_id=, offset=, len=, size=}" for a range past the end of the old bundle; 5007 for a field that is
// not a decimal number; 9001 for bundle id -1, empty instructions, or an upload of a bundle not held; the
// download's own errors (5002 on an MD5 mismatch, storage errors) pass unchanged. After a failed call the new
// bundles keep what they had; nothing is retried here.
//
// Threads: CreateBundle, DownloadAndRepackBundle, UploadBundle and the waits on one thread (the cleanup's); the
// upload completions run on pool workers; UploadFailed, GetUploadError, GetPendingUploadBytes and CancelUploads
// from any thread. The upload bookkeeping has its own mutex; the pool is never called with it held.
//
// Cost: per range one copy into the new bundle's reserved buffer; one old bundle in memory at a time; new bundles
// leave memory when their upload is queued (the task holds its own copy).

#include "fs/AbstractFs.h"
#include "vaultdb/Bundle.h"

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace zel {

class Taskmaster;
class UploadBookkeeping;
class VaultDb;

class BundleRepacker : private boost::noncopyable {
 public:
  static constexpr const char* UPLOAD_TASK_NAME = "bundle_repack_upload_group";
  // Bundle bytes that may wait for upload before UploadBundle blocks.
  static constexpr std::uint64_t MAX_PENDING_UPLOAD_BYTES = 0x3200000;

  // uploadedBytes: the caller's counter that every ended upload adds its bundle's size to (may be null); it and the
  // pool must outlive the repacker.
  BundleRepacker(AbstractFsPtr storage, const std::string& vaultId, boost::shared_ptr<VaultDb> vaultDb,
                 std::atomic<std::uint64_t>* uploadedBytes, Taskmaster* taskmaster);
  // CancelUploads when anything is still queued or running. Never throws.
  ~BundleRepacker();

  // Called while waiting for uploads and after every ended upload (the cleanup ticks its progress reporter). Set
  // before the first upload; it must not throw.
  void SetProgressTick(std::function<void()> tick);
  // The upload window (MAX_PENDING_UPLOAD_BYTES unless a test sets another).
  void SetMaxPendingUploadBytes(std::uint64_t bytes);

  // A new empty in-memory bundle under the id (one with the same id is replaced).
  void CreateBundle(std::int64_t bundleId);
  // Downloads old bundle bundleId, checking its MD5 unless md5 is empty, and copies the instructions' ranges.
  void DownloadAndRepackBundle(std::int64_t bundleId, const std::string& md5, const std::string& movementInstructions);
  // Queues the upload of a complete new bundle (after waiting for room in the window) and lets go of it.
  void UploadBundle(std::int64_t bundleId);
  // Returns once no upload is pending; ticks while it waits. An interruption point.
  void WaitForAllUploads();
  void CancelUploads();

  bool UploadFailed() const;
  std::string GetUploadError() const;
  std::uint64_t GetPendingUploadBytes() const;

  // ---- Internal steps, public for the tests.
  // Appends the ranges of the instructions, read from the first oldSize bytes of oldBundle's data.
  void EmptyBundleIntoOtherBundles(const Bundle& oldBundle, std::uint64_t oldSize, const std::string& instructions);
  // Waits while more than limit bytes are pending; ticks at least once.
  void WaitForPendingBytes(std::uint64_t limit);
  // The completion of one upload, on its worker.
  void OnBundleUploaded(const Bundle& bundle, bool success, const std::string& md5, std::int64_t uploadSeconds,
                        const std::string& error);
  // The new bundle held under the id; null when there is none.
  const Bundle* FindInProcessBundle(std::int64_t bundleId) const;

 private:
  void Tick();

  // Set at construction.
  const std::string mVaultId;
  const AbstractFsPtr mStorageFs;
  const boost::shared_ptr<VaultDb> mVaultDb;
  std::atomic<std::uint64_t>* const mUploadedBytesCounter;
  Taskmaster* const mTaskmaster;
  // Shared with every queued upload run, which may outlive the repacker in a pool that drops it later.
  const std::shared_ptr<UploadBookkeeping> mUploads;

  // The cleanup's thread only.
  std::unordered_map<std::int64_t, Bundle> mInProcessBundles;
  std::function<void()> mProgressTick;
  std::uint64_t mMaxPendingUploadBytes;
};

}  // namespace zel
