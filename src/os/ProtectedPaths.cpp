#include "os/ProtectedPaths.h"

#include "foundation/Checks.h"
#include "foundation/WholeFile.h"
#include "os/Accounts.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zel {
namespace {

constexpr const char* kAgentFolderName = "stowagent";

using Lists = Environment::ProtectedPathChecker::Lists;

// The current set of lists. Walks and listings check on many threads while a browse command or a new walk
// rebuilds: a rebuild publishes a whole new set, and a reader keeps the set it took for its whole check.
struct CurrentLists {
  std::mutex lock;
  std::shared_ptr<const Lists> lists = std::make_shared<const Lists>();  // guarded by lock; never null
};

CurrentLists& GetCurrentLists() {
  static CurrentLists current;
  return current;
}

void Publish(std::shared_ptr<const Lists> lists) {
  CurrentLists& current = GetCurrentLists();
  std::lock_guard<std::mutex> guard(current.lock);
  current.lists = std::move(lists);
}

// A special folder the host has no counterpart for comes back empty; an empty entry would stand for no folder
// at all, so it is left out.
void AddFolder(std::vector<Path>& list, const Path& folder) {
  if (folder.IsEmpty()) {
    return;
  }
  list.push_back(folder);
  ZEL_LOG_TRACE("added path " << folder);
}

// What Path::IsAncestorOf compares an ancestor with, nearest first: the path without a trailing separator, then
// each of its parents; nothing for a path without a parent, which has no ancestor.
std::vector<Path> LineOfAncestry(const Path& path) {
  Path trimmed(path);
  if (!trimmed.IsRoot()) {
    trimmed.RemoveTrailingSeparator();
  }
  std::vector<Path> line;
  if (!trimmed.HasParent()) {
    return line;
  }
  line.push_back(trimmed);
  // Every parent is a proper prefix of its child, so the climb ends.
  for (Path parent = trimmed.GetParent(); !parent.IsEmpty(); parent = parent.GetParent()) {
    line.push_back(parent);
  }
  return line;
}

// folder.IsAncestorOf(path) for the line of path.
bool IsOnLine(const Path& folder, const std::vector<Path>& line) {
  Path ancestor(folder);
  if (!ancestor.IsRoot()) {
    ancestor.RemoveTrailingSeparator();
  }
  return std::any_of(line.begin(), line.end(), [&ancestor](const Path& entry) { return ancestor == entry; });
}

}  // namespace

Environment::ProtectedPathChecker::ProtectedPathChecker() {
  InitializeBlacklists();
  const std::shared_ptr<const Lists> lists = GetLists();
  ZEL_LOG_WARN("blacklist sizes >> root: " << lists->root.size() << " prefix: " << lists->prefix.size() << " global: "
                                           << lists->global.size() << " fullpath: " << lists->fullpath.size());
}

std::shared_ptr<const Environment::ProtectedPathChecker::Lists> Environment::ProtectedPathChecker::GetLists() {
  CurrentLists& current = GetCurrentLists();
  std::lock_guard<std::mutex> guard(current.lock);
  return current.lists;
}

void Environment::ProtectedPathChecker::ResetLists() {
  Publish(std::make_shared<const Lists>());
}

void Environment::ProtectedPathChecker::UseLists(std::shared_ptr<const Lists> lists) {
  Publish(lists ? std::move(lists) : std::make_shared<const Lists>());
}

void Environment::ProtectedPathChecker::InitializeBlacklists() {
  ZEL_TRACE();
  auto lists = std::make_shared<Lists>();

  AddFolder(lists->fullpath, Environment::GetCommonAppDataPath(kAgentFolderName));
  AddFolder(lists->fullpath, Environment::GetTempPath());
  const Path userData = Environment::GetUserDataPath(kAgentFolderName);
  AddFolder(lists->fullpath, userData);
  const Path database = Environment::GetDatabasePath(Path(), kAgentFolderName);
  if (!userData.IsAncestorOf(database)) {
    AddFolder(lists->fullpath, database);
  }
  AddFolder(lists->fullpath, Path(windows::GetSpecialFolderPath(windows::SpecialFolder::InternetCache)));
  AddFolder(lists->fullpath, Path(windows::GetSpecialFolderPath(windows::SpecialFolder::WindowsFolder)));

  AddHostLists(*lists);
  Publish(std::move(lists));
}

bool Environment::ProtectedPathChecker::IsProtectedPath(const Path& path) {
  return IsProtectedPath(path, true);
}

bool Environment::ProtectedPathChecker::IsProtectedOnOrdinaryFileSystem(const Path& path) {
  return IsProtectedPath(path, false);
}

bool Environment::ProtectedPathChecker::IsProtectedPath(const Path& path, bool askKernel) {
  ZEL_LOG_TRACE("checking for blacklisted path in " << path);
  const std::shared_ptr<const Lists> lists = GetLists();
  const Path leaf(path.GetLeaf());

  if (path.HasRoot() && path.GetParent() == path.GetRoot()) {
    for (const Path& name : lists->root) {
      if (name == leaf) {
        ZEL_LOG_DEBUG(path << " is protected because it is a blacklisted root name");
        return true;
      }
    }
  }

  for (const Path& name : lists->global) {
    if (name == leaf) {
      ZEL_LOG_DEBUG(path << " is protected because it is a blacklisted name");
      return true;
    }
  }

  // The path in a folder's style and its line of ancestors, made once for the whole list rather than climbed
  // again for each folder, and only once a folder's text could be on it: a walk asks this of every entry.
  Path converted;
  const Path* candidate = nullptr;
  std::vector<Path> line;
  bool lined = false;
  for (const Path& folder : lists->fullpath) {
    // Ancestry is only defined between paths of one style.
    if (candidate == nullptr || candidate->GetStyle() != folder.GetStyle()) {
      if (path.GetStyle() == folder.GetStyle()) {
        candidate = &path;
      } else {
        converted = path.ConvertStyle(folder.GetStyle());
        candidate = &converted;
      }
      lined = false;
    }
    if (!folder.MayBeAncestorOf(*candidate)) {
      continue;
    }
    if (folder == *candidate) {
      ZEL_LOG_DEBUG(path << " is protected because it is a blacklisted folder");
      return true;
    }
    if (!lined) {
      lined = true;
      line = LineOfAncestry(*candidate);
    }
    if (IsOnLine(folder, line)) {
      ZEL_LOG_DEBUG(path << " is protected because it is under a blacklisted folder " << folder);
      return true;
    }
  }

  for (const Path& prefix : lists->prefix) {
    if (PathStartsWith(leaf, prefix)) {
      ZEL_LOG_DEBUG(path << " is protected because it has a blacklisted prefix " << prefix);
      return true;
    }
  }

  if (askKernel && lists->systemFileSystems) {
    const std::string system = GetSystemFileSystem(path);
    if (!system.empty()) {
      ZEL_LOG_DEBUG(path << " is protected because it lies on the system file system " << system);
      return true;
    }
  }

  ZEL_LOG_TRACE(path << " evaded all identity scrutiny on the \"unwanted\" lists");
  return false;
}

bool Environment::IsProtectedPath(const Path& path) {
  return ProtectedPathChecker::IsProtectedPath(path);
}

void Environment::UpdateProtectedList() {
  ZEL_LOG_TRACE("Udpating protected list.");
  ProtectedPathChecker::InitializeBlacklists();
}

}  // namespace zel
