#pragma once

// zel::AfsRecursiveIterator: walks a file system from seed paths and hands out one zel::FileStat per file and
// folder below them that survives the filters. The backup's search builds one per backup over the source file
// system, with the configuration's inclusions as seeds and its exclusions as filters, and reads it as a forward
// iterator until it equals the end iterator (a default-constructed one).
//
// Order: breadth-first, folder by folder. The seeds come first, in the order of the inclusions; then the entries
// of each folder as the file system lists them, one folder's listing at a time; last the ancestors of the seeds
// that were not listed as folders themselves, in no particular order. Every path is handed out once, however the
// inclusions nest (a seed that a listing meets again, or the same seed twice), so every folder is listed once and
// the search classifies every name once. Memory grows with the width of the walk, not its depth: one listing at
// a time plus the folders still to list.
//
// Filters. Patterns are plain paths (no wildcard syntax) compared whole (zel::Path::IsEquivalentTo, so any
// spelling of a name matches; a trailing separator is ignored). An exclusion drops a listed entry equal to it
// and, for a folder, its whole subtree; the seeds themselves are never tested. A Wildcard filter is refused at
// construction (9012), so a backup never ignores one silently. Listed entries are also dropped when they are
// symbolic links (skipSymlinks), junctions (skipJunctions) or protected (skipProtected, zel::FileStat::IsProtected);
// protected inclusions are dropped without a warning. A protected folder is never listed, whatever the flags: a
// walk never descends into /proc. Folders that are links or junctions are handed out as items and, unless
// followDirectoryLinks, not entered. The walk only examines (Stat) and lists (ListDirectory): it never opens a
// file, so a FIFO or a device costs nothing but its record.
//
// Failures. A seed that does not exist or cannot be examined is reported (WARN, seed-not-found callback) and
// skipped. A folder that cannot be examined or listed is reported (inaccessible-folder callback, INFO) and
// skipped with its subtree; an entry whose path is not valid UTF-8 likewise (WARN, invalid-name callback). An
// ancestor that cannot be examined at the end is left out. Failures of the first load are logged and end the
// walk; later ones reach the caller of increment (a 9014 frame on a zel::Exception, 4014 for another standard
// exception), after which the iterator is at its end. A thread interruption always passes on: loads pass an
// interruption point per folder and per entry. Dereferencing or incrementing the end iterator fails with 9001
// ("!mIsEnd").
//
// Listing ahead (ListAhead): a thread of the walk's own examines and lists the next folders while the caller
// works through the items already handed out, at most the given number of loads and 4096 entries ahead (a load
// larger than that still goes through, alone).
// What comes out is the same, in the same order: the callbacks still run on the iterating thread, just before
// the items of the load that met them, as without it. A folder listed ahead is seen as it was a moment earlier
// than the caller reaches it. Its thread ends with the walk, when the iterator is destroyed (a stop included).
//
// Not thread-safe: one thread iterates; callbacks run on it, synchronously. Copyable (a copy walks on alone)
// until it lists ahead; movable always. The protected-path lists are rebuilt once per walk, when it starts.

#include "config/FsFilter.h"
#include "foundation/Path.h"
#include "fs/AbstractFs.h"
#include "fs/FileStat.h"

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zel {

class AfsRecursiveIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = FileStat;
  using difference_type = std::ptrdiff_t;
  using pointer = FileStat*;
  using reference = FileStat&;

  // Called with the pattern of an inclusion that cannot be examined, the path of a folder that cannot be listed,
  // and the path of an entry that is not valid UTF-8.
  using PathCallback = std::function<void(const std::string&)>;

  // The end iterator.
  AfsRecursiveIterator();
  // Seeds the inclusions (the configuration's FsFilterList) and loads the first batch. 9012 for a Wildcard
  // filter among the inclusions or exclusions, before anything is examined.
  AfsRecursiveIterator(AbstractFsPtr fs, const std::list<FsFilter>& inclusions, PathCallback seedNotFound,
                       const std::list<FsFilter>& exclusions, bool includeDirectories, bool skipSymlinks,
                       bool skipProtected, bool skipJunctions, bool followDirectoryLinks);
  AfsRecursiveIterator(AbstractFsPtr fs, const std::list<FsFilter>& inclusions, const std::list<FsFilter>& exclusions,
                       bool includeDirectories, bool skipSymlinks, bool skipProtected, bool skipJunctions,
                       bool followDirectoryLinks);
  // One seed, no filters, no callbacks.
  AfsRecursiveIterator(AbstractFsPtr fs, const Path& root, bool includeDirectories, bool skipSymlinks,
                       bool skipProtected, bool skipJunctions, bool followDirectoryLinks);

  AfsRecursiveIterator(const AfsRecursiveIterator&) = default;
  AfsRecursiveIterator& operator=(const AfsRecursiveIterator&) = default;
  AfsRecursiveIterator(AfsRecursiveIterator&&) = default;
  AfsRecursiveIterator& operator=(AfsRecursiveIterator&&) = default;
  ~AfsRecursiveIterator();

  void SetInaccessibleFolderCallback(PathCallback callback) { mInaccessibleFolderCallback = std::move(callback); }
  void SetInvalidNameCallback(PathCallback callback) { mInvalidNameCallback = std::move(callback); }

  // From now on the next folders are listed on a thread of their own, up to `folders` loads ahead (at least one).
  // Called once, before the walk goes on; nothing happens at the end, nor when no thread can start (a WARN line: the
  // caller's thread lists, as before). 9001 when it already lists ahead.
  void ListAhead(std::size_t folders);

  // The current item. 9001 at the end.
  FileStat& dereference() const;
  // Moves to the next item, loading the next batch when this one is used up. 9001 at the end.
  void increment();
  // Both at their end, or both not: only a comparison with the end iterator means anything.
  bool equal(const AfsRecursiveIterator& other) const { return mIsEnd == other.mIsEnd; }

  FileStat& operator*() const { return dereference(); }
  FileStat* operator->() const { return &dereference(); }
  AfsRecursiveIterator& operator++() {
    increment();
    return *this;
  }
  bool operator==(const AfsRecursiveIterator& other) const { return equal(other); }

 private:
  struct PathHash {
    std::size_t operator()(const Path& path) const { return hash_value(path); }
  };

  // What one load met, in order: the reports for the callbacks, then the items to hand out; a failure that ended
  // it after them.
  struct Batch {
    enum class Report { InvalidName, InaccessibleFolder };
    std::vector<std::pair<Report, std::string>> reports;
    std::deque<FileStat> items;
    std::exception_ptr failure;
  };

  // The walk proper: the folders still to list and what decides about each entry. It calls nothing of the caller,
  // so it may run on the listing thread.
  struct Walk {
    bool skipSymlinks = false;
    bool skipProtected = true;
    bool includeDirectories = true;
    bool skipJunctions = true;
    bool followDirectoryLinks = false;
    AbstractFsPtr fs;
    std::vector<Path> exclusionPaths;  // the exclusions' patterns as paths, compared with every listed entry
    struct PendingFolder {
      std::string text;
      bool checked = false;  // as PushFileOrDir was given it
    };
    std::deque<PendingFolder> pendingFolders;
    std::unordered_set<Path, PathHash> seedParents;
    // The texts of the seeds handed out or queued: a listing that meets one again (inclusions nested in each
    // other) leaves it out, so that every path is handed out, and every folder listed, once. Compared byte for
    // byte: a name is its bytes.
    std::unordered_set<std::string> seeds;

    // Lists folders until one gives items, or the seeds' ancestors once all are listed; the batch is then the
    // last one when it holds no items. Failures are thrown, with the batch holding what came before them.
    void Load(Batch& batch);
    // checked: the item passed the protected-path check when it was listed (ShouldSkip with skipProtected).
    void PushFileOrDir(const FileStat& item, bool checked, Batch& batch);
    // checkedDevice: the device of the listed folder, known to be on no kernel file system (0: unknown).
    bool ShouldSkip(const FileStat& item, std::uint64_t checkedDevice) const;
    bool IsSeed(const FileStat& item) const;
  };

  class Lister;
  // Owns the listing thread; a copy of a walk that lists ahead is refused (9001).
  struct ListerHandle {
    ListerHandle() = default;
    ListerHandle(const ListerHandle& other);
    ListerHandle& operator=(const ListerHandle& other);
    ListerHandle(ListerHandle&&) noexcept;
    ListerHandle& operator=(ListerHandle&&) noexcept;
    ~ListerHandle();
    std::unique_ptr<Lister> lister;
  };

  void Init();
  bool SeedPath(const std::string& pattern, Batch& batch);
  void LoadNextBatch();
  // Runs the batch's callbacks and takes its items; rethrows its failure.
  void TakeBatch(Batch& batch);

  PathCallback mSeedNotFoundCallback;
  PathCallback mInaccessibleFolderCallback;
  PathCallback mInvalidNameCallback;
  bool mIsEnd = true;
  std::list<FsFilter> mInclusions;
  std::list<FsFilter> mExclusions;
  Walk mWalk;
  // mutable: dereference hands out the current item for the caller to use, as a forward iterator does.
  mutable std::deque<FileStat> mFoundFilesAndDirs;
  ListerHandle mLister;
};

}  // namespace zel
