#include "restore/RestoreDestination.h"

#include "foundation/Checks.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace zel {
namespace {

// Folders made on the way to an item: their owner's alone until the item's own record (if the snapshot has one)
// gives them the recorded owner and mode.
constexpr std::uint32_t kMadeFolderMode = 0700;
// A folder as anyone makes one (less the umask).
constexpr std::uint32_t kSharedFolderMode = 0777;

}  // namespace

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

RestoreDestination::~RestoreDestination() {
  Release(0);
}

std::string RestoreDestination::Key(const Path& path) const {
  Path absolute = Absolute(path, mFs->GetWorkingDirectory());
  if (!absolute.IsRoot()) {
    absolute.RemoveTrailingSeparator();
  }
  return absolute.ToString();
}

void RestoreDestination::Release(std::size_t from) {
  while (mChain.size() > from) {
    mFs->CloseFolder(mChain.back().folder);
    mChain.pop_back();
  }
}

Path RestoreDestination::FolderPathOf(const Path& path) const {
  Path folder = Absolute(path, mFs->GetWorkingDirectory()).GetParent();
  if (!folder.IsRoot()) {
    folder.RemoveTrailingSeparator();
  }
  return folder;
}

int RestoreDestination::FolderOf(const Path& path) {
  const Path folder = FolderPathOf(path);
  if (mChain.empty() || mChain.back().key != folder.ToString()) {
    PrepareDirectory(folder);
  }
  return mChain.back().folder;
}

bool RestoreDestination::StatEntry(const Path& path, FileStat& stat, bool& unknownKind) {
  unknownKind = false;
  try {
    // An entry of the folder held for the item is looked at there; anything else (the walk looking for the
    // nearest folder that exists, say) by its path, which changes nothing.
    if (!mChain.empty() && mChain.back().key == FolderPathOf(path).ToString()) {
      return mFs->StatAt(mChain.back().folder, path, stat);
    }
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
  const int folder = FolderOf(path);
  if (folder != AbstractFs::kNoFolder) {
    // Removed in its folder: the entry alone, never a "<path>.meta.json" beside it.
    mFs->DeleteAt(folder, path);
    return;
  }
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

void RestoreDestination::RemoveDir(const Path& path) {
  mFs->RemoveDirAt(FolderOf(path), path);
}

void RestoreDestination::Rename(const Path& from, const Path& to) {
  mFs->RenameAt(FolderOf(to), from, to);
}

void RestoreDestination::MakeDir(const Path& path, bool privately) {
  mFs->MakeDirAt(FolderOf(path), path, privately ? kMadeFolderMode : kSharedFolderMode);
}

void RestoreDestination::CreateSymlink(const Path& link, const Path& target, bool directory) {
  mFs->CreateSymlinkAt(FolderOf(link), link, target, directory);
}

void RestoreDestination::SetAttributes(const Path& path, const BasicFileAttributes& attributes) {
  mFs->SetAttributesAt(FolderOf(path), path, attributes);
}

void RestoreDestination::SyncFolderOf(const Path& path) {
  const int folder = FolderOf(path);
  mFs->SyncHeldFolder(folder, Path(mChain.back().key));
}

bool RestoreDestination::HoldsFolderOf(const Path& path) const {
  return !mChain.empty() && mChain.back().folder != AbstractFs::kNoFolder &&
         mChain.back().key == FolderPathOf(path).ToString();
}

bool RestoreDestination::SyncsWholeFileSystemOf(const Path& path) const {
  return HoldsFolderOf(path) && mChain.back().syncsWholeFileSystem;
}

void RestoreDestination::SyncEntry(const Path& path) {
  mFs->SyncEntryAt(FolderOf(path), path);
}

void RestoreDestination::SyncFileSystemOf(const Path& path) {
  const int folder = FolderOf(path);
  mFs->SyncFileSystemAt(folder, Path(mChain.back().key));
}

AbstractFileRefPtr RestoreDestination::CreateFile(const Path& path) {
  const int folder = FolderOf(path);
  AbstractFileRefPtr ref = mFs->OpenAt(folder, path, AccessMode::WritePrivate);
  // What was made goes again, whatever interrupts the check.
  const auto drop = [&] {
    boost::this_thread::disable_interruption holdOff;
    try {
      mFs->Close(ref);
      mFs->DeleteAt(folder, path);
    }
    ZEL_CATCH_AND_LOG()
  };
  bool inPlace = false;
  try {
    inPlace = IsInPlace();
  } catch (...) {
    drop();
    throw;
  }
  if (inPlace) {
    return ref;
  }
  // The folder was checked, then one on its way was swapped before the file was made: the file lies in the folder
  // that was checked, wherever that is now, and goes again.
  drop();
  ZEL_THROW(ExCode::AccessDenied, "Restore does not pass through a link {path=" + path.GetParent().ToString() + "}");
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
  // The limit of the folder last asked about stays known: the items of a folder come one after another.
  if (mNameLimitFolder != folder.ToString()) {
    mNameLimit = mFs->GetNameLimit(folder);
    mNameLimitFolder = folder.ToString();
  }
  if (path.GetLeaf().size() + suffix.size() <= mNameLimit) {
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

bool RestoreDestination::OnlyRootCouldHaveMade(const Path& link, const FileStat& linkStatus, const HeldFolder& parent) {
  constexpr std::uint32_t kGroupOrOthersWrite = 0022;
  const BasicFileAttributes& own = linkStatus.mAttributes;
  if (!own.mHasUid || own.mUid != 0 || link.IsRoot()) {
    return false;
  }
  // The folder the link lies in is the one held: it must be a real one (not reached through a link, whoever made
  // that).
  FileStat folder;
  if (parent.throughLink || !mFs->StatFolder(parent.folder, Path(parent.key), folder) || !folder.mIsDirectory ||
      folder.mIsSymlink || folder.mIsJunction) {
    return false;
  }
  const BasicFileAttributes& attributes = folder.mAttributes;
  return attributes.mHasUid && attributes.mUid == 0 && attributes.mHasMode &&
         (attributes.mMode & kGroupOrOthersWrite) == 0;
}

bool RestoreDestination::IsBelowRoot(const Path& path) const {
  return !mRoot.IsEmpty() && mRoot.GetStyle() == path.GetStyle() && mRoot.IsAncestorOf(path) && !(mRoot == path);
}

bool RestoreDestination::IsRefusedLink(const Path& level, const FileStat& stat, const HeldFolder& parent) {
  return mLinks.count(Key(level)) != 0 || IsBelowRoot(level) ||
         (mRoot.IsEmpty() && mRecordsFolder && mRecordsFolder(level) && !OnlyRootCouldHaveMade(level, stat, parent));
}

bool RestoreDestination::IsHeldInPlace(std::size_t index) {
  if (index == 0) {
    return mChain[0].folder != AbstractFs::kNoFolder;  // the top level ("/", or a drive) is no entry of a folder
  }
  const HeldFolder held = mChain[index];
  const int parent = mChain[index - 1].folder;
  if (held.folder == AbstractFs::kNoFolder || parent == AbstractFs::kNoFolder) {
    return false;
  }
  const Path level(held.key);
  if (!held.throughLink) {
    return IsHeldFolderAt(parent, level, false, held);
  }
  // A link followed before: still a link the restore may follow, to the same folder.
  FileStat stat;
  return mFs->StatAt(parent, level, stat) && (stat.mIsSymlink || stat.mIsJunction) &&
         !IsRefusedLink(level, stat, mChain[index - 1]) && IsHeldFolderAt(parent, level, true, held);
}

bool RestoreDestination::IsHeldFolderAt(int parent, const Path& level, bool follow, const HeldFolder& held) {
  // The identity of a held folder never changes: read once, it spares a status of the folder at every check.
  if (held.identity.known) {
    return mFs->IsFolderAt(parent, level, follow, held.identity);
  }
  return mFs->IsSameFolderAt(parent, level, follow, held.folder);
}

bool RestoreDestination::IsInPlace() {
  if (mChain.empty() || mChain[0].folder == AbstractFs::kNoFolder) {
    return true;  // a file system without descriptors: nothing held, every step goes by the path
  }
  for (std::size_t i = 0; i < mChain.size(); ++i) {
    if (!IsHeldInPlace(i)) {
      return false;
    }
  }
  return true;
}

bool RestoreDestination::IsStillInPlace(const Path& path) {
  return !mChain.empty() && mChain.back().key == FolderPathOf(path).ToString() && IsInPlace();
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
  std::reverse(levels.begin(), levels.end());
  // The folders held for the item before stay held as far as each is still where it was (every item checks its
  // levels again: a folder swapped for a link since is met again below).
  std::size_t kept = 0;
  while (kept < mChain.size() && kept < levels.size() && mChain[kept].key == levels[kept].ToString() &&
         IsHeldInPlace(kept)) {
    ++kept;
  }
  if (kept < mChain.size() && mBeforeLeaving) {
    mBeforeLeaving();
  }
  Release(kept);
  bool missing = false;
  for (std::size_t i = kept; i < levels.size(); ++i) {
    const Path& level = levels[i];
    if (i == 0) {
      const int top = mFs->OpenFolder(level);
      mChain.push_back({level.ToString(), top, false, mFs->IdentifyFolder(top), mFs->SyncsWholeFileSystemAt(top)});
      continue;
    }
    const int parent = mChain.back().folder;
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
          ZEL_THROW(ExCode::AccessDenied, "Restore does not pass through a link {path=" + level.ToString() + "}");
        }
        if (!unknownKind && !stat.mIsDirectory) {
          ZEL_THROW(ExCode::NotADirectory, "File exists where directory expected. {path=" + level.ToString() + "}");
        }
        HoldLevel(parent, level, link);
        continue;
      }
      missing = true;
      ZEL_LOG_INFO("Restoring parent directory {local restore directory=" << target << "}");
    }
    mFs->MakeDirAt(parent, level, kMadeFolderMode);
    mMadeDirectories.insert(Key(level));
    HoldLevel(parent, level, false);
  }
}

void RestoreDestination::HoldLevel(int parent, const Path& level, bool link) {
  int folder = AbstractFs::kNoFolder;
  try {
    folder = mFs->OpenFolderAt(parent, level, link);
  } catch (const Exception& e) {
    // Seen as a folder a moment ago: a link or a file took its place since.
    if (e.GetOriginatingErrorCode() == ExCode::NotADirectory) {
      ZEL_THROW(ExCode::AccessDenied, "Restore does not pass through a link {path=" + level.ToString() + "}");
    }
    throw;
  }
  mChain.push_back({level.ToString(), folder, link, mFs->IdentifyFolder(folder), mFs->SyncsWholeFileSystemAt(folder)});
  // What was opened must be what was looked at: a folder swapped for another between the two is refused too.
  if (!link && folder != AbstractFs::kNoFolder && !IsHeldFolderAt(parent, level, false, mChain.back())) {
    Release(mChain.size() - 1);
    ZEL_THROW(ExCode::AccessDenied, "Restore does not pass through a link {path=" + level.ToString() + "}");
  }
}

}  // namespace zel
