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
#include "restore/FileContentWriters.h"
#include "restore/FileWriteBehind.h"
#include "restore/RestoreEngineReport.h"
#include "vaultdb/VaultDb.h"

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <optional>
#include <system_error>

namespace zel {
namespace {

constexpr int kSha512Nid = 674;
constexpr std::uint64_t kDigestStagingSize = 5120;
// A file written alongside others starts with room for its recorded size up to this; a block larger grows it.
constexpr std::uint64_t kContentReserveMax = 2ull << 20;
// Block positions read at once for the files ahead of the walk, at most (one query for a few hundred small files,
// about 80 KiB of lists) and at least.
constexpr std::size_t kBlockListPositionsMost = 2048;
constexpr std::size_t kBlockListPositionsLeast = 16;

}  // namespace

bool VaultRestoreEngine::RestoreFile(VaultFile& item, const Path& destination, Path& temporary, Path& old,
                                     bool& movedAside) {
  // In a folder this run made nothing is looked at: an entry there under the item's name can only have come while
  // the run went on, and the rename that never replaces keeps it as it keeps any that comes after this look.
  if (!mOverwriteFiles && !mDestination.HoldsFolderMadeEmpty(destination) && mDestination.Exists(destination)) {
    ZEL_LOG_INFO("Skipping existing file per restore settings {filename=\"" << destination << "\"}");
    mDestination.RemoveLeftover(temporary);
    ReleaseUnreadBlocks(item);
    return true;
  }
  // Where one sync of the file system does what a sync of each file would, the file waits, verified, for the one
  // sync of its batch (PlacePendingFiles).
  const bool waits = mDestination.SyncsWholeFileSystemOf(temporary);
  // Its folder is kept for the batch before anything is made in it.
  const std::size_t folder = waits ? PendingFolderOf(destination) : 0;
  bool attributesSet = false;
  std::string digest;
  std::vector<FileReassemblyInfo> blocks;
  if (!item.mHasInlineData) {
    BlockListOf(item, blocks);
  }
  // A file of one piece that waits anyway is written on a thread of its own, beside the next ones.
  if (waits && (item.mHasInlineData || blocks.size() == 1) && ContentWriters() != nullptr) {
    WriteAlongside(item, blocks, destination, temporary, old, folder);
    return true;
  }
  if (item.mHasInlineData) {
    ZEL_LOG_INFO("Restoring file from in-line data {filename=" << temporary << "}");
    attributesSet = RestoreInlineFile(item, temporary, digest, !waits);
  } else {
    std::shared_ptr<EndedBehind> endedBehind;
    try {
      attributesSet = RestoreDedupedFile(item, temporary, blocks, digest, !waits, waits ? &endedBehind : nullptr);
    }
    ZEL_CATCH_LOG_AND_RETHROW()
    if (endedBehind) {
      ZEL_LOG_DEBUG("Ending behind the walk, waiting to take its name {filename=" << destination << "}");
      AddPendingFile(item, destination, temporary, old, false, nullptr, folder, std::move(endedBehind));
      return true;
    }
  }
  ZEL_LOG_DEBUG("digest string: " << digest);
  if (waits && digest == item.mDigest) {
    ZEL_LOG_DEBUG("Verified, waiting to take its name {filename=" << destination << "}");
    AddPendingFile(item, destination, temporary, old, attributesSet, nullptr, folder, nullptr);
    return true;
  }
  const bool verified = DataIntegrityCheck(item, digest, destination, temporary, old, movedAside);
  // The recorded attributes and times belong to the recorded content: content that failed its check gets none.
  // Verified content has them from the open file already. A time its file system refused there is not tried again
  // by name, where by now anyone who may write to the folder could have put another entry.
  if (verified && !attributesSet) {
    ZEL_LOG_WARN("A restored file keeps the time of its restore {filename=" << destination << "}");
  }
  return verified;
}

std::size_t VaultRestoreEngine::PendingFolderOf(const Path& destination) {
  Path folder = destination.GetParent();
  if (!folder.IsRoot()) {
    folder.RemoveTrailingSeparator();
  }
  // The walk comes back to a folder now and then (its items come in file order): its entry stays the one, as long as
  // the folder held there now is the one the entry was made for. Files made in a folder that took the place of
  // another are placed (or removed) through their own folder, not through the one that went.
  const AbstractFs::FolderIdentity held = mDestination.HeldFolderIdentity();
  for (std::size_t i = mPendingFolders.size(); i > 0; --i) {
    const KeptFolder& kept = mPendingFolders[i - 1];
    if (kept.path == folder && kept.identity.known == held.known && kept.identity.device == held.device &&
        kept.identity.inode == held.inode) {
      return i - 1;
    }
  }
  mPendingFolders.emplace_back(mDestinationFs, folder, held, mDestination.KeepHeldFolder());
  return mPendingFolders.size() - 1;
}

void VaultRestoreEngine::AddPendingFile(const VaultFile& item, const Path& destination, Path& temporary, Path& old,
                                        bool attributesSet, FileContentWriters::JobPtr job, std::size_t folder,
                                        std::shared_ptr<EndedBehind> behind) {
  PendingFile file;
  file.folder = folder;
  file.fullPath = item.mFullPath;
  file.attributes = item.mAttributes;
  file.size = item.mSize;
  file.destination = destination;
  file.temporary = temporary;
  file.old = old;
  file.attributesSet = attributesSet;
  file.expectedDigest = item.mDigest;
  file.job = std::move(job);
  file.behind = std::move(behind);
  mPendingTemporaries.insert(temporary.ToString());
  mPending.push_back(std::move(file));
  mPendingBytes = SafeInt<std::uint64_t>(mPendingBytes) + item.mSize;
  // The batch owns the temporary now: a failure of this item after this point leaves it to the batch.
  temporary.Clear();
  old.Clear();
}

void VaultRestoreEngine::WriteAlongside(VaultFile& item, const std::vector<FileReassemblyInfo>& blocks,
                                        const Path& destination, Path& temporary, Path& old, std::size_t folder) {
  ZEL_LOG_INFO("Restoring file alongside others {filename=" << temporary << "}");
  // The plaintext first: a block that cannot be had leaves nothing made. The buffer grows to what the block holds.
  auto content = std::make_unique<MemoryBuffer>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(item.mSize, 1), kContentReserveMax),
      MemoryBuffer::kDefaultMaxCapacity, true);
  std::uint64_t length = 0;
  if (item.mHasInlineData) {
    length = item.mSize;
    if (length > 0) {
      content->Write(item.mData, 0, 0, length);
    }
  } else {
    MemoryStream captured(*content);
    const std::uint64_t got = mBundleManager.GetBlock(blocks.front(), captured);
    ++mItemBlocksRead;
    length = captured.GetPosition();
    TickBlockRead(got);
  }
  content->Lock(length, 0);
  auto job = std::make_shared<FileContentWriters::Job>(nullptr, std::move(content), item.mAttributes, item.mDigest);
  // The file is made by the writer, exclusively, by the descriptor kept of the folder checked for it (the held one,
  // as the walk would make it: see RestoreDestination::CreateWaitingFile); a name taken comes back to the walk
  // (CollectWrittenFiles). The descriptor stays open until the batch is placed, after its jobs are done.
  job->make = [fs = mDestinationFs, descriptor = mPendingFolders[folder].descriptor,
               made = temporary]() -> std::unique_ptr<DestinationFileStream> {
    AbstractFileRefPtr ref = fs->CreateAt(descriptor, made, AccessMode::WritePrivate);
    return ref ? std::make_unique<DestinationFileStream>(*fs, std::move(ref)) : nullptr;
  };
  mGatheredJobs.push_back(job);
  mGatheredBytes += job->size;
  AddPendingFile(item, destination, temporary, old, false, std::move(job), folder, nullptr);
  if (mGatheredJobs.size() >= GATHERED_JOBS_MAX || mGatheredBytes >= GATHERED_BYTES_MAX) {
    SubmitGatheredJobs();
  }
}

void VaultRestoreEngine::SubmitGatheredJobs() {
  if (mGatheredJobs.empty()) {
    return;
  }
  std::vector<FileContentWriters::JobPtr> jobs;
  jobs.swap(mGatheredJobs);
  mGatheredBytes = 0;
  // Throws nothing: a job it cannot queue is done with its failure, which fails its file when the batch is placed.
  mContentWriters->Submit(jobs);
}

FileContentWriters* VaultRestoreEngine::ContentWriters() {
  if (!mContentWriters && !mContentWritersRefused) {
    try {
      if (mSeams.fileWriters < 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no writer threads");
      }
      mContentWriters = std::make_unique<FileContentWriters>(
          mSeams.fileWriters > 0 ? mSeams.fileWriters : FileContentWriters::DefaultCount());
    } catch (const std::exception& e) {
      // The walk writes every file itself, as it does where files do not wait.
      ZEL_LOG_WARN("No threads to write restored files beside the walk: " << e.what());
      mContentWritersRefused = true;
    }
  }
  return mContentWriters.get();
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
  // A file that waits gets its check when its folder is reached again before its name (PlacePendingFiles).
  DestinationFileStream file(*mDestinationFs,
                             sync ? mDestination.CreateFile(path) : mDestination.CreateWaitingFile(path));
  if (size > 0) {
    file.Write(item.mData, 0, size);
  }
  return FinishRestoredContent(file, item.mAttributes, digest == item.mDigest, sync);
}

VaultRestoreEngine::EndedBehind::EndedBehind(std::unique_ptr<DestinationFileStream> file,
                                             const BasicFileAttributes& attributes, std::string expectedDigest)
    : file(std::move(file)), sha512(kSha512Nid), attributes(attributes), expectedDigest(std::move(expectedDigest)) {}

void VaultRestoreEngine::EndedBehind::Finish(const std::exception_ptr& writeFailure) noexcept {
  try {
    if (writeFailure) {
      std::rethrow_exception(writeFailure);
    }
    digest = sha512.ToBase64();
    attributesSet = FinishRestoredContent(*file, attributes, digest == expectedDigest, /*sync=*/false);
  } catch (...) {
    failure = std::current_exception();
  }
  // Closed (or, after a failure, closed now) whatever happened.
  try {
    file.reset();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the stream's destructor only logs
  }
  const std::lock_guard<std::mutex> lock(endMutex);
  ended = true;
  endSignal.notify_all();
}

void VaultRestoreEngine::EndedBehind::AwaitEnd() {
  std::unique_lock<std::mutex> lock(endMutex);
  endSignal.wait(lock, [this] { return ended; });
}

bool VaultRestoreEngine::RestoreDedupedFile(VaultFile& item, const Path& path,
                                            const std::vector<FileReassemblyInfo>& blocks, std::string& digest,
                                            bool sync, std::shared_ptr<EndedBehind>* endedBehind) {
  ZEL_LOG_INFO("Restoring file from blocks {filename=" << path << "}");
  if (item.IsDirectory()) {
    ZEL_THROW(ExCode::AssertFailed, "Directories should be detected and created elsewhere");
  }
  try {
    auto file = std::make_unique<DestinationFileStream>(
        *mDestinationFs, sync ? mDestination.CreateFile(path) : mDestination.CreateWaitingFile(path));
    ZEL_LOG_DEBUG("Opened: " << path);
    // A file of several blocks is digested and written behind, each on a thread of its own: the next block is
    // fetched meanwhile.
    FileWriteBehind* behind = nullptr;
    std::shared_ptr<EndedBehind> writing;
    std::optional<DigestStream> digesting;
    if (blocks.size() > 1) {
      writing = std::make_shared<EndedBehind>(std::move(file), item.mAttributes, item.mDigest);
      behind = &WriteBehind();
      behind->Begin(*writing->file, &writing->sha512);
    } else {
      digesting.emplace(kSha512Nid, *file, DigestStreamMode::Write, kDigestStagingSize);
    }
    try {
      for (const FileReassemblyInfo& block : blocks) {
        ZEL_LOG_TRACE("Block ID: " << block.mBlockId);
        boost::this_thread::interruption_point();
        ZEL_LOG_TRACE("Writing block to file {blockid=" << block.mBlockId << ", file=" << path << "}");
        std::uint64_t length = 0;
        if (behind != nullptr) {
          std::uint64_t offset = 0;
          MemoryBuffer& buffer = behind->Buffer(offset);
          MemoryStream captured(buffer, offset);
          captured.Seek(0, SeekOrigin::End);
          length = mBundleManager.GetBlock(block, captured);
          ++mItemBlocksRead;
          buffer.Lock(captured.GetPosition(), 0);
          behind->Submit();
        } else {
          length = mBundleManager.GetBlock(block, *digesting);
          ++mItemBlocksRead;
        }
        TickBlockRead(length);
        ZEL_LOG_TRACE("{restored=" << mReport.mBytesRestored << ", completed=" << mBytesCompleted
                                   << ", remaining=" << mBytesRemaining << "}");
      }
      if (behind != nullptr && endedBehind != nullptr) {
        // Its batch waits for it anyway: the walk goes on with the next file, and the file's outcome is taken when
        // the batch is placed.
        behind->EndBehind([writing](const std::exception_ptr& failure) { writing->Finish(failure); });
        *endedBehind = std::move(writing);
        return false;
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
    digest = writing ? writing->sha512.ToBase64() : digesting->ToBase64();
    return FinishRestoredContent(writing ? *writing->file : *file, item.mAttributes, digest == item.mDigest, sync);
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

void VaultRestoreEngine::TickBlockRead(std::uint64_t length) {
  // Progress only: the walk sets the exact totals when the item is done.
  mReport.mBytesRestored = SafeInt<std::uint64_t>(mReport.mBytesRestored) + length;
  mBytesCompleted = SafeInt<std::uint64_t>(mBytesCompleted) + length;
  mBytesRemaining = mBytesRemaining > length ? mBytesRemaining - length : 0;
  mItemBytesTicked = SafeInt<std::uint64_t>(mItemBytesTicked) + length;
  mProgressReporter->Tick(false);
}

void VaultRestoreEngine::ReleaseUnreadBlocks(const VaultFile& item) {
  if (item.mType != VaultFileType::File || item.mHasInlineData) {
    return;
  }
  std::vector<FileReassemblyInfo> blocks;
  BlockListOf(item, blocks);
  for (std::size_t i = mItemBlocksRead; i < blocks.size(); ++i) {
    mBundleManager.GetBlockCache().ReleaseBlock(blocks[i].mBlockId);
  }
  mItemBlocksRead = blocks.size();
}

void VaultRestoreEngine::BlockListOf(const VaultFile& item, std::vector<FileReassemblyInfo>& blocks) {
  const bool sameDb = mBlockListsDb.lock() == mVaultDb;
  if (!sameDb || !mBlockLists.Covers(item.mFileId)) {
    // A run holds the files that follow in id order, restored or not: after a run the walk used little of (a
    // selection spread thin over the ids) the next one is shorter, after one it used most of a longer one.
    if (!sameDb || mBlockListsBound == 0) {
      mBlockListsBound = kBlockListPositionsMost;
    } else if (mBlockListsUsed * 2 >= mBlockLists.mPositions.size()) {
      mBlockListsBound = std::min(mBlockListsBound * 2, kBlockListPositionsMost);
    } else {
      mBlockListsBound = std::max(mBlockListsBound / 2, kBlockListPositionsLeast);
    }
    mBlockListsUsed = 0;
    Db().GetReassemblyInfoFromFileId(item.mFileId, mBlockListsBound, mBlockLists);
    mBlockListsDb = mVaultDb;
  }
  mBlockLists.Get(item.mFileId, blocks);
  mBlockListsUsed += blocks.size();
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
  KeepFailedContent(destination, temporary, item.mDigest, digest);
  return false;
}

void VaultRestoreEngine::KeepFailedContent(const Path& destination, Path& temporary, const std::string& expected,
                                           const std::string& calculated) {
  // A name too: given only while the folder is still where the item goes.
  EnsureStillInPlace(destination);
  const Path failed = mDestination.ShortenedNameBeside(destination, INTEGRITY_FAILED_SUFFIX);
  mDestination.RemoveIfExists(failed);
  mDestination.Rename(temporary, failed);
  temporary.Clear();
  ZEL_LOG_ERROR("Data integrity check failed {file=" << destination << ", expected_hash=" << expected
                                                     << ", calculated_hash=" << calculated << "}");
  mReport.AddError(RestoreErrorType::FileIntegrityCheckFailed, destination.ToString());
}

}  // namespace zel
