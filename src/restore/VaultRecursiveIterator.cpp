#include "restore/VaultRecursiveIterator.h"

#include "foundation/Checks.h"
#include "vaultdb/RestoreFileReader.h"
#include "vaultdb/VaultDb.h"

#include <utility>

namespace zel {
namespace {

// Refused before anything is read: a restore must not report success for a selection it cannot make.
void RefuseWildcards(const FsFilterVectorPtr& filters) {
  if (filters == nullptr) {
    return;
  }
  for (const FsFilter& filter : *filters) {
    if (filter.mType == FsFilter::Wildcard) {
      ZEL_THROW(ExCode::NotSupported, "Wildcard filters are not supported {pattern=" + filter.mPattern + "}");
    }
  }
}

}  // namespace

VaultRecursiveIterator::FilterPatterns::FilterPatterns(FsFilterVectorPtr filters) : mFilters(std::move(filters)) {
  if (mFilters == nullptr) {
    return;
  }
  for (const PathStyle::Type style : {PathStyle::Unix, PathStyle::Windows, PathStyle::Storage}) {
    std::vector<Pattern>& patterns = mByStyle[static_cast<std::size_t>(style)];
    for (const FsFilter& entry : *mFilters) {
      if (entry.mType != FsFilter::File && entry.mType != FsFilter::Folder) {
        continue;
      }
      Path pattern(entry.mPattern, style);
      if (!pattern.IsRoot()) {
        pattern.RemoveTrailingSeparator();
      }
      patterns.push_back(Pattern{entry.mType, std::move(pattern)});
    }
  }
}

bool VaultRecursiveIterator::FilterPatterns::Match(const VaultFile& file) const {
  const FsFilterVectorPtr& filter = mFilters;
  ZEL_ASSERT_NOT_NULL(filter);
  ZEL_LOG_TRACE("filtering: " << file.mFullPath);
  for (const Pattern& entry : mByStyle[static_cast<std::size_t>(file.mFullPath.GetStyle())]) {
    // A filter covers every spelling of its name, as the walk's exclusions do: a folder excluded from the backup
    // must not be written over local files because the vault holds it in another spelling.
    if (entry.type == FsFilter::Folder && entry.pattern.IsEquivalentAncestorOf(file.mFullPath)) {
      ZEL_LOG_TRACE("name: " << file.mFullPath << " fits pattern: " << entry.pattern);
      return true;
    }
    if (entry.type == FsFilter::File && entry.pattern.IsEquivalentTo(file.mFullPath)) {
      ZEL_LOG_TRACE("name: " << file.mFullPath << " equals pattern: " << entry.pattern);
      return true;
    }
  }
  ZEL_LOG_TRACE("name: " << file.mFullPath << " no matching patterns");
  return false;
}

VaultRecursiveIterator::VaultRecursiveIterator()
    : mIsEnd(true), mInclusionPatterns(nullptr), mExclusionPatterns(nullptr) {}

VaultRecursiveIterator::VaultRecursiveIterator(boost::shared_ptr<VaultDb> vaultDb, std::int64_t snapshotId,
                                               std::string backupConfigId, FsFilterVectorPtr inclusions,
                                               FsFilterVectorPtr exclusions)
    : mIsEnd(false),
      mVaultDb(std::move(vaultDb)),
      mBackupConfigId(std::move(backupConfigId)),
      mInclusions(std::move(inclusions)),
      mExclusions(std::move(exclusions)),
      mInclusionPatterns(mInclusions),
      mExclusionPatterns(mExclusions) {
  ZEL_ASSERT_NOT_NULL(mVaultDb);
  RefuseWildcards(mInclusions);
  RefuseWildcards(mExclusions);
  ZEL_ASSERT(!mBackupConfigId.empty());
  // The rows are read on a connection of its own: the database's connection is locked for every row it reads and
  // fills, and the walk asks it something for nearly every file, so reading ahead on it would gain nothing.
  mReadAhead = std::make_unique<RestoreFileReader>(*mVaultDb, snapshotId, mBackupConfigId, PAGE_FILES);
  LoadNextVaultFile();
}

VaultRecursiveIterator::VaultRecursiveIterator(VaultRecursiveIterator&& other) noexcept = default;
VaultRecursiveIterator& VaultRecursiveIterator::operator=(VaultRecursiveIterator&& other) noexcept = default;
VaultRecursiveIterator::~VaultRecursiveIterator() = default;

VaultFile& VaultRecursiveIterator::dereference() const {
  ZEL_ASSERT(!mIsEnd);
  ZEL_ASSERT_NOT_NULL(mPage);
  return mPage[mCurrent];
}

void VaultRecursiveIterator::increment() {
  ZEL_ASSERT(!mIsEnd);
  LoadNextVaultFile();
}

void VaultRecursiveIterator::LoadNextVaultFile() {
  std::size_t next = mPage == nullptr ? 0 : mCurrent + 1;
  for (;; ++next) {
    if (next >= mPageFiles) {
      // The page walked so far goes back to the reader: nothing of it is touched from here on, a failure included.
      mPage = nullptr;
      mPageFiles = 0;
      const std::size_t read = mReadAhead->Next(mPage);
      if (read == 0) {
        mIsEnd = true;
        mReadAhead.reset();
        return;
      }
      mPageFiles = read;
      next = 0;
    }
    const VaultFile& candidate = mPage[next];
    if (Included(candidate) && !Excluded(candidate)) {
      mCurrent = next;
      return;
    }
    ++mPassedOver;
    ZEL_LOG_DEBUG("VaultRecursiveIterator: file will not be restored {filename=" << candidate.mFullPath << "}");
  }
}

bool VaultRecursiveIterator::Included(const VaultFile& file) const {
  if (mInclusions != nullptr && mInclusions->empty()) {
    ZEL_LOG_TRACE("not excluded: " << file.mFullPath);
    return true;
  }
  return mInclusionPatterns.Match(file);
}

bool VaultRecursiveIterator::Excluded(const VaultFile& file) const {
  return mExclusionPatterns.Match(file);
}

bool VaultRecursiveIterator::IsInFilter(const VaultFile& file, const FsFilterVectorPtr& filters) {
  return FilterPatterns(filters).Match(file);
}

}  // namespace zel
