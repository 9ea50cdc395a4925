#include "fs/AfsRecursiveIterator.h"

#include "foundation/Checks.h"
#include "foundation/Unicode.h"
#include "os/Environment.h"
#include "os/ProtectedPaths.h"

#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <iterator>
#include <utility>

namespace zel {
namespace {

// A pattern as a path; "/home/u/" names the folder /home/u.
Path PatternPath(const std::string& pattern) {
  Path path(pattern);
  if (!path.IsRoot()) {
    path.RemoveTrailingSeparator();
  }
  return path;
}

void RefuseWildcards(const std::list<FsFilter>& filters) {
  for (const FsFilter& filter : filters) {
    if (filter.mType == FsFilter::Wildcard) {
      ZEL_THROW(ExCode::NotSupported, "Wildcard filters are not supported {pattern=" + filter.mPattern + "}");
    }
  }
}

// The entries waiting in loads listed ahead, beyond which the listing thread waits (one load is always let
// through, however large): with the folder count, this bounds the memory listing ahead takes.
constexpr std::size_t kAheadEntries = 4096;

}  // namespace

// The listing thread and the loads it made that the walk has not taken yet. Each side sleeps until the other has
// done a good part of the queue (a quarter filled, half emptied) rather than one load: most folders hold a few
// entries, and waking a thread per folder would cost more than listing it.
class AfsRecursiveIterator::Lister {
 public:
  // Takes the walk; gives it back when the thread cannot start, and throws what starting it threw.
  Lister(Walk& walk, std::size_t folders) : mWalk(std::move(walk)), mFolders(std::max<std::size_t>(folders, 1)) {
    try {
      mThread = boost::thread([this] { Run(); });
    } catch (...) {
      walk = std::move(mWalk);
      throw;
    }
  }
  Lister(const Lister&) = delete;
  Lister& operator=(const Lister&) = delete;
  ~Lister() {
    {
      boost::lock_guard<boost::mutex> guard(mMutex);
      mStopping = true;
    }
    mForLister.notify_all();
    mThread.interrupt();
    // Ending the walk, a stop included, waits for the thread: it uses the file system and the walk.
    boost::this_thread::disable_interruption noInterruption;
    mThread.join();
  }

  // The next load, waiting for it (an interruption point); false once the last was taken.
  bool Next(Batch& out) {
    boost::unique_lock<boost::mutex> lock(mMutex);
    while (mReady.empty() && !mFinished) {
      mWalkWaits = true;
      mForWalk.wait(lock);
    }
    mWalkWaits = false;
    if (mReady.empty()) {
      return false;
    }
    out = std::move(mReady.front());
    mReady.pop_front();
    mQueuedEntries -= out.items.size();
    const bool wake = mListerWaits && mReady.size() <= mFolders / 2 && mQueuedEntries <= kAheadEntries / 2;
    lock.unlock();
    if (wake) {
      mForLister.notify_one();
    }
    return true;
  }

 private:
  bool Full() const {
    return !mReady.empty() && (mReady.size() >= mFolders || mQueuedEntries >= kAheadEntries);
  }

  void Run() {
    try {
      for (bool last = false; !last;) {
        Batch batch;
        try {
          mWalk.Load(batch);
          last = batch.items.empty();
        } catch (...) {
          // The walk takes the failure where it would have met it; nothing is listed after it.
          batch.failure = std::current_exception();
          last = true;
        }
        boost::unique_lock<boost::mutex> lock(mMutex);
        while (!mStopping && Full()) {
          mListerWaits = true;
          mForLister.wait(lock);
        }
        mListerWaits = false;
        if (mStopping) {
          break;
        }
        mQueuedEntries += batch.items.size();
        mReady.push_back(std::move(batch));
        const bool wake = mWalkWaits && (last || mReady.size() * 4 >= mFolders || mQueuedEntries * 4 >= kAheadEntries);
        lock.unlock();
        if (wake) {
          mForWalk.notify_one();
        }
      }
    } catch (const boost::thread_interrupted&) {
      // Stopping: the walk is being destroyed.
    }
    {
      boost::lock_guard<boost::mutex> guard(mMutex);
      mFinished = true;
    }
    mForWalk.notify_all();
  }

  Walk mWalk;  // the listing thread's alone
  const std::size_t mFolders;
  boost::mutex mMutex;
  boost::condition_variable mForWalk;    // a load is ready or the thread is done
  boost::condition_variable mForLister;  // room in the queue, or the walk ends
  std::deque<Batch> mReady;
  std::size_t mQueuedEntries = 0;
  bool mWalkWaits = false;
  bool mListerWaits = false;
  bool mStopping = false;
  bool mFinished = false;
  boost::thread mThread;
};

AfsRecursiveIterator::ListerHandle::ListerHandle(const ListerHandle& other) {
  ZEL_ASSERT(other.lister == nullptr);
}

AfsRecursiveIterator::ListerHandle& AfsRecursiveIterator::ListerHandle::operator=(const ListerHandle& other) {
  ZEL_ASSERT(other.lister == nullptr);
  lister.reset();
  return *this;
}

AfsRecursiveIterator::ListerHandle::ListerHandle(ListerHandle&&) noexcept = default;
AfsRecursiveIterator::ListerHandle& AfsRecursiveIterator::ListerHandle::operator=(ListerHandle&&) noexcept = default;
AfsRecursiveIterator::ListerHandle::~ListerHandle() = default;

AfsRecursiveIterator::AfsRecursiveIterator() = default;
AfsRecursiveIterator::~AfsRecursiveIterator() = default;

AfsRecursiveIterator::AfsRecursiveIterator(AbstractFsPtr fs, const std::list<FsFilter>& inclusions,
                                           PathCallback seedNotFound, const std::list<FsFilter>& exclusions,
                                           bool includeDirectories, bool skipSymlinks, bool skipProtected,
                                           bool skipJunctions, bool followDirectoryLinks)
    : mSeedNotFoundCallback(std::move(seedNotFound)), mIsEnd(false), mInclusions(inclusions), mExclusions(exclusions) {
  mWalk.skipSymlinks = skipSymlinks;
  mWalk.skipProtected = skipProtected;
  mWalk.includeDirectories = includeDirectories;
  mWalk.skipJunctions = skipJunctions;
  mWalk.followDirectoryLinks = followDirectoryLinks;
  mWalk.fs = std::move(fs);
  ZEL_ASSERT_NOT_NULL(mWalk.fs.get());
  RefuseWildcards(mInclusions);
  RefuseWildcards(mExclusions);
  for (const FsFilter& exclusion : mExclusions) {
    mWalk.exclusionPaths.push_back(PatternPath(exclusion.mPattern));
  }
  Init();
}

AfsRecursiveIterator::AfsRecursiveIterator(AbstractFsPtr fs, const std::list<FsFilter>& inclusions,
                                           const std::list<FsFilter>& exclusions, bool includeDirectories,
                                           bool skipSymlinks, bool skipProtected, bool skipJunctions,
                                           bool followDirectoryLinks)
    : AfsRecursiveIterator(std::move(fs), inclusions, PathCallback(), exclusions, includeDirectories, skipSymlinks,
                           skipProtected, skipJunctions, followDirectoryLinks) {}

AfsRecursiveIterator::AfsRecursiveIterator(AbstractFsPtr fs, const Path& root, bool includeDirectories,
                                           bool skipSymlinks, bool skipProtected, bool skipJunctions,
                                           bool followDirectoryLinks)
    : AfsRecursiveIterator(std::move(fs), std::list<FsFilter>{FsFilter(root.GetText(), FsFilter::Folder)},
                           PathCallback(), std::list<FsFilter>(), includeDirectories, skipSymlinks, skipProtected,
                           skipJunctions, followDirectoryLinks) {}

FileStat& AfsRecursiveIterator::dereference() const {
  ZEL_ASSERT(!mIsEnd);
  ZEL_ASSERT(!mFoundFilesAndDirs.empty());
  return mFoundFilesAndDirs.front();
}

void AfsRecursiveIterator::increment() {
  ZEL_ASSERT(!mIsEnd);
  if (!mFoundFilesAndDirs.empty()) {
    mFoundFilesAndDirs.pop_front();
  }
  if (mFoundFilesAndDirs.empty()) {
    LoadNextBatch();
  }
}

void AfsRecursiveIterator::ListAhead(std::size_t folders) {
  ZEL_ASSERT(mLister.lister == nullptr);
  if (mIsEnd) {
    return;
  }
  try {
    mLister.lister = std::make_unique<Lister>(mWalk, folders);
  } catch (const std::exception& e) {
    // The walk is still this one's: it goes on listing on the caller's thread.
    ZEL_LOG_WARN("No thread to list folders ahead of the walk: " << e.what());
  }
}

void AfsRecursiveIterator::Init() {
  ZEL_TRACE();
  Environment::UpdateProtectedList();
  for (const FsFilter& inclusion : mInclusions) {
    if (mWalk.skipProtected && Environment::IsProtectedPath(PatternPath(inclusion.mPattern))) {
      continue;
    }
    Batch batch;
    const bool seeded = SeedPath(inclusion.mPattern, batch);
    TakeBatch(batch);
    if (!seeded) {
      if (inclusion.mType == FsFilter::File) {
        ZEL_LOG_WARN("Seed file not found while iterating over the file system. Skipping: " << inclusion.mPattern);
      } else {
        ZEL_LOG_WARN("Seed folder not found while iterating over the file system. Skipping: " << inclusion.mPattern);
      }
      if (mSeedNotFoundCallback) {
        mSeedNotFoundCallback(inclusion.mPattern);
      }
    }
  }
  if (mFoundFilesAndDirs.empty()) {
    try {
      LoadNextBatch();
    }
    ZEL_CATCH_AND_LOG()
    // A first load that failed leaves nothing to hand out: the walk is over rather than half alive.
    mIsEnd = mFoundFilesAndDirs.empty();
  }
}

bool AfsRecursiveIterator::SeedPath(const std::string& pattern, Batch& batch) {
  try {
    FileStat item;
    if (!mWalk.fs->Stat(PatternPath(pattern), item)) {
      return false;
    }
    // The same inclusion twice ("/a" and "/a/") is one seed.
    if (!mWalk.seeds.insert(item.mPath.GetText()).second) {
      return true;
    }
    mWalk.PushFileOrDir(item, false, batch);
    for (Path parent = item.mPath.GetParent(); !parent.IsEmpty(); parent = parent.GetParent()) {
      ZEL_LOG_TRACE("parent path inserted: " << parent);
      mWalk.seedParents.insert(parent);
      if (!parent.HasParent()) {
        break;
      }
    }
    return true;
  }
  ZEL_CATCH_AND_LOG()
  return false;
}

void AfsRecursiveIterator::Walk::PushFileOrDir(const FileStat& item, bool checked, Batch& batch) {
  ZEL_ASSERT(!item.mPath.IsEmpty());
  const bool descend = item.mIsDirectory && (followDirectoryLinks || (!item.mIsJunction && !item.mIsSymlink));
  std::string text = item.mPath.GetText();
  if (!unicode::IsValidUtf8(text)) {
    ZEL_LOG_WARN((item.mIsDirectory ? "Path" : "File")
                 << " contains an invalid UTF8 encoding, and is skipped. {" << text << "}");
    batch.reports.emplace_back(Batch::Report::InvalidName, std::move(text));
    return;
  }
  if (descend) {
    pendingFolders.push_back({std::move(text), checked});
    if (includeDirectories) {
      batch.items.push_back(item);
    }
  } else {
    batch.items.push_back(item);
  }
}

bool AfsRecursiveIterator::Walk::ShouldSkip(const FileStat& item, std::uint64_t checkedDevice) const {
  if (skipSymlinks && item.mIsSymlink) {
    return true;
  }
  if (skipJunctions && item.mIsJunction) {
    return true;
  }
  if (skipProtected) {
    // An entry on the listed folder's device lies on the file system just asked about, whatever its kind; a mount
    // point, or a file bound over one, has a device of its own and is asked about.
    const bool onCheckedDevice = checkedDevice != 0 && item.mDevice == checkedDevice;
    if (onCheckedDevice ? Environment::ProtectedPathChecker::IsProtectedOnOrdinaryFileSystem(item.mPath)
                        : item.IsProtected()) {
      return true;
    }
  }
  // An exclusion covers every spelling of its name (a copy from another system may have left the other one).
  for (const Path& exclusion : exclusionPaths) {
    if (item.mPath.IsEquivalentTo(exclusion)) {
      return true;
    }
  }
  return false;
}

bool AfsRecursiveIterator::Walk::IsSeed(const FileStat& item) const {
  return !seeds.empty() && seeds.contains(item.mPath.GetText());
}

void AfsRecursiveIterator::TakeBatch(Batch& batch) {
  for (const auto& [report, path] : batch.reports) {
    const PathCallback& callback =
        report == Batch::Report::InvalidName ? mInvalidNameCallback : mInaccessibleFolderCallback;
    if (callback) {
      callback(path);
    }
  }
  batch.reports.clear();
  std::move(batch.items.begin(), batch.items.end(), std::back_inserter(mFoundFilesAndDirs));
  batch.items.clear();
  if (batch.failure) {
    std::rethrow_exception(std::exchange(batch.failure, nullptr));
  }
}

void AfsRecursiveIterator::Walk::Load(Batch& batch) {
  const auto reportInaccessible = [&batch](const std::string& folder) {
    ZEL_LOG_INFO("Skipping the following inaccessible folder while iterating over the file system: " << folder);
    batch.reports.emplace_back(Batch::Report::InaccessibleFolder, folder);
  };
  while (batch.items.empty() && !pendingFolders.empty()) {
    boost::this_thread::interruption_point();
    const std::string folderText = std::move(pendingFolders.front().text);
    const bool checked = pendingFolders.front().checked;
    pendingFolders.pop_front();
    const Path folder(folderText);
    // What the listing would enter, a followed link included ("/."), must not be a kernel file system either.
    // Its device is then known to be on none: an entry on that device needs no question to the kernel. A folder
    // checked as a listed entry is not asked about again (the lists stay as they are for the walk): what it is
    // now, a kernel file system mounted over it since included, is what "/." tells.
    std::uint64_t listedDevice = 0;
    if ((!checked && Environment::IsProtectedPath(folder)) ||
        !Environment::ProtectedPathChecker::GetSystemFileSystem(folder / ".", listedDevice).empty()) {
      continue;
    }
    // A folder that cannot even be examined is skipped like one that cannot be listed: one bad entry must not end
    // the whole walk.
    FileStat folderStat;
    bool exists = false;
    try {
      exists = fs->Stat(folder, folderStat);
    } catch (const Exception& e) {
      ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
      reportInaccessible(folderText);
      continue;
    }
    if (!exists) {
      continue;
    }
    seedParents.erase(folder);
    std::vector<FileStat> entries;
    try {
      fs->ListDirectory(folder, entries);
    } catch (const Exception&) {
      reportInaccessible(folderText);
      continue;
    }
    for (const FileStat& file : entries) {
      ZEL_LOG_TRACE("filename: " << file.mPath);
      boost::this_thread::interruption_point();
      ZEL_ASSERT_EQ(file.mPath.GetParent(), folder);
      if (!ShouldSkip(file, listedDevice) && !IsSeed(file)) {
        ZEL_LOG_TRACE("pushed filename: " << file.mPath);
        PushFileOrDir(file, skipProtected, batch);
        // An ancestor of a seed that a listing handed out (a folder link not descended) is not handed out again.
        if (!seedParents.empty()) {
          seedParents.erase(file.mPath);
        }
      }
    }
  }
  if (batch.items.empty()) {
    // Ancestors of the seeds that no listing reached; one that cannot be examined now is left out.
    for (const Path& parent : seedParents) {
      if (seeds.contains(parent.GetText())) {
        continue;
      }
      FileStat item;
      try {
        if (fs->Stat(parent, item)) {
          batch.items.push_back(item);
        }
      } catch (const Exception& e) {
        ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
      }
    }
    seedParents.clear();
  }
}

void AfsRecursiveIterator::LoadNextBatch() {
  ZEL_TRACE();
  try {
    Batch batch;
    bool taken = true;
    if (mLister.lister != nullptr) {
      taken = mLister.lister->Next(batch);
    } else {
      try {
        mWalk.Load(batch);
      } catch (...) {
        batch.failure = std::current_exception();
      }
    }
    if (taken) {
      TakeBatch(batch);
    }
    mIsEnd = mFoundFilesAndDirs.empty();
  } catch (Exception& e) {
    mIsEnd = mFoundFilesAndDirs.empty();
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  } catch (const std::exception& e) {
    mIsEnd = mFoundFilesAndDirs.empty();
    ZEL_THROW(ExCode::DirectoryWalkBatch, e.what());
  }
}

}  // namespace zel
