#include "fs/AfsRecursiveIterator.h"

#include "foundation/Checks.h"
#include "foundation/Unicode.h"
#include "os/Environment.h"
#include "os/ProtectedPaths.h"

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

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

}  // namespace

AfsRecursiveIterator::AfsRecursiveIterator() = default;

AfsRecursiveIterator::AfsRecursiveIterator(AbstractFsPtr fs, const std::list<FsFilter>& inclusions,
                                           PathCallback seedNotFound, const std::list<FsFilter>& exclusions,
                                           bool includeDirectories, bool skipSymlinks, bool skipProtected,
                                           bool skipJunctions, bool followDirectoryLinks)
    : mSeedNotFoundCallback(std::move(seedNotFound)),
      mSkipSymlinks(skipSymlinks),
      mSkipProtected(skipProtected),
      mIsEnd(false),
      mIncludeDirectories(includeDirectories),
      mFs(std::move(fs)),
      mSkipJunctions(skipJunctions),
      mFollowDirectoryLinks(followDirectoryLinks),
      mInclusions(inclusions),
      mExclusions(exclusions) {
  ZEL_ASSERT_NOT_NULL(mFs.get());
  RefuseWildcards(mInclusions);
  RefuseWildcards(mExclusions);
  for (const FsFilter& exclusion : mExclusions) {
    mExclusionPaths.push_back(PatternPath(exclusion.mPattern));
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

void AfsRecursiveIterator::Init() {
  ZEL_TRACE();
  Environment::UpdateProtectedList();
  for (const FsFilter& inclusion : mInclusions) {
    if (mSkipProtected && Environment::IsProtectedPath(PatternPath(inclusion.mPattern))) {
      continue;
    }
    if (!SeedPath(inclusion.mPattern)) {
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

bool AfsRecursiveIterator::SeedPath(const std::string& pattern) {
  try {
    FileStat item;
    if (!mFs->Stat(PatternPath(pattern), item)) {
      return false;
    }
    // The same inclusion twice ("/a" and "/a/") is one seed.
    if (!mSeeds.insert(item.mPath.GetText()).second) {
      return true;
    }
    PushFileOrDir(item);
    for (Path parent = item.mPath.GetParent(); !parent.IsEmpty(); parent = parent.GetParent()) {
      ZEL_LOG_TRACE("parent path inserted: " << parent);
      mSeedParents.insert(parent);
      if (!parent.HasParent()) {
        break;
      }
    }
    return true;
  }
  ZEL_CATCH_AND_LOG()
  return false;
}

void AfsRecursiveIterator::PushFileOrDir(const FileStat& item, bool checked) {
  ZEL_ASSERT(!item.mPath.IsEmpty());
  const bool descend = item.mIsDirectory && (mFollowDirectoryLinks || (!item.mIsJunction && !item.mIsSymlink));
  const std::string text = item.mPath.GetText();
  if (!unicode::IsValidUtf8(text)) {
    ZEL_LOG_WARN((item.mIsDirectory ? "Path" : "File")
                 << " contains an invalid UTF8 encoding, and is skipped. {" << text << "}");
    if (mInvalidNameCallback) {
      mInvalidNameCallback(text);
    }
    return;
  }
  if (descend) {
    mPendingFolders.push_back({text, checked});
    if (mIncludeDirectories) {
      mFoundFilesAndDirs.push_back(item);
    }
  } else {
    mFoundFilesAndDirs.push_back(item);
  }
}

bool AfsRecursiveIterator::ShouldSkip(const FileStat& item, std::uint64_t checkedDevice) const {
  if (mSkipSymlinks && item.mIsSymlink) {
    return true;
  }
  if (mSkipJunctions && item.mIsJunction) {
    return true;
  }
  if (mSkipProtected) {
    // An entry on the listed folder's device lies on the file system just asked about, whatever its kind; a mount
    // point, or a file bound over one, has a device of its own and is asked about.
    const bool onCheckedDevice = checkedDevice != 0 && item.mDevice == checkedDevice;
    if (onCheckedDevice ? Environment::ProtectedPathChecker::IsProtectedOnOrdinaryFileSystem(item.mPath)
                        : item.IsProtected()) {
      return true;
    }
  }
  // An exclusion covers every spelling of its name (a copy from another system may have left the other one).
  for (const Path& exclusion : mExclusionPaths) {
    if (item.mPath.IsEquivalentTo(exclusion)) {
      return true;
    }
  }
  return false;
}

bool AfsRecursiveIterator::IsSeed(const FileStat& item) const {
  return !mSeeds.empty() && mSeeds.contains(item.mPath.GetText());
}

void AfsRecursiveIterator::ReportInaccessible(const std::string& folder) {
  if (mInaccessibleFolderCallback) {
    mInaccessibleFolderCallback(folder);
  }
  ZEL_LOG_INFO("Skipping the following inaccessible folder while iterating over the file system: " << folder);
}

void AfsRecursiveIterator::LoadNextBatch() {
  ZEL_TRACE();
  try {
    while (mFoundFilesAndDirs.empty() && !mPendingFolders.empty()) {
      boost::this_thread::interruption_point();
      const std::string folderText = std::move(mPendingFolders.front().text);
      const bool checked = mPendingFolders.front().checked;
      mPendingFolders.pop_front();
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
        exists = mFs->Stat(folder, folderStat);
      } catch (const Exception& e) {
        ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
        ReportInaccessible(folderText);
        continue;
      }
      if (!exists) {
        continue;
      }
      mSeedParents.erase(folder);
      std::vector<FileStat> entries;
      try {
        mFs->ListDirectory(folder, entries);
      } catch (const Exception&) {
        ReportInaccessible(folderText);
        continue;
      }
      for (const FileStat& file : entries) {
        ZEL_LOG_TRACE("filename: " << file.mPath);
        boost::this_thread::interruption_point();
        ZEL_ASSERT_EQ(file.mPath.GetParent(), folder);
        if (!ShouldSkip(file, listedDevice) && !IsSeed(file)) {
          ZEL_LOG_TRACE("pushed filename: " << file.mPath);
          PushFileOrDir(file, mSkipProtected);
          // An ancestor of a seed that a listing handed out (a folder link not descended) is not handed out again.
          if (!mSeedParents.empty()) {
            mSeedParents.erase(file.mPath);
          }
        }
      }
    }
    if (mFoundFilesAndDirs.empty()) {
      // Ancestors of the seeds that no listing reached; one that cannot be examined now is left out.
      for (const Path& parent : mSeedParents) {
        if (mSeeds.contains(parent.GetText())) {
          continue;
        }
        FileStat item;
        try {
          if (mFs->Stat(parent, item)) {
            mFoundFilesAndDirs.push_back(item);
          }
        } catch (const Exception& e) {
          ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
        }
      }
      mSeedParents.clear();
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
