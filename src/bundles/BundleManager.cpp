/*
 * Gathers blocks into bundles and uploads them through the task pool. A block passes through an
 * encoding queue, is taken from its front on the caller's thread and appended to the one open
 * bundle; a full bundle moves into an upload task, which ends in CommitBundle and so in the
 * database. Until that commit its digest is findable as queued, in the open bundle or uploading.
 * The queue's digests and the open bundle have no lock and belong to the calling thread; what the
 * upload tasks share has its own mutexes. Key and thread count must be set before the first block,
 * and FinishUploads comes last.
 */
#include "bundles/BundleManager.h"

#include "bundles/BundleUploadTask.h"
#include "bundles/UploadBookkeeping.h"
#include "bundles/UploadHelpers.h"
#include "bundles/WorkerThreads.h"
#include "crypto/KeyFactory.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "foundation/SafeInt.h"
#include "os/MetricsTimer.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"
#include "vaultdb/VaultDb.h"

#include <boost/chrono/duration.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/mutex.hpp>

#include <map>
#include <utility>

namespace zel {
namespace {

constexpr std::uint64_t kBundleScratchReserve = 512;
constexpr auto kDrainPoll = boost::chrono::milliseconds(50);

}  // namespace

// The parameters are moved from, so the block cache is built from the members instead: mVaultDb,
// mVaultId, mStorageFs and mCacheDirectory must be declared ahead of mBlockCache in the class.
BundleManager::BundleManager(boost::shared_ptr<VaultDb> vaultDb, AbstractFsPtr storage, std::string vaultId,
                             Path cacheDirectory, Taskmaster* taskmaster, int uploadGroups)
    : mVaultId(std::move(vaultId)),
      mStorageFs(std::move(storage)),
      mCacheDirectory(std::move(cacheDirectory)),
      mTaskmaster(taskmaster),
      mUploads(std::make_shared<UploadBookkeeping>(true)),
      mEncodingThreads(0),
      mMasterKey(false),
      mEncrypt(false),
      mReadBundleId(INVALID_BUNDLE_ID),
      // Grown by the first download only: a backup's manager never reads.
      mReadBundle(kBundleScratchReserve, Bundle::MAX_CAPACITY, true),
      mReadBlock(kBundleScratchReserve, MemoryBuffer::kDefaultMaxCapacity, true),
      mReadScratch(kBundleScratchReserve, MemoryBuffer::kDefaultMaxCapacity, true),
      mVaultDb(std::move(vaultDb)),
      mBlockCache(mVaultDb, mVaultId, mStorageFs.get(), mCacheDirectory) {
  boost::this_thread::disable_interruption noInterruption;
  ZEL_ASSERT_NOT_NULL(mTaskmaster);
  SetupTaskGroups(uploadGroups);
}

BundleManager::~BundleManager() {
  // The encoding threads use the key factory: they end first.
  if (mEncoding) {
    mEncoding->Stop();
  }
  try {
    // Upload tasks call CommitBundle through a captured this, so outstanding ones are cancelled
    // and waited for while the members still exist. An exception leaving a destructor would end
    // the process, hence the catches.
    if (mUploads->HasOutstanding()) {
      CancelUploads();
    }
  } catch (const Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
  } catch (const std::exception& e) {
    ZEL_LOG_WARN("std::exception in " << ZEL_FUNCTION_NAME << " at " << __LINE__ << " (" << e.what() << ")");
  }
  // The factory's pending derivations share its state and end by themselves once it is stopped.
  mKeyFactory.reset();
}

// Replaces the database for reads and commits. The cache takes its pointer before the move below
// empties the parameter. CommitBundle holds mCommitLock while it writes, so the swap waits for a
// commit under way instead of changing the database beneath it.
void BundleManager::SetVaultDb(boost::shared_ptr<VaultDb> vaultDb) {
  ZEL_ASSERT(vaultDb != NULL);
  mBlockCache.SetVaultDb(vaultDb);
  CriticalSection::ScopedLock lock(mCommitLock);
  mVaultDb = std::move(vaultDb);
}

void BundleManager::SetProgressTick(std::function<void()> tick) {
  mProgressTick = std::move(tick);
}

// Turns on encryption for the blocks to be written. Has to come before the first AddBlock, which
// makes the encoding queue; the key factory is made there too, from the key kept here.
void BundleManager::EnableEncryption(const MasterKey& key) {
  ZEL_TRACE();
  // The encoding threads hold the factory they were started with: a later switch would leave the next blocks in
  // plaintext, or their encoders on a destroyed factory.
  ZEL_ASSERT(mEncoding == nullptr);
  mMasterKey = key;
  mEncrypt = true;
}

// Sets the key without touching mEncrypt, so this call does not make new blocks encrypted.
// ReadBlockDirect holds mReadLock for its whole read and therefore sees one key from start to end.
void BundleManager::SetMasterKey(const MasterKey& key) {
  {
    std::lock_guard<std::mutex> lock(mReadLock);
    mMasterKey = key;
  }
  mBlockCache.SetMasterKey(key);
}

void BundleManager::SetDownloader(boost::shared_ptr<AsyncBundleDownloader> downloader) {
  mBlockCache.SetDownloader(std::move(downloader));
}

// The limits are read again at each check, so a change also applies to the bundle that is open
// now.
void BundleManager::SetLimits(const Limits& limits) {
  mLimits = limits;
}

// A count of zero or less leaves the choice to WorkerThreads::DefaultCount(). The first AddBlock
// starts the threads, so a later call fails the assertion.
void BundleManager::SetEncodingThreads(int threads) {
  ZEL_ASSERT(mEncoding == nullptr);
  mEncodingThreads = threads;
}

// Zero or less takes the worker thread count. Names count from 1: with 4 groups they end in "(1 of
// 4)" to "(4 of 4)", each starting at zero pending bytes. Clearing the list drops any bytes
// counted so far, which is harmless in the constructor, before the first upload.
void BundleManager::SetupTaskGroups(int uploadGroups) {
  const int count = uploadGroups > 0 ? uploadGroups : GetWorkerThreadCount();
  boost::lock_guard<boost::mutex> lock(mUploads->mutex);
  mUploads->pending.clear();
  for (int i = 1; i <= count; ++i) {
    const std::string name = boost::str(boost::format("%1% (%2% of %3%)") % UPLOAD_GROUP_BASE_NAME % i % count);
    ZEL_LOG_TRACE("create task group: " << name);
    mUploads->pending.emplace_back(name, 0);
  }
}

std::vector<std::string> BundleManager::GetUploadGroups() const {
  std::vector<std::string> names;
  for (const auto& entry : GetPendingBytesByGroup()) {
    names.push_back(entry.first);
  }
  return names;
}

// Queues a locked block for encoding, then appends whatever has come through. When the queue is
// full this call waits for room, which bounds the blocks held in memory. An exception from here
// may therefore belong to an earlier block, and onStored may run during a later call.
void BundleManager::AddBlock(std::int64_t blockId, std::unique_ptr<MemoryBuffer> block, const std::string& digest,
                             std::int64_t rebaseBlockId, StoredCallback onStored) {
  ZEL_ASSERT_NOT_NULL(block);
  ZEL_ASSERT(block->IsLocked());
  if (!mEncoding) {
    if (mEncrypt) {
      // Made with the first block rather than with the key: a run that stores nothing (an unchanged tree) has no
      // use for the keys the factory starts deriving at once.
      mKeyFactory = std::make_unique<KeyFactory>(mMasterKey.Get().Get(), 0, mTaskmaster);
      // Keys ahead on every processor the others leave idle: a backup of small files takes one per block.
      mKeyFactory->DeriveAhead(0);
    }
    const int threads = mEncodingThreads > 0 ? mEncodingThreads : WorkerThreads::DefaultCount();
    mEncoding =
        std::make_unique<EncodingQueue>(threads, mEncrypt ? mKeyFactory.get() : nullptr, EncodingQueue::Bounds{});
  }
  auto entry = std::make_unique<EncodingQueue::Entry>();
  entry->kind = EncodingQueue::Entry::Kind::Block;
  entry->blockId = blockId;
  entry->rebaseBlockId = rebaseBlockId;
  entry->digest = digest;
  entry->block = std::move(block);
  entry->onStored = std::move(onStored);
  // The first of equal digests is the one a lookup finds, as in a bundle.
  mQueuedBlocks.emplace(digest, blockId);
  // The digest is recorded before the drain, which may already append this very block and erase
  // the digest again. Recorded afterwards, it would stay in the map with no queued block behind
  // it.
  mEncoding->Push(std::move(entry));
  DrainEncoded(Drain::UntilNotFull);
}

// For callers that keep their buffer: the queue needs one it owns, so a second is made from the
// locked bytes.
void BundleManager::AddBlock(std::int64_t blockId, const MemoryBuffer& block, const std::string& digest,
                             std::int64_t rebaseBlockId, StoredCallback onStored) {
  const std::uint64_t length = block.GetLockedSize();
  AddBlock(blockId,
           std::make_unique<MemoryBuffer>(block.RawDataConst(length, 0), length, true,
                                          MemoryBuffer::kDefaultMaxCapacity, true),
           digest, rebaseBlockId, std::move(onStored));
}

// The open bundle's size does not yet include blocks still being encoded. The check is therefore
// queued behind them and made when its turn comes; with nothing queued it is made at once.
void BundleManager::CloseBundleIfFull(std::uint64_t upcomingBytes) {
  if (!mEncoding || mEncoding->IsEmpty()) {
    CloseBundleIfFullNow(upcomingBytes);
    return;
  }
  auto entry = std::make_unique<EncodingQueue::Entry>();
  entry->kind = EncodingQueue::Entry::Kind::CloseCheck;
  entry->upcomingBytes = upcomingBytes;
  mEncoding->Push(std::move(entry));
  DrainEncoded(Drain::Ready);
}

// Runs done once the blocks queued so far are in a bundle, which does not mean uploaded or
// committed. With an empty queue it runs before this call returns, otherwise from a later drain or
// this one.
void BundleManager::AfterStoredBlocks(std::function<void()> done) {
  if (!mEncoding || mEncoding->IsEmpty()) {
    done();
    return;
  }
  auto entry = std::make_unique<EncodingQueue::Entry>();
  entry->kind = EncodingQueue::Entry::Kind::Callback;
  entry->callback = std::move(done);
  mEncoding->Push(std::move(entry));
  DrainEncoded(Drain::Ready);
}

// Waits for the queued blocks to reach a bundle. The last bundle stays open and is not uploaded by
// this; FinishUploads does that.
void BundleManager::FlushBlocks() {
  DrainEncoded(Drain::All);
}

// Handles queue entries in order on the calling thread. Ready takes what is finished without
// waiting, UntilNotFull waits as long as the queue is full, All waits for each entry. Callbacks,
// close checks and uploads started by a full bundle run inside this loop, so it can take long and
// can throw.
void BundleManager::DrainEncoded(Drain drain) {
  if (!mEncoding) {
    return;
  }
  for (;;) {
    // Worked out anew for each entry: UntilNotFull stops waiting once an entry taken has made
    // room, and from then on behaves like Ready.
    const bool wait = drain == Drain::All || (drain == Drain::UntilNotFull && mEncoding->IsFull());
    std::unique_ptr<EncodingQueue::Entry> entry = mEncoding->PopFront(wait);
    if (!entry) {
      return;
    }
    switch (entry->kind) {
      case EncodingQueue::Entry::Kind::Block:
        AppendBlock(*entry);
        break;
      case EncodingQueue::Entry::Kind::CloseCheck:
        CloseBundleIfFullNow(entry->upcomingBytes);
        break;
      case EncodingQueue::Entry::Kind::Callback:
        entry->callback();
        break;
    }
  }
}

void BundleManager::AppendBlock(EncodingQueue::Entry& entry) {
  const auto queued = mQueuedBlocks.find(entry.digest);
  // The map may hold another block's id for this digest. Say 7 and 8 are queued with equal
  // digests: 7 is recorded, and appending it erases the entry. If 9 with the same digest is queued
  // next, the entry names 9, and appending 8 must leave it.
  if (queued != mQueuedBlocks.end() && queued->second == entry.blockId) {
    mQueuedBlocks.erase(queued);
  }
  try {
    // An encoding error travels in the entry and is rethrown here, inside the try, so that it
    // marks the backup as failed like an error of the append itself.
    if (entry.error) {
      std::rethrow_exception(entry.error);
    }
    const std::uint64_t raw = entry.block->GetLockedSize();
    // Counts the plain length, not the encoded one. With a maximum of 100 and 90 in the bundle, a
    // block of 10 still fits, while one of 15 starts a new bundle even if it compresses to 5.
    if (mCurrentBundle.IsValid() && mCurrentBundle.GetSize() + raw > mLimits.maxBundleSize) {
      ZEL_LOG_TRACE("BUNDLE MANAGER: Finalizing bundle id=" << mCurrentBundle.GetId());
      QueueCurrentBundleForUpload();
    }
    if (!mCurrentBundle.IsValid()) {
      try {
        AllocateNewBundle();
      }
      ZEL_CATCH_LOG_AND_RETHROW()
    }
    const MemoryBuffer& payload = entry.Payload();
    // The flags byte goes in front of the payload as a one-byte header, the layout DecodeBlock
    // reads back.
    mCurrentBundle.AddBlock(entry.blockId, &entry.header, 1, payload, entry.digest, entry.rebaseBlockId);
  } catch (const boost::thread_interrupted&) {
    // A stop: the run ends and is rolled back; nothing names the block afterwards.
    throw;
  } catch (Exception& e) {
    // Files may name the block already: the backup must not pass.
    mUploads->Fail(boost::str(boost::format("Failed to store block {block_id=%1%}: %2%") % entry.blockId %
                              e.GetOriginatingDescription()));
    // The exception is caught by non-const reference, so the frame lands on the one in flight, and
    // the bare throw passes it on with its type.
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  } catch (const std::exception& e) {
    mUploads->Fail(boost::str(boost::format("Failed to store block {block_id=%1%}: %2%") % entry.blockId % e.what()));
    throw;
  }
  // Outside the try: an exception from the callback is not recorded as a failure to store the
  // block. The count includes the flags byte, so a payload of 1000 bytes is reported as 1001.
  if (entry.onStored) {
    SafeInt<std::uint64_t> stored(entry.Payload().GetLockedSize());
    stored += 1;
    entry.onStored(stored);
  }
}

// Follows a block's way in order: queue, open bundle, uploading bundles. INVALID_BLOCK_ID means
// that the digest is not pending, though it may be in the database. The last map needs its lock
// because CommitBundle erases from it on the upload's thread.
std::int64_t BundleManager::FindPendingBlockId(const std::string& digest) {
  const auto queued = mQueuedBlocks.find(digest);
  if (queued != mQueuedBlocks.end()) {
    return queued->second;
  }
  if (mCurrentBundle.IsValid()) {
    const std::int64_t id = mCurrentBundle.FindBlockId(digest);
    if (id != INVALID_BLOCK_ID) {
      return id;
    }
  }
  std::lock_guard<std::mutex> lock(mUploadingBlocksMutex);
  const auto it = mUploadingBlocks.find(digest);
  return it == mUploadingBlocks.end() ? INVALID_BLOCK_ID : it->second;
}

// Below the minimum or the target the bundle stays open; above the target it stays open while the
// upcoming bytes still fit. With minimum 50, target 100 and maximum 150, a size of 90 stays and
// 100 closes; 120 stays with 20 upcoming (140) but closes with 30, as 150 is not below the
// maximum.
void BundleManager::CloseBundleIfFullNow(std::uint64_t upcomingBytes) {
  if (!mCurrentBundle.IsValid()) {
    return;
  }
  const std::uint64_t size = mCurrentBundle.GetSize();
  if (size < mLimits.minCloseSize || size < mLimits.targetBundleSize) {
    return;
  }
  if (size > mLimits.targetBundleSize && size + upcomingBytes < mLimits.maxBundleSize) {
    return;
  }
  // A requested stop takes effect here, before the bundle is handed to an upload.
  boost::this_thread::interruption_point();
  QueueCurrentBundleForUpload();
}

// The drain comes first because it may still fill and close bundles; then the last one goes out
// whatever its size. Upload failures are recorded in mUploads, not thrown here, so the caller has
// to ask HasUploadFailed after this returns.
void BundleManager::FinishUploads() {
  ZEL_TRACE();
  DrainEncoded(Drain::All);
  if (mCurrentBundle.IsValid()) {
    QueueCurrentBundleForUpload();
  }
  WaitForUploadPendingSize(0);
}

void BundleManager::AllocateNewBundle() {
  boost::shared_ptr<VaultDb> db;
  {
    // The pointer is copied under the lock, so the database stays alive below even if SetVaultDb
    // replaces it meanwhile.
    CriticalSection::ScopedLock lock(mCommitLock);
    ZEL_ASSERT(mVaultDb != NULL);
    db = mVaultDb;
  }
  mCurrentBundle.Reset();
  if (!mCurrentBundle.HasReserve()) {
    std::unique_ptr<MemoryBuffer> spare;
    {
      std::lock_guard<std::mutex> lock(mSpareBufferLock);
      // Moving the spare out leaves the slot null for CommitBundle to refill. It may have been
      // null already; ReserveForWriting below then has no earlier buffer to build on.
      spare = std::move(mSpareBuffer);
    }
    mCurrentBundle.UseBuffer(std::move(spare));
  }
  mCurrentBundle.ReserveForWriting();
  mCurrentBundle.SetId(db->GetNextBundleId());
  ZEL_LOG_TRACE("Allocated new bundle {bundle_id}=" << mCurrentBundle.GetId());
}

void BundleManager::QueueCurrentBundleForUpload() {
  const std::int64_t bundleId = mCurrentBundle.GetId();
  ZEL_LOG_TRACE("Queuing bundle for upload, where {bundle_id = " << bundleId << ", bundle_size = "
                                                                 << mCurrentBundle.GetSize() << "}");
  // The open bundle is not part of the sum compared, so the bound can be passed by one bundle:
  // with a limit of 100 and 100 pending, a bundle of 40 goes out and makes it 140.
  WaitForUploadPendingSize(mLimits.maxPendingUploadSize);

  // The id is padded to ten digits: 42 gives "upload0000000042". CancelUploads interrupts running
  // tasks by this name.
  const std::string taskName = boost::str(boost::format("upload%1$010d") % bundleId);
  std::string group;
  if (!mUploads->Register(bundleId, mCurrentBundle.GetSize(), taskName, group)) {
    // Uploads were cancelled (the backup is stopping): this bundle is not stored, and the backup must not pass.
    mUploads->Fail(boost::str(boost::format("Bundle uploads were cancelled {bundle_id=%1%}") % bundleId));
    mCurrentBundle.Reset();
    return;
  }
  // From here on the ticket releases the pending bytes, whatever happens to the task.
  UploadRun run;
  run.ticket = std::make_shared<UploadRun::Ticket>(mUploads, bundleId);
  {
    // Must happen before the move, which takes the block list away, and before the task is queued:
    // a quick commit would erase the digests first, and adding them afterwards would leave them
    // listed as uploading.
    std::lock_guard<std::mutex> lock(mUploadingBlocksMutex);
    for (const auto& [digest, block] : mCurrentBundle.GetBlocks()) {
      mUploadingBlocks.emplace(digest, block.GetId());
    }
  }
  mCurrentBundle.SetUploadGroup(group);
  // The upload takes the bundle over; the next one is written over a spare buffer or a new one.
  run.upload = std::make_shared<BundleUploadTask>(
      mVaultId, std::move(mCurrentBundle), mStorageFs,
      [this](Bundle& bundle, bool success, const std::string& md5, std::int64_t seconds, const std::string& error) {
        CommitBundle(bundle, success, md5, seconds, error);
      });
  mTaskmaster->Queue(TaskPtr(new Task(taskName, group, Task::Work(std::move(run)), GetImmediateSchedule())));
  // Brings the moved-from object back to a defined state before the next block looks at it.
  mCurrentBundle.Reset();
}

// Bytes handed to uploads and not yet released; the open bundle and the encoding queue are not
// included.
std::uint64_t BundleManager::GetPendingUploadSize() const {
  boost::lock_guard<boost::mutex> lock(mUploads->mutex);
  return mUploads->PendingLocked();
}

BundleManager::PendingBytes BundleManager::GetPendingBytesByGroup() const {
  boost::lock_guard<boost::mutex> lock(mUploads->mutex);
  return mUploads->pending;
}

// Takes the first idle group, else the one with the fewest bytes, the earlier on a tie: 30, 10, 10
// gives the second. An empty list gives an empty name.
std::string BundleManager::ChooseUploadGroup(const PendingBytes& pendingByGroup) {
  const std::pair<std::string, std::uint64_t>* best = nullptr;
  for (const auto& entry : pendingByGroup) {
    if (entry.second == 0) {
      return entry.first;
    }
    if (best == nullptr || entry.second < best->second) {
      best = &entry;
    }
  }
  return best == nullptr ? std::string() : best->first;
}

// Returns once the pending bytes are at or below bound, so 0 waits for every registered upload.
// The sum is read again after each wake-up, whatever caused it. The timed wait is an interruption
// point: a stop ends it with thread_interrupted.
void BundleManager::WaitForUploadPendingSize(std::uint64_t bound) {
  for (;;) {
    {
      boost::unique_lock<boost::mutex> lock(mUploads->mutex);
      const std::uint64_t pending = mUploads->PendingLocked();
      if (pending <= bound) {
        return;
      }
      MetricsTimer timer("WaitForUploadPendingSize");
      ZEL_LOG_TRACE("Bundle Upload Drain not done {pending_size=" << pending << ", wait_for_pending_bytes=" << bound);
      // Woken as soon as an upload releases its bytes; the timeout only paces the progress ticks.
      mUploads->changed.wait_for(lock, kDrainPoll);
    }
    // Called after the lock is released: a tick that asks for GetPendingUploadSize or
    // HasUploadFailed would otherwise block on the mutex its own thread holds.
    TickProgress();
  }
}

void BundleManager::TickProgress() {
  if (mProgressTick) {
    mProgressTick();
  }
}

void BundleManager::CancelUploads() {
  ZEL_TRACE();
  // The wait below is what keeps a stray upload from writing after a rollback: it must not be cut short.
  boost::this_thread::disable_interruption noInterruption;
  // Blocks waiting for their turn go first: none of them reaches a bundle any more.
  if (mEncoding) {
    mEncoding->Stop();
  }
  mQueuedBlocks.clear();
  // The bookkeeping is cancelled before the pool is touched, so that no new bundle is registered
  // while the tasks are being removed.
  const std::vector<std::string> running = mUploads->Cancel("Bundle uploads were cancelled", false);
  std::vector<std::string> groups;
  for (const auto& entry : GetPendingBytesByGroup()) {
    groups.push_back(entry.first);
  }
  // Queued tasks leave the pool (their runs would do nothing now); running ones are interrupted.
  for (const std::string& group : groups) {
    mTaskmaster->Cancel(group, true);
  }
  for (const std::string& name : running) {
    mTaskmaster->Cancel(name, false);
  }
  mUploads->WaitUntilNoneRunning();
}

bool BundleManager::HasUploadFailed() const {
  boost::lock_guard<boost::mutex> lock(mUploads->mutex);
  return mUploads->failed;
}

std::string BundleManager::GetUploadError() const {
  boost::lock_guard<boost::mutex> lock(mUploads->mutex);
  return mUploads->error;
}

// Sums the time of each upload, failed ones included. Uploads side by side both count: two of 10
// seconds at once add 20, so the total can exceed the time elapsed.
std::int64_t BundleManager::GetTotalUploadSeconds() const {
  boost::lock_guard<boost::mutex> lock(mUploads->mutex);
  return mUploads->uploadSeconds;
}

boost::shared_ptr<VaultDb> BundleManager::GetVaultDb() {
  CriticalSection::ScopedLock lock(mCommitLock);
  ZEL_ASSERT(mVaultDb != NULL);
  return mVaultDb;
}

// Ends an upload on its task's thread: adds the time, writes the bundle's rows, drops its digests
// from the uploading map, offers its buffer for reuse and reports. A failed upload is reported and
// returns normally; a failed commit is reported and thrown on.
void BundleManager::CommitBundle(Bundle& bundle, bool success, const std::string& md5, std::int64_t uploadSeconds,
                                 const std::string& error) {
  const std::int64_t bundleId = bundle.GetId();
  {
    boost::lock_guard<boost::mutex> lock(mUploads->mutex);
    mUploads->uploadSeconds += uploadSeconds;
  }
  ZEL_LOG_TRACE("upload seconds for bundle(" << bundleId << "): " << uploadSeconds);

  if (!success) {
    ZEL_LOG_ERROR("Bundle upload failed {bundle_id=" << bundleId << "}, Error: " << error);
    mUploads->Report(bundleId, false, error);
    // The digests stay pending: the backup fails, and its blocks must not be found in the database meanwhile.
    return;
  }

  // An interruption that arrives by now leaves before the rows are written, so the bundle is not
  // entered in the database.
  boost::this_thread::interruption_point();
  ZEL_LOG_TRACE("BundleManager upload callback received {bundle_id=" << bundleId << "}");
  try {
    {
      // Held for the whole commit: commits run one at a time, and the database cannot be replaced
      // midway.
      CriticalSection::ScopedLock lock(mCommitLock);
      ZEL_ASSERT(mVaultDb != NULL);
      try {
        mVaultDb->CommitBundle(bundle, md5);
      } catch (const Exception& e) {
        ZEL_LOG_TRACE("Commit of bundle failed {bundle_id=" << bundleId << "}: " << e.GetFullDescription());
        throw;
      }
    }
    {
      // Only after the commit: for a moment a digest is in both places, which does no harm. Erased
      // earlier, it would be in neither, and an equal block would be stored a second time.
      std::lock_guard<std::mutex> lock(mUploadingBlocksMutex);
      for (const auto& entry : bundle.GetBlocks()) {
        mUploadingBlocks.erase(entry.first);
      }
    }
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    // Files would reference block ids without rows: the backup must fail.
    mUploads->Report(bundleId, false,
                     boost::str(boost::format("Failed to commit bundle {bundle_id=%1%}: %2%") % bundleId %
                                e.GetOriginatingDescription()));
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  }
  {
    // Before the report: a backup waiting for room finds the spare when it goes on.
    std::lock_guard<std::mutex> lock(mSpareBufferLock);
    // One spare is kept at most; when the slot is taken, the bundle keeps its buffer.
    if (mSpareBuffer == nullptr) {
      mSpareBuffer = bundle.TakeBuffer();
    }
  }
  mUploads->Report(bundleId, true, std::string());
}

}  // namespace zel
