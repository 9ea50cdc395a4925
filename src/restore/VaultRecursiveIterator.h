#pragma once

// zel::VaultRecursiveIterator: a forward iterator over the file versions of one snapshot of one backup configuration
// as the vault database records them, restricted by a restore's inclusion and exclusion filters. The restore's
// preflight and its walk each run one over the same selection; every record it yields is a zel::VaultFile
// (folders and links included), in ascending file-identifier order. The records are read PAGE_FILES at a time by a
// zel::RestoreFileReader, on a thread and a read-only connection of its own (on the database's own connection where
// its file cannot be checked), a few pages ahead of the caller: a snapshot of any size is walked in constant memory,
// and the caller's thread neither reads nor fills a row. The reader
// yields the rows VaultDb::GetNextRestoreFiles gives, in its order; its thread ends with the iterator (a stop of the
// walk included), or when the iterator reaches the end. The vault database must stay open while the iterator lives.
//
// Selection: a file is yielded when it is included (no inclusion filters, or a match among them) and no exclusion
// matches it; an exclusion always wins. Patterns are paths taken in the style of the file's full path:
//   Folder  matches the folder's own full path and everything below it (zel::Path::IsEquivalentAncestorOf; a
//           root never matches its own record)
//   File    matches the one full path equal to it (zel::Path::IsEquivalentTo: any spelling of the name,
//           case-insensitive for the Windows style)
// Filters apply to every record alike: the parents of a selected file are not selected unless a filter covers
// them. Each pattern is taken as a path once per style when the iterator is made, not again for every record. A
// Wildcard filter is refused at construction with 9012 "Wildcard filters are not supported {pattern=...}" (the file
// systems have no wildcard matching, so a restore never ignores one silently).
//
// Errors: dereferencing or incrementing the end iterator: 9001 "!mIsEnd"; an empty configuration id: 9001
// "!mBackupConfigId.empty()"; a null filter list: 9001 "filter"; errors of the vault database's cursor pass
// unchanged, in the place the cursor meets them (the files before it are yielded first), and again at every later
// increment; the database file that cannot be opened a second time: 5004 at construction. Waiting for the reader is
// an interruption point.
//
// Equality compares only whether both iterators are at the end, so that a loop runs until the iterator equals the
// end iterator (a default-constructed one); it serves for nothing finer. Movable, not copyable; one thread at a time.
// Logs through the program logger.

#include "config/FsFilter.h"
#include "vaultdb/VaultFile.h"

#include <boost/shared_ptr.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace zel {

class RestoreFileReader;
class VaultDb;

using FsFilterVector = std::vector<FsFilter>;
using FsFilterVectorPtr = boost::shared_ptr<FsFilterVector>;

class VaultRecursiveIterator {
 public:
  // Files read from the database at once.
  static constexpr std::size_t PAGE_FILES = 256;

  using iterator_category = std::forward_iterator_tag;
  using value_type = VaultFile;
  using difference_type = std::ptrdiff_t;
  using pointer = VaultFile*;
  using reference = VaultFile&;

  // The end iterator.
  VaultRecursiveIterator();
  // Starts from a fresh record and moves to the first accepted file at once. Both filter lists must be set (an
  // empty list is allowed).
  VaultRecursiveIterator(boost::shared_ptr<VaultDb> vaultDb, std::int64_t snapshotId, std::string backupConfigId,
                         FsFilterVectorPtr inclusions, FsFilterVectorPtr exclusions);
  VaultRecursiveIterator(VaultRecursiveIterator&& other) noexcept;
  VaultRecursiveIterator& operator=(VaultRecursiveIterator&& other) noexcept;
  // Stops the reader and waits for its thread.
  ~VaultRecursiveIterator();

  // The current record; the caller may change it (the walk adapts names to the destination).
  VaultFile& dereference() const;
  void increment();
  bool equal(const VaultRecursiveIterator& other) const { return mIsEnd == other.mIsEnd; }

  VaultFile& operator*() const { return dereference(); }
  VaultFile* operator->() const { return &dereference(); }
  VaultRecursiveIterator& operator++() {
    increment();
    return *this;
  }
  bool operator==(const VaultRecursiveIterator& other) const { return equal(other); }
  bool operator!=(const VaultRecursiveIterator& other) const { return !equal(other); }

  // Records of the snapshot passed over so far because the selection leaves them out. The current file follows
  // the one yielded before it directly in file order, with no record of the snapshot between them, when this
  // stayed the same across the increment.
  std::uint64_t PassedOver() const { return mPassedOver; }

  // The file passes the inclusions (none, or a match).
  bool Included(const VaultFile& file) const;
  // The file matches an exclusion.
  bool Excluded(const VaultFile& file) const;
  // The file matches one of the filters of the list (the patterns taken for this one call).
  static bool IsInFilter(const VaultFile& file, const FsFilterVectorPtr& filters);

 private:
  // A filter list made ready for a walk: each pattern read as a path of every style once, so that a record is
  // matched against patterns of its own path's style without reading them again. The answers are
  // Path::IsEquivalentTo's (File) and Path::IsEquivalentAncestorOf's (Folder); a Wildcard matches nothing. The list
  // is read when this is made; a null one fails at the first match with 9001 "filter".
  class FilterPatterns {
   public:
    explicit FilterPatterns(FsFilterVectorPtr filters);
    bool Match(const VaultFile& file) const;

   private:
    struct Pattern {
      FsFilter::Type type;
      Path pattern;  // without its trailing separator unless a root
    };
    FsFilterVectorPtr mFilters;
    std::array<std::vector<Pattern>, 3> mByStyle;  // by PathStyle::Type
  };

  void LoadNextVaultFile();

  // The reader's page being walked (null before the first and at the end), mPageFiles records from mPage, the
  // current one at mCurrent; the reader until the end.
  std::unique_ptr<RestoreFileReader> mReadAhead;
  VaultFile* mPage = nullptr;
  std::size_t mPageFiles = 0;
  std::size_t mCurrent = 0;
  std::uint64_t mPassedOver = 0;
  bool mIsEnd;
  boost::shared_ptr<VaultDb> mVaultDb;
  std::string mBackupConfigId;
  FsFilterVectorPtr mInclusions;
  FsFilterVectorPtr mExclusions;
  FilterPatterns mInclusionPatterns;
  FilterPatterns mExclusionPatterns;
};

}  // namespace zel
