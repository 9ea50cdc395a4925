// The block cache's page files: the private page folder under the cache directory (made afresh by the first fetch,
// dropped when space runs low, removed with the cache), the page files written there whole and read back at the
// length written, and their removal off the restore's thread once no later read needs them (BlockCache.h, "Page
// files" and "Removal"). The Linux system calls are in BlockCache.Linux.cpp.

#include "bundles/BlockCache.PageFiles.h"

#include "foundation/BinaryStream.h"
#include "foundation/Checks.h"
#include "foundation/RawMemoryStream.h"
#include "vaultdb/Block.h"

#include <boost/format.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/locks.hpp>

#include <algorithm>
#include <exception>

namespace zel {
namespace {

// Whether something is at the path, and whether it is a real folder (not a link to one).
bool StatPageEntry(WindowsFs& fs, const Path& path, bool& realDirectory) {
  FileStat stat;
  if (!fs.Stat(path, stat)) {
    return false;
  }
  realDirectory = stat.mIsDirectory && !stat.mIsSymlink && !stat.mIsJunction;
  return true;
}

}  // namespace

bool BlockCache::PageRemover::Queue(int folder, std::int64_t blockId) {
  boost::lock_guard<boost::mutex> lock(mutex);
  if (waiting.size() >= PAGE_REMOVALS_QUEUED) {
    return false;
  }
  if (!thread.joinable()) {
    try {
      thread = boost::thread([this] { Run(); });
    } catch (const boost::thread_resource_error&) {
      return false;
    }
  }
  waiting.emplace_back(folder, blockId);
  queued.notify_one();
  return true;
}

bool BlockCache::PageRemover::Pending(std::int64_t blockId) {
  boost::lock_guard<boost::mutex> lock(mutex);
  return removing == blockId ||
         std::any_of(waiting.begin(), waiting.end(), [blockId](const auto& entry) { return entry.second == blockId; });
}

void BlockCache::PageRemover::Finish() noexcept {
  boost::this_thread::disable_interruption noInterruption;
  try {
    boost::unique_lock<boost::mutex> lock(mutex);
    while (!waiting.empty() || removing != INVALID_BLOCK_ID) {
      done.wait(lock);
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): only a failing lock gets here
  }
}

void BlockCache::PageRemover::Stop() noexcept {
  boost::this_thread::disable_interruption noInterruption;
  Finish();
  try {
    {
      boost::lock_guard<boost::mutex> lock(mutex);
      stopping = true;
      queued.notify_one();
    }
    if (thread.joinable()) {
      thread.join();
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): only a failing lock or join gets here
  }
}

void BlockCache::PageRemover::Run() {
  boost::this_thread::disable_interruption noInterruption;
  boost::unique_lock<boost::mutex> lock(mutex);
  for (;;) {
    while (waiting.empty() && !stopping) {
      queued.wait(lock);
    }
    if (waiting.empty()) {
      return;
    }
    const auto [folder, blockId] = waiting.front();
    waiting.pop_front();
    removing = blockId;
    lock.unlock();
    if (observer) {
      observer(blockId);
    }
    try {
      fs.DeleteAt(folder, ConstructBlockFilename(blockId));
    } catch (const Exception& e) {
      ZEL_LOG_WARN("A page file no longer needed stays {block_id=" << blockId << "}: " << e.GetDescription());
    } catch (const std::exception& e) {
      ZEL_LOG_WARN("A page file no longer needed stays {block_id=" << blockId << "}: " << e.what());
    }
    lock.lock();
    removing = INVALID_BLOCK_ID;
    if (waiting.empty()) {
      done.notify_all();
    }
  }
}

void BlockCache::SetPageRemovalObserver(PageRemovalObserver observer) {
  mPageRemovalObserver = std::move(observer);
}

void BlockCache::FinishPageRemovals() {
  if (mPageRemover) {
    mPageRemover->Finish();
  }
}

void BlockCache::RemovePageFile(std::int64_t blockId, bool rethrow) {
  // The reference is taken: the page file goes with it, a stop notwithstanding.
  boost::this_thread::disable_interruption noInterruption;
  if (!mPageRemover) {
    mPageRemover = std::make_unique<PageRemover>(mLocalFs, mPageRemovalObserver);
  }
  if (mPageRemover->Queue(mPageFolder, blockId)) {
    mPagedBlocks.erase(blockId);
    return;
  }
  try {
    mLocalFs.DeleteAt(mPageFolder, ConstructBlockFilename(blockId));
    mPagedBlocks.erase(blockId);
  } catch (const Exception& e) {
    if (rethrow) {
      throw;
    }
    ZEL_LOG_WARN("A page file no longer needed stays {block_id=" << blockId << "}: " << e.GetDescription());
  }
}

Path BlockCache::ConstructBlockFilename(std::int64_t blockId) {
  ZEL_ASSERT(blockId != zel::INVALID_BLOCK_ID);
  return Path(PAGE_DIRECTORY) / Path(boost::str(boost::format("%08u.bin") % blockId));
}

// The page folder is the cache's own (emptied when it is made): the page files in it are those it wrote and has not
// removed, so it asks its record of them rather than the disk at every fetch.
bool BlockCache::IsBlockOnDisk(std::int64_t blockId) {
  return mPagedBlocks.count(blockId) != 0;
}

bool BlockCache::GetBlockFromDisk(const Block& block, BinaryStream& out, std::uint64_t& length) {
  boost::this_thread::interruption_point();
  const std::int64_t blockId = block.GetId();
  const Path path = ConstructBlockFilename(blockId);
  // The length written is known: the file is read at it, and only a file of that length is served. The decoding's
  // scratch buffer takes it (this thread decodes nothing meanwhile), cleaned when it goes as for a decoded block.
  length = mPagedBlocks.at(blockId);
  if (mDecompressBuffer.IsLocked()) {
    mDecompressBuffer.Unlock();
  }
  try {
    ReadPageFile(mPageFolder, path, length > 0 ? mDecompressBuffer.RawData(length, 0) : nullptr, length);
  } catch (const Exception& e) {
    // What was read cannot be trusted: the block is no longer kept, and the fetch decodes it from its bundle as a
    // block never paged. Its count is left as it is (carried or listed): no reference was taken.
    ZEL_LOG_WARN("A page file cannot be read back, its block is decoded from its bundle again {block_id="
                 << blockId << "}: " << e.GetDescription());
    mPagedBlocks.erase(blockId);
    try {
      RemoveUnreadablePageFile(mPageFolder, path);
    } catch (const Exception& removal) {
      ZEL_LOG_WARN("An unreadable page file stays {block_id=" << blockId << "}: " << removal.GetDescription());
    }
    length = 0;
    return false;
  }
  mDecompressBuffer.Lock(length, 0);
  if (length > 0) {
    out.Write(mDecompressBuffer, length);
  }
  const int references = TakeReference(blockId);
  ZEL_LOG_DEBUG("Block reference count {block_id=" << blockId << ", references=" << references << "}");
  if (references == 0) {
    ZEL_LOG_TRACE("Done with block, purging from cache {block_id=" << blockId << ", filename=" << path << "}");
    // The fetch has taken its reference: a page file that stays is the destructor's to remove, not a failed fetch.
    RemovePageFile(blockId, false);
  }
  return true;
}

void BlockCache::WritePageFile(std::int64_t blockId, const MemoryBuffer& data, std::uint64_t length) {
  // A name is not written while its earlier file waits for its removal, which would take the new one.
  if (mPageRemover && mPageRemover->Pending(blockId)) {
    mPageRemover->Finish();
  }
  const Path target = ConstructBlockFilename(blockId);
  const Path temporary = target + std::string(PAGE_TEMPORARY_SUFFIX);
  // A fresh file made exclusively in the held page folder, never through a link; a leftover of the name is removed
  // only when there is one.
  const AbstractFileRefPtr ref = mLocalFs.OpenAt(mPageFolder, temporary, AccessMode::WritePrivate);
  try {
    if (length > 0) {
      RawMemoryStream source(data.RawDataConst(length, 0), length);
      mLocalFs.Write(ref, source, AbstractFs::kCurrentPosition);
    }
    mLocalFs.Close(ref);
    mLocalFs.RenameAt(mPageFolder, temporary, target);
    mPagedBlocks[blockId] = length;
  } catch (...) {
    // A partial page file never takes the block's name; what is left of it goes.
    boost::this_thread::disable_interruption noInterruption;
    try {
      if (ref->IsOpen()) {
        mLocalFs.Close(ref);
      }
      mLocalFs.DeleteIfExists(temporary);
    }
    ZEL_CATCH_AND_LOG()
    throw;
  }
}

void BlockCache::EnsurePageDirectory() {
  if (mPageDirectoryReady) {
    return;
  }
  ResetPageDirectory();
  mPageDirectoryReady = true;
}

void BlockCache::ResetPageDirectory() {
  // Its removals use the folder held, about to be closed and removed.
  FinishPageRemovals();
  mPagedBlocks.clear();
  mLocalFs.CloseFolder(mPageFolder);
  mPageFolder = AbstractFs::kNoFolder;
  const Path folder(PAGE_DIRECTORY);
  bool realDirectory = false;
  if (StatPageEntry(mLocalFs, folder, realDirectory)) {
    ZEL_LOG_DEBUG("Removing earlier page files {folder=" << folder << "}");
    if (realDirectory) {
      mLocalFs.RemoveDir(folder, true);
    } else {
      mLocalFs.Delete(folder);
    }
  }
  const Path& cacheDirectory = mLocalFs.GetWorkingDirectory();
  if (!mLocalFs.Exists(cacheDirectory)) {
    mLocalFs.MakeDirs(cacheDirectory);
  }
  MakePrivateDirectory(Absolute(folder, cacheDirectory));
  mPageFolder = mLocalFs.OpenFolder(folder);
}

void BlockCache::RemovePageFolder() noexcept {
  // It unlinks in the page folder: done before the folder is closed.
  mPageRemover.reset();
  mLocalFs.CloseFolder(mPageFolder);
  if (mLocalFs.GetWorkingDirectory().IsEmpty()) {
    return;
  }
  // Page files may hold plaintext of an encrypted volume: none outlives the cache.
  boost::this_thread::disable_interruption noInterruption;
  try {
    bool realDirectory = false;
    const Path folder(PAGE_DIRECTORY);
    if (StatPageEntry(mLocalFs, folder, realDirectory)) {
      if (realDirectory) {
        mLocalFs.RemoveDir(folder, true);
      } else {
        mLocalFs.Delete(folder);
      }
    }
  } catch (const Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
  } catch (const std::exception& e) {
    ZEL_LOG_WARN("Removing the block cache's page files failed: " << e.what());
  }
}

}  // namespace zel
