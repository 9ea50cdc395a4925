#include "restore/VaultRecursiveIterator.h"

#include "foundation/Checks.h"
#include "foundation/Unicode.h"
#include "vaultdb/VaultDb.h"

#include <algorithm>
#include <string_view>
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

bool IsAsciiText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 127; });
}

// A root as Path::GetParent tells one when it cuts a path: "/" or a drive root such as "C:\", in any style.
bool IsRootText(std::string_view text) {
  if (text.size() == 1) {
    return text[0] == '/';
  }
  const char letter = text.empty() ? '\0' : text[0];
  return text.size() == 3 && ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) && text[1] == ':' &&
         text[2] == '\\';
}

// The length of the text's parent as Path::GetParent cuts it (it keeps the separator only of a root); 0 where the
// parent is empty: a root, an empty text, a text without separator.
std::size_t ParentLength(std::string_view text, char separator) {
  if (text.empty() || IsRootText(text)) {
    return 0;
  }
  const std::size_t last = text.rfind(separator);
  if (last == std::string_view::npos) {
    return 0;
  }
  return IsRootText(text.substr(0, last + 1)) ? last + 1 : last;
}

// Path::IsEquivalentTo of the two texts: unicode::Compare, whose answer for two ASCII texts is told here without
// copying the candidate (a prefix of the record's path) into a string of its own.
bool IsSameName(const std::string& pattern, bool patternAscii, std::string_view candidate, bool candidateAscii,
                bool caseSensitive) {
  if (patternAscii && candidateAscii) {
    const auto fold = [caseSensitive](char c) { return !caseSensitive && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    return pattern.size() == candidate.size() && std::equal(pattern.begin(), pattern.end(), candidate.begin(),
                                                            [&fold](char a, char b) { return fold(a) == fold(b); });
  }
  return unicode::Compare(pattern, std::string(candidate), caseSensitive) == 0;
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
      // Path::IsEquivalentAncestorOf takes one more trailing separator off its own copy.
      Path ancestor(pattern);
      if (!ancestor.IsRoot()) {
        ancestor.RemoveTrailingSeparator();
      }
      const std::string text = pattern.ToString();
      patterns.push_back(Pattern{entry.mType, text, ancestor.ToString(), IsAsciiText(text), pattern.IsCaseSensitive()});
    }
  }
}

bool VaultRecursiveIterator::FilterPatterns::Match(const VaultFile& file) const {
  const FsFilterVectorPtr& filter = mFilters;
  ZEL_ASSERT_NOT_NULL(filter);
  ZEL_LOG_TRACE("filtering: " << file.mFullPath);
  const Path& path = file.mFullPath;
  const std::string_view full(path.c_str(), path.GetLength());
  // A prefix of the path is ASCII when it ends before the first byte that is not.
  const std::size_t asciiEnd =
      std::find_if(full.begin(), full.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }) - full.begin();
  // The path as Path::IsEquivalentAncestorOf climbs it: without a trailing separator unless it is a root.
  std::string_view climbed = full;
  if (!path.IsRoot() && path.HasTrailingSeparator()) {
    climbed.remove_suffix(1);
  }
  const char separator = path.GetSeparator();
  for (const Pattern& pattern : mByStyle[static_cast<std::size_t>(path.GetStyle())]) {
    const bool caseSensitive = pattern.caseSensitive && path.IsCaseSensitive();
    const auto same = [&](const std::string& text, std::string_view candidate) {
      return IsSameName(text, pattern.ascii, candidate, candidate.size() <= asciiEnd, caseSensitive);
    };
    if (pattern.type == FsFilter::Folder) {
      // The path itself, then each parent up to the root; a path without parent has no ancestor, itself included.
      std::size_t length = ParentLength(climbed, separator);
      bool covered = length != 0 && same(pattern.ancestor, climbed);
      for (; length != 0 && !covered; length = ParentLength(full.substr(0, length), separator)) {
        covered = same(pattern.ancestor, full.substr(0, length));
      }
      if (covered) {
        ZEL_LOG_TRACE("name: " << file.mFullPath << " fits pattern: " << pattern.text);
        return true;
      }
    }
    if (pattern.type == FsFilter::File && same(pattern.text, full)) {
      ZEL_LOG_TRACE("name: " << file.mFullPath << " equals pattern: " << pattern.text);
      return true;
    }
  }
  ZEL_LOG_TRACE("name: " << file.mFullPath << " no matching patterns");
  return false;
}

VaultRecursiveIterator::VaultRecursiveIterator()
    : mIsEnd(true), mSnapshotId(INVALID_SNAPSHOT_ID), mInclusionPatterns(nullptr), mExclusionPatterns(nullptr) {}

VaultRecursiveIterator::VaultRecursiveIterator(boost::shared_ptr<VaultDb> vaultDb, std::int64_t snapshotId,
                                               std::string backupConfigId, FsFilterVectorPtr inclusions,
                                               FsFilterVectorPtr exclusions)
    : mIsEnd(false),
      mVaultDb(std::move(vaultDb)),
      mSnapshotId(snapshotId),
      mBackupConfigId(std::move(backupConfigId)),
      mInclusions(std::move(inclusions)),
      mExclusions(std::move(exclusions)),
      mInclusionPatterns(mInclusions),
      mExclusionPatterns(mExclusions) {
  ZEL_ASSERT_NOT_NULL(mVaultDb);
  mLastFileId = INVALID_FILE_ID;
  RefuseWildcards(mInclusions);
  RefuseWildcards(mExclusions);
  LoadNextVaultFile();
}

VaultFile& VaultRecursiveIterator::dereference() const {
  ZEL_ASSERT(!mIsEnd);
  return mPage[mCurrent];
}

void VaultRecursiveIterator::increment() {
  ZEL_ASSERT(!mIsEnd);
  LoadNextVaultFile();
}

void VaultRecursiveIterator::LoadNextVaultFile() {
  ZEL_ASSERT(!mBackupConfigId.empty());
  // Each record is filled in place: the page's records are reused, never moved.
  std::size_t next = mPageFiles == 0 ? 0 : mCurrent + 1;
  for (;; ++next) {
    if (next >= mPageFiles) {
      if (mPage.empty()) {
        mPage.resize(PAGE_FILES);
      }
      const std::size_t read = mVaultDb->GetNextRestoreFiles(mSnapshotId, mBackupConfigId, mLastFileId, mPage);
      if (read == 0) {
        mIsEnd = true;
        return;
      }
      mPageFiles = read;
      next = 0;
    }
    const VaultFile& candidate = mPage[next];
    mLastFileId = candidate.mFileId;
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
