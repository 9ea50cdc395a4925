// Restoring one regular file: its content written to the temporary name while its SHA-512 is computed, from the
// in-line data of its record or block by block from the block cache; then the digest check and the renames that put
// verified content in place, or keep failed content under a name of its own.

#include "restore/VaultRestoreEngine.h"
#include "crypto/Digest.h"
#include "crypto/DigestStream.h"
#include "foundation/Checks.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "foundation/SafeInt.h"
#include "restore/DestinationFileStream.h"
#include "restore/FileWriteBehind.h"
#include "restore/RestoreEngineReport.h"
#include "vaultdb/VaultDb.h"

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

namespace zel {
namespace {

constexpr int kSha512Nid = 674;
constexpr std::uint64_t kDigestStagingSize = 5120;

}  // namespace

bool VaultRestoreEngine::RestoreFile(VaultFile& item, const Path& destination, Path& temporary, Path& old,
                                     bool& movedAside) {
  if (!mOverwriteFiles && mDestination.Exists(destination)) {
    ZEL_LOG_INFO("Skipping existing file per restore settings {filename=\"" << destination << "\"}");
    ReleaseUnreadBlocks(item);
    return true;
  }
  // Where one sync of the file system does what a sync of each file would, the file waits, verified, for the one
  // sync of its batch (PlacePendingFiles).
  const bool waits = mDestination.SyncsWholeFileSystemOf(temporary);
  bool attributesSet = false;
  std::string digest;
  if (item.mHasInlineData) {
    ZEL_LOG_INFO("Restoring file from in-line data {filename=" << temporary << "}");
    attributesSet = RestoreInlineFile(item, temporary, digest, !waits);
  } else {
    std::vector<FileReassemblyInfo> blocks;
    Db().GetReassemblyInfoForFileId(item.mFileId, blocks);
    try {
      attributesSet = RestoreDedupedFile(item, temporary, blocks, digest, !waits);
    }
    ZEL_CATCH_LOG_AND_RETHROW()
  }
  ZEL_LOG_DEBUG("digest string: " << digest);
  if (waits && digest == item.mDigest) {
    ZEL_LOG_DEBUG("Verified, waiting to take its name {filename=" << destination << "}");
    PendingFile file;
    file.fullPath = item.mFullPath;
    file.attributes = item.mAttributes;
    file.size = item.mSize;
    file.destination = destination;
    file.temporary = temporary;
    file.old = old;
    file.attributesSet = attributesSet;
    mPendingTemporaries.insert(temporary.ToString());
    mPending.push_back(std::move(file));
    mPendingBytes = SafeInt<std::uint64_t>(mPendingBytes) + item.mSize;
    // The batch owns the temporary now: a failure of this item after this point leaves it to the batch.
    temporary.Clear();
    old.Clear();
    return true;
  }
  const bool verified = DataIntegrityCheck(item, digest, destination, temporary, old, movedAside);
  // The recorded attributes and times belong to the recorded content: content that failed its check gets none.
  if (verified) {
    ZEL_LOG_DEBUG("setting attributes for " << destination);
    mDestination.SetAttributes(destination, item.mAttributes);
  }
  return verified;
}

bool VaultRestoreEngine::RestoreInlineFile(VaultFile& item, const Path& path, std::string& digest, bool sync) {
  const std::uint64_t size = item.mSize;
  Digest sha512(kSha512Nid);
  if (size > 0) {
    sha512.Update(item.mData, size);
  }
  digest = sha512.ToBase64();
  // Made in its held folder (the file system's OpenAt), not through its whole-file transfer, which would delete
  // "<path>.meta.json".
  DestinationFileStream file(*mDestinationFs, mDestination.CreateFile(path));
  if (size > 0) {
    file.Write(item.mData, 0, size);
  }
  return FinishContent(file, item, digest, sync);
}

bool VaultRestoreEngine::RestoreDedupedFile(VaultFile& item, const Path& path,
                                            const std::vector<FileReassemblyInfo>& blocks, std::string& digest,
                                            bool sync) {
  ZEL_LOG_INFO("Restoring file from blocks {filename=" << path << "}");
  if (item.IsDirectory()) {
    ZEL_THROW(ExCode::AssertFailed, "Directories should be detected and created elsewhere");
  }
  try {
    DestinationFileStream file(*mDestinationFs, mDestination.CreateFile(path));
    DigestStream digesting(kSha512Nid, file, DigestStreamMode::Write, kDigestStagingSize);
    ZEL_LOG_DEBUG("Opened: " << path);
    // A file of several blocks is digested and written behind, each on a thread of its own: the next block is
    // fetched meanwhile.
    FileWriteBehind* behind = blocks.size() > 1 ? &WriteBehind() : nullptr;
    Digest sha512(kSha512Nid);
    if (behind != nullptr) {
      behind->Begin(file, &sha512);
    }
    try {
      for (const FileReassemblyInfo& block : blocks) {
        ZEL_LOG_TRACE("Block ID: " << block.mBlockId);
        boost::this_thread::interruption_point();
        ZEL_LOG_TRACE("Writing block to file {blockid=" << block.mBlockId << ", file=" << path << "}");
        std::uint64_t length = 0;
        if (behind != nullptr) {
          MemoryBuffer& buffer = behind->Buffer();
          MemoryStream captured(buffer);
          length = mBundleManager.GetBlock(block, captured);
          ++mItemBlocksRead;
          buffer.Lock(captured.GetPosition(), 0);
          behind->Submit();
        } else {
          length = mBundleManager.GetBlock(block, digesting);
          ++mItemBlocksRead;
        }
        // Progress only: the walk sets the exact totals when the item is done.
        mReport.mBytesRestored = SafeInt<std::uint64_t>(mReport.mBytesRestored) + length;
        mBytesCompleted = SafeInt<std::uint64_t>(mBytesCompleted) + length;
        mBytesRemaining = mBytesRemaining > length ? mBytesRemaining - length : 0;
        mItemBytesTicked = SafeInt<std::uint64_t>(mItemBytesTicked) + length;
        mProgressReporter->Tick(false);
        ZEL_LOG_TRACE("{restored=" << mReport.mBytesRestored << ", completed=" << mBytesCompleted
                                   << ", remaining=" << mBytesRemaining << "}");
      }
      if (behind != nullptr) {
        behind->End();
      }
    } catch (...) {
      // The file and its digest are the writing thread's until it has let go of them.
      if (behind != nullptr) {
        behind->Abandon();
      }
      throw;
    }
    ZEL_LOG_INFO("Restore intermediate file {filename=" << path << "}");
    digest = behind != nullptr ? sha512.ToBase64() : digesting.ToBase64();
    return FinishContent(file, item, digest, sync);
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
    ZEL_THROW(ExCode::WriteFailed, e.what());
  }
}

bool VaultRestoreEngine::FinishContent(DestinationFileStream& file, const VaultFile& item, const std::string& digest,
                                       bool sync) {
  bool attributesSet = false;
  if (digest == item.mDigest) {
    file.ApplyOwnerAndMode(item.mAttributes);
    attributesSet = !sync && file.ApplyModificationTime(item.mAttributes);
  }
  if (sync || digest != item.mDigest) {
    file.Sync();
  }
  file.Close();
  return attributesSet;
}

void VaultRestoreEngine::ReleaseUnreadBlocks(const VaultFile& item) {
  if (item.mType != VaultFileType::File || item.mHasInlineData) {
    return;
  }
  std::vector<FileReassemblyInfo> blocks;
  Db().GetReassemblyInfoForFileId(item.mFileId, blocks);
  for (std::size_t i = mItemBlocksRead; i < blocks.size(); ++i) {
    mBundleManager.GetBlockCache().ReleaseBlock(blocks[i].mBlockId);
  }
  mItemBlocksRead = blocks.size();
}

FileWriteBehind& VaultRestoreEngine::WriteBehind() {
  if (!mWriteBehind) {
    mWriteBehind = std::make_unique<FileWriteBehind>();
  }
  return *mWriteBehind;
}

bool VaultRestoreEngine::DataIntegrityCheck(VaultFile& item, const std::string& digest, const Path& destination,
                                            Path& temporary, Path& old, bool& movedAside) {
  if (digest == item.mDigest) {
    PutInPlace(destination, temporary, old, movedAside);
    ZEL_LOG_INFO("Successfully restored with data integrity {filename=" << destination << "}");
    return true;
  }
  const Path failed = destination + std::string(INTEGRITY_FAILED_SUFFIX);
  mDestination.RemoveIfExists(failed);
  mDestination.Rename(temporary, failed);
  ZEL_LOG_ERROR("Data integrity check failed {file=" << destination << ", expected_hash=" << item.mDigest
                                                     << ", calculated_hash=" << digest << "}");
  mReport.AddError(RestoreErrorType::FileIntegrityCheckFailed, destination.ToString());
  return false;
}

}  // namespace zel
