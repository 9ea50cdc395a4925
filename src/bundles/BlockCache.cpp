// The block cache's fetches (BlockCache.h): a block from what is kept of it, or from its bundle, listed with its
// blocks' counts once loaded; the blocks kept for later reads; the counts taken and written back; and what is paged
// when a bundle leaves memory. The bundles' downloads are in BlockCache.Downloads.cpp, the decoding ahead in
// BlockCache.DecodeAhead.cpp, the page files in BlockCache.PageFiles.cpp.

#include "bundles/BlockCache.h"

#include "bundles/AsyncBundleDownloader.h"
#include "bundles/BlockCache.DecodeAhead.h"
#include "bundles/BlockCache.PageFiles.h"
#include "bundles/BlockCodec.h"
#include "bundles/VaultHelpers.h"
#include "crypto/Digest.h"
#include "crypto/SecureString.h"
#include "foundation/BinaryStream.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/NullStream.h"
#include "foundation/Sleep.h"
#include "os/Environment.h"
#include "vaultdb/Block.h"
#include "vaultdb/VaultDb.h"

#include <boost/format.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <utility>
#include <vector>

namespace zel {
namespace {

constexpr std::uint64_t kScratchReserve = 512;
// The digest a backup records of each block's plaintext: SHA-1, as Base64.
constexpr int kBlockSha1Nid = 64;

}  // namespace

BlockCache::BlockCache(boost::shared_ptr<VaultDb> vaultDb, std::string vaultId, AbstractFs* storageFs,
                       const Path& cacheDirectory)
    : mVaultId(std::move(vaultId)),
      mLocalFs(cacheDirectory),
      mStorageFs(storageFs),
      mVaultDb(std::move(vaultDb)),
      mInMemoryBundleId(INVALID_BUNDLE_ID),
      mBundleBuffer(std::make_unique<MemoryBuffer>(kScratchReserve, MemoryBuffer::kDefaultMaxCapacity, true)),
      mDecompressBuffer(kScratchReserve, MemoryBuffer::kDefaultMaxCapacity, true),
      mDecryptBuffer(kScratchReserve, MemoryBuffer::kDefaultMaxCapacity, true),
      mMasterKey(false),
      mPageDirectoryReady(false),
      mBundleSwitches(0),
      mFreeSpace([](const Path& path) { return Environment::GetFreeDiskSpace(path); }),
      mRetryClock([] { return std::chrono::steady_clock::now(); }),
      mRetrySleeper([](std::uint16_t milliseconds) { SleepMilliseconds(milliseconds); }) {}

BlockCache::~BlockCache() {
  // The workers write into the results and read the bundle: they are done with both first.
  if (mDecodeAhead) {
    mDecodeAhead->Finish();
  }
  // A closed connection took its restore tables with it: nothing is left to count.
  if (!mUnwrittenReads.empty() && mVaultDb != nullptr && mVaultDb->IsOpen()) {
    boost::this_thread::disable_interruption noInterruption;
    try {
      WriteBackReferenceCounts();
    } catch (const std::exception& e) {
      ZEL_LOG_WARN("The block cache's last reads were not counted in the vault database: " << e.what());
    }
  }
  RemovePageFolder();
}

void BlockCache::SetVaultDb(boost::shared_ptr<VaultDb> vaultDb) {
  if (mVaultDb != vaultDb) {
    // As the destructor: a closed connection took its restore tables with it, and the reads belong to none other.
    if (mVaultDb != nullptr && mVaultDb->IsOpen()) {
      WriteBackReferenceCounts();
    } else {
      mUnwrittenReads.clear();
    }
    // The carried counts, and those of the listing in memory, are the other database's: the new one answers for the
    // kept blocks.
    mCarriedCounts.clear();
    mListingCarried = false;
  }
  mVaultDb = std::move(vaultDb);
}

void BlockCache::SetDownloader(boost::shared_ptr<AsyncBundleDownloader> downloader) {
  mDownloader = std::move(downloader);
}

void BlockCache::SetMasterKey(const MasterKey& key) {
  // What was decoded ahead used the key held until now.
  DropDecoded();
  mMasterKey = key;
}

void BlockCache::SetFreeSpaceProbe(FreeSpaceProbe probe) {
  mFreeSpace = std::move(probe);
}

void BlockCache::SetRetryClock(RetryClock clock, RetrySleeper sleeper) {
  mRetryClock = std::move(clock);
  mRetrySleeper = std::move(sleeper);
}

VaultDb& BlockCache::Db() {
  ZEL_ASSERT_NOT_NULL(mVaultDb);
  return *mVaultDb;
}

std::uint64_t BlockCache::GetBlock(std::int64_t blockId, Block& block, BinaryStream& out) {
  std::int64_t bundleId = INVALID_BUNDLE_ID;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  try {
    Db().FindBlockById(blockId, bundleId, size, offset);
  }
  ZEL_CATCH_LOG_AND_RETHROW()
  return GetBlock(blockId, bundleId, size, offset, block, out);
}

std::uint64_t BlockCache::GetBlock(std::int64_t blockId, std::int64_t bundleId, std::uint64_t size,
                                   std::uint64_t offset, Block& block, BinaryStream& out) {
  ZEL_TRACE();
  try {
    EnsurePageDirectory();
    if (bundleId == INVALID_BUNDLE_ID) {
      ZEL_THROW(ExCode::InvalidItem, boost::format("No such block ID in database: %1%") % blockId);
    }
    block.Set(blockId, static_cast<std::int64_t>(size), static_cast<std::int64_t>(offset), INVALID_BLOCK_ID);
    if (const auto kept = mKeptBlocks.find(blockId); kept != mKeptBlocks.end()) {
      return GetKeptBlock(kept, out);
    }
    if (IsBlockOnDisk(blockId)) {
      std::uint64_t length = 0;
      if (GetBlockFromDisk(block, out, length)) {
        return length;
      }
      // The page file is gone: the block comes from its bundle, as one never paged.
    }
    // Known to fail from an earlier load of its bundle, or from a download of it that failed: the bundle is not
    // loaded again only to fail.
    FailIfKnownToFail(blockId, bundleId);
    if (mInMemoryBundleId != bundleId) {
      PageBundleToDisk();
      DownloadBundle(bundleId);
    }
    ZEL_ASSERT(bundleId == mInMemoryBundleId);
    FailIfKnownToFail(blockId, bundleId);
    // The reference is taken only by a fetch that succeeds: the restore gives back those of a failed file's blocks
    // itself, and a second give-back would let the page file go before another file has read it.
    const std::uint64_t length = TransformBlock(block, out, 1);
    TakeReference(blockId);
    return length;
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

void BlockCache::FailIfKnownToFail(std::int64_t blockId, std::int64_t bundleId) const {
  if (const auto damaged = mDamagedBlocks.find(blockId); damaged != mDamagedBlocks.end()) {
    ZEL_THROW(damaged->second.code, damaged->second.description);
  }
  FailIfUnavailable(bundleId);
}

int BlockCache::ReferenceCount(std::int64_t blockId) {
  if (const auto found = mBundleCounts.find(blockId); found != mBundleCounts.end()) {
    return found->second;
  }
  const auto carried = mCarriedCounts.find(blockId);
  return carried != mCarriedCounts.end() ? carried->second : Db().GetBlockReferenceCount(blockId);
}

int BlockCache::TakeReference(std::int64_t blockId) {
  const auto found = mBundleCounts.find(blockId);
  // A count above 0 in the listing has its row: the read is written with the bundle's others when it leaves memory.
  if (found != mBundleCounts.end() && found->second > 0) {
    ++mUnwrittenReads[blockId];
    return --found->second;
  }
  // A carried count had its row when it was listed above 0: the read is written with the next switch's.
  if (found == mBundleCounts.end()) {
    if (const auto carried = mCarriedCounts.find(blockId); carried != mCarriedCounts.end()) {
      ++mUnwrittenReads[blockId];
      return --carried->second;
    }
  }
  Db().DecrementBlockReferenceCount(blockId);
  if (found != mBundleCounts.end()) {
    return --found->second;
  }
  return Db().GetBlockReferenceCount(blockId);
}

void BlockCache::WriteBackReferenceCounts() {
  if (!mUnwrittenReads.empty()) {
    const std::vector<std::pair<std::int64_t, int>> reads(mUnwrittenReads.begin(), mUnwrittenReads.end());
    Db().TakeBlockReferences(reads);
    mUnwrittenReads.clear();
  }
  // The database now holds every carried count as it is; those of blocks no longer kept are of no further use.
  for (auto carried = mCarriedCounts.begin(); carried != mCarriedCounts.end();) {
    carried = IsBlockPaged(carried->first) ? std::next(carried) : mCarriedCounts.erase(carried);
  }
}

void BlockCache::ListBundleBlocks() {
  std::vector<int> counts;
  std::map<std::int64_t, std::string> damaged;
  mBundleCounts.clear();
  Db().ListBlocksForRestore(mInMemoryBundleId, mBundleBlocks, counts, damaged);
  for (const auto& [blockId, reason] : damaged) {
    ZEL_LOG_WARN("A block of the bundle is damaged {block_id=" << blockId << ", bundle_id=" << mInMemoryBundleId
                                                               << "}: " << reason);
    mDamagedBlocks[blockId] = {ExCode::MalformedData, "The block's record is damaged: " + reason +
                                                          " {block_id=" + std::to_string(blockId) +
                                                          ", bundle_id=" + std::to_string(mInMemoryBundleId) + "}"};
  }
  for (std::size_t i = 0; i < mBundleBlocks.size(); ++i) {
    mBundleCounts[mBundleBlocks[i].GetId()] = counts[i];
    // No read waits when a bundle is listed: a carried count is the one just listed, and the listing holds it now.
    mCarriedCounts.erase(mBundleBlocks[i].GetId());
  }
  mListingCarried = true;
}

void BlockCache::ReleaseBlock(std::int64_t blockId) {
  if (TakeReference(blockId) > 0) {
    return;
  }
  if (const auto kept = mKeptBlocks.find(blockId); kept != mKeptBlocks.end()) {
    DropKeptBlock(kept);
  } else if (mPageDirectoryReady && IsBlockOnDisk(blockId)) {
    ZEL_LOG_TRACE("Block no longer needed, purging from cache {block_id=" << blockId << "}");
    RemovePageFile(blockId, true);
  }
}

std::uint64_t BlockCache::GetKeptBlock(KeptBlocks::iterator kept, BinaryStream& out) {
  boost::this_thread::interruption_point();
  const std::int64_t blockId = kept->first;
  const std::uint64_t length = kept->second ? kept->second->GetLockedSize() : 0;
  if (length > 0) {
    out.Write(*kept->second, length);
  }
  if (TakeReference(blockId) <= 0) {
    DropKeptBlock(kept);
  }
  return length;
}

void BlockCache::DropKeptBlock(KeptBlocks::iterator kept) {
  const std::uint64_t length = kept->second ? kept->second->GetLockedSize() : 0;
  mKeptBytes -= length;
  if (kept->second && mDecodeAhead) {
    mDecodeAhead->Recycle(std::move(kept->second), length, false);  // wiped and freed off this thread
  }
  mKeptBlocks.erase(kept);
}

void BlockCache::PageBundleToDisk() {
  // First, also with no bundle in memory (the last download failed) when carried reads wait: when it fails, the bundle
  // stays in memory with its counts and the carried ones, and the next switch tries again.
  WriteBackReferenceCounts();
  if (mInMemoryBundleId == INVALID_BUNDLE_ID) {
    return;
  }
  if (++mBundleSwitches % FREE_SPACE_CHECK_INTERVAL == 0) {
    const std::uint64_t free = mFreeSpace(mLocalFs.GetWorkingDirectory());
    if (free < GetDefaultMinimumDiskSpace()) {
      ZEL_LOG_WARN("Low disk space, dropping the block cache's page files {free_bytes=" << free << "}");
      ResetPageDirectory();
    }
  }
  for (const Block& block : mBundleBlocks) {
    const int references = mBundleCounts[block.GetId()];
    boost::this_thread::interruption_point();
    if (references <= 0) {
      ZEL_LOG_DEBUG("Not caching block with no references {block_id=" << block.GetId() << "}");
    } else if (IsBlockPaged(block.GetId())) {
      ZEL_LOG_TRACE("Block is already kept, not keeping it again {block_id=" << block.GetId() << "}");
    } else if (mDamagedBlocks.count(block.GetId()) != 0) {
      ZEL_LOG_TRACE("Block is damaged, not keeping it {block_id=" << block.GetId() << "}");
    } else {
      // A record that cannot be decoded (or paged) fails only its own fetch, which takes its bundle again (or, from
      // a bundle that failed its MD5 check, fails at once: TransformBlock remembers it); the fetch that made this
      // bundle leave memory is another file's.
      try {
        NullStream discard;
        TransformBlock(block, discard, 0);
      } catch (const Exception& e) {
        ZEL_LOG_WARN("Block not paged {block_id=" << block.GetId() << "}: " << e.GetDescription());
      }
    }
  }
  // The counts of the blocks kept go on from the listing's, now the database's own (written just above).
  if (mListingCarried) {
    for (const Block& block : mBundleBlocks) {
      if (IsBlockPaged(block.GetId())) {
        mCarriedCounts[block.GetId()] = mBundleCounts[block.GetId()];
      }
    }
  }
  mInMemoryBundleId = INVALID_BUNDLE_ID;
  mInMemoryDamage.clear();
  mBundleBlocks.clear();
  mBundleCounts.clear();
  DropDecoded();
}

std::uint64_t BlockCache::TransformBlock(const Block& block, BinaryStream& out, int taking) {
  const std::int64_t blockId = block.GetId();
  const auto offset = static_cast<std::uint64_t>(block.GetOffset(true));
  const auto size = static_cast<std::uint64_t>(block.GetSize(true));
  const std::uint64_t available = mBundleBuffer->IsLocked() ? mBundleBuffer->GetLockedSize() : 0;
  // A record outside the bundle is reported by the decoder; its header byte is read only inside.
  const unsigned char header = offset < available ? (*mBundleBuffer)[offset] : 0;
  const bool encrypted = (header & BlockFlags::Encrypted) == BlockFlags::Encrypted;
  // From a bundle that failed its MD5 check: the digest its plaintext must match (looked up before the decoding, so
  // that a failure of the database is not taken for damage); empty for an old backup's block, which has none.
  const bool damagedBundle = !mInMemoryDamage.empty();
  const std::string digest = damagedBundle ? Db().GetBlockSha1(blockId) : std::string();
  // Decoded ahead (same record, with the key): its plaintext or its error, once; or the key its decoder derived.
  std::unique_ptr<Decoded> ahead;
  struct WipedKey {
    DecodeAhead::KeyBytes bytes{};
    ~WipedKey() { explicit_bzero(bytes.data(), bytes.size()); }
  } batchKey;
  bool haveKey = false;
  // The room a result decoded ahead leaves once handed out: made when its plaintext is handed back, else (kept in
  // memory, or a failure meanwhile) given to a waiting decoder when this fetch is done with it.
  struct RoomOwed {
    DecodeAhead* ahead = nullptr;
    ~RoomOwed() {
      if (ahead != nullptr) {
        ahead->WakeForRoom();
      }
    }
  } roomOwed;
  // The plaintext: length bytes of plain from its offset from. A record stored as it is goes out straight from the
  // bundle: a copy through the scratch buffer would double the work of this thread for it. Only a block kept for a
  // later read is copied there first. A record that does not lie inside the bundle is left to the decoder, which
  // reports it.
  bool straight = false;
  const MemoryBuffer* plain = &mDecompressBuffer;
  std::uint64_t from = 0;
  std::uint64_t length = 0;
  try {
    if ((header & BlockFlags::Reserved) == BlockFlags::Reserved) {
      ZEL_THROW(ExCode::AssertFailed, "Not implemented");
    }
    ZEL_LOG_TRACE("Checking block header for encryption. Header: " << static_cast<int>(header));
    if (encrypted) {
      ZEL_LOG_DEBUG("Block " << blockId << " is encrypted. Attempting to decrypt...");
      if (!mMasterKey.IsValid()) {
        ZEL_THROW(ExCode::MissingKey, "Cannot decrypt the file data block. The key is missing.");
      }
    } else {
      ZEL_LOG_TRACE("Block is not encrypted");
    }
    const auto found = mDecoded.find(blockId);
    if (found != mDecoded.end()) {
      const DecodeAhead::Claimed claimed = mDecodeAhead->Claim(*found->second, batchKey.bytes);
      if (claimed == DecodeAhead::Claimed::Decoded && !found->second->unbounded && found->second->length > 0) {
        roomOwed.ahead = mDecodeAhead.get();
      }
      if (found->second->offset == offset && found->second->size == size) {
        haveKey = claimed == DecodeAhead::Claimed::HereWithKey;
        if (claimed == DecodeAhead::Claimed::Decoded) {
          ahead = std::move(found->second);
        }
      }
      if (claimed != DecodeAhead::Claimed::Decoded) {
        mTakenOver.push_back(std::move(found->second));  // its worker may still look at it
      }
      mDecoded.erase(found);
    }
    if (ahead && ahead->error) {
      std::rethrow_exception(ahead->error);
    }
    if (!ahead && header == 0 && offset < available && size > 0 && size <= available - offset) {
      straight = true;
      plain = mBundleBuffer.get();
      from = offset + 1;
      length = size - 1;
    } else {
      // The master key is unwrapped only for a record decoded here: one decoded ahead needs none.
      length = ahead ? ahead->length
                     : DecodeBlock(*mBundleBuffer, offset, size,
                                   encrypted ? CleanString(mMasterKey.Get().Get()) : CleanString(),
                                   haveKey ? batchKey.bytes.data() : nullptr, mDecompressBuffer, mDecryptBuffer);
      if (ahead && ahead->plain) {
        plain = ahead->plain.get();
      }
    }
    if (damagedBundle) {
      CheckBlockDigest(digest, *plain, from, length);
    }
  } catch (const Exception& e) {
    if (!damagedBundle) {
      throw;
    }
    // The bundle's bytes are what they are for the rest of the run: no later fetch loads it again for this block.
    const std::string description =
        "A block of a bundle that failed its MD5 check is damaged: " + e.GetOriginatingDescription() +
        " {block_id=" + std::to_string(blockId) + ", bundle_id=" + std::to_string(mInMemoryBundleId) + "}";
    mDamagedBlocks[blockId] = {ExCode::IntegrityCheck, description};
    ZEL_THROW(ExCode::IntegrityCheck, description);
  }
  ZEL_LOG_TRACE("Block decoded {blockid=" << blockId << ", length=" << length << "}");
  if (length > 0) {
    out.Write(*plain, from, length);
  }
  if (straight) {
    if (ReferenceCount(blockId) - taking >= 1) {
      DecodeBlock(*mBundleBuffer, offset, size, CleanString(), nullptr, mDecompressBuffer, mDecryptBuffer);
      std::unique_ptr<MemoryBuffer> none;
      KeepBlock(blockId, none, mDecompressBuffer, length);
    }
    return length;
  }
  if (ReferenceCount(blockId) - taking >= 1) {
    std::unique_ptr<MemoryBuffer> none;
    KeepBlock(blockId, ahead ? ahead->plain : none, *plain, length);
  }
  // Not kept in memory: done with here.
  if (ahead && ahead->plain) {
    roomOwed.ahead = nullptr;
    mDecodeAhead->Recycle(std::move(ahead->plain), length, !ahead->unbounded);
  }
  return length;
}

void BlockCache::CheckBlockDigest(const std::string& digest, const MemoryBuffer& plain, std::uint64_t from,
                                  std::uint64_t length) {
  if (digest.empty()) {
    return;  // an old backup's block: its file's SHA-512 judges it
  }
  Digest sha1(kBlockSha1Nid);
  if (length > 0) {
    sha1.Update(plain, length, from);
  }
  if (sha1.ToBase64() != digest) {
    ZEL_THROW(ExCode::IntegrityCheck, "its plaintext does not match its digest");
  }
}

void BlockCache::KeepBlock(std::int64_t blockId, std::unique_ptr<MemoryBuffer>& owned, const MemoryBuffer& data,
                           std::uint64_t length) {
  if (mKeepBytes == 0 || mKeptBytes + length > mKeepBytes) {
    ZEL_LOG_TRACE("Transform: caching block on disk {blockid=" << blockId << "}");
    WritePageFile(blockId, data, length);
    return;
  }
  // A result decoded ahead is kept as it is; the restore's own scratch buffer is copied (wiped when freed).
  std::unique_ptr<MemoryBuffer> kept;
  if (length > 0) {
    kept = owned ? std::move(owned)
                 : std::make_unique<MemoryBuffer>(data.RawDataConst(length, 0), length, true,
                                                  MemoryBuffer::kDefaultMaxCapacity, true);
  }
  mKeptBlocks[blockId] = std::move(kept);
  mKeptBytes += length;
  mKeptPeak = std::max(mKeptPeak, mKeptBytes);
}

bool BlockCache::IsBlockPaged(std::int64_t blockId) const {
  return mKeptBlocks.count(blockId) != 0 || mPagedBlocks.count(blockId) != 0;
}

void BlockCache::SetKeepBytes(std::uint64_t bytes) {
  mKeepBytes = bytes;
}

std::uint64_t BlockCache::GetKeptPeakBytes() const {
  return mKeptPeak;
}

}  // namespace zel
