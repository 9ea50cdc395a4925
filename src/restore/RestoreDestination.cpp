#include "restore/RestoreDestination.h"

#include "foundation/Checks.h"

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace zel {

RestoreDestination::RestoreDestination(AbstractFsPtr fs, const Path& destinationRoot, FolderPredicate recordsFolder)
    : mFs(std::move(fs)), mRecordsFolder(std::move(recordsFolder)), mRandom(std::random_device()()) {
  ZEL_ASSERT_NOT_NULL(mFs);
  if (!destinationRoot.IsEmpty()) {
    mRoot = Absolute(destinationRoot.ConvertStyle(mFs->GetPathStyle()), mFs->GetWorkingDirectory());
    if (!mRoot.IsRoot()) {
      mRoot.RemoveTrailingSeparator();
    }
  }
}

std::string RestoreDestination::Key(const Path& path) const {
  Path absolute = Absolute(path, mFs->GetWorkingDirectory());
  if (!absolute.IsRoot()) {
    absolute.RemoveTrailingSeparator();
  }
  return absolute.ToString();
}

bool RestoreDestination::StatEntry(const Path& path, FileStat& stat, bool& unknownKind) {
  unknownKind = false;
  try {
    return mFs->Stat(path, stat);
  } catch (const Exception& e) {
    // The entry's own status was read; "<path>.meta.json" beside it (here: the user's data) is no side file.
    if (e.GetOriginatingErrorCode() != ExCode::MalformedData) {
      throw;
    }
    ZEL_LOG_DEBUG("Entry with an unreadable side file {path=" << path << "}");
    unknownKind = true;
    return true;
  }
}

bool RestoreDestination::Exists(const Path& path) {
  FileStat stat;
  bool unknownKind = false;
  return StatEntry(path, stat, unknownKind);
}

bool RestoreDestination::IsRealDirectory(const Path& path) {
  FileStat stat;
  bool unknownKind = false;
  return StatEntry(path, stat, unknownKind) && !unknownKind && stat.mIsDirectory && !stat.mIsSymlink &&
         !stat.mIsJunction;
}

void RestoreDestination::Remove(const Path& path) {
  if (!Exists(path + std::string(SIDE_FILE_SUFFIX)) || IsRealDirectory(path)) {
    mFs->Delete(path);
    return;
  }
  // The file system would delete "<path>.meta.json" with the entry: the entry leaves under a name of the
  // restore's own first, and goes from there.
  const Path scratch = ScratchName(path.GetParent(), TEMPORARY_SUFFIX);
  mFs->Rename(path, scratch);
  mFs->Delete(scratch);
}

bool RestoreDestination::RemoveIfExists(const Path& path) {
  if (!Exists(path)) {
    return false;
  }
  Remove(path);
  return true;
}

Path RestoreDestination::ScratchName(const Path& folder, const std::string& suffix) {
  Path directory = folder;
  if (!directory.IsRoot()) {
    directory.RemoveTrailingSeparator();
  }
  for (;;) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(mRandom()));
    const Path scratch = directory / Path("." + std::string(digits) + suffix);
    if (!Exists(scratch)) {
      return scratch;
    }
  }
}

Path RestoreDestination::ScratchNameFor(const Path& path, const std::string& suffix) {
  // FNV-1a: the same on every build and platform, unlike std::hash.
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : path.GetLeaf()) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  Path directory = path.GetParent();
  if (!directory.IsRoot()) {
    directory.RemoveTrailingSeparator();
  }
  return directory / Path("." + std::string(digits) + suffix);
}

Path RestoreDestination::NameBeside(const Path& path, const std::string& suffix) {
  Path folder = path.GetParent();
  if (!folder.IsRoot()) {
    folder.RemoveTrailingSeparator();
  }
  if (path.GetLeaf().size() + suffix.size() <= mFs->GetNameLimit(folder)) {
    return path + suffix;
  }
  return ScratchName(folder, suffix);
}

bool RestoreDestination::WasMadeByRestore(const Path& directory) const {
  return mMadeDirectories.count(Key(directory)) != 0;
}

void RestoreDestination::RecordLink(const Path& path) {
  mLinks.insert(Key(path));
}

bool RestoreDestination::OnlyRootCouldHaveMade(const Path& link, const FileStat& linkStatus) {
  constexpr std::uint32_t kGroupOrOthersWrite = 0022;
  const BasicFileAttributes& own = linkStatus.mAttributes;
  if (!own.mHasUid || own.mUid != 0 || link.IsRoot()) {
    return false;
  }
  FileStat folder;
  bool unknownKind = false;
  // The folder's own status: a link there (whoever made it) is no folder of root's.
  if (!StatEntry(link.GetParent(), folder, unknownKind) || unknownKind || !folder.mIsDirectory || folder.mIsSymlink ||
      folder.mIsJunction) {
    return false;
  }
  const BasicFileAttributes& parent = folder.mAttributes;
  return parent.mHasUid && parent.mUid == 0 && parent.mHasMode && (parent.mMode & kGroupOrOthersWrite) == 0;
}

bool RestoreDestination::IsBelowRoot(const Path& path) const {
  return !mRoot.IsEmpty() && mRoot.GetStyle() == path.GetStyle() && mRoot.IsAncestorOf(path) && !(mRoot == path);
}

void RestoreDestination::PrepareDirectory(const Path& directory) {
  Path target = Absolute(directory, mFs->GetWorkingDirectory());
  if (!target.IsRoot()) {
    target.RemoveTrailingSeparator();
  }
  // The levels from the top down.
  std::vector<Path> levels;
  for (Path level = target; !level.IsEmpty(); level = level.GetParent()) {
    levels.push_back(level);
    if (level.IsRoot()) {
      break;
    }
  }
  bool missing = false;
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    const Path& level = *it;
    if (!missing) {
      FileStat stat;
      bool unknownKind = false;
      if (StatEntry(level, stat, unknownKind)) {
        const bool link = !unknownKind && (stat.mIsSymlink || stat.mIsJunction);
        const bool refused =
            link && (IsBelowRoot(level) || (mRoot.IsEmpty() && mRecordsFolder && mRecordsFolder(level) &&
                                            !OnlyRootCouldHaveMade(level, stat)));
        if (mLinks.count(Key(level)) != 0 || refused) {
          ZEL_THROW(ExCode::AccessDenied, "Restore does not pass through a link {path=" + level.ToString() + "}");
        }
        if (!unknownKind && !stat.mIsDirectory) {
          ZEL_THROW(ExCode::NotADirectory, "File exists where directory expected. {path=" + level.ToString() + "}");
        }
        continue;
      }
      missing = true;
      ZEL_LOG_INFO("Restoring parent directory {local restore directory=" << target << "}");
    }
    mFs->MakeDir(level);
    mMadeDirectories.insert(Key(level));
  }
}

}  // namespace zel
