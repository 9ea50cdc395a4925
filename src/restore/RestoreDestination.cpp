#include "restore/RestoreDestination.h"

#include "foundation/Checks.h"
#include "os/Accounts.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace zel {
namespace {

// Folders made on the way to an item: their owner's alone until the item's own record (if the snapshot has one)
// gives them the recorded owner and mode.
constexpr std::uint32_t kMadeFolderMode = 0700;
// A folder as anyone makes one (less the umask).
constexpr std::uint32_t kSharedFolderMode = 0777;

// The user the restore runs as: links and folders of theirs lead where they could write themselves.
std::uint32_t RestoringUser() {
  try {
    return static_cast<std::uint32_t>(std::stoul(windows::GetCurrentUserSid()));
  } catch (const std::exception&) {
    return 0;
  }
}

// FNV-1a of a name: the same on every build and platform, unlike std::hash; as 16 hexadecimal digits.
std::string NameHash(const std::string& name) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : name) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return digits;
}

}  // namespace

RestoreDestination::RestoreDestination(AbstractFsPtr fs, const Path& destinationRoot, const Path& recordFolder)
    : mFs(std::move(fs)), mRestoringUid(RestoringUser()), mRandom(std::random_device()()) {
  ZEL_ASSERT_NOT_NULL(mFs);
  if (!destinationRoot.IsEmpty()) {
    mRoot = Absolute(destinationRoot.ConvertStyle(mFs->GetPathStyle()), mFs->GetWorkingDirectory());
    if (!mRoot.IsRoot()) {
      mRoot.RemoveTrailingSeparator();
    }
  }
  if (!recordFolder.IsEmpty()) {
    mRecord = std::make_unique<MadeFolderRecord>(recordFolder);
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
  Path directory = path.GetParent();
  if (!directory.IsRoot()) {
    directory.RemoveTrailingSeparator();
  }
  return directory / Path("." + NameHash(path.GetLeaf()) + suffix);
}

std::size_t RestoreDestination::NameLimitOf(const Path& folder) {
  // The limit of the folder last asked about stays known: the items of a folder come one after another.
  if (mNameLimitFolder != folder.ToString()) {
    mNameLimit = mFs->GetNameLimit(folder);
    mNameLimitFolder = folder.ToString();
  }
  return mNameLimit;
}

Path RestoreDestination::NameBeside(const Path& path, const std::string& suffix) {
  Path folder = path.GetParent();
  if (!folder.IsRoot()) {
    folder.RemoveTrailingSeparator();
  }
  if (path.GetLeaf().size() + suffix.size() <= NameLimitOf(folder)) {
    return path + suffix;
  }
  return ScratchName(folder, suffix);
}

Path RestoreDestination::ShortenedNameBeside(const Path& path, const std::string& suffix) {
  Path folder = path.GetParent();
  if (!folder.IsRoot()) {
    folder.RemoveTrailingSeparator();
  }
  const std::string name = path.GetLeaf();
  const std::size_t limit = NameLimitOf(folder);
  if (name.size() + suffix.size() <= limit) {
    return path + suffix;
  }
  const std::string digits = NameHash(name);
  const std::string tag = "~" + digits;
  if (limit <= tag.size() + suffix.size()) {
    // No room for the start of the name: "~", as many digits as fit and the suffix, or, where not even "~", one
    // digit and the suffix fit, the digits alone (fewer digits tell fewer names apart).
    if (limit >= suffix.size() + 2) {
      return folder / Path("~" + digits.substr(0, limit - suffix.size() - 1) + suffix);
    }
    return folder / Path(digits.substr(0, std::max<std::size_t>(limit, 1)));
  }
  // Cut between two characters: never inside a UTF-8 sequence.
  std::size_t kept = limit - tag.size() - suffix.size();
  while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) {
    --kept;
  }
  return folder / Path(name.substr(0, kept) + tag + suffix);
}

void RestoreDestination::RecordLink(const Path& path) {
  mLinks.insert(Key(path));
}

bool RestoreDestination::CarriesMadeMark(const Path& directory) {
  if (mMadeDirectories.count(Key(directory)) != 0) {
    return true;
  }
  const int folder = FolderOf(directory);
  if (folder == AbstractFs::kNoFolder) {
    return false;
  }
  // The mark names the folder's path when it was made: a marked folder moved to where another item goes is not it.
  AbstractFs::FolderIdentity identity;
  std::string made;
  if (mFs->GetFolderMarkAt(folder, directory, MADE_MARK, made, identity) == AbstractFs::FolderMark::Present &&
      made == Key(directory)) {
    return true;
  }
  try {
    return mRecord && mRecord->Contains(identity, Key(directory));
  } catch (const Exception& e) {
    ZEL_LOG_WARN("The record of folders made on the way cannot be read: " << e.GetDescription());
    return false;
  }
}

void RestoreDestination::ClearMadeMark(const Path& directory) {
  mMadeDirectories.erase(Key(directory));
  const int folder = FolderOf(directory);
  if (folder == AbstractFs::kNoFolder) {
    return;
  }
  AbstractFs::FolderIdentity identity;
  std::string made;
  if (mFs->GetFolderMarkAt(folder, directory, MADE_MARK, made, identity) == AbstractFs::FolderMark::Present) {
    mFs->RemoveFolderMarkAt(folder, directory, MADE_MARK);
  }
  if (mRecord) {
    mRecord->Remove(identity, Key(directory));
  }
}

void RestoreDestination::MarkMadeFolder() {
  const HeldFolder& made = mChain.back();
  mMadeDirectories.insert(made.key);
  if (made.folder == AbstractFs::kNoFolder) {
    return;
  }
  // Only the folder this restore made carries the mark into later runs: one that is not its user's was put in its
  // place by someone else (or belongs to whom the file system maps the restore's user to).
  FileStat status;
  if (!mFs->StatFolder(made.folder, Path(made.key), status) || !status.mAttributes.mHasUid ||
      status.mAttributes.mUid != mRestoringUid) {
    ZEL_LOG_WARN("A folder made on the way is not the restore's own: not marked {path=" << made.key << "}");
    return;
  }
  if (mFs->SetFolderMark(made.folder, MADE_MARK, made.key) || !mRecord || !made.identity.known) {
    return;
  }
  try {
    mRecord->Add(made.identity, made.key);
  } catch (const Exception& e) {
    // This run still knows the folder; a later one keeps the folder's attributes as the user's.
    ZEL_LOG_WARN("A folder made on the way is not recorded {path=" << made.key << "}: " << e.GetDescription());
  }
}

bool RestoreDestination::OnlyRootCouldHaveMade(const Path& link, const FileStat& linkStatus, int parentFolder,
                                               const HeldFolder& parent) {
  constexpr std::uint32_t kGroupOrOthersWrite = 0022;
  const auto trusted = [this](const BasicFileAttributes& attributes) {
    return attributes.mHasUid && (attributes.mUid == 0 || attributes.mUid == mRestoringUid);
  };
  if (!trusted(linkStatus.mAttributes) || link.IsRoot()) {
    return false;
  }
  // The folder the link lies in must be a real one (not reached through a link, whoever made that).
  FileStat folder;
  if (parent.throughLink || parentFolder == AbstractFs::kNoFolder ||
      !mFs->StatFolder(parentFolder, Path(parent.key), folder) || !folder.mIsDirectory || folder.mIsSymlink ||
      folder.mIsJunction) {
    return false;
  }
  const BasicFileAttributes& attributes = folder.mAttributes;
  return trusted(attributes) && attributes.mHasMode && (attributes.mMode & kGroupOrOthersWrite) == 0;
}

bool RestoreDestination::IsBelowRoot(const Path& path) const {
  return !mRoot.IsEmpty() && mRoot.GetStyle() == path.GetStyle() && mRoot.IsAncestorOf(path) && !(mRoot == path);
}

bool RestoreDestination::IsRefusedLink(const Path& level, const FileStat& stat, int parentFolder,
                                       const HeldFolder& parent) {
  if (mLinks.count(Key(level)) != 0) {
    return true;
  }
  if (!mRoot.IsEmpty()) {
    return IsBelowRoot(level);
  }
  return !OnlyRootCouldHaveMade(level, stat, parentFolder, parent);
}

bool RestoreDestination::IsLevelInPlace(std::size_t index, int parent) {
  const HeldFolder& held = mChain[index];
  if (parent == AbstractFs::kNoFolder) {
    return false;
  }
  const Path level(held.key);
  if (!held.throughLink) {
    return IsHeldFolderAt(parent, level, false, held);
  }
  // A link followed before: still a link the restore may follow, to the same folder.
  FileStat stat;
  return mFs->StatAt(parent, level, stat) && (stat.mIsSymlink || stat.mIsJunction) &&
         !IsRefusedLink(level, stat, parent, mChain[index - 1]) && IsHeldFolderAt(parent, level, true, held);
}

bool RestoreDestination::IsHeldFolderAt(int parent, const Path& level, bool follow, const HeldFolder& held) {
  // The identity of a held folder never changes: read once, it spares a status of the folder at every check.
  if (held.identity.known) {
    return mFs->IsFolderAt(parent, level, follow, held.identity);
  }
  return held.folder != AbstractFs::kNoFolder && mFs->IsSameFolderAt(parent, level, follow, held.folder);
}

int RestoreDestination::ReopenLevel(std::size_t index, int parent) {
  const HeldFolder& held = mChain[index];
  if (!held.identity.known) {
    return AbstractFs::kNoFolder;
  }
  int folder = AbstractFs::kNoFolder;
  try {
    folder = mFs->OpenFolderAt(parent, Path(held.key), held.throughLink);
  } catch (const Exception& e) {
    ZEL_LOG_DEBUG("A level could not be opened again {path=" << held.key << "}: " << e.GetDescription());
    return AbstractFs::kNoFolder;
  }
  // What was opened must be the level recorded (the entry checked a moment ago may have been swapped since).
  const AbstractFs::FolderIdentity opened = mFs->IdentifyFolder(folder);
  if (!opened.known || opened.device != held.identity.device || opened.inode != held.identity.inode) {
    mFs->CloseFolder(folder);
    return AbstractFs::kNoFolder;
  }
  return folder;
}

std::size_t RestoreDestination::LevelsInPlace(std::size_t count, bool holdDeepest) {
  if (count == 0 || mChain[0].folder == AbstractFs::kNoFolder) {
    return 0;  // the top level ("/", or a drive) is no entry of a folder; not held: no descriptors at all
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
  return LevelsInPlace(mChain.size(), false) == mChain.size();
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
  // levels again: a folder swapped for a link since is met again below); the deepest of them is held.
  std::size_t matching = 0;
  while (matching < mChain.size() && matching < levels.size() && mChain[matching].key == levels[matching].ToString()) {
    ++matching;
  }
  const std::size_t kept = LevelsInPlace(matching, true);
  if (kept < mChain.size() && mBeforeLeaving) {
    mBeforeLeaving();
  }
  Release(kept);
  LimitHeldLevels();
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
        if ((link && IsRefusedLink(level, stat, parent, mChain.back())) || mLinks.count(Key(level)) != 0) {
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
    HoldLevel(parent, level, false);
    MarkMadeFolder();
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
  if (folder != AbstractFs::kNoFolder) {
    ++mHeldBelowTop;
  }
  // What was opened must be what was looked at: a folder swapped for another between the two is refused too.
  if (!link && folder != AbstractFs::kNoFolder && !IsHeldFolderAt(parent, level, false, mChain.back())) {
    Release(mChain.size() - 1);
    ZEL_THROW(ExCode::AccessDenied, "Restore does not pass through a link {path=" + level.ToString() + "}");
  }
  LimitHeldLevels();
}

}  // namespace zel
