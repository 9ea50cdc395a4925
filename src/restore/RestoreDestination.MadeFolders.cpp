// The folders zel::RestoreDestination makes (RestoreDestination.h, "Folders made on the way"): each made under a
// scratch name of its own, taken only when it is as made, marked (or recorded) or given its folder item's owner and
// mode, then named without replacing; the recorded owner and mode given later, to a folder this run made, to one marked
// by an earlier run while it is still as made, or to one put off until the walk is done with it; and what the run knows
// of the folders it made (RememberMadeEmpty, HoldsFolderMadeEmpty).

#include "restore/RestoreDestination.h"
#include "restore/MadeMarkKey.h"
#include "restore/RestoreDestination.Descriptors.h"

#include "foundation/Checks.h"
#include "os/Capabilities.h"

#include <boost/thread/thread.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <unistd.h>

namespace zel {
namespace {

using restore_destination::OpenedFolder;
using restore_destination::OpenNotFollowing;
using restore_destination::RefuseLink;
using restore_destination::SameFolder;

// Folders made on the way to an item: their owner's alone until the item's own record (if the snapshot has one)
// gives them the recorded owner and mode.
constexpr std::uint32_t kMadeFolderMode = 0700;
// A folder as anyone makes one (less the umask).
constexpr std::uint32_t kSharedFolderMode = 0777;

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

}  // namespace

AbstractFs::FolderIdentity RestoreDestination::MakeDir(const Path& path, bool privately) {
  const int parent = FolderOf(path);
  AbstractFs::FolderIdentity identity;
  if (privately) {
    mFs->CloseFolder(MakeMarkedFolder(parent, path, identity));
    return identity;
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
  return identity;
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

bool RestoreDestination::GiveFolderAttributes(const Path& directory, const BasicFileAttributes& attributes,
                                              bool existingToo, GivenFolder* given) {
  return GiveAttributes(directory, attributes, existingToo, given, nullptr);
}

bool RestoreDestination::DeniesItsOwner(const BasicFileAttributes& attributes) {
  constexpr std::uint32_t kOwnerAll = 0700;
  return attributes.mHasMode && (attributes.mMode & kOwnerAll) != kOwnerAll;
}

bool RestoreDestination::PassesFolderModes(const BasicFileAttributes& recorded) {
  if (!mCapabilities) {
    mCapabilities =
        std::make_pair(ThreadHasCapability(Capability::PassFileModes),
                       ThreadHasCapability(Capability::ChangeOwners) && ThreadHasCapability(Capability::ActAsOwner));
  }
  const auto [passesModes, givesOwners] = *mCapabilities;
  const bool otherOwner = (recorded.mHasUid && recorded.mUid != mRestoringUid) ||
                          (recorded.mHasGid && recorded.mGid != static_cast<std::uint32_t>(::getegid()));
  return passesModes && (givesOwners || !otherOwner);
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

bool RestoreDestination::GiveExistingFolderAttributes(const Path& directory, const BasicFileAttributes& attributes) {
  return GiveAttributes(directory, attributes, true, nullptr, nullptr, true);
}

RestoreDestination::ExistingFolder RestoreDestination::OpenExistingFolder(const Path& directory,
                                                                          const BasicFileAttributes& recorded,
                                                                          bool overwrite) {
  constexpr std::uint32_t kOwnerAll = 0700;
  constexpr std::uint32_t kPermissions = 0777;
  ExistingFolder existing;
  // Its recorded owner and mode with its owner's access, while its contents come (with overwrite).
  BasicFileAttributes meanwhile = recorded;
  meanwhile.mMode |= kOwnerAll;
  const int parent = FolderOf(directory);
  if (parent == AbstractFs::kNoFolder) {
    // No descriptors and no marks: given by its path, with overwrite, unless this run made it.
    const bool madeHere = mMadeDirectories.count(Key(directory)) != 0;
    existing.kind = madeHere ? ExistingFolder::Kind::MadeOnTheWay : ExistingFolder::Kind::UsersOwn;
    existing.opened = overwrite && !madeHere && GiveAttributes(directory, meanwhile, true, nullptr, nullptr, true);
    return existing;
  }
  FileStat status;
  if (!mFs->StatFolderEntryAt(parent, directory, status, existing.identity)) {
    RefuseLink(directory.ToString());  // a folder a moment ago: a link or a file took its place
  }
  const std::uint32_t mode = status.mAttributes.mMode & 07777;
  existing.earlierMode = mode;
  if (status.mAttributes.mUid != mRestoringUid) {
    // Another user's: neither its owner nor its mode are this process's to change.
    existing.kind = ExistingFolder::Kind::AnotherUsers;
    return existing;
  }
  std::uint32_t earlier = 0;
  if (!overwrite && (mode & kOwnerAll) == kOwnerAll &&
      OpenedByAnEarlierRun(parent, directory, existing.identity, mode, earlier)) {
    // Opened by an earlier run, which did not give it its mode back (killed): open already, and its mode is the one
    // it had before that run.
    existing.opened = true;
    existing.earlierMode = earlier;
    existing.openedMode = mode;
    return existing;
  }
  if ((mode & kPermissions) == kMadeFolderMode) {
    // Its owner's already, and readable: one made on the way is left for its attributes with its mark at the end,
    // another gets its recorded owner with its owner's access (by its descriptor, as any folder).
    if (IsMadeOnTheWayAt(parent, directory, existing.identity, recorded)) {
      existing.kind = ExistingFolder::Kind::MadeOnTheWay;
      return existing;
    }
    existing.opened = overwrite && GiveAttributes(directory, meanwhile, true, nullptr, &existing.identity, true);
    return existing;
  }
  BasicFileAttributes toGive = meanwhile;
  if (!overwrite) {
    if ((mode & kOwnerAll) == kOwnerAll) {
      return existing;  // its contents go in as it is, and it keeps its mode
    }
    toGive.Reset(false);
    toGive.mMode = mode | kOwnerAll;
    toGive.mHasMode = true;
  }
  {
    // Opened and marked in one go: a stop waits for both (a kill in between leaves it opened without its mark).
    boost::this_thread::disable_interruption holdOff;
    try {
      mFs->SetFolderEntryOwnerAndMode(parent, directory, toGive, existing.identity);
    } catch (const Exception& e) {
      const ExCode::Type code = e.GetOriginatingErrorCode();
      if (code == ExCode::MoveFailed || code == ExCode::NotADirectory) {
        RefuseLink(directory.ToString());
      }
      ZEL_LOG_ERROR("An existing folder is not opened to its owner while its contents come: " << e.GetDescription());
      return existing;
    }
    existing.opened = true;
    existing.openedMode = toGive.mMode & 07777;
    if (!overwrite) {
      // Its own mode is what it gets back: it is written on it until then (with overwrite, the recorded one).
      MarkOpened(parent, directory, existing.identity, mode, toGive.mMode & 07777);
    }
  }
  return existing;
}

namespace {

// A mode as four octal digits.
std::string FourOctalDigits(std::uint32_t mode) {
  std::string digits(4, '0');
  for (std::size_t i = digits.size(); i > 0; --i, mode >>= 3) {
    digits[i - 1] = static_cast<char>('0' + (mode & 07));
  }
  return digits;
}

// What OPENED_MARK's MAC is taken of, besides the inode.
std::string OpenedText(const std::string& earlier, const std::string& opened, const std::string& key) {
  return "opened " + earlier + " " + opened + " " + key;
}

// A mode of four octal digits, as FourOctalDigits writes it.
bool ParseFourOctalDigits(const std::string& digits, std::uint32_t& mode) {
  if (digits.size() != 4) {
    return false;
  }
  mode = 0;
  for (const char c : digits) {
    if (c < '0' || c > '7') {
      return false;
    }
    mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
  }
  return true;
}

}  // namespace

void RestoreDestination::MarkOpened(int parent, const Path& directory, const AbstractFs::FolderIdentity& identity,
                                    std::uint32_t earlierMode, std::uint32_t openedMode) {
  try {
    // Readable now: its owner's three bits are set.
    OpenedFolder folder(*mFs, mFs->OpenFolderIfFolderAt(parent, directory));
    const std::string earlier = FourOctalDigits(earlierMode);
    const std::string opened = FourOctalDigits(openedMode);
    const std::string mac = mMarkKey && identity.known && folder.Get() != AbstractFs::kNoFolder &&
                                    SameFolder(mFs->IdentifyFolder(folder.Get()), identity)
                                ? mMarkKey->ValueFor(identity.inode, OpenedText(earlier, opened, Key(directory)))
                                : std::string();
    if (mac.empty() || !mFs->SetFolderMark(folder.Get(), OPENED_MARK, earlier + " " + opened + " " + mac)) {
      ZEL_LOG_INFO(
          "An existing folder opened to its owner carries no mark of its mode: a run killed before it is given "
          "back leaves it opened {path="
          << directory << "}");
    }
  } catch (const Exception& e) {
    ZEL_LOG_INFO("An existing folder opened to its owner carries no mark of its mode {path=" << directory << "}: "
                                                                                             << e.GetDescription());
  }
}

bool RestoreDestination::OpenedByAnEarlierRun(int parent, const Path& directory,
                                              const AbstractFs::FolderIdentity& identity, std::uint32_t mode,
                                              std::uint32_t& earlierMode) {
  if (!identity.known) {
    return false;
  }
  OpenedFolder folder(*mFs, mFs->OpenFolderIfFolderAt(parent, directory));
  std::string value;
  if (folder.Get() == AbstractFs::kNoFolder || !SameFolder(mFs->IdentifyFolder(folder.Get()), identity) ||
      mFs->GetFolderMark(folder.Get(), OPENED_MARK, value) != AbstractFs::FolderMark::Present) {
    return false;
  }
  // "<earlier> <opened> <MAC>"
  const std::string earlier = value.substr(0, 4);
  const std::string opened = value.size() > 5 ? value.substr(5, 4) : std::string();
  const std::string mac = value.size() > 10 ? value.substr(10) : std::string();
  // A restore opens a folder only by adding its owner's bits to its mode: a mark of another pair is not one it set.
  constexpr std::uint32_t kOwnerAll = 0700;
  std::uint32_t openedMode = 0;
  if (value.size() > 10 && value[4] == ' ' && value[9] == ' ' && ParseFourOctalDigits(earlier, earlierMode) &&
      ParseFourOctalDigits(opened, openedMode) && openedMode == mode && (earlierMode | kOwnerAll) == openedMode &&
      mMarkKey && mMarkKey->Matches(mac, identity.inode, OpenedText(earlier, opened, Key(directory)))) {
    return true;
  }
  // Its owner changed its mode since, or someone else set it: it says nothing.
  try {
    mFs->RemoveFolderMark(folder.Get(), directory, OPENED_MARK);
  } catch (const Exception& e) {
    ZEL_LOG_DEBUG("A mark of an opened folder that says nothing stays {path=" << directory
                                                                              << "}: " << e.GetDescription());
  }
  return false;
}

bool RestoreDestination::IsMadeOnTheWayAt(int parent, const Path& directory, const AbstractFs::FolderIdentity& identity,
                                          const BasicFileAttributes& recorded) {
  const std::string key = Key(directory);
  const auto made = mMadeDirectories.find(key);
  if (made != mMadeDirectories.end() && SameFolder(made->second, identity)) {
    return true;
  }
  OpenedFolder folder(*mFs, OpenNotFollowing(*mFs, parent, directory, directory.ToString()));
  if (!SameFolder(mFs->IdentifyFolder(folder.Get()), identity)) {
    return false;  // another folder took its place meanwhile: GiveAttributes meets it
  }
  const bool marked =
      MadeMarkOf(folder.Get(), directory, key, identity) != nullptr || (mRecord && mRecord->Contains(identity, key));
  return marked && IsAsMade(folder.Get(), directory, &recorded);
}

void RestoreDestination::GiveOpenedFolderBack(const Path& directory, const AbstractFs::FolderIdentity& identity,
                                              const BasicFileAttributes& attributes, GivenFolder* given,
                                              const std::uint32_t* onlyFromMode) {
  constexpr std::uint32_t kPermissions = 0777;
  // Nothing is made on the way back to it.
  if (!Prepare(FolderPathOf(directory), true, false)) {
    ZEL_THROW(ExCode::MoveFailed, "The folder of a restored folder is gone before its mode was given back {path=" +
                                      directory.ToString() + "}");
  }
  const int parent = FolderOf(directory);
  if (parent == AbstractFs::kNoFolder) {
    mFs->SetFolderOwnerAndMode(parent, directory, attributes);
    return;
  }
  // Its owner's, with its owner's access: opened for reading, it is held for its sync by the descriptor its mode is
  // given through. One whose mode its owner changed meanwhile is reached by a reference that needs no right on it.
  OpenedFolder folder(*mFs, mFs->OpenFolderIfFolderAt(parent, directory));
  if (folder.Get() == AbstractFs::kNoFolder) {
    if (onlyFromMode != nullptr) {
      // Opened, it gave its owner reading: where the very folder is still in its place, its owner took that away
      // meanwhile, and the mode is theirs. Anything else there (another folder, a link, a file, nothing) fails as it
      // fails where the mode is given: reached the same way, with nothing to change, it is not a folder or is gone.
      FileStat status;
      AbstractFs::FolderIdentity there;
      if (!mFs->StatFolderEntryAt(parent, directory, status, there)) {
        BasicFileAttributes nothing;
        nothing.Reset(false);
        mFs->SetFolderEntryOwnerAndMode(parent, directory, nothing, identity);
        // Back in its place in between: looked at again below.
        mFs->StatFolderEntryAt(parent, directory, status, there);
      }
      if (!SameFolder(there, identity)) {
        ZEL_THROW(ExCode::MoveFailed,
                  "Another folder is in the place of a restored folder {path=" + directory.ToString() + "}");
      }
      ZEL_LOG_INFO("An opened folder keeps the mode its owner gave it while the restore ran {path=" << directory
                                                                                                    << "}");
      return;
    }
    mFs->SetFolderEntryOwnerAndMode(parent, directory, attributes, identity);
    return;
  }
  if (!SameFolder(mFs->IdentifyFolder(folder.Get()), identity)) {
    ZEL_THROW(ExCode::MoveFailed,
              "Another folder is in the place of a restored folder {path=" + directory.ToString() + "}");
  }
  FileStat status;
  if (onlyFromMode != nullptr && (!mFs->StatFolder(folder.Get(), directory, status) || !status.mAttributes.mHasMode ||
                                  (status.mAttributes.mMode & kPermissions) != (*onlyFromMode & kPermissions))) {
    // Its owner gave it another mode while the restore ran: that mode stays, neither undone nor opened up again, and
    // its mark says nothing any more.
    ZEL_LOG_INFO("An opened folder keeps the mode its owner gave it while the restore ran {path=" << directory << "}");
    try {
      mFs->RemoveFolderMark(folder.Get(), directory, OPENED_MARK);
    } catch (const Exception& e) {
      ZEL_LOG_DEBUG("The mark of an opened folder stays {path=" << directory << "}: " << e.GetDescription());
    }
    if (given != nullptr) {
      HoldGiven(*given, folder.Take(), identity, attributes);
    }
    return;
  }
  // The mark of its earlier mode goes while its owner may still write to it (the mode may deny that), and comes back
  // where the mode cannot be given (a kill in between leaves it opened, unmarked).
  std::string mark;
  bool marked = mFs->GetFolderMark(folder.Get(), OPENED_MARK, mark) == AbstractFs::FolderMark::Present;
  if (marked) {
    try {
      mFs->RemoveFolderMark(folder.Get(), directory, OPENED_MARK);
    } catch (const Exception& e) {
      // Its owner's mode denies them writing it now: the mark stays, and says nothing once the mode is given.
      ZEL_LOG_DEBUG("The mark of an opened folder stays {path=" << directory << "}: " << e.GetDescription());
      marked = false;
    }
  }
  try {
    mFs->SetFolderOwnerAndMode(folder.Get(), directory, attributes);
  } catch (const Exception&) {
    if (marked && !mFs->SetFolderMark(folder.Get(), OPENED_MARK, mark)) {
      ZEL_LOG_WARN("An opened folder lost the mark of its earlier mode {path=" << directory << "}");
    }
    throw;
  }
  if (given != nullptr) {
    HoldGiven(*given, folder.Take(), identity, attributes);
  }
}

bool RestoreDestination::GiveAttributes(const Path& directory, const BasicFileAttributes& attributes, bool existingToo,
                                        GivenFolder* given, const AbstractFs::FolderIdentity* expected,
                                        bool existingOnly) {
  const int parent = FolderOf(directory);
  const std::string key = Key(directory);
  const auto made = mMadeDirectories.find(key);
  if (parent == AbstractFs::kNoFolder) {
    // No descriptors, and no marks: what this run made, by its path.
    const bool madeHere = made != mMadeDirectories.end();
    if ((!madeHere && !existingToo) || (madeHere && existingOnly)) {
      return false;
    }
    mFs->SetFolderOwnerAndMode(parent, directory, attributes);
    if (madeHere) {
      mMadeDirectories.erase(made);
    }
    return true;
  }
  if (expected != nullptr) {
    // Told before it is opened: another folder in its place may be one this process cannot read.
    FileStat status;
    AbstractFs::FolderIdentity there;
    if (mFs->StatFolderEntryAt(parent, directory, status, there) && there.known && !SameFolder(there, *expected)) {
      ZEL_THROW(ExCode::MoveFailed,
                "Another folder is in the place of a restored folder {path=" + directory.ToString() + "}");
    }
  }
  OpenedFolder folder(*mFs, OpenNotFollowing(*mFs, parent, directory, directory.ToString()));
  const AbstractFs::FolderIdentity identity = mFs->IdentifyFolder(folder.Get());
  // A folder whose identity was not known cannot be told from one put in its place: it is taken as another.
  if (expected != nullptr && !SameFolder(identity, *expected)) {
    ZEL_THROW(ExCode::MoveFailed,
              "Another folder is in the place of a restored folder {path=" + directory.ToString() + "}");
  }
  // This run's own folder is known by what it is: another one moved to its path is not it.
  const bool madeHere = made != mMadeDirectories.end() && SameFolder(made->second, identity);
  // The mark names the folder's path when it was made: a marked folder moved to where another item goes is not it.
  const char* const markName = MadeMarkOf(folder.Get(), directory, key, identity);
  bool marked = markName != nullptr;
  bool recorded = !madeHere && !marked && mRecord && mRecord->Contains(identity, key);
  if ((marked || recorded) && !madeHere && !IsAsMade(folder.Get(), directory, &attributes)) {
    // Given to someone, or opened up, since it was made (by the administrator, say): the mark no longer tells what
    // the folder is, and the folder keeps what it has now.
    ZEL_LOG_INFO("A folder made on the way is no longer as made; its mark goes {path=" << key << "}");
    if (marked) {
      mFs->RemoveFolderMark(folder.Get(), directory, markName);
    }
    if (recorded) {
      mRecord->Remove(identity, key);
    }
    marked = false;
    recorded = false;
  }
  const bool fromMark = madeHere || marked || recorded;
  if ((!fromMark && !existingToo) || (fromMark && existingOnly)) {
    return false;
  }
  // A "user." mark can be removed only while its owner may write to the folder: before the mode, which may deny
  // that, and set again where the mode is not given (a crash in between leaves the folder as made, unmarked: it keeps
  // its 0700 until a restore with overwrite).
  const bool userMark = markName == USER_MADE_MARK;
  if (userMark) {
    mFs->RemoveFolderMark(folder.Get(), directory, markName);
  }
  try {
    mFs->SetFolderOwnerAndMode(folder.Get(), directory, attributes);
  } catch (const Exception& e) {
    if (fromMark) {
      if (userMark && !SetUserMark(folder.Get(), key, identity)) {
        ZEL_LOG_WARN("A folder made on the way lost its mark {path=" << key << "}");
      }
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
    if (markName != nullptr && !userMark) {
      mFs->RemoveFolderMark(folder.Get(), directory, markName);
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
  if (!given && !mFs->SetFolderMark(folder.Get(), MADE_MARK, key) && !SetUserMark(folder.Get(), key, identity) &&
      mRecord && identity.known) {
    // Unreadable or unwritable: the folder is not made, rather than made without a mark. Its entry is synced with
    // the next batch of names, before any of them counts (SyncMadeFolderRecord), not on its own.
    mRecord->Add(identity, key, false);
    mRecordUnsynced = true;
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

const char* RestoreDestination::MadeMarkOf(int folder, const Path& path, const std::string& key,
                                           const AbstractFs::FolderIdentity& identity) {
  std::string value;
  if (mFs->GetFolderMark(folder, MADE_MARK, value) == AbstractFs::FolderMark::Present && value == key) {
    return MADE_MARK;
  }
  // Anyone who may write to a folder may set a "user." attribute on it: that mark counts only where its value is the
  // one the restore's key gives for this folder at this path (nobody else can work it out, and a value read off
  // another folder is not it), and only on a folder of the restoring user's (as made, 0700: nobody else may write to
  // it; one given to someone since is no longer the restore's, as that mark goes before a folder is given an owner).
  FileStat status;
  if (mFs->GetFolderMark(folder, USER_MADE_MARK, value) == AbstractFs::FolderMark::Present && mMarkKey &&
      identity.known && mMarkKey->Matches(value, identity.inode, key) && mFs->StatFolder(folder, path, status) &&
      status.mAttributes.mHasUid && status.mAttributes.mUid == mRestoringUid) {
    return USER_MADE_MARK;
  }
  return nullptr;
}

bool RestoreDestination::SetUserMark(int folder, const std::string& key, const AbstractFs::FolderIdentity& identity) {
  if (!mMarkKey || !identity.known) {
    return false;
  }
  const std::string value = mMarkKey->ValueFor(identity.inode, key);
  return !value.empty() && mFs->SetFolderMark(folder, USER_MADE_MARK, value);
}

std::exception_ptr RestoreDestination::SyncMadeFolderRecord() noexcept {
  if (!mRecordUnsynced || !mRecord) {
    return nullptr;
  }
  // What relies on the entries fails with it, and so does what comes later until the record is on the disk: the
  // entries stay to be synced (each later call writes the record again whole) until that passes.
  try {
    try {
      mRecord->Sync();
      mRecordUnsynced = false;
      return nullptr;
    } catch (const std::exception& e) {
      ZEL_LOG_ERROR(
          "The record of the folders made on the way could not be synced; it is written again whole: " << e.what());
    }
    // The kernel reports a lost write once, and a later sync of the same file may pass without it: the entries go to
    // a new file, written whole and synced.
    try {
      mRecord->Rewrite();
      mRecordUnsynced = false;
      return nullptr;
    } catch (const Exception&) {
      throw;
    } catch (const std::exception& e) {
      ZEL_THROW(ExCode::WriteFailed, e.what());
    }
  } catch (const Exception& e) {
    try {
      ZEL_LOG_ERROR("The record of the folders made on the way may not be on the disk: " << e.GetDescription());
    } catch (...) {
      // Only the line is lost.
    }
    return std::current_exception();
  } catch (...) {
    return std::current_exception();
  }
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

}  // namespace zel
