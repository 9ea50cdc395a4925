// zel::RestoreDestination's entries (RestoreDestination.h): its construction, the status of an entry beside an item,
// its removal, renames, links and fresh files in the folder held, scratch names and the names beside an item that fit
// the folder's limit, and what is held now. The walk down the held folders is in RestoreDestination.HeldFolders.cpp,
// the folders the restore makes, with their owners and modes, in RestoreDestination.MadeFolders.cpp, and the
// bookkeeping of their names with its syncs in RestoreDestination.MadeFolderSyncs.cpp.

#include "restore/RestoreDestination.h"
#include "restore/MadeMarkKey.h"

#include "foundation/Checks.h"
#include "fs/WindowsFs.h"
#include "os/Accounts.h"

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace zel {
namespace {

// The user the restore runs as: links and folders of theirs lead where they could write themselves.
std::uint32_t RestoringUser() {
  try {
    return static_cast<std::uint32_t>(std::stoul(windows::GetCurrentUserSid()));
  } catch (const std::exception&) {
    return 0;
  }
}

// A number as 16 lower-case hexadecimal digits (printf's "%016llx", without its cost on the walk).
std::string HexDigits(std::uint64_t value) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string digits(16, '0');
  for (std::size_t i = digits.size(); i > 0; value >>= 4) {
    digits[--i] = kDigits[value & 0xF];
  }
  return digits;
}

// FNV-1a of a name: the same on every build and platform, unlike std::hash; as 16 hexadecimal digits.
std::string NameHash(const std::string& name) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : name) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return HexDigits(hash);
}

}  // namespace

RestoreDestination::RestoreDestination(AbstractFsPtr fs, const Path& destinationRoot, const Path& recordFolder,
                                       AbstractFsPtr recordFs)
    : mFs(std::move(fs)), mRestoringUid(RestoringUser()), mRandom(std::random_device()()) {
  ZEL_ASSERT_NOT_NULL(mFs);
  if (!destinationRoot.IsEmpty()) {
    mRoot = Absolute(destinationRoot.ConvertStyle(mFs->GetPathStyle()), mFs->GetWorkingDirectory());
    if (!mRoot.IsRoot()) {
      mRoot.RemoveTrailingSeparator();
    }
  }
  if (!recordFolder.IsEmpty()) {
    if (!recordFs) {
      recordFs = boost::make_shared<WindowsFs>(recordFolder);
    }
    mRecord = std::make_unique<MadeFolderRecord>(recordFs);
    mMarkKey = std::make_unique<MadeMarkKey>(recordFs, mRestoringUid);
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

bool RestoreDestination::EntryStamp(const Path& path, FileChangeStamp& stamp) {
  FileStat stat;
  bool unknownKind = false;
  if (!StatEntry(path, stat, unknownKind) || unknownKind) {
    return false;
  }
  stamp = stat.mChange;
  return true;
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

RestoreDestination::EntryKind RestoreDestination::KindOf(const Path& path) {
  FileStat stat;
  bool unknownKind = false;
  if (!StatEntry(path, stat, unknownKind)) {
    return EntryKind::None;
  }
  return !unknownKind && stat.mIsDirectory && !stat.mIsSymlink && !stat.mIsJunction ? EntryKind::RealDirectory
                                                                                    : EntryKind::Other;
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

bool RestoreDestination::RemoveLeftover(const Path& path) {
  if (!RemoveIfExists(path)) {
    return false;
  }
  ZEL_LOG_WARN("Removed what an earlier restore left {filename=" << path << "}");
  return true;
}

bool RestoreDestination::RemoveLeftoverAt(int folder, const Path& path) {
  FileStat status;
  if (!mFs->StatAt(folder, path, status)) {
    return false;
  }
  mFs->DeleteAt(folder, path);
  ZEL_LOG_WARN("Removed what an earlier restore left {filename=" << path << "}");
  return true;
}

void RestoreDestination::RemoveDir(const Path& path) {
  mFs->RemoveDirAt(FolderOf(path), path);
  ForgetMadeFolder(path);
}

void RestoreDestination::Rename(const Path& from, const Path& to) {
  mFs->RenameAt(FolderOf(to), from, to);
  ForgetMadeFolder(from);
}

void RestoreDestination::CreateSymlink(const Path& link, const Path& target, bool directory) {
  mFs->CreateSymlinkAt(FolderOf(link), link, target, directory);
}

void RestoreDestination::SetLinkAttributes(const Path& link, const BasicFileAttributes& attributes) {
  mFs->SetLinkAttributesAt(FolderOf(link), link, attributes);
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

AbstractFileRefPtr RestoreDestination::MakeFreshFile(const Path& path) {
  const int folder = FolderOf(path);
  // Made exclusively first: a name that is taken is rare (what a killed restore left under a scratch name), so it
  // is looked at only when the create meets it.
  AbstractFileRefPtr ref = mFs->CreateAt(folder, path, AccessMode::WritePrivate);
  if (ref) {
    return ref;
  }
  RemoveLeftover(path);
  ref = mFs->CreateAt(folder, path, AccessMode::WritePrivate);
  if (!ref) {
    ZEL_THROW(ExCode::OpenFailed, "The name of a file to make was taken again {path=" + path.ToString() + "}");
  }
  return ref;
}

AbstractFileRefPtr RestoreDestination::CreateFile(const Path& path) {
  AbstractFileRefPtr ref = MakeFreshFile(path);
  const int folder = FolderOf(path);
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

AbstractFileRefPtr RestoreDestination::CreateWaitingFile(const Path& path) {
  return MakeFreshFile(path);
}

AbstractFs::FolderIdentity RestoreDestination::HeldFolderIdentity() const {
  return mChain.empty() ? AbstractFs::FolderIdentity() : mChain.back().identity;
}

int RestoreDestination::KeepHeldFolder() {
  return mChain.empty() ? AbstractFs::kNoFolder : mFs->DuplicateFolder(mChain.back().folder);
}

int RestoreDestination::HeldFolderAt(const Path& directory) const {
  return !mChain.empty() && mChain.back().key == directory.ToString() ? mChain.back().folder : AbstractFs::kNoFolder;
}

Path RestoreDestination::ScratchName(const Path& folder, const std::string& suffix) {
  Path directory = folder;
  if (!directory.IsRoot()) {
    directory.RemoveTrailingSeparator();
  }
  for (;;) {
    const Path scratch = directory / Path("." + HexDigits(mRandom()) + suffix);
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
  // A file system gives one limit for all its folders: the folder held (the item's, as a rule) answers by its device,
  // so that the walk asks once per file system rather than at every change of folder.
  if (!mChain.empty() && mChain.back().identity.known && mChain.back().key == folder.ToString()) {
    const std::uint64_t device = mChain.back().identity.device;
    if (mNameLimitDevice != device) {
      mNameLimitOfDevice = mFs->GetNameLimit(folder);
      mNameLimitDevice = device;
    }
    return mNameLimitOfDevice;
  }
  // Else the limit of the folder last asked about stays known: the items of a folder come one after another.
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

}  // namespace zel
