#pragma once

// zel::BundleManager: turns the new blocks of a backup into bundles in the vault's storage, and reads blocks back.
//
// Writing (the backup's thread): AddBlock takes a block; it is encoded (compressed when strictly shorter, encrypted
// when the volume is) on the manager's encoding threads (EncodingQueue.h), and its record is appended to the
// current bundle in the order of the AddBlock calls, by the backup's thread during its later writing calls. The
// bundle takes the next bundle id of the vault database when its first record is appended. Boundary checks
// (CloseBundleIfFull) and callbacks (AfterStoredBlocks) take their turn in the same order, so every bundle holds
// exactly the records, at exactly the offsets, it would hold had each block been encoded and appended at once. A
// bundle is closed by the size rules below and queued as a BundleUploadTask in the least loaded of N upload groups
// (N = GetWorkerThreadCount(), groups "Bundle Uploader (i of N)"; the pool runs one task of a group at a time).
// The upload's completion commits the bundle and its blocks to the vault database (CommitBundle, on the upload's
// worker) or records the failure. From AddBlock until that commit a block counts as present (FindPendingBlockId),
// so a second copy in the same backup is not stored again.
//
// Size rules, on the bundle's byte count: before a block is added, the bundle is closed when its size plus the
// block's raw size would exceed 0xA80000; at a boundary check (CloseBundleIfFull, with the bytes still to come
// of the file) a bundle of exactly 0xA00000 bytes is closed, one above that when its size plus the upcoming
// bytes reaches 0xA80000, a smaller one never.
//
// Back-pressure: at most 256 blocks or 32 MiB of block bytes wait for their encoding and their turn; AddBlock
// appends what is ready and, beyond that bound, waits for the oldest. A bundle is queued only once the pending bytes of
// all groups (queued or running uploads) have dropped to 0x3200000 (50 MiB) or less; FinishUploads waits for 0. A
// group's pending count is raised before its task is handed to the pool and released exactly once when the upload ends,
// whatever the outcome (committed, failed, interrupted, dropped by the pool, cancelled), so it never underflows and the
// drain always ends.
//
// Failures: a failed upload, a failed commit, and an upload that ended without reporting (interrupted, dropped,
// cancelled) set the failure flag (never cleared) and the error text; the backup reads them after every file and
// after FinishUploads, and fails. Later blocks keep being packed. A block that cannot be appended (its encoding
// failed: zlib, encryption; or no bundle id could be had from the database) sets the flag too, since files may
// already name it, and its error reaches the writing call that was appending it with a 9014 frame; assertions are
// 9001 ("mVaultDb != NULL", zlib results; EnableEncryption after the first block).
//
// Stopping: CancelUploads drops the blocks still waiting for their turn (after the encodings in progress end),
// drops every queued upload, interrupts the running ones and waits until none runs; no upload starts afterwards.
// It must run before a rollback, so that no stray upload writes a bundle id the next backup reuses. The destructor
// does the same when anything is still queued or running, so no callback reaches a destroyed manager.
//
// Reading: DownloadBundle, ReadBundle and DecompressBlock keep no state (several threads at once, different buffers).
// GetBlock serves one block. In a restore, once SetDownloader has given the read-ahead downloader, it goes through
// the embedded block cache (BlockCache.h): bundles from the downloader or downloaded in line, blocks that later
// files of the restore need kept in page files under the cache directory, reference counts from the restore
// tables of the vault database. Before that (readers outside a restore: checks of what a backup stored) it reads
// the block straight from its bundle, keeping the last bundle read in memory. The cache's destructor removes its
// page folder, also a leftover of an earlier run, so every manager cleans "<cache directory>/blocks" when it goes.
//
// Upload groups are named process-wide: one manager at a time may write (the job group keeps backups, restores
// and cleanups apart); reading managers queue nothing.
//
// Threads: the writing operations, CancelUploads and GetBlock from one thread (the engine's); the failure and
// upload-time getters and GetPendingUploadSize from any thread. Lock order: none of mCommitLock,
// mUploadingBlocksMutex and the upload state's mutex is ever held with another; the pool is never called with
// one held.
//
// Cost: per block, one deflate on an encoding thread into reused buffers, an encryption with a factory key, one
// copy of the payload on that thread and one into the bundle, two map inserts; per bundle, one copy for its upload
// task (bench/BlockCodecBench.cpp). The writing thread only appends, so N encoding threads encode about N times
// the blocks one thread did.

#include "bundles/BlockCache.h"
#include "bundles/BlockCodec.h"
#include "bundles/EncodingQueue.h"
#include "crypto/MasterKey.h"
#include "foundation/CriticalSection.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/Path.h"
#include "fs/AbstractFs.h"
#include "vaultdb/Bundle.h"
#include "vaultdb/FileReassemblyInfo.h"

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zel {

class AsyncBundleDownloader;
class BinaryStream;
class KeyFactory;
class Taskmaster;
class UploadBookkeeping;
class VaultDb;

class BundleManager : private boost::noncopyable {
 public:
  // The thresholds on a bundle's byte count and the bound on the bytes waiting for upload.
  struct Limits {
    std::uint64_t minCloseSize = 0x900000;
    std::uint64_t targetBundleSize = 0xA00000;
    std::uint64_t maxBundleSize = 0xA80000;
    std::uint64_t maxPendingUploadSize = 0x3200000;
  };
  // Group name -> bytes of its queued and running uploads, in group order.
  using PendingBytes = std::vector<std::pair<std::string, std::uint64_t>>;

  static constexpr const char* UPLOAD_GROUP_BASE_NAME = "Bundle Uploader";

  // uploadGroups 0: GetWorkerThreadCount(). The pool must outlive the manager.
  BundleManager(boost::shared_ptr<VaultDb> vaultDb, AbstractFsPtr storage, std::string vaultId, Path cacheDirectory,
                Taskmaster* taskmaster, int uploadGroups = 0);
  // CancelUploads when anything is still queued or running; then the key factory stops.
  virtual ~BundleManager();

  // Settings, before the first block.
  void SetVaultDb(boost::shared_ptr<VaultDb> vaultDb);
  // Called while the backup waits for uploads (the engine ticks its progress reporter).
  void SetProgressTick(std::function<void()> tick);
  // Encrypt every block with keys derived from the master key on the manager's pool (the derivations start with
  // the first block). Before the first block: 9001 "mEncoding == nullptr" afterwards, and the blocks keep the form
  // they had.
  void EnableEncryption(const MasterKey& key);
  // The key for reading encrypted blocks (the restore side), without encrypting: a copy goes to the block cache.
  void SetMasterKey(const MasterKey& key);
  // The read-ahead downloader that the block cache takes bundles from (the restore side).
  void SetDownloader(boost::shared_ptr<AsyncBundleDownloader> downloader);
  // The thresholds (the defaults above; tests use smaller ones).
  void SetLimits(const Limits& limits);

  // ---- Writing, on the backup's thread.
  // Called on the writing thread with the bytes of a block's record (header byte included) once it is appended.
  using StoredCallback = std::function<void(std::uint64_t storedBytes)>;
  // Takes one block (its locked bytes, at most MAX_BLOCK_SIZE) to store under its digest text; rebaseBlockId is
  // the id of a block marked not valid that this one replaces, or -1. The record is appended in turn (see Writing
  // above); onStored, when given, then receives its size. Appends what is ready first, and waits while the bound
  // is exceeded (an interruption point).
  void AddBlock(std::int64_t blockId, std::unique_ptr<MemoryBuffer> block, const std::string& digest,
                std::int64_t rebaseBlockId, StoredCallback onStored = {});
  // The same with a copy of the block's locked bytes.
  void AddBlock(std::int64_t blockId, const MemoryBuffer& block, const std::string& digest, std::int64_t rebaseBlockId,
                StoredCallback onStored = {});
  // The id of a block with the digest waiting for its turn, in the current bundle or in a bundle not yet
  // committed; -1 otherwise.
  std::int64_t FindPendingBlockId(const std::string& digest);
  // The boundary check after a block, with the bytes of the file still to come (0 after its last block); it takes
  // effect in turn, after the blocks added before it.
  void CloseBundleIfFull(std::uint64_t upcomingBytes);
  // Runs done on the writing thread once every block added before it has been appended.
  void AfterStoredBlocks(std::function<void()> done);
  // Appends every block added so far, waiting for their encoding.
  void FlushBlocks();
  // Appends the blocks, queues the current bundle, if any, and waits until every upload has ended.
  void FinishUploads();
  // Encoding threads (the default 0: one per processor); before the first block.
  void SetEncodingThreads(int threads);

  // On the writing thread.
  void CancelUploads();
  // ---- From any thread.
  bool HasUploadFailed() const;
  std::string GetUploadError() const;
  std::int64_t GetTotalUploadSeconds() const;
  std::uint64_t GetPendingUploadSize() const;
  // The upload groups with their pending bytes.
  PendingBytes GetPendingBytesByGroup() const;

  // The group for the next upload: the first with nothing pending, else the one with the fewest pending bytes
  // (the first of equals); empty for no groups.
  static std::string ChooseUploadGroup(const PendingBytes& pendingByGroup);

  // ---- Reading.
  // Reads bundle bundleId of the vault into out (unlocked, from offset 0) and returns its byte count. With an
  // expected MD5 the bytes are digested on the way in and must match it: 5002 "Bundle level data integrity check
  // failed {bundleid=, downloaded=, expected=}". Without one a WARN line says the check is skipped. Errors of the
  // storage pass unchanged, but for "not found" (3014): it passes only when the place of the vault's bundles is there
  // (VolumeManager::HasBundleFolder; the bundle is then read once more, in case that place has just come back, and
  // what that read gives passes). Where it is not, or the look at it fails, the bundle's absence is not known: 3003
  // "The folder of the vault's bundles is not there[ (<the look's error>)]: whether the bundle is stored cannot be
  // told {bundleid=}: <the storage's description>", an error after which a later read may succeed (a disk plugged
  // in again, a share mounted again). 9001 for bundle id -1, an empty vault id or a locked out.
  static std::uint64_t DownloadBundle(AbstractFs& storage, const std::string& vaultId, std::int64_t bundleId,
                                      MemoryBuffer& out, const std::string& expectedMd5);
  // The same into the bundle's data buffer, with the bundle's id; its size member is not changed.
  static std::uint64_t DownloadBundle(AbstractFs& storage, const std::string& vaultId, Bundle& bundle,
                                      const std::string& expectedMd5);
  // What ReadBundle read: the byte count, and, when the bytes do not match the expected MD5, the text DownloadBundle
  // throws with 5002 for them ("Bundle level data integrity check failed {bundleid=, downloaded=, expected=}"); empty
  // when they match or no MD5 was expected.
  struct BundleRead {
    std::uint64_t length = 0;
    std::string md5Failure;
  };
  // DownloadBundle, with bytes that do not match the expected MD5 kept in out and reported instead of thrown: for a
  // reader that checks each block it takes against the block's own digest (the restore's block cache). Errors as
  // DownloadBundle's.
  static BundleRead ReadBundle(AbstractFs& storage, const std::string& vaultId, std::int64_t bundleId,
                               MemoryBuffer& out, const std::string& expectedMd5);
  // Inflates one zlib stream (InflateBlock): 4009 when it does not inflate within MAX_BLOCK_SIZE bytes.
  static std::uint64_t DecompressBlock(const unsigned char* source, std::uint64_t length, MemoryBuffer& out);
  static std::uint64_t DecompressBlock(const MemoryBuffer& source, std::uint64_t length, MemoryBuffer& out);
  // Writes the plaintext of a block to out and returns its length (see Reading above; the block cache's errors:
  // BlockCache.h; 9005 "No such block ID in database: <id>" for a block without a row). Interruptions pass
  // unchanged.
  std::uint64_t GetBlock(std::int64_t blockId, BinaryStream& out);
  // The same for a block of a file's block list (VaultDb::GetReassemblyInfoForFileId), whose record it holds
  // already: in a restore the block cache then skips its own lookup of the record.
  std::uint64_t GetBlock(const FileReassemblyInfo& block, BinaryStream& out);
  // The embedded block cache (for its seams and for tests).
  BlockCache& GetBlockCache() { return mBlockCache; }

  // Internal steps, public for the engine's tests.
  std::vector<std::string> GetUploadGroups() const;

 private:
  void SetupTaskGroups(int uploadGroups);
  // How much of the encoding queue the writing thread takes in.
  enum class Drain { Ready, UntilNotFull, All };
  void DrainEncoded(Drain drain);
  void AppendBlock(EncodingQueue::Entry& entry);
  void CloseBundleIfFullNow(std::uint64_t upcomingBytes);
  void AllocateNewBundle();
  void QueueCurrentBundleForUpload();
  void WaitForUploadPendingSize(std::uint64_t bound);
  void TickProgress();
  // GetBlock straight from the bundle, without the block cache.
  std::uint64_t ReadBlockDirect(std::int64_t blockId, BinaryStream& out);
  // One read of the bundle at its storage path (ReadBundle without its look at the bundles' folder).
  static BundleRead ReadBundleOnce(AbstractFs& storage, const Path& path, std::int64_t bundleId, MemoryBuffer& out,
                                   const std::string& expectedMd5);
  // The completion of one upload, on its worker; the bundle's buffer becomes the spare once its rows are in.
  void CommitBundle(Bundle& bundle, bool success, const std::string& md5, std::int64_t uploadSeconds,
                    const std::string& error);
  boost::shared_ptr<VaultDb> GetVaultDb();

  // Set at construction.
  const std::string mVaultId;
  const AbstractFsPtr mStorageFs;
  const Path mCacheDirectory;
  Taskmaster* const mTaskmaster;
  // Shared with the queued upload runs, which may outlive the manager in a pool that is not running.
  const std::shared_ptr<UploadBookkeeping> mUploads;

  // The backup's thread only.
  Limits mLimits;
  Bundle mCurrentBundle;
  int mEncodingThreads;
  std::unique_ptr<EncodingQueue> mEncoding;  // made with the first block
  // Digest -> block id of every block in the encoding queue.
  std::unordered_map<std::string, std::int64_t> mQueuedBlocks;
  MasterKey mMasterKey;
  std::unique_ptr<KeyFactory> mKeyFactory;
  bool mEncrypt;
  std::function<void()> mProgressTick;
  // GetBlock outside a restore: the last bundle read and the buffers, guarded by mReadLock.
  std::mutex mReadLock;
  std::int64_t mReadBundleId;
  MemoryBuffer mReadBundle;
  MemoryBuffer mReadBlock;
  MemoryBuffer mReadScratch;

  // The buffer of an uploaded bundle, kept for the next bundle to write over: a new one would be filled before its
  // first use and wiped after its last. One at most.
  std::mutex mSpareBufferLock;
  std::unique_ptr<MemoryBuffer> mSpareBuffer;

  // Guarded by mCommitLock: bundle commits one at a time, and the database they go to.
  CriticalSection mCommitLock;
  boost::shared_ptr<VaultDb> mVaultDb;

  // Guarded by mUploadingBlocksMutex: digest -> block id of every block of a queued bundle not yet committed.
  mutable std::mutex mUploadingBlocksMutex;
  std::unordered_map<std::string, std::int64_t> mUploadingBlocks;

  // The reading side, on the restore's thread.
  BlockCache mBlockCache;
};

}  // namespace zel
