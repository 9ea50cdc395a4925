// The walk down zel::RestoreDestination's held folders (RestoreDestination.h, "Links" and "Held folders"): a directory
// prepared level by level from the top, each level opened in the one above it without following a link it may not
// follow; which levels are trusted; a link followed by walking its text one name at a time; the checks that the held
// levels are still where they were (level by level, or in one step); a folder reached again; and the bound on the
// descriptors held.

#include "restore/RestoreDestination.h"
#include "restore/RestoreDestination.Descriptors.h"

#include "foundation/Checks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace zel {
namespace {

using restore_destination::OpenedFolder;
using restore_destination::OpenNotFollowing;
using restore_destination::RefuseLink;
using restore_destination::SameFolder;

}  // namespace

void RestoreDestination::Release(std::size_t from) {
  while (mChain.size() > from) {
    if (mChain.size() > 1 && mChain.back().folder != AbstractFs::kNoFolder) {
      --mHeldBelowTop;
    }
    mFs->CloseFolder(mChain.back().folder);
    mChain.pop_back();
  }
}

void RestoreDestination::LimitHeldLevels() {
  for (std::size_t i = 1; mHeldBelowTop > HELD_LEVELS_MAX && i < mChain.size(); ++i) {
    if (mChain[i].folder != AbstractFs::kNoFolder) {
      mFs->CloseFolder(mChain[i].folder);
      mChain[i].folder = AbstractFs::kNoFolder;
      --mHeldBelowTop;
    }
  }
}

bool RestoreDestination::ReachFolder(const Path& directory, const AbstractFs::FolderIdentity& identity) {
  return Prepare(directory, true, false) && SameFolder(mChain.back().identity, identity);
}

bool RestoreDestination::IsFolderInPlace(const Path& directory, const AbstractFs::FolderIdentity& identity) {
  if (identity.known && !mChain.empty() && mChain[0].folder != AbstractFs::kNoFolder) {
    // The path of the directory from the top: one name per level.
    const std::string path = Key(directory);
    const std::string& top = mChain[0].key;
    const bool below = path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                       (top.back() == '/' || path[top.size()] == '/');
    const std::size_t start = below && top.back() != '/' ? top.size() + 1 : top.size();
    // A level that is a link this restore made is refused by the walk level by level, even where a folder took its
    // place since: that walk answers then.
    bool passesOwnLink = false;
    for (std::size_t end = below ? path.find('/', start) : std::string::npos;
         below && !mLinks.empty() && !passesOwnLink; end = path.find('/', end + 1)) {
      passesOwnLink = mLinks.count(path.substr(0, end == std::string::npos ? path.size() : end)) != 0;
      if (end == std::string::npos) {
        break;
      }
    }
    if (below && !passesOwnLink) {
      OpenedFolder reached(*mFs, mFs->OpenFolderPassingNoLink(mChain[0].folder, path.substr(start)));
      if (reached.Get() != AbstractFs::kNoFolder && SameFolder(mFs->IdentifyFolder(reached.Get()), identity)) {
        return true;
      }
    }
  }
  return ReachFolder(directory, identity);
}

bool RestoreDestination::IsTrustedOwner(const BasicFileAttributes& attributes) const {
  return attributes.mHasUid && (attributes.mUid == 0 || attributes.mUid == mRestoringUid);
}

bool RestoreDestination::IsOwnStatus(const FileStat& status) const {
  constexpr std::uint32_t kGroupOrOthersWrite = 0022;
  return status.mIsDirectory && IsTrustedOwner(status.mAttributes) && status.mAttributes.mHasMode &&
         (status.mAttributes.mMode & kGroupOrOthersWrite) == 0;
}

bool RestoreDestination::IsOwnFolder(int folder, const Path& path) {
  FileStat status;
  return folder != AbstractFs::kNoFolder && mFs->StatFolder(folder, path, status) && IsOwnStatus(status);
}

bool RestoreDestination::IdentifyOpenedLevel(int folder, const Path& level, bool parentTrusted,
                                             AbstractFs::FolderIdentity& identity) {
  if (folder == AbstractFs::kNoFolder) {
    identity = mFs->IdentifyFolder(folder);
    return false;
  }
  // One status tells both.
  FileStat status;
  return mFs->StatAndIdentifyFolder(folder, level, status, identity) && parentTrusted && IsOwnStatus(status);
}

int RestoreDestination::FollowLink(int parentFolder, const HeldFolder& parent, const Path& link, bool& trusted) {
  // The names still to walk, and the folder reached so far (the link's own folder is borrowed, never closed here).
  std::deque<std::string> names;
  OpenedFolder reached(*mFs, AbstractFs::kNoFolder);
  int current = parentFolder;
  bool currentTrusted = parent.trusted;
  std::string walked = parent.key == "/" ? std::string() : parent.key;  // for messages and this restore's links
  int links = 0;
  const auto take = [&](const std::string& text) {
    if (++links > LINKS_MAX) {
      RefuseLink(link.ToString());
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find('/', start), text.size());
      parts.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    names.insert(names.begin(), parts.begin(), parts.end());
    if (!text.empty() && text[0] == '/') {
      // From the top, by the top's rule.
      const Path top("/");
      reached.Reset(mFs->OpenFolder(top));
      current = reached.Get();
      currentTrusted = IsOwnFolder(current, top);
      walked.clear();
    }
  };
  take(mFs->ReadLinkAt(parentFolder, link));
  while (!names.empty()) {
    const std::string name = names.front();
    names.pop_front();
    if (name.empty() || name == ".") {
      continue;
    }
    if (name == "..") {
      // The folder above a trusted one lies on the way that made it trusted; above any other, nothing is known.
      const int above = mFs->OpenParentFolder(current, Path(walked.empty() ? "/" : walked));
      currentTrusted = currentTrusted && IsOwnFolder(above, Path(walked + "/.."));
      reached.Reset(above);
      current = above;
      walked += "/..";
      continue;
    }
    walked += "/" + name;
    const Path entry(walked);
    FileStat stat;
    if (!mFs->StatAt(current, entry, stat)) {
      ZEL_THROW(ExCode::OpenFailed, "The folder a link names does not exist {path=" + walked + "}");
    }
    if (stat.mIsSymlink || stat.mIsJunction) {
      if (!currentTrusted || !IsTrustedOwner(stat.mAttributes) || mLinks.count(walked) != 0) {
        RefuseLink(walked);
      }
      take(mFs->ReadLinkAt(current, entry));
      continue;
    }
    if (!stat.mIsDirectory) {
      ZEL_THROW(ExCode::NotADirectory, "File exists where directory expected. {path=" + walked + "}");
    }
    const int next = OpenNotFollowing(*mFs, current, entry, walked);
    reached.Reset(next);
    current = next;
    currentTrusted = currentTrusted && IsOwnFolder(current, entry);
  }
  if (reached.Get() == AbstractFs::kNoFolder) {
    // A link to its own folder leads nowhere else: no level of its own.
    RefuseLink(link.ToString());
  }
  trusted = currentTrusted;
  return reached.Take();
}

int RestoreDestination::OpenLevel(int parentFolder, const HeldFolder& parent, const Path& level, bool link,
                                  bool& trusted, AbstractFs::FolderIdentity& identity) {
  OpenedFolder folder(*mFs, link ? FollowLink(parentFolder, parent, level, trusted)
                                 : OpenNotFollowing(*mFs, parentFolder, level, level.ToString()));
  if (link) {
    identity = mFs->IdentifyFolder(folder.Get());
  } else {
    trusted = IdentifyOpenedLevel(folder.Get(), level, parent.trusted, identity);
  }
  return folder.Take();
}

bool RestoreDestination::IsBelowRoot(const Path& path) const {
  return !mRoot.IsEmpty() && mRoot.GetStyle() == path.GetStyle() && mRoot.IsAncestorOf(path) && !(mRoot == path);
}

bool RestoreDestination::IsRefusedLink(const Path& level, const FileStat& stat, const HeldFolder& parent) {
  return mLinks.count(Key(level)) != 0 || IsBelowRoot(level) || level.IsRoot() || !parent.trusted ||
         !IsTrustedOwner(stat.mAttributes);
}

bool RestoreDestination::IsLevelInPlace(std::size_t index, int parent) {
  const HeldFolder& held = mChain[index];
  if (parent == AbstractFs::kNoFolder) {
    return false;
  }
  const Path level(held.key);
  if (!held.throughLink) {
    return IsHeldFolderAt(parent, level, held);
  }
  // A link followed before: still a link the restore may follow, to the same folder, walked again.
  FileStat stat;
  if (!mFs->StatAt(parent, level, stat) || !(stat.mIsSymlink || stat.mIsJunction) ||
      IsRefusedLink(level, stat, mChain[index - 1])) {
    return false;
  }
  const int reached = ReopenLevel(index, parent);
  mFs->CloseFolder(reached);
  return reached != AbstractFs::kNoFolder;
}

bool RestoreDestination::IsHeldFolderAt(int parent, const Path& level, const HeldFolder& held) {
  // The identity of a held folder never changes: read once, it spares a status of the folder at every check.
  if (held.identity.known) {
    return mFs->IsFolderAt(parent, level, false, held.identity);
  }
  return held.folder != AbstractFs::kNoFolder && mFs->IsSameFolderAt(parent, level, false, held.folder);
}

int RestoreDestination::ReopenLevel(std::size_t index, int parent) {
  const HeldFolder& held = mChain[index];
  if (!held.identity.known) {
    return AbstractFs::kNoFolder;
  }
  int folder = AbstractFs::kNoFolder;
  AbstractFs::FolderIdentity identity;
  try {
    bool trusted = false;
    folder = OpenLevel(parent, mChain[index - 1], Path(held.key), held.throughLink, trusted, identity);
  } catch (const Exception& e) {
    ZEL_LOG_DEBUG("A level could not be opened again {path=" << held.key << "}: " << e.GetDescription());
    return AbstractFs::kNoFolder;
  }
  // What was opened must be the level recorded (the entry checked a moment ago may have been swapped since).
  if (!SameFolder(identity, held.identity)) {
    mFs->CloseFolder(folder);
    return AbstractFs::kNoFolder;
  }
  return folder;
}

bool RestoreDestination::AreLevelsInPlaceAtOnce(std::size_t count, bool holdDeepest) {
  // A few levels cost no more one by one (a status each) than the walk in one step (an open, a status, a close).
  constexpr std::size_t kLevelsWorthOneStep = 4;
  HeldFolder& deepest = mChain[count - 1];
  if (count <= kLevelsWorthOneStep || !deepest.identity.known) {
    return false;
  }
  // A level reached through a link is walked again by its own rule.
  for (std::size_t i = 1; i < count; ++i) {
    if (mChain[i].throughLink) {
      return false;
    }
  }
  // One name per level below the top: the path of the deepest from the top, each level a name of the one above.
  const std::string& top = mChain[0].key;
  if (deepest.key.size() <= top.size() || deepest.key.compare(0, top.size(), top) != 0) {
    return false;
  }
  std::size_t start = top.size();
  if (deepest.key[start] == '/') {
    ++start;
  }
  const std::string relative = deepest.key.substr(start);
  if (static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/')) + 2 != count) {
    return false;
  }
  OpenedFolder reached(*mFs, mFs->OpenFolderPassingNoLink(mChain[0].folder, relative));
  if (reached.Get() == AbstractFs::kNoFolder || !SameFolder(mFs->IdentifyFolder(reached.Get()), deepest.identity)) {
    return false;
  }
  if (holdDeepest && deepest.folder == AbstractFs::kNoFolder) {
    deepest.folder = reached.Take();
    ++mHeldBelowTop;
  }
  return true;
}

std::size_t RestoreDestination::LevelsInPlace(std::size_t count, bool holdDeepest) {
  if (count == 0 || mChain[0].folder == AbstractFs::kNoFolder) {
    return 0;  // the top level ("/", or a drive) is no entry of a folder; not held: no descriptors at all
  }
  if (AreLevelsInPlaceAtOnce(count, holdDeepest)) {
    return count;
  }
  // parent: the descriptor of the level checked last, held or opened here (fresh, closed once done with).
  int parent = mChain[0].folder;
  int fresh = AbstractFs::kNoFolder;
  const auto finish = [&](std::size_t inPlace) {
    if (fresh != AbstractFs::kNoFolder) {
      if (holdDeepest) {
        mChain[inPlace - 1].folder = fresh;
        ++mHeldBelowTop;
      } else {
        mFs->CloseFolder(fresh);
      }
    }
    return inPlace;
  };
  try {
    for (std::size_t i = 1; i < count; ++i) {
      if (!IsLevelInPlace(i, parent)) {
        return finish(i);
      }
      if (mChain[i].folder != AbstractFs::kNoFolder) {
        mFs->CloseFolder(fresh);
        fresh = AbstractFs::kNoFolder;
        parent = mChain[i].folder;
        continue;
      }
      if (i + 1 == count && !holdDeepest) {
        break;
      }
      const int opened = ReopenLevel(i, parent);
      if (opened == AbstractFs::kNoFolder) {
        return finish(i);
      }
      mFs->CloseFolder(fresh);
      fresh = opened;
      parent = opened;
    }
  } catch (...) {
    mFs->CloseFolder(fresh);
    throw;
  }
  if (!holdDeepest) {
    mFs->CloseFolder(fresh);
    fresh = AbstractFs::kNoFolder;
  }
  return finish(count);
}

bool RestoreDestination::IsInPlace() {
  if (mChain.empty() || mChain[0].folder == AbstractFs::kNoFolder) {
    return true;  // a file system without descriptors: nothing held, every step goes by the path
  }
  // Until the chain is walked again, the next item checks every level (PrepareDirectory).
  mVisitChecked = false;
  mVisitChecked = LevelsInPlace(mChain.size(), false) == mChain.size();
  return mVisitChecked;
}

bool RestoreDestination::IsStillInPlace(const Path& path) {
  return !mChain.empty() && mChain.back().key == FolderPathOf(path).ToString() && IsInPlace();
}

void RestoreDestination::PrepareDirectory(const Path& directory) {
  Prepare(directory, false, true);
}

bool RestoreDestination::Prepare(const Path& directory, bool checkAgain, bool makeMissing) {
  Path target = Absolute(directory, mFs->GetWorkingDirectory());
  if (!target.IsRoot()) {
    target.RemoveTrailingSeparator();
  }
  // The walk stays in the folder it checked when it came (see Held folders).
  if (!checkAgain && mVisitChecked && !mChain.empty() && mChain.back().key == target.ToString()) {
    return true;
  }
  mVisitChecked = false;
  // The levels below the deepest one the chain has already, from the target up: the chain's levels above that one
  // are the target's (each level of the chain is the folder of the one after it).
  std::vector<Path> below;
  std::size_t matching = 0;
  for (Path level = target; !level.IsEmpty();) {
    const std::string key = level.ToString();
    const auto shared =
        std::find_if(mChain.rbegin(), mChain.rend(), [&](const HeldFolder& held) { return held.key == key; });
    if (shared != mChain.rend()) {
      matching = static_cast<std::size_t>(mChain.rend() - shared);
      break;
    }
    const bool root = level.IsRoot();
    below.push_back(level);
    if (root) {
      break;
    }
    level = below.back().GetParent();
  }
  // The folders held for the item before stay held as far as each is still where it was (every item checks its
  // levels again: a folder swapped for a link since is met again below); the deepest of them is held.
  const std::size_t kept = LevelsInPlace(matching, true);
  // The levels to walk, from the first not kept down to the target.
  std::vector<Path> levels;
  levels.reserve(matching - kept + below.size());
  for (std::size_t i = kept; i < matching; ++i) {
    levels.emplace_back(mChain[i].key, target.GetStyle());
  }
  levels.insert(levels.end(), below.rbegin(), below.rend());
  Release(kept);
  LimitHeldLevels();
  bool missing = false;
  for (std::size_t i = kept; i < kept + levels.size(); ++i) {
    const Path& level = levels[i - kept];
    if (i == 0) {
      const int top = mFs->OpenFolder(level);
      mChain.push_back({level.ToString(), top, false, IsOwnFolder(top, level), mFs->IdentifyFolder(top),
                        mFs->SyncsWholeFileSystemAt(top)});
      continue;
    }
    const int parent = mChain.back().folder;
    if (!missing && parent != AbstractFs::kNoFolder) {
      // A folder there (the usual case) is opened at once, never through a link: what is held is what the name
      // showed when it was opened, with no look before to compare it with. Anything else is looked at below.
      OpenedFolder opened(*mFs, mFs->OpenFolderIfFolderAt(parent, level));
      if (opened.Get() != AbstractFs::kNoFolder) {
        if (!mLinks.empty() && mLinks.count(Key(level)) != 0) {
          RefuseLink(level.ToString());
        }
        AbstractFs::FolderIdentity identity;
        const bool trusted = IdentifyOpenedLevel(opened.Get(), level, mChain.back().trusted, identity);
        const int folder = opened.Take();
        mChain.push_back({level.ToString(), folder, false, trusted, identity, SyncsWholeFileSystem(folder, identity)});
        ++mHeldBelowTop;
        LimitHeldLevels();
        continue;
      }
    }
    if (!missing) {
      FileStat stat;
      bool unknownKind = false;
      bool seen = false;
      try {
        seen = mFs->StatAt(parent, level, stat);
      } catch (const Exception& e) {
        if (e.GetOriginatingErrorCode() != ExCode::MalformedData) {
          throw;
        }
        seen = true;
        unknownKind = true;
      }
      if (seen) {
        const bool link = !unknownKind && (stat.mIsSymlink || stat.mIsJunction);
        if ((link && IsRefusedLink(level, stat, mChain.back())) || mLinks.count(Key(level)) != 0) {
          RefuseLink(level.ToString());
        }
        // What a link names is told by its walk alone.
        if (!unknownKind && !link && !stat.mIsDirectory) {
          ZEL_THROW(ExCode::NotADirectory, "File exists where directory expected. {path=" + level.ToString() + "}");
        }
        HoldLevel(parent, level, link);
        continue;
      }
      if (!makeMissing) {
        return false;
      }
      missing = true;
      ZEL_LOG_INFO("Restoring parent directory {local restore directory=" << target << "}");
    }
    AbstractFs::FolderIdentity identity;
    const int folder = MakeMarkedFolder(parent, level, identity);
    // Made by this restore: trusted as far as the folder it lies in is, while it is its owner's alone (a file system
    // that keeps no modes leaves it open to others).
    const bool trusted = mChain.back().trusted && folder != AbstractFs::kNoFolder && IsOwnFolder(folder, level);
    mChain.push_back({level.ToString(), folder, false, trusted, identity, SyncsWholeFileSystem(folder, identity)});
    if (folder != AbstractFs::kNoFolder) {
      ++mHeldBelowTop;
      // Renamed away (and something else put there) since it took its name: refused as any swap is.
      if (!IsHeldFolderAt(parent, level, mChain.back())) {
        Release(mChain.size() - 1);
        RefuseLink(level.ToString());
      }
    }
    LimitHeldLevels();
  }
  mVisitChecked = true;
  return true;
}

bool RestoreDestination::SyncsWholeFileSystem(int folder, const AbstractFs::FolderIdentity& identity) {
  // One device, one file system: a level on the device of the one above it answers as that one did.
  const HeldFolder& above = mChain.back();
  if (identity.known && above.identity.known && identity.device == above.identity.device) {
    return above.syncsWholeFileSystem;
  }
  return mFs->SyncsWholeFileSystemAt(folder);
}

void RestoreDestination::HoldLevel(int parent, const Path& level, bool link) {
  bool trusted = false;
  AbstractFs::FolderIdentity identity;
  const int folder = OpenLevel(parent, mChain.back(), level, link, trusted, identity);
  mChain.push_back({level.ToString(), folder, link, trusted, identity, SyncsWholeFileSystem(folder, identity)});
  if (folder != AbstractFs::kNoFolder) {
    ++mHeldBelowTop;
  }
  // What was opened must be what was looked at: a folder swapped for another between the two is refused too.
  if (!link && folder != AbstractFs::kNoFolder && !IsHeldFolderAt(parent, level, mChain.back())) {
    Release(mChain.size() - 1);
    RefuseLink(level.ToString());
  }
  LimitHeldLevels();
}

}  // namespace zel
