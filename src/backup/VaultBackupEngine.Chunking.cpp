// Chunking and block finalisation: each file's bytes go through the content-defined chunker; every block it cuts
// is digested and looked up among the blocks waiting for upload and in the vault database, and stored only when
// new (or when the stored copy is marked bad). Files below 100 bytes stay inline in their record.

#include "backup/VaultBackupEngine.h"

#include "foundation/Checks.h"
#include "foundation/SafeInt.h"
#include "os/MetricsTimer.h"
#include "vaultdb/VaultDb.h"

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

namespace zel {

void VaultBackupEngine::SetupBoundaryFunctionForActiveFile() {
  std::int32_t minimum = 0;
  std::int32_t divisor = 0;
  std::int32_t maximum = 0;
  mVaultConstants->GetBoundaryParameters(ChunkingExtension(mActiveFile.mName), minimum, divisor, maximum);
  mChunker.SetParameters(static_cast<std::uint64_t>(minimum), static_cast<std::uint64_t>(divisor),
                         static_cast<std::uint64_t>(maximum));
  mChunker.Reset();
}

void VaultBackupEngine::WriteFileData(const unsigned char* data, std::uint64_t length, std::uint64_t remaining) {
  mActiveFile.mSize += length;
  AddChecked(mReport.mBytesCompleted, length);
  while (length > 0) {
    boost::this_thread::interruption_point();
    bool boundary = false;
    {
      MetricsTimer timer("Rabin Boundary");
      boundary = mChunker.AddData(data, length);
    }
    if (boundary) {
      FinalizeBlock(false);
      mBundleManager.CloseBundleIfFull(remaining);
    }
    mProgressReporter->Tick(false);
  }
}

void VaultBackupEngine::FinalizeBlock(bool final) {
  // A block cut at a candidate leaves the file's last bytes in the chunker: at the end of a file they are taken
  // too, as further blocks, until nothing is pending.
  do {
    boost::this_thread::interruption_point();
    const MemoryBuffer& block = mChunker.GetBlock();
    const std::uint64_t length = block.GetLockedSize();
    if (length == 0) {
      continue;
    }
    if (final && mActiveFile.GetNumBlocks() == 0 && length < VaultFile::INLINE_DATA_LIMIT) {
      if (mActiveFile.mData.IsLocked()) {
        mActiveFile.mData.Unlock();
      }
      mActiveFile.mData.Write(block.RawDataConst(length, 0), length, 0, 0, length);
      mActiveFile.mData.Lock(length, 0);
      mFileNewBytes += length;
      continue;
    }
    StoreBlock(block, length);
  } while (final && mChunker.IsTailPending());
}

void VaultBackupEngine::StoreBlock(const MemoryBuffer& block, std::uint64_t length) {
  mBlockDigest.Update(block, length);
  const std::string digest = mBlockDigest.ToBase64();
  int cleanupIndex = static_cast<int>(CURRENT_VERSION_INDEX);
  bool bad = false;
  try {
    std::int64_t block_id = mBundleManager.FindPendingBlockId(digest);
    if (block_id == INVALID_BLOCK_ID) {
      if (mIsLegacyVault) {
        mLegacyDigest.Update(block, length);
        block_id = mVaultDb->FindBlockByLegacyMd5OrSha1(mLegacyDigest.ToHex(), digest, cleanupIndex, bad);
      } else {
        block_id = mVaultDb->FindBlockBySha1(digest, cleanupIndex, bad);
      }
      if (block_id == INVALID_BLOCK_ID) {
        block_id = mVaultDb->GetNextBlockId();
        ZEL_LOG_TRACE("De-dupe: No such block, creating {sha1=" << digest << ", block_id=" << block_id << "}");
        mFileNewBytes += mBundleManager.AddBlock(block_id, block, digest, INVALID_BLOCK_ID);
      } else if (bad) {
        const std::int64_t badBlockId = block_id;
        block_id = mVaultDb->GetNextBlockId();
        ZEL_LOG_DEBUG("De-dupe: Found existing bad block in database. Rebasing backup vault on new block data{sha1="
                      << digest << ", bad_block_id=" << badBlockId << ", new_block_id=" << block_id << "}");
        mFileNewBytes += mBundleManager.AddBlock(block_id, block, digest, badBlockId);
        mCleanupNeeded = true;
      } else {
        ZEL_LOG_DEBUG("De-dupe: Found existing block in database {sha1=" << digest << ", block_id=" << block_id << "}");
      }
    } else {
      ZEL_LOG_DEBUG("De-dupe: Found existing block in memory {sha1=" << digest << ", block_id=" << block_id << "}");
    }
    ZEL_ASSERT(zel::INVALID_BLOCK_ID != block_id);
    // A block found with another cleanup index is no longer current: the file's commit makes it current again.
    mActiveFile.AddBlockId(block_id, cleanupIndex != CURRENT_VERSION_INDEX);
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, "zel::VaultBackupEngine::FinalizeBlock", __LINE__,
                                                       ExCode::Rethrown, std::string()));
    throw;
  }
}

}  // namespace zel
