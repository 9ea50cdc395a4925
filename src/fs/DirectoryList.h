#pragma once

// zel::DirectoryList: the entries of one folder of a backed-up snapshot, by name, as the vault database's
// listing queries fill it (zel::DirectoryEntry). The map is ordered by name, byte by byte. Inserting a name that
// is already there keeps the entry that was there first.
//
// Threads: no operation locks. A list is filled and read by one thread; a caller that shares one between
// threads takes GetMutex() around every use itself.

#include "fs/DirectoryEntry.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zel {

class DirectoryList {
 public:
  using Entries = std::map<std::string, DirectoryEntryPtr>;

  DirectoryList();
  DirectoryList(const DirectoryList&) = delete;
  DirectoryList& operator=(const DirectoryList&) = delete;
  virtual ~DirectoryList();

  // A new entry from one row, inserted under its name. Returns the entry the list holds under that name: the
  // new one, or the one already there (the new one is then dropped).
  DirectoryEntryPtr AddEntry(const char* name, bool isDirectory, std::uint64_t size, std::int64_t lastModified,
                             int value);
  // The entry stored under that name, or null.
  DirectoryEntryPtr GetEntry(const char* name) const;
  // The first entry, in name order, whose own name (which SetName may have changed) is the given one, or null.
  DirectoryEntryPtr FindEntryByName(const char* name) const;
  // Takes the entry and inserts it under its name; returns what the list holds under that name, as AddEntry.
  // A null entry is ignored (null is returned).
  DirectoryEntryPtr AdoptEntry(std::unique_ptr<DirectoryEntry> entry);
  // Inserts every entry of the other list; both lists then share them.
  void Merge(const DirectoryList& other);
  // Folds each "._" companion file into its base file: when a file "._x" and a file "x" are both listed, "x" is
  // flagged (DirectoryEntry::HasCompanion) and "._x" leaves the list. A "._" file without its base file stays,
  // and folders take no part.
  void FoldCompanionEntries();

  const Entries& GetEntries() const { return mEntries; }
  std::size_t GetSize() const { return mEntries.size(); }
  std::mutex& GetMutex() { return mMutex; }

 private:
  DirectoryEntryPtr Insert(DirectoryEntryPtr entry);

  std::mutex mMutex;
  Entries mEntries;
};

}  // namespace zel
