#include "restore/RestoreDestination.h"

#include "foundation/Checks.h"
#include "os/Accounts.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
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

// The recorded attributes to give a folder just made whose status is made: without its owner and group where it has
// them already (root restoring root's folders, a user their own), which spares a change of the folder on the disk and
// leaves it as giving them would (the mode, given after the owner, sets the set-id bits either way).
BasicFileAttributes OwnerToChange(const BasicFileAttributes& recorded, const FileStat& made) {
  const BasicFileAttributes& has = made.mAttributes;
  const bool sameOwner = !recorded.mHasUid || (has.mHasUid && has.mUid == recorded.mUid);
  const bool sameGroup = !recorded.mHasGid || (has.mHasGid && has.mGid == recorded.mGid);
  BasicFileAttributes toGive = recorded;
  if (sameOwner && sameGroup) {
    toGive.mHasUid = false;
    toGive.mHasGid = false;
  }
  return toGive;
}

// The status of a folder of status made once given the owner, group and mode of the attributes (as
// AbstractFs::SetFolderOwnerAndMode gives them: the permission bits alone).
FileStat StatusGiven(const FileStat& made, const BasicFileAttributes& given) {
  constexpr std::uint32_t kPermissionBits = 07777;
  FileStat status = made;
  BasicFileAttributes& has = status.mAttributes;
  if (given.mHasUid) {
    has.mUid = given.mUid;
    has.mHasUid = true;
  }
  if (given.mHasGid) {
    has.mGid = given.mGid;
    has.mHasGid = true;
  }
  if (given.mHasMode) {
    has.mMode = (has.mMode & ~kPermissionBits) | (given.mMode & kPermissionBits);
    has.mHasMode = true;
  }
  return status;
}

bool SameFolder(const AbstractFs::FolderIdentity& a, const AbstractFs::FolderIdentity& b) {
  return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

[[noreturn]] void RefuseLink(const std::string& path) {
  ZEL_THROW(ExCode::AccessDenied, "Restore does not pass through a link {path=" + path + "}");
}

// The entry of the held folder opened as a folder, never through a link: a link or a file in its place (seen as a
// folder a moment ago, or just made) is refused as a link is, naming refused.
int OpenNotFollowing(AbstractFs& fs, int parent, const Path& entry, const std::string& refused) {
  try {
    return fs.OpenFolderAt(parent, entry, false);
  } catch (const Exception& e) {
    if (e.GetOriginatingErrorCode() == ExCode::NotADirectory) {
      RefuseLink(refused);
    }
    throw;
  }
}

// A descriptor the caller gives back unless it is taken.
class OpenedFolder {
 public:
  OpenedFolder(AbstractFs& fs, int folder) : mFs(fs), mFolder(folder) {}
  OpenedFolder(const OpenedFolder&) = delete;
  OpenedFolder& operator=(const OpenedFolder&) = delete;
  ~OpenedFolder() { mFs.CloseFolder(mFolder); }
  int Get() const { return mFolder; }
  int Take() { return std::exchange(mFolder, AbstractFs::kNoFolder); }
  void Reset(int folder) {
    mFs.CloseFolder(mFolder);
    mFolder = folder;
  }

 private:
  AbstractFs& mFs;
  int mFolder;
};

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

void RestoreDestination::MakeDir(const Path& path, bool privately) {
  const int parent = FolderOf(path);
  AbstractFs::FolderIdentity identity;
  if (privately) {
    mFs->CloseFolder(MakeMarkedFolder(parent, path, identity));
    return;
  }
  // Nothing private to give later: no mark, only this run's knowledge of what it made (and only of that).
  mFs->MakeDirAt(parent, path, kSharedFolderMode);
  if (parent != AbstractFs::kNoFolder) {
    OpenedFolder made(*mFs, OpenNotFollowing(*mFs, parent, path, path.ToString()));
    FileStat status;
    if (!mFs->StatAndIdentifyFolder(made.Get(), path, status, identity) || !status.mAttributes.mHasUid ||
        status.mAttributes.mUid != mRestoringUid || !mFs->IsFolderEmpty(made.Get(), path)) {
      RefuseLink(path.ToString());
    }
    RememberMadeEmpty(identity, Key(path));
    NoteNamed(parent, identity);
  }
  mMadeDirectories[Key(path)] = identity;
}

void RestoreDestination::CreateSymlink(const Path& link, const Path& target, bool directory) {
  mFs->CreateSymlinkAt(FolderOf(link), link, target, directory);
}

void RestoreDestination::SetLinkAttributes(const Path& link, const BasicFileAttributes& attributes) {
  mFs->SetLinkAttributesAt(FolderOf(link), link, attributes);
}

void RestoreDestination::SyncFolderOf(const Path& path) {
  const int folder = FolderOf(path);
  SyncHeldFolderOnce(folder, mChain.back().identity, Path(mChain.back().key));
  NoteSynced(mChain.back().identity);
}

void RestoreDestination::SyncHeldFolderOnce(int folder, const AbstractFs::FolderIdentity& identity, const Path& path) {
  ThrowIfFolderSyncFailed(mFailedFolderSyncs, identity, path);
  try {
    mFs->SyncHeldFolder(folder, path);
  } catch (const Exception& e) {
    NoteFailedFolderSync(identity, e);
    throw;
  }
}

void RestoreDestination::NoteFailedFolderSync(const AbstractFs::FolderIdentity& folder, const Exception& failure) {
  if (folder.known) {
    mFailedFolderSyncs.emplace(FolderKey{folder.device, folder.inode},
                               FailedFolderSync{failure.GetErrorCode(), failure.GetDescription()});
  }
}

void RestoreDestination::ThrowIfFolderSyncFailed(const FailedFolderSyncs& failed,
                                                 const AbstractFs::FolderIdentity& folder, const Path& path) {
  if (failed.empty() || !folder.known) {
    return;
  }
  const auto found = failed.find({folder.device, folder.inode});
  if (found != failed.end()) {
    ZEL_THROW(found->second.code,
              "An earlier sync of the folder failed: the names given in it may not be on the disk {path=" +
                  path.ToString() + "}: " + found->second.description);
  }
}

void RestoreDestination::NoteNamed(int parent, const AbstractFs::FolderIdentity& made) {
  if (!made.known) {
    return;
  }
  const FolderKey key{made.device, made.inode};
  // A folder just made is not the one whose sync failed under its number (removed since, its number freed): its
  // syncs tell of its own names.
  mFailedFolderSyncs.erase(key);
  // A number used again (a folder this run made and removed) names a folder whose name is not on the disk yet, and a
  // sync of the folder the earlier one was named in says nothing of it: it waits there no longer.
  ForgetName(key);
  // Its name waits for a sync of the folder it was made in, the one held as a rule; else it is never taken as on the
  // disk, and synced by every pass.
  NameAwaitingSync name;
  name.given = ++mNamesGiven;
  if (!mChain.empty() && mChain.back().folder == parent && mChain.back().identity.known) {
    const HeldFolder& held = mChain.back();
    name.in = {held.identity.device, held.identity.inode};
    name.inKnown = true;
    mNamesWaitingIn[name.in].insert(key);
    // Or for one sync of its whole file system, where that puts it on the disk.
    if (held.syncsWholeFileSystem) {
      std::deque<std::pair<std::uint64_t, FolderKey>>& order = mNameOrder[held.identity.device];
      order.emplace_back(name.given, key);
      CompactNameOrder(order);
    }
  }
  mNamesAwaitingSync.emplace(key, name);
}

void RestoreDestination::ForgetName(const FolderKey& folder) {
  const auto awaiting = mNamesAwaitingSync.find(folder);
  if (awaiting == mNamesAwaitingSync.end()) {
    return;
  }
  if (awaiting->second.inKnown) {
    const auto waiting = mNamesWaitingIn.find(awaiting->second.in);
    if (waiting != mNamesWaitingIn.end()) {
      waiting->second.erase(folder);
      if (waiting->second.empty()) {
        mNamesWaitingIn.erase(waiting);
      }
    }
  }
  mNamesAwaitingSync.erase(awaiting);
}

void RestoreDestination::CompactNameOrder(std::deque<std::pair<std::uint64_t, FolderKey>>& order) {
  // Where names are synced folder by folder (links, say), no sync of the file system takes them from the front: the
  // order keeps those still waiting once it has grown to twice their number, at a cost its growth has paid for.
  constexpr std::size_t kSlack = 1024;
  if (order.size() < kSlack || order.size() / 2 < mNamesAwaitingSync.size()) {
    return;
  }
  std::deque<std::pair<std::uint64_t, FolderKey>> waiting;
  for (const auto& [given, key] : order) {
    const auto awaiting = mNamesAwaitingSync.find(key);
    if (awaiting != mNamesAwaitingSync.end() && awaiting->second.given == given) {
      waiting.emplace_back(given, key);
    }
  }
  order.swap(waiting);
}

void RestoreDestination::NoteSynced(const AbstractFs::FolderIdentity& folder) {
  if (!folder.known) {
    return;
  }
  const auto waiting = mNamesWaitingIn.find({folder.device, folder.inode});
  if (waiting == mNamesWaitingIn.end()) {
    return;
  }
  for (const FolderKey& name : waiting->second) {
    mNamesAwaitingSync.erase(name);
  }
  mNamesWaitingIn.erase(waiting);
}

void RestoreDestination::NoteFileSystemSynced(std::uint64_t device, std::uint64_t namesGivenBefore) {
  const auto found = mNameOrder.find(device);
  if (found == mNameOrder.end()) {
    return;
  }
  std::deque<std::pair<std::uint64_t, FolderKey>>& order = found->second;
  while (!order.empty() && order.front().first <= namesGivenBefore) {
    const auto [given, key] = order.front();
    order.pop_front();
    const auto awaiting = mNamesAwaitingSync.find(key);
    // Forgotten since (its folder synced, or its number given again: a later entry), or given in a folder whose sync
    // failed: the items below it rely on that folder, which is never synced again.
    if (awaiting == mNamesAwaitingSync.end() || awaiting->second.given != given ||
        mFailedFolderSyncs.count(awaiting->second.in) != 0) {
      continue;
    }
    ForgetName(key);
  }
  if (order.empty()) {
    mNameOrder.erase(found);
  }
}

std::size_t RestoreDestination::NameRecords() const {
  std::size_t records = mNamesAwaitingSync.size();
  for (const auto& waiting : mNamesWaitingIn) {
    records += waiting.second.size();
  }
  for (const auto& order : mNameOrder) {
    records += order.second.size();
  }
  return records;
}

void RestoreDestination::SyncNamesOfMadeFolders(const Path& directory, SyncedFolders& synced) {
  ZEL_ASSERT(!mChain.empty() && mChain.back().key == Key(directory));
  // The levels as reached: reaching one above releases those below it.
  std::vector<std::pair<std::string, AbstractFs::FolderIdentity>> levels;
  levels.reserve(mChain.size());
  for (const HeldFolder& level : mChain) {
    levels.emplace_back(level.key, level.identity);
  }
  // A level this run made whose name is not known to be on the disk: the folder above it was not synced since.
  const auto nameToSync = [&](const AbstractFs::FolderIdentity& identity) {
    return identity.known && mNamesAwaitingSync.count({identity.device, identity.inode}) != 0;
  };
  for (std::size_t i = levels.size() - 1; i > 0; --i) {
    if (!nameToSync(levels[i].second)) {
      continue;
    }
    const auto& [above, identity] = levels[i - 1];
    if (const auto done = synced.find(above); done != synced.end()) {
      if (done->second) {
        std::rethrow_exception(done->second);
      }
      ForgetName({levels[i].second.device, levels[i].second.inode});
      continue;
    }
    try {
      if (!ReachFolder(Path(above, directory.GetStyle()), identity)) {
        ZEL_THROW(
            ExCode::MoveFailed,
            "The folder of a folder this restore made moved before its name was on the disk {path=" + above + "}");
      }
      SyncHeldFolderOnce(mChain.back().folder, identity, Path(above, directory.GetStyle()));
    } catch (...) {
      synced.emplace(above, std::current_exception());
      throw;
    }
    synced.emplace(above, nullptr);
    NoteSynced(identity);
    ForgetName({levels[i].second.device, levels[i].second.inode});
  }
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

void RestoreDestination::SyncFolderEntry(const Path& path, const GivenFolder& given) {
  if (given.IsHeld()) {
    try {
      mFs->SyncHeldFolder(given.mFolder, path);
    } catch (const Exception& e) {
      NoteFailedFolderSync(given.mIdentity, e);
      throw;
    }
    return;
  }
  const int folder = FolderOf(path);
  try {
    mFs->SyncEntryAt(folder, path);
  } catch (const Exception& e) {
    NoteFailedFolderSync(IdentifyFolderAt(*mFs, folder, path), e);
    throw;
  }
}

bool RestoreDestination::CanOpenAgain(const Path& path, const GivenFolder& given) {
  if (given.mOwnerReads) {
    return true;
  }
  OpenedFolder again(*mFs, mFs->OpenFolderIfFolderAt(FolderOf(path), path));
  return again.Get() != AbstractFs::kNoFolder;
}

RestoreDestination::GivenFolder::GivenFolder(GivenFolder&& other) noexcept
    : mFs(std::move(other.mFs)),
      mFolder(std::exchange(other.mFolder, AbstractFs::kNoFolder)),
      mIdentity(other.mIdentity),
      mOwnerReads(other.mOwnerReads) {}

RestoreDestination::GivenFolder& RestoreDestination::GivenFolder::operator=(GivenFolder&& other) noexcept {
  std::swap(mFs, other.mFs);
  std::swap(mFolder, other.mFolder);
  std::swap(mIdentity, other.mIdentity);
  std::swap(mOwnerReads, other.mOwnerReads);
  return *this;
}

RestoreDestination::GivenFolder::~GivenFolder() {
  if (mFs) {
    mFs->CloseFolder(mFolder);
  }
}

void RestoreDestination::HoldGiven(GivenFolder& given, int folder, const AbstractFs::FolderIdentity& identity,
                                   const BasicFileAttributes& attributes) const {
  constexpr std::uint32_t kOwnerRead = 0400;
  GivenFolder held;
  held.mFs = mFs;
  held.mFolder = folder;
  held.mIdentity = identity;
  held.mOwnerReads = attributes.mHasUid && attributes.mUid == mRestoringUid && attributes.mHasMode &&
                     (attributes.mMode & kOwnerRead) != 0;
  given = std::move(held);
}

AbstractFs::FolderIdentity RestoreDestination::IdentifyFolderAt(AbstractFs& fs, int folder, const Path& path) noexcept {
  AbstractFs::FolderIdentity identity;
  const int entry = fs.OpenFolderIfFolderAt(folder, path);
  if (entry == AbstractFs::kNoFolder) {
    return identity;
  }
  try {
    identity = fs.IdentifyFolder(entry);
  } catch (...) {
    // Not told: the folder is synced again when asked.
    identity = AbstractFs::FolderIdentity();
  }
  fs.CloseFolder(entry);
  return identity;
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

void RestoreDestination::RememberMadeEmpty(const AbstractFs::FolderIdentity& identity, const std::string& key) {
  if (identity.known) {
    mMadeEmptyAt[key] = {identity.device, identity.inode};
  }
}

void RestoreDestination::ForgetMadeFolder(const Path& path) {
  if (mMadeEmptyAt.empty() && mMadeDirectories.empty()) {
    return;
  }
  // Its number may go to a folder of someone else's once it is removed, and it is no longer where its path says.
  const std::string key = Key(path);
  mMadeEmptyAt.erase(key);
  mMadeDirectories.erase(key);
}

bool RestoreDestination::HoldsFolderMadeEmpty(const Path& path) const {
  if (!HoldsFolderOf(path)) {
    return false;
  }
  // Known by its identity where it was made: another folder moved to its path is not it, nor is it anywhere else.
  const AbstractFs::FolderIdentity& held = mChain.back().identity;
  const auto made = mMadeEmptyAt.find(mChain.back().key);
  return held.known && made != mMadeEmptyAt.end() && made->second == std::make_pair(held.device, held.inode);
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

bool RestoreDestination::GiveFolderAttributes(const Path& directory, const BasicFileAttributes& attributes,
                                              bool existingToo, GivenFolder* given) {
  return GiveAttributes(directory, attributes, existingToo, given, nullptr);
}

bool RestoreDestination::DeniesItsOwner(const BasicFileAttributes& attributes) {
  constexpr std::uint32_t kOwnerAll = 0700;
  return attributes.mHasMode && (attributes.mMode & kOwnerAll) != kOwnerAll;
}

AbstractFs::FolderIdentity RestoreDestination::EntryFolderIdentity(const Path& path) {
  return IdentifyFolderAt(*mFs, FolderOf(path), path);
}

bool RestoreDestination::GivePutOffFolderAttributes(const Path& directory, const AbstractFs::FolderIdentity& identity,
                                                    const BasicFileAttributes& attributes, bool existingToo,
                                                    GivenFolder* given) {
  // Nothing is made on the way back to it: a folder gone since is not made again for its attributes.
  if (!Prepare(FolderPathOf(directory), true, false)) {
    ZEL_THROW(ExCode::MoveFailed,
              "The folder of a restored folder is gone before its owner and mode were given {path=" +
                  directory.ToString() + "}");
  }
  return GiveAttributes(directory, attributes, existingToo, given, &identity);
}

bool RestoreDestination::GiveAttributes(const Path& directory, const BasicFileAttributes& attributes, bool existingToo,
                                        GivenFolder* given, const AbstractFs::FolderIdentity* expected) {
  const int parent = FolderOf(directory);
  const std::string key = Key(directory);
  const auto made = mMadeDirectories.find(key);
  if (parent == AbstractFs::kNoFolder) {
    // No descriptors, and no marks: what this run made, by its path.
    const bool madeHere = made != mMadeDirectories.end();
    if (!madeHere && !existingToo) {
      return false;
    }
    mFs->SetFolderOwnerAndMode(parent, directory, attributes);
    if (madeHere) {
      mMadeDirectories.erase(made);
    }
    return true;
  }
  OpenedFolder folder(*mFs, OpenNotFollowing(*mFs, parent, directory, directory.ToString()));
  const AbstractFs::FolderIdentity identity = mFs->IdentifyFolder(folder.Get());
  if (expected != nullptr && expected->known && !SameFolder(identity, *expected)) {
    ZEL_THROW(ExCode::MoveFailed,
              "Another folder is in the place of a restored folder {path=" + directory.ToString() + "}");
  }
  // This run's own folder is known by what it is: another one moved to its path is not it.
  const bool madeHere = made != mMadeDirectories.end() && SameFolder(made->second, identity);
  std::string value;
  const AbstractFs::FolderMark mark = mFs->GetFolderMark(folder.Get(), MADE_MARK, value);
  // The mark names the folder's path when it was made: a marked folder moved to where another item goes is not it.
  bool marked = mark == AbstractFs::FolderMark::Present && value == key;
  bool recorded = !madeHere && !marked && mRecord && mRecord->Contains(identity, key);
  if ((marked || recorded) && !madeHere && !IsAsMade(folder.Get(), directory, &attributes)) {
    // Given to someone, or opened up, since it was made (by the administrator, say): the mark no longer tells what
    // the folder is, and the folder keeps what it has now.
    ZEL_LOG_INFO("A folder made on the way is no longer as made; its mark goes {path=" << key << "}");
    if (marked) {
      mFs->RemoveFolderMark(folder.Get(), directory, MADE_MARK);
    }
    if (recorded) {
      mRecord->Remove(identity, key);
    }
    marked = false;
    recorded = false;
  }
  const bool fromMark = madeHere || marked || recorded;
  if (!fromMark && !existingToo) {
    return false;
  }
  try {
    mFs->SetFolderOwnerAndMode(folder.Get(), directory, attributes);
  } catch (const Exception& e) {
    if (fromMark) {
      throw;  // the mark stays: a later run gives them again
    }
    ZEL_LOG_ERROR("The recorded owner or mode of an existing folder is not set: " << e.GetDescription());
  }
  // Given to another owner, or opened to others, it may gain entries of theirs while the run goes on.
  if (const auto madeEmpty = mMadeEmptyAt.find(key);
      identity.known && madeEmpty != mMadeEmptyAt.end() &&
      madeEmpty->second == std::make_pair(identity.device, identity.inode) && !IsOwnFolder(folder.Get(), directory)) {
    mMadeEmptyAt.erase(madeEmpty);
  }
  if (fromMark) {
    if (mark == AbstractFs::FolderMark::Present && value == key) {
      mFs->RemoveFolderMark(folder.Get(), directory, MADE_MARK);
    }
    if (mRecord && identity.known) {
      mRecord->Remove(identity, key);
    }
    if (made != mMadeDirectories.end()) {
      mMadeDirectories.erase(made);
    }
  }
  if (given != nullptr) {
    HoldGiven(*given, folder.Take(), identity, attributes);
  }
  return true;
}

Path RestoreDestination::MakeScratchFolder(int parent, const Path& path) {
  // The name only the path decides is made at once: it is free but where a killed run left something there, which is
  // looked at only when the making meets it.
  const Path scratch = ScratchNameFor(path, SCRATCH_FOLDER_SUFFIX);
  try {
    mFs->MakeDirAt(parent, scratch, kMadeFolderMode);
    return scratch;
  } catch (const Exception&) {
    FileStat stat;
    if (!mFs->StatAt(parent, scratch, stat)) {
      throw;  // nothing in the way: the making itself failed
    }
  }
  const Path free = FreeScratchFolderName(parent, path, scratch);
  mFs->MakeDirAt(parent, free, kMadeFolderMode);
  return free;
}

Path RestoreDestination::FreeScratchFolderName(int parent, const Path& path, const Path& scratch) {
  FileStat stat;
  if (!mFs->StatAt(parent, scratch, stat)) {
    return scratch;
  }
  if (stat.mIsDirectory && !stat.mIsSymlink && !stat.mIsJunction) {
    // What a run killed while it made the folder left there: empty (anything else stays, and a random name serves),
    // with its entry in the record where it has one.
    try {
      OpenedFolder leftover(*mFs, mFs->OpenFolderAt(parent, scratch, false));
      const AbstractFs::FolderIdentity identity = mFs->IdentifyFolder(leftover.Get());
      mFs->RemoveDirAt(parent, scratch);
      ZEL_LOG_WARN("Removed a folder an earlier restore left while it made it {path=" << scratch << "}");
      if (mRecord && identity.known) {
        mRecord->Remove(identity, Key(path));
      }
      return scratch;
    } catch (const Exception& e) {
      ZEL_LOG_DEBUG("A scratch folder stays {path=" << scratch << "}: " << e.GetDescription());
    }
  }
  return ScratchName(FolderPathOf(path), SCRATCH_FOLDER_SUFFIX);
}

bool RestoreDestination::MakeDirWithAttributes(const Path& path, const BasicFileAttributes& attributes,
                                               GivenFolder* given) {
  const int parent = FolderOf(path);
  AbstractFs::FolderIdentity identity;
  const bool withDescriptors = parent != AbstractFs::kNoFolder;
  OpenedFolder made(*mFs, MakeMarkedFolder(parent, path, identity, withDescriptors ? &attributes : nullptr));
  if (given != nullptr && made.Get() != AbstractFs::kNoFolder) {
    HoldGiven(*given, made.Take(), identity, attributes);
  }
  return withDescriptors;
}

int RestoreDestination::MakeMarkedFolder(int parent, const Path& path, AbstractFs::FolderIdentity& identity,
                                         const BasicFileAttributes* attributes) {
  const std::string key = Key(path);
  identity = AbstractFs::FolderIdentity();
  if (parent == AbstractFs::kNoFolder) {
    mFs->MakeDirAt(parent, path, kMadeFolderMode);
    mMadeDirectories[key] = identity;
    return AbstractFs::kNoFolder;
  }
  // Made, checked, marked and named in one go: a stop waits for it (a kill leaves the scratch folder, see above).
  boost::this_thread::disable_interruption holdOff;
  const Path scratch = MakeScratchFolder(parent, path);
  OpenedFolder folder(*mFs, OpenNotFollowing(*mFs, parent, scratch, path.ToString()));
  // Only what this restore made is marked: anything else in its place was put there by someone else. In a held
  // folder that nobody but root and the restoring user may write to (a trusted level), nobody else can have put
  // another folder under the scratch name since it was made: what is there is the folder made, empty.
  const bool parentPrivate = !mChain.empty() && mChain.back().folder == parent && mChain.back().trusted;
  FileStat made;
  if (!TakeMadeFolder(folder.Get(), scratch, identity, made) ||
      (!parentPrivate && !mFs->IsFolderEmpty(folder.Get(), scratch))) {
    ZEL_LOG_WARN("A folder made on the way is not what was made; it is left alone {path=" << scratch << "}");
    RefuseLink(path.ToString());
  }
  // A folder item's own folder gets its recorded owner and mode before it takes its name: it never shows without
  // them, and needs no mark. Where they cannot be given it takes its name marked, as one made on the way, and fails.
  std::exception_ptr notGiven;
  BasicFileAttributes toGive;
  if (attributes != nullptr) {
    toGive = OwnerToChange(*attributes, made);
    try {
      mFs->SetFolderOwnerAndMode(folder.Get(), scratch, toGive);
    } catch (const Exception&) {
      notGiven = std::current_exception();
    }
  }
  const bool given = attributes != nullptr && !notGiven;
  // Given to another owner, or opened to others, it may gain entries of theirs while the run goes on. Where the
  // folder was made as asked (its file system keeps modes and owners), its status now is the one made with what was
  // given: no second look.
  const bool madeEmpty =
      !given || (IsAsMadeStatus(made) ? IsOwnStatus(StatusGiven(made, toGive)) : IsOwnFolder(folder.Get(), scratch));
  bool inRecord = false;
  if (!given && !mFs->SetFolderMark(folder.Get(), MADE_MARK, key) && mRecord && identity.known) {
    // Unreadable or unwritable: the folder is not made, rather than made without a mark.
    mRecord->Add(identity, key);
    inRecord = true;
  }
  try {
    mFs->RenameAt(parent, scratch, path);
    if (madeEmpty) {
      RememberMadeEmpty(identity, key);
    }
  } catch (...) {
    // Something took the name meanwhile: the scratch folder goes (empty, only this restore's), and its entry.
    try {
      mFs->RemoveDirAt(parent, scratch);
      if (inRecord) {
        mRecord->Remove(identity, key);
      }
    }
    ZEL_CATCH_AND_LOG()
    throw;
  }
  NoteNamed(parent, identity);
  if (!given) {
    mMadeDirectories[key] = identity;
  }
  if (notGiven) {
    std::rethrow_exception(notGiven);
  }
  return folder.Take();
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

bool RestoreDestination::IsAsMade(int folder, const Path& path, const BasicFileAttributes* recorded) {
  FileStat status;
  return mFs->StatFolder(folder, path, status) && IsAsMadeStatus(status, recorded);
}

bool RestoreDestination::IsAsMadeStatus(const FileStat& status, const BasicFileAttributes* recorded) const {
  // The set-group-id bit a folder inherits from its parent is no change.
  constexpr std::uint32_t kPermissions = 0777;
  if (!status.mIsDirectory || !status.mAttributes.mHasUid || !status.mAttributes.mHasMode ||
      (status.mAttributes.mMode & kPermissions) != kMadeFolderMode) {
    return false;
  }
  // The owner is given before the mode: a run that ended in between left the recorded owner with the made mode.
  return status.mAttributes.mUid == mRestoringUid ||
         (recorded != nullptr && recorded->mHasUid && status.mAttributes.mUid == recorded->mUid);
}

bool RestoreDestination::TakeMadeFolder(int folder, const Path& path, AbstractFs::FolderIdentity& identity,
                                        FileStat& status) {
  if (!mFs->StatAndIdentifyFolder(folder, path, status, identity)) {
    return false;
  }
  if (IsAsMadeStatus(status)) {
    return true;
  }
  if (!status.mIsDirectory || !status.mAttributes.mHasUid || status.mAttributes.mUid != mRestoringUid ||
      !mFs->IsFolderEmpty(folder, path)) {
    return false;
  }
  // The restore's own folder, empty, with a mode its file system chose (a foreign file system gives every folder the
  // mount's, and takes no other): the mode is asked for once more (the caller looks inside again after it). Where it
  // does not hold, the file system keeps no modes, and whoever may write to it may write to every folder of it.
  try {
    BasicFileAttributes mode;
    mode.mHasMode = true;
    mode.mMode = kMadeFolderMode;
    mFs->SetFolderOwnerAndMode(folder, path, mode);
  } catch (const Exception& e) {
    ZEL_LOG_DEBUG("The mode of a folder made on the way is not set {path=" << path << "}: " << e.GetDescription());
  }
  if (!IsAsMade(folder, path)) {
    ZEL_LOG_DEBUG("A folder made on the way keeps the mode its file system gives it {path=" << path << "}");
  }
  return true;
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
