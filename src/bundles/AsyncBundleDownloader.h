#pragma once

// zel::AsyncBundleDownloader: downloads the bundles of a restore ahead of need, in the order the restore will ask
// for them, so that the block cache (BlockCache.h) finds each bundle already fetched when the walk reaches it.
//
// One control task ("async_download_ctl") walks the list and reserves a staging slot per bundle; for each it
// queues a download task ("async_download_thread"). Both run once, without a group, on the given pool. At most
// slotCount bundles are staged and at most maxConcurrent slots are waiting for their download at once. A download
// reads the bundle with BundleManager::ReadBundle (its MD5 checked when the vault records one) into a buffer of its
// own and hands it to the slot under the mutex; the slot is then Ready, or Error when the download failed. Bytes that
// fail their MD5 check are Ready too, marked with the check's failure: the consumer may check each block it takes
// against the block's own digest, and another download of the same object would most likely bring the same bytes.
//
// Each download is numbered as it begins, that is as its slot is reserved, so in the list's order (DownloadsBegun): a
// bundle handed out comes with its download's number, and a failed download with its own number and the count of
// those begun when it failed, so that the consumer can tell a bundle downloaded after a failure (the store answered
// since) from one downloaded before it. SettleAfter tells the same of the downloads not handed out yet: whether one
// begun after a given number succeeded, and whether one failed, once those under way have ended.
//
// GetBundle (the consumer: the block cache on the restore's thread) hands out the bundles in list order. A request
// out of order fast-forwards to the bundle when it lies ahead of the expected position (Stop, both positions moved
// to it, every slot emptied, Start), otherwise the answer is false and the caller downloads the bundle itself.
// False is also the answer for a bundle whose download failed (once, and the position moves past it; the storage's
// error comes with it, so that the caller counts that download among the bundle's), for a damaged one to a caller
// that takes no damage (GetBundle), for one that has no slot yet (except the expected bundle when the live control
// task reserves it next: that is waited for), and, after Stop, for any bundle whose slot is not Ready (once each).
//
// Stopping. Every Stop raises the downloader's run number and marks it stopped; tasks carry the run number they
// were queued under and do nothing when it is no longer current, so a task that the pool still holds after the
// stop never starts a download. Stop then cancels both task names on the pool and waits until no task is inside
// its work any more; a slot still waiting for its download is then marked Error, so no request waits for a
// download that will not come. Each slot carries a generation, raised whenever the slot is emptied: a download
// hands its buffer over only to the generation it reserved, so a download that ends after its slot was emptied
// changes nothing. After Stop no task of the downloader runs and none will; Start resumes read-ahead at the
// download position with a fresh control task (it waits for the first reservation only while a slot is free).
//
// Errors: a failed or interrupted download never raises (the slot becomes Error). A wait longer than five minutes
// (Start for the first reservation, the control task for a free slot or download capacity, GetBundle for a
// download in progress) throws 9020 "Timeout waiting for condition" in the waiting thread; in the control task that
// ends read-ahead (the next request fast-forwards and starts it again). A slot holding the requested id in state
// Empty is 9001. Stop and the destructor never throw.
//
// Threads: construct, Start, GetBundle, Stop and destroy from one thread (the consumer's). Slots, positions and the
// task bookkeeping are guarded by one mutex; no copy, allocation or download happens under it.
//
// Ownership: the downloader is shared (boost::shared_ptr) by the restore engine and the block cache. The state the
// tasks touch is shared with them, so a task the pool runs after the downloader is gone finds it alive and does
// nothing. The storage file system is borrowed: it must outlive the downloader (no task touches it after Stop).
//
// Cost: up to slotCount buffers of 11,010,048 bytes reserved (grown to the bundle's size), made as they are first
// needed and reused from bundle to bundle; a buffer's pages are touched only as far as bundles filled it, and only so
// far is it wiped when it goes (MemoryBuffer.h). One copy per bundle handed out into the caller's buffer, none when
// the buffers change hands.

#include "foundation/ExCode.h"
#include "foundation/MemoryBuffer.h"

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zel {

class AbstractFs;
class Taskmaster;

class AsyncBundleDownloader : private boost::noncopyable {
 public:
  // The recorded MD5 text of a bundle (empty: none recorded, no check).
  using Md5Lookup = boost::function<std::string(std::int64_t bundleId)>;

  static constexpr const char* ASYNC_CONTROL_TASK = "async_download_ctl";
  static constexpr const char* ASYNC_DOWNLOAD_TASK = "async_download_thread";
  // A slot's buffer at first: room for a bundle of the usual size.
  static constexpr std::uint64_t SLOT_RESERVED_BYTES = 0xA80000;

  // Why the read-ahead's download of a bundle failed: the storage's error (its originating code and description),
  // the downloads begun, this one included, when it failed, and the number this one began as (see DownloadsBegun).
  // Code None when no download of it failed: it was not staged, or its download never ran (a stop, a task dropped).
  struct Failure {
    ExCode::Type code = ExCode::None;
    std::string description;
    std::uint64_t downloadsBegun = 0;
    std::uint64_t begunAs = 0;
  };

  // Queues nothing. slotCount and maxConcurrent below 1 count as 1.
  AsyncBundleDownloader(Taskmaster& taskmaster, AbstractFs& storageFs, Md5Lookup md5Lookup, std::string vaultId,
                        std::vector<std::int64_t> bundleIds, int slotCount, int maxConcurrent);
  // Stop.
  virtual ~AsyncBundleDownloader();

  // Begins or resumes read-ahead at the download position and returns once the control task has reserved its first
  // slot (or has ended without one, or every slot holds a bundle not yet handed out). Nothing happens for an empty
  // list, at the end of the list, or while a control task of the current run is alive.
  void Start();
  // Ends read-ahead (see above). Slots keep what they hold.
  void Stop();
  // True with the bundle's bytes in out (locked at their length); false when the caller must fetch it itself. Bytes
  // that failed their MD5 check come with the check's failure in damage (the text of its 5002, see
  // BundleManager::ReadBundle; damage is emptied for bytes that passed); without damage they are refused as a
  // failed download is. failure, when given, is reset, and after a false answer holds the storage's error when this
  // bundle's download failed. begunAs, when given, receives the number the bundle's download began as (see
  // DownloadsBegun), 0 after a false answer.
  bool GetBundle(std::int64_t bundleId, MemoryBuffer& out, std::string* damage = nullptr, Failure* failure = nullptr,
                 std::uint64_t* begunAs = nullptr);
  // The same without the copy: true with the buffer the bundle was downloaded into in buffer (locked at the
  // bundle's length), whose earlier buffer the downloader keeps for a later download; false leaves buffer as it was.
  bool GetBundle(std::int64_t bundleId, std::unique_ptr<MemoryBuffer>& buffer, std::string* damage = nullptr,
                 Failure* failure = nullptr, std::uint64_t* begunAs = nullptr);
  // The downloads begun so far, in all runs: each one is numbered 1, 2, ... as it begins, so that a bundle handed out
  // with a number above the count read after a failure was downloaded after that failure (the store answered since).
  std::uint64_t DownloadsBegun() const;
  // What became of the downloads numbered above after (see DownloadsBegun), handed out or not: whether one succeeded
  // (its bytes read, damaged or not) and whether one failed with an error of the storage. Waits first while a download
  // is under way or about to begin (until every slot holds a bundle not handed out yet, the list is done, or the
  // downloader is stopped), five minutes at most; an interruption point.
  struct Outcome {
    bool succeeded = false;
    bool failed = false;
  };
  Outcome SettleAfter(std::uint64_t after);
  // The same at once, without waiting.
  Outcome OutcomeAfter(std::uint64_t after) const;
  // Whether the list holds any bundle to read ahead.
  bool ReadsAhead() const;

  // Whether a task of the downloader is inside its work now (for tests).
  bool HasRunningTasks() const;

  struct Shared;

 private:
  bool ConfirmExpectedOrder(std::int64_t bundleId);
  // The bundle's buffer out of its slot, null when the caller must fetch it itself (see GetBundle).
  std::unique_ptr<MemoryBuffer> TakeBundle(std::int64_t bundleId, std::string* damage, Failure* failure,
                                           std::uint64_t* begunAs);
  bool FastForward(std::int64_t bundleId);

  const std::shared_ptr<Shared> mShared;
};

}  // namespace zel
