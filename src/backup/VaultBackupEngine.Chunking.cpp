// Block finalisation: every block the read-ahead cut from a file (content-defined chunking, FileReadAhead.h) is
// looked up among the blocks waiting for their bundle or upload and in the vault database by its digest, and
// stored only when new (or when the stored copy is marked bad). Files below 100 bytes stay inline in their record.

#include "backup/VaultBackupEngine.h"

#include "foundation/Checks.h"
#include "foundation/SafeInt.h"
#include "vaultdb/VaultDb.h"

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

namespace zel {

BundleManager::StoredCallback VaultBackupEngine::CountStoredBytes() {
  return [bytes = mFileNewBytes](std::uint64_t stored) { *bytes += stored; };
}

void VaultBackupEngine::WriteFileData(FileReadAhead::Block& block) {
  const std::uint64_t length = block.data->GetLockedSize();
  mActiveFile.mSize += length;
  AddChecked(mReport.mBytesCompleted, length);
  boost::this_thread::interruption_point();
  StoreBlock(block);
  mBundleManager.CloseBundleIfFull(block.remaining);
  mProgressReporter->Tick(false);
}

void VaultBackupEngine::FinalizeBlock(FileReadAhead::File* ahead) {
  if (ahead == nullptr) {
    return;
  }
  // A block cut at a candidate leaves the file's last bytes in the chunker: at the end of a file they come too, as
  // further final blocks.
  FileReadAhead::Block block;
  for (;;) {
    boost::this_thread::interruption_point();
    if (!ahead->NextFinalBlock(block)) {
      return;
    }
    const std::uint64_t length = block.data->GetLockedSize();
    mActiveFile.mSize += length;
    AddChecked(mReport.mBytesCompleted, length);
    if (mActiveFile.GetNumBlocks() == 0 && length < VaultFile::INLINE_DATA_LIMIT) {
      if (mActiveFile.mData.IsLocked()) {
        mActiveFile.mData.Unlock();
      }
      mActiveFile.mData.Write(block.data->RawDataConst(length, 0), length, 0, 0, length);
      mActiveFile.mData.Lock(length, 0);
      *mFileNewBytes += length;
      continue;
    }
    StoreBlock(block);
  }
}

void VaultBackupEngine::StoreBlock(FileReadAhead::Block& block) {
  const std::string& digest = block.sha1;
  int cleanupIndex = static_cast<int>(CURRENT_VERSION_INDEX);
  bool bad = false;
  try {
    std::int64_t block_id = mBundleManager.FindPendingBlockId(digest);
    if (block_id == INVALID_BLOCK_ID) {
      if (mIsLegacyVault) {
        block_id = mVaultDb->FindBlockByLegacyMd5OrSha1(block.md5, digest, cleanupIndex, bad);
      } else {
        block_id = mVaultDb->FindBlockBySha1(digest, cleanupIndex, bad);
      }
      if (block_id == INVALID_BLOCK_ID) {
        block_id = mVaultDb->GetNextBlockId();
        ZEL_LOG_TRACE("De-dupe: No such block, creating {sha1=" << digest << ", block_id=" << block_id << "}");
        mBundleManager.AddBlock(block_id, std::move(block.data), digest, INVALID_BLOCK_ID, CountStoredBytes());
      } else if (bad) {
        const std::int64_t badBlockId = block_id;
        block_id = mVaultDb->GetNextBlockId();
        ZEL_LOG_DEBUG("De-dupe: Found existing bad block in database. Rebasing backup vault on new block data{sha1="
                      << digest << ", bad_block_id=" << badBlockId << ", new_block_id=" << block_id << "}");
        mBundleManager.AddBlock(block_id, std::move(block.data), digest, badBlockId, CountStoredBytes());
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
