/*
 * Keeps a folder's entries in a map from name to shared pointer. AddEntry and AdoptEntry both end
 * in Insert. A key is fixed at insertion, so after SetName on an entry, GetEntry still finds it by
 * the old name and FindEntryByName by the new one. FoldCompanionEntries sees only what is listed
 * when it runs, so it belongs after the rows are added.
 */
#include "fs/DirectoryList.h"

#include <boost/make_shared.hpp>

#include <string_view>
#include <vector>

namespace zel {
namespace {

constexpr std::string_view kListCompanionPrefix = "._";

std::string NameText(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

DirectoryList::DirectoryList() = default;

DirectoryList::~DirectoryList() {
  mEntries.clear();
}

DirectoryEntryPtr DirectoryList::AddEntry(const char* name, bool isDirectory, std::uint64_t size,
                                          std::int64_t lastModified, int value) {
  return Insert(boost::make_shared<DirectoryEntry>(name, isDirectory, size, lastModified, value));
}

DirectoryEntryPtr DirectoryList::GetEntry(const char* name) const {
  const auto it = mEntries.find(NameText(name));
  return it != mEntries.end() ? it->second : DirectoryEntryPtr();
}

DirectoryEntryPtr DirectoryList::FindEntryByName(const char* name) const {
  const std::string wanted = NameText(name);
  for (const auto& [key, entry] : mEntries) {
    if (wanted == entry->GetName()) {
      return entry;
    }
  }
  return DirectoryEntryPtr();
}

DirectoryEntryPtr DirectoryList::AdoptEntry(std::unique_ptr<DirectoryEntry> entry) {
  if (!entry) {
    return DirectoryEntryPtr();
  }
  // The shared pointer takes ownership at once, so an entry whose name is already taken is
  // destroyed on return.
  return Insert(DirectoryEntryPtr(entry.release()));
}

void DirectoryList::Merge(const DirectoryList& other) {
  if (&other == this) {
    return;
  }
  for (const auto& [key, entry] : other.mEntries) {
    mEntries.emplace(key, entry);
  }
}

void DirectoryList::FoldCompanionEntries() {
  // Keys are collected first and erased after the loop, because erasing the current element would
  // invalidate the loop's iterator.
  std::vector<std::string> companions;
  for (const auto& [key, entry] : mEntries) {
    const std::string_view name = entry->GetName();
    if (entry->IsDirectory() || !name.starts_with(kListCompanionPrefix)) {
      continue;
    }
    const std::string baseName(name.substr(kListCompanionPrefix.size()));
    const DirectoryEntryPtr base = FindEntryByName(baseName.c_str());
    if (base && !base->IsDirectory()) {
      base->SetHasCompanion(true);
      companions.push_back(key);
    }
  }
  for (const std::string& key : companions) {
    mEntries.erase(key);
  }
}

DirectoryEntryPtr DirectoryList::Insert(DirectoryEntryPtr entry) {
  // emplace never overwrites, so this yields the entry held under the name, new or old.
  return mEntries.emplace(entry->GetName(), entry).first->second;
}

}  // namespace zel
