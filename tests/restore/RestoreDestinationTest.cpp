// The restore's operations on its destination: a user's "<name>.meta.json" survives the removal of "<name>" and
// does not hide it, and directories are never reached through a link the restore made, a link where the snapshot
// has a folder (or, below a destination folder, any link).

#include "restore/MadeMarkKey.h"
#include "restore/RestoreDestination.h"

#include "foundation/Checks.h"
#include "fs/LocalFsTestSupport.h"
#include "fs/WindowsFs.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::ReadRaw;
using test::WriteRaw;

std::vector<std::string> NamesIn(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class RestoreDestinationTest : public ::testing::Test {
 protected:
  RestoreDestinationTest() { stdfs::create_directories(Root()); }

  stdfs::path Root() const { return mFolder.Get() / "dest"; }
  Path P(const stdfs::path& path) const { return Path(path.string()); }

  test::TempFolder mFolder{"restore-destination"};
  AbstractFsPtr mFs = boost::make_shared<WindowsFs>(Path(mFolder.Get().string()));
};

TEST_F(RestoreDestinationTest, AUsersMetaJsonFileSurvivesAndDoesNotHideItsNeighbour) {
  RestoreDestination destination(mFs, P(Root()));
  for (const std::string companion : {"not json at all", R"({"Encrypted": true, "mine": 1})", "[1, 2]"}) {
    SCOPED_TRACE(companion);
    WriteRaw(Root() / "x", "data");
    WriteRaw(Root() / "x.meta.json", companion);
    EXPECT_TRUE(destination.Exists(P(Root() / "x")));
    destination.Remove(P(Root() / "x"));
    EXPECT_FALSE(stdfs::exists(Root() / "x"));
    EXPECT_EQ(NamesIn(Root()), std::vector<std::string>{"x.meta.json"});  // no scratch name left
    EXPECT_EQ(ReadRaw(Root() / "x.meta.json"), companion);
  }
  // Without a companion the file system deletes as usual; a real folder is refused.
  WriteRaw(Root() / "y", "data");
  EXPECT_TRUE(destination.RemoveIfExists(P(Root() / "y")));
  EXPECT_FALSE(destination.RemoveIfExists(P(Root() / "y")));
  stdfs::create_directories(Root() / "folder");
  WriteRaw(Root() / "folder.meta.json", "{}");
  test::ExpectError([&] { destination.Remove(P(Root() / "folder")); }, ExCode::IsADirectory);
  EXPECT_TRUE(stdfs::is_directory(Root() / "folder"));
}

// A folder this run removed, or moved away from its path, is no longer one it made: a folder of the user's made in
// its place under the number the file system freed (it gives a freed number again) holds entries the run must look
// at.
TEST_F(RestoreDestinationTest, AFolderThisRunRemovedOrMovedIsNoLongerOneItMade) {
  const auto inode = [](const stdfs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
  };
  const stdfs::path made = Root() / "made";
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved away, then removed by the user" : "removed");
    RestoreDestination destination(mFs, P(Root()));
    destination.MakeDir(P(made), true);
    destination.PrepareDirectory(P(made));
    ASSERT_TRUE(destination.HoldsFolderMadeEmpty(P(made / "x")));
    const ino_t number = inode(made);
    if (moved) {
      destination.Rename(P(made), P(Root() / "aside"));
      stdfs::remove(Root() / "aside");
    } else {
      destination.RemoveDir(P(made));
    }
    stdfs::create_directory(made);
    if (inode(made) != number) {
      GTEST_SKIP() << "the file system gave the user's folder a number of its own";
    }
    WriteRaw(made / "x", "the user's own");
    destination.PrepareDirectory(P(made));
    EXPECT_FALSE(destination.HoldsFolderMadeEmpty(P(made / "x")));
    stdfs::remove_all(made);
  }
}

// A folder this run made counts as one it made (empty when made, nothing of anyone else's in it) at the path it was
// made at only: moved elsewhere by someone who may write its parent, it holds what the run put there before, and the
// walk that comes to it at its new path looks at its entries.
TEST_F(RestoreDestinationTest, AFolderThisRunMadeCountsAsMadeOnlyWhereItWasMade) {
  const stdfs::path made = Root() / "made";
  const stdfs::path elsewhere = Root() / "elsewhere";
  RestoreDestination destination(mFs, P(Root()));
  destination.MakeDir(P(made), true);
  destination.PrepareDirectory(P(made));
  ASSERT_TRUE(destination.HoldsFolderMadeEmpty(P(made / "x")));
  WriteRaw(made / "x", "restored before");
  stdfs::rename(made, elsewhere);
  destination.PrepareDirectory(P(elsewhere));
  EXPECT_FALSE(destination.HoldsFolderMadeEmpty(P(elsewhere / "x")));
  // Back at its path it is the folder made there again.
  stdfs::rename(elsewhere, made);
  destination.PrepareDirectory(P(made));
  EXPECT_TRUE(destination.HoldsFolderMadeEmpty(P(made / "x")));
}

// A file system that gives a freed folder number again, on demand: the next folder made is known by the identity
// given (that of a folder removed before), as ext4 often does. Syncs of held folders are recorded by leaf name.
class NumberReusingFs : public WindowsFs {
 public:
  using WindowsFs::WindowsFs;

  void MakeDirAt(int folder, const Path& path, std::uint32_t mode) override {
    WindowsFs::MakeDirAt(folder, path, mode);
    if (mReuse) {
      struct stat status {};
      const std::string name = folder == kNoFolder ? path.ToString() : path.GetLeaf();
      ASSERT_EQ(::fstatat(folder == kNoFolder ? AT_FDCWD : folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW), 0);
      mFrom = {true, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
      mTo = *mReuse;
      mReuse.reset();
    }
  }
  FolderIdentity IdentifyFolder(int folder) override { return Given(WindowsFs::IdentifyFolder(folder)); }
  bool StatAndIdentifyFolder(int folder, const Path& path, FileStat& out, FolderIdentity& identity) override {
    const bool known = WindowsFs::StatAndIdentifyFolder(folder, path, out, identity);
    identity = Given(identity);
    return known;
  }
  bool IsFolderAt(int folder, const Path& path, bool follow, const FolderIdentity& identity) override {
    return WindowsFs::IsFolderAt(folder, path, follow, Same(identity, mTo) ? mFrom : identity);
  }
  void SyncHeldFolder(int folder, const Path& path) override {
    syncs.push_back(path.GetLeaf());
    if (path.GetLeaf() == failingSync) {
      ZEL_THROW(ExCode::WriteFailed, "Could not sync the folder to the disk: Input/output error");
    }
    WindowsFs::SyncHeldFolder(folder, path);
  }

  // The identity the next folder made is known by.
  void GiveNext(const FolderIdentity& identity) { mReuse = identity; }
  std::vector<std::string> syncs;
  std::string failingSync;  // the leaf of a folder whose syncs fail

 private:
  static bool Same(const FolderIdentity& a, const FolderIdentity& b) {
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
  }
  FolderIdentity Given(const FolderIdentity& identity) const { return Same(identity, mFrom) ? mTo : identity; }
  std::optional<FolderIdentity> mReuse;
  FolderIdentity mFrom;
  FolderIdentity mTo;
};

// A folder this run made and removed gives its number to the next folder made, elsewhere: the sync of the folder the
// first one was named in says nothing of the name of the second, which lies in another folder. Its name is put on the
// disk by a sync of the folder it lies in, before the items below it count.
TEST_F(RestoreDestinationTest, ANumberGivenAgainNamesAFolderWhoseNameIsNotOnTheDiskYet) {
  const auto fs = boost::make_shared<NumberReusingFs>(Path(mFolder.Get().string()));
  RestoreDestination destination(fs, P(Root()));
  destination.MakeDir(P(Root() / "p"), true);
  destination.PrepareDirectory(P(Root() / "p"));
  destination.MakeDir(P(Root() / "p" / "a"), true);
  destination.PrepareDirectory(P(Root() / "p" / "a"));
  const AbstractFs::FolderIdentity removed = destination.HeldFolderIdentity();
  ASSERT_TRUE(removed.known);
  destination.PrepareDirectory(P(Root() / "p"));
  destination.RemoveDir(P(Root() / "p" / "a"));
  // "q" is made in the destination under the number "a" had.
  fs->GiveNext(removed);
  destination.PrepareDirectory(P(Root()));
  destination.MakeDir(P(Root() / "q"), true);
  destination.PrepareDirectory(P(Root() / "q"));
  ASSERT_TRUE(destination.HeldFolderIdentity().known);
  ASSERT_EQ(destination.HeldFolderIdentity().inode, removed.inode);
  // An item in "p" synced on its own: "p" holds the name "a" had, not that of "q".
  destination.PrepareDirectory(P(Root() / "p"));
  destination.SyncFolderOf(P(Root() / "p" / "f"));
  fs->syncs.clear();
  destination.PrepareDirectory(P(Root() / "q"));
  RestoreDestination::SyncedFolders synced;
  destination.SyncNamesOfMadeFolders(P(Root() / "q"), synced);
  EXPECT_EQ(fs->syncs, std::vector<std::string>{"dest"});
}

// A folder whose sync failed is never synced again in the run; once this run removed it, the folder it makes under
// the number freed is another one, whose syncs tell of its own names: the items in it are restored.
TEST_F(RestoreDestinationTest, AFolderMadeUnderTheNumberOfOneWhoseSyncFailedIsSyncedAsAnyOther) {
  const auto fs = boost::make_shared<NumberReusingFs>(Path(mFolder.Get().string()));
  RestoreDestination destination(fs, P(Root()));
  destination.MakeDir(P(Root() / "a"), true);
  destination.PrepareDirectory(P(Root() / "a"));
  const AbstractFs::FolderIdentity removed = destination.HeldFolderIdentity();
  ASSERT_TRUE(removed.known);
  fs->syncs.clear();
  fs->failingSync = "a";
  test::ExpectError([&] { destination.SyncFolderOf(P(Root() / "a" / "f")); }, ExCode::WriteFailed);
  test::ExpectError([&] { destination.SyncFolderOf(P(Root() / "a" / "f")); }, ExCode::WriteFailed);
  EXPECT_EQ(fs->syncs, std::vector<std::string>{"a"});  // not asked again
  fs->failingSync.clear();
  destination.PrepareDirectory(P(Root()));
  destination.RemoveDir(P(Root() / "a"));
  fs->GiveNext(removed);
  destination.MakeDir(P(Root() / "q"), true);
  destination.PrepareDirectory(P(Root() / "q"));
  ASSERT_EQ(destination.HeldFolderIdentity().inode, removed.inode);
  fs->syncs.clear();
  destination.SyncFolderOf(P(Root() / "q" / "f"));
  EXPECT_EQ(fs->syncs, std::vector<std::string>{"q"});
}

// A folder is made under its scratch name at once; what lies there already is looked at only then: an empty folder a
// killed run left goes, anything else stays as it is and the folder is made under another scratch name. A making that
// fails with nothing in the way fails the folder.
TEST_F(RestoreDestinationTest, WhatLiesUnderAFoldersScratchNameIsMetWhenTheFolderIsMade) {
  const stdfs::path made = Root() / "made";
  const stdfs::path outside = mFolder.Get() / "outside";
  stdfs::create_directories(outside);
  struct Row {
    const char* name;
    std::function<void(const stdfs::path& scratch)> put;
    bool stays;
  };
  const Row rows[] = {
      {"an empty folder of a killed run", [](const stdfs::path& scratch) { stdfs::create_directory(scratch); }, false},
      {"a folder with entries",
       [](const stdfs::path& scratch) {
         stdfs::create_directory(scratch);
         WriteRaw(scratch / "kept", "someone's");
       },
       true},
      {"a file", [](const stdfs::path& scratch) { WriteRaw(scratch, "someone's"); }, true},
      {"a link to a folder", [&](const stdfs::path& scratch) { stdfs::create_directory_symlink(outside, scratch); },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreDestination destination(mFs, P(Root()));
    const stdfs::path scratch =
        destination.ScratchNameFor(P(made), RestoreDestination::SCRATCH_FOLDER_SUFFIX).ToString();
    row.put(scratch);
    const auto before = stdfs::symlink_status(scratch).type();
    destination.MakeDir(P(made), true);
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(made)));
    EXPECT_TRUE(stdfs::is_empty(made));
    EXPECT_EQ(stdfs::status(made).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
    EXPECT_EQ(stdfs::exists(stdfs::symlink_status(scratch)), row.stays);
    if (row.stays) {
      EXPECT_EQ(stdfs::symlink_status(scratch).type(), before);
    }
    EXPECT_EQ(NamesIn(Root()).size(), row.stays ? 2u : 1u);
    EXPECT_TRUE(stdfs::is_empty(outside));
    stdfs::remove_all(Root());
    stdfs::create_directories(Root());
  }

  // The making itself fails: its error, and nothing under the name.
  class FailingScratchFs : public WindowsFs {
   public:
    using WindowsFs::WindowsFs;
    void MakeDirAt(int folder, const Path& path, std::uint32_t mode) override {
      if (path.GetLeaf().ends_with(RestoreDestination::SCRATCH_FOLDER_SUFFIX)) {
        ZEL_THROW(ExCode::MakeDirFailed, "MakeDir failed with No space left on device (28)");
      }
      WindowsFs::MakeDirAt(folder, path, mode);
    }
  };
  RestoreDestination failing(boost::make_shared<FailingScratchFs>(Path(mFolder.Get().string())), P(Root()));
  test::ExpectError([&] { failing.MakeDir(P(made), true); }, ExCode::MakeDirFailed);
  EXPECT_TRUE(stdfs::is_empty(Root()));
}

// In a folder others may write to, a folder of the restoring user's put under a scratch name between its making and
// its opening (one with entries, moved there from elsewhere on the volume) is refused and left as it is: the folder
// made is empty, and only that one takes the name.
TEST_F(RestoreDestinationTest, AFolderWithEntriesSwappedUnderAScratchNameIsRefused) {
  class SwappingFs : public WindowsFs {
   public:
    using WindowsFs::WindowsFs;
    void MakeDirAt(int folder, const Path& path, std::uint32_t mode) override {
      WindowsFs::MakeDirAt(folder, path, mode);
      if (path.GetLeaf().ends_with(RestoreDestination::SCRATCH_FOLDER_SUFFIX)) {
        const stdfs::path scratch(path.ToString());
        stdfs::remove(scratch);
        stdfs::rename(swapped, scratch);
        swapped = scratch;
      }
    }
    stdfs::path swapped;
  };
  const auto fs = boost::make_shared<SwappingFs>(Path(mFolder.Get().string()));
  fs->swapped = mFolder.Get() / "private";
  stdfs::create_directory(fs->swapped);
  stdfs::permissions(fs->swapped, stdfs::perms::owner_all);
  WriteRaw(fs->swapped / "inside", "the user's own");
  stdfs::permissions(Root(), stdfs::perms::all);
  RestoreDestination destination(fs, P(Root()));
  test::ExpectError([&] { destination.MakeDir(P(Root() / "made"), true); }, ExCode::AccessDenied,
                    "Restore does not pass through a link {path=" + (Root() / "made").string() + "}");
  EXPECT_FALSE(stdfs::exists(Root() / "made"));
  EXPECT_EQ(ReadRaw(fs->swapped / "inside"), "the user's own");
}

TEST_F(RestoreDestinationTest, BelowTheDestinationFolderNoLinkIsPassed) {
  const std::unique_ptr<test::TempFolder> top = test::FolderOnlyRootOrTheUserCanWrite("restore-destination");
  if (!top) {
    GTEST_SKIP() << test::kNoFolderOnlyRootOrTheUserCanWrite;
  }
  const stdfs::path root = top->Get() / "dest";
  stdfs::create_directories(root);
  const stdfs::path outside = top->Get() / "outside";
  stdfs::create_directories(outside);
  stdfs::create_directory_symlink(outside, root / "link");
  WriteRaw(root / "file", "x");
  RestoreDestination destination(mFs, P(root));

  destination.PrepareDirectory(P(root / "a" / "b"));
  EXPECT_TRUE(stdfs::is_directory(root / "a" / "b"));
  test::ExpectError([&] { destination.PrepareDirectory(P(root / "link" / "c")); }, ExCode::AccessDenied,
                    "Restore does not pass through a link {path=" + (root / "link").string() + "}");
  EXPECT_TRUE(stdfs::is_empty(outside));
  test::ExpectError([&] { destination.PrepareDirectory(P(root / "file" / "c")); }, ExCode::NotADirectory);

  // The destination folder itself may be a link that only root (or the restore's user) can have made.
  stdfs::create_directory_symlink(root, top->Get() / "chosen");
  RestoreDestination throughLink(mFs, P(top->Get() / "chosen"));
  throughLink.PrepareDirectory(P(top->Get() / "chosen" / "d"));
  EXPECT_TRUE(stdfs::is_directory(root / "d"));
}

// The levels of the held folder are checked in one step where the file system can. A level swapped since for a link
// that leads back to where it was moved (its path still reaches the very folder, through the link) or for another
// folder is met all the same: no name is given there, and the walk to it again refuses the link. A level swapped for
// another folder that the held one was moved into leaves the held folder where its path names it, as the walk level
// by level finds too.
TEST_F(RestoreDestinationTest, ALevelSwappedSinceTheWalkCameIsMetAtTheNextCheck) {
  enum class Swap { LinkBack, OtherFolder, FolderMovedInto };
  const struct {
    const char* name;
    const char* level;
    Swap swap;
    bool inPlace;
  } rows[] = {{"below the destination, for a link back", "a", Swap::LinkBack, false},
              {"below the destination, for another folder", "a", Swap::OtherFolder, false},
              {"below the destination, for a folder the held one was moved into", "a", Swap::FolderMovedInto, true},
              {"the folder itself, for a link back", "a/b/c/d", Swap::LinkBack, false},
              {"the folder itself, for another folder", "a/b/c/d", Swap::OtherFolder, false}};
  const stdfs::path folder = Root() / "a" / "b" / "c" / "d";
  const Path file = P(folder / "f");
  stdfs::create_directories(folder);
  const int top = mFs->OpenFolder(P(Root()));
  const int reached = mFs->OpenFolderPassingNoLink(top, "a/b/c/d");
  const bool walkInOneStep = reached != AbstractFs::kNoFolder;
  mFs->CloseFolder(reached);
  mFs->CloseFolder(top);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    stdfs::remove_all(Root());
    stdfs::create_directories(Root());
    RestoreDestination destination(mFs, P(Root()));
    destination.PrepareDirectory(P(folder));
    const AbstractFs::FolderIdentity identity = destination.HeldFolderIdentity();
    ASSERT_TRUE(destination.IsStillInPlace(file));
    ASSERT_TRUE(destination.ReachFolder(P(folder), identity));
    // Checked in one step where the file system walks so, the folder held stays (else the check reaches it).
    destination.PrepareDirectory(P(Root()));
    ASSERT_TRUE(destination.IsFolderInPlace(P(folder), identity));
    EXPECT_EQ(destination.HeldFolderAt(P(Root())) != AbstractFs::kNoFolder, walkInOneStep);
    destination.PrepareDirectory(P(folder));

    const stdfs::path level = Root() / row.level;
    const stdfs::path moved = level.string() + ".moved";
    stdfs::rename(level, moved);
    switch (row.swap) {
      case Swap::LinkBack:
        stdfs::create_directory_symlink(moved, level);
        break;
      case Swap::OtherFolder:
        stdfs::create_directories(folder);
        break;
      case Swap::FolderMovedInto:
        stdfs::create_directories(folder.parent_path());
        stdfs::rename(moved / "b" / "c" / "d", folder);
        break;
    }
    // The level by level check refuses a level that is not the one recorded, where the walk in one step, when the file
    // system has it, finds the folder at its path: both keep every name in the folder checked.
    EXPECT_EQ(destination.IsStillInPlace(file), row.inPlace && (row.swap != Swap::FolderMovedInto || walkInOneStep));
    // The check that may go in one step answers as the walk to the folder again does.
    if (row.swap == Swap::LinkBack) {
      test::ExpectError([&] { destination.IsFolderInPlace(P(folder), identity); }, ExCode::AccessDenied,
                        "Restore does not pass through a link {path=" + level.string() + "}");
      test::ExpectError([&] { destination.ReachFolder(P(folder), identity); }, ExCode::AccessDenied,
                        "Restore does not pass through a link {path=" + level.string() + "}");
    } else {
      EXPECT_EQ(destination.IsFolderInPlace(P(folder), identity), row.inPlace);
      EXPECT_EQ(destination.ReachFolder(P(folder), identity), row.inPlace);
    }
  }
}

// A level the restore recorded as a link of its own is not passed even where a real folder now stands in its place and
// the walk in one step, which passes no link, would find the kept folder below it.
TEST_F(RestoreDestinationTest, AFolderBelowALevelRecordedAsTheRestoresOwnLinkIsNotInPlace) {
  const stdfs::path folder = Root() / "x" / "f";
  stdfs::create_directories(folder);
  RestoreDestination destination(mFs, P(Root()));
  destination.PrepareDirectory(P(folder));
  const AbstractFs::FolderIdentity identity = destination.HeldFolderIdentity();
  destination.PrepareDirectory(P(Root()));
  destination.RecordLink(P(Root() / "x"));
  test::ExpectError([&] { destination.IsFolderInPlace(P(folder), identity); }, ExCode::AccessDenied);
  destination.PrepareDirectory(P(Root()));
  test::ExpectError([&] { destination.ReachFolder(P(folder), identity); }, ExCode::AccessDenied);
}

// In place, a link the restore made is never followed, nor one a user planted; the system's own (here: the restore's
// user's, in a folder only they may write to) is.
TEST_F(RestoreDestinationTest, WithoutADestinationFolderTheRestoresOwnLinksAndPlantedOnesAreRefused) {
  const std::unique_ptr<test::TempFolder> top = test::FolderOnlyRootOrTheUserCanWrite("restore-destination");
  if (!top) {
    GTEST_SKIP() << test::kNoFolderOnlyRootOrTheUserCanWrite;
  }
  const stdfs::path root = top->Get() / "dest";
  stdfs::create_directories(root);
  const stdfs::path target = top->Get() / "target";
  stdfs::create_directories(target);
  stdfs::create_directory_symlink(target, root / "users-link");
  stdfs::create_directory_symlink(target, root / "restored-link");
  stdfs::create_directory_symlink(target, root / "planted-link");
  // Planted by another user (a link of root's in a folder only root may write to is the system's own: see below).
  const bool planted = ::lchown((root / "planted-link").c_str(), 1234, 1234) == 0;
  RestoreDestination destination(mFs, Path());
  destination.RecordLink(P(root / "restored-link"));

  destination.PrepareDirectory(P(root / "users-link" / "a"));
  EXPECT_TRUE(stdfs::is_directory(target / "a"));
  test::ExpectError([&] { destination.PrepareDirectory(P(root / "restored-link" / "b")); }, ExCode::AccessDenied);
  if (planted) {
    test::ExpectError([&] { destination.PrepareDirectory(P(root / "planted-link" / "c")); }, ExCode::AccessDenied);
    EXPECT_FALSE(stdfs::exists(target / "c"));
  }
  EXPECT_FALSE(stdfs::exists(target / "b"));
}

// A link only root can have made where it is (the link root's, in a folder of root's that no one else may write to,
// and so every folder above) is the system's own, such as a "/home" moved to "/usr/home": it is followed, and what it
// names is walked by the same rule, whatever form its text takes. Any other link is refused.
TEST_F(RestoreDestinationTest, InPlaceALinkIsFollowedOnlyWhenOnlyRootCouldHaveMadeIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "links and folders of root's and of others need root";
  }
  const std::unique_ptr<test::TempFolder> top = test::FolderOnlyRootOrTheUserCanWrite("restore-destination");
  const stdfs::path root = top->Get() / "dest";
  stdfs::create_directories(root);
  const stdfs::perms rwxr_xr_x = stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                 stdfs::perms::others_read | stdfs::perms::others_exec;
  // The text of "home" in folder, which leads to target (made already) or, for a loop, back to itself.
  enum class Text { Absolute, Relative, ThroughRootsLink, ThroughAUsersLink, Loop };
  struct Row {
    const char* name;
    uid_t linkOwner;
    uid_t folderOwner;
    stdfs::perms folderMode;
    Text text;
    bool followed;
  };
  const Row rows[] = {
      {"root's link in root's folder", 0, 0, rwxr_xr_x, Text::Absolute, true},
      {"a user's link in root's folder", 1234, 0, rwxr_xr_x, Text::Absolute, false},
      {"root's link in a user's folder", 0, 1234, rwxr_xr_x, Text::Absolute, false},
      {"root's link in a folder its group may write to", 0, 0, rwxr_xr_x | stdfs::perms::group_write, Text::Absolute,
       false},
      {"root's link in a folder anyone may write to", 0, 0, stdfs::perms::all | stdfs::perms::sticky_bit,
       Text::Absolute, false},
      {"root's relative link, up and down again", 0, 0, rwxr_xr_x, Text::Relative, true},
      {"root's link to root's link", 0, 0, rwxr_xr_x, Text::ThroughRootsLink, true},
      {"root's link to a user's link", 0, 0, rwxr_xr_x, Text::ThroughAUsersLink, false},
      {"root's links in a loop", 0, 0, rwxr_xr_x, Text::Loop, false},
  };
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string n = std::to_string(i++);
    const stdfs::path folder = root / ("system-" + n);
    const stdfs::path target = top->Get() / ("usr-home-" + n);
    const stdfs::path hop = top->Get() / ("hop-" + n);  // a second link, in root's folder
    stdfs::create_directories(folder);
    stdfs::create_directories(target);
    stdfs::path text = target;
    if (row.text == Text::Relative) {
      text = stdfs::path("..") / ".." / ("usr-home-" + n);
    } else if (row.text != Text::Absolute) {
      stdfs::create_directory_symlink(row.text == Text::Loop ? folder / "home" : target, hop);
      const uid_t hopOwner = row.text == Text::ThroughAUsersLink ? 1234 : 0;
      ASSERT_EQ(::lchown(hop.c_str(), hopOwner, hopOwner), 0);
      text = hop;
    }
    stdfs::create_directory_symlink(text, folder / "home");
    ASSERT_EQ(::lchown((folder / "home").c_str(), row.linkOwner, row.linkOwner), 0);
    ASSERT_EQ(::chown(folder.c_str(), row.folderOwner, row.folderOwner), 0);
    stdfs::permissions(folder, row.folderMode);
    RestoreDestination destination(mFs, Path());

    if (row.followed) {
      destination.PrepareDirectory(P(folder / "home" / "a"));
      EXPECT_TRUE(stdfs::is_directory(target / "a"));
    } else {
      test::ExpectError([&] { destination.PrepareDirectory(P(folder / "home" / "a")); }, ExCode::AccessDenied);
      EXPECT_TRUE(stdfs::is_empty(target));
    }
  }
  // The restore's own links stay refused whoever owns them.
  const stdfs::path made = root / "system-0" / "made";
  stdfs::create_directory_symlink(top->Get() / "usr-home-0", made);
  RestoreDestination destination(mFs, Path());
  destination.RecordLink(P(made));
  test::ExpectError([&] { destination.PrepareDirectory(P(made / "b")); }, ExCode::AccessDenied);
}

// The local file system of the key's folder, whose key file is put aside for a link to another key of the same form
// right after its status is read by its name, as one who may write to that folder could.
class KeySwappingFs : public WindowsFs {
 public:
  using WindowsFs::WindowsFs;
  bool Stat(const Path& path, FileStat& out) override {
    const bool found = WindowsFs::Stat(path, out);
    if (swap && found && path.ToString() == MadeMarkKey::FILE_NAME) {
      swap = false;
      const stdfs::path folder(GetWorkingDirectory().ToString());
      stdfs::rename(folder / MadeMarkKey::FILE_NAME, folder / "aside");
      stdfs::create_symlink("planted", folder / MadeMarkKey::FILE_NAME);
    }
    return found;
  }
  bool swap = false;
};

// The key of the marks counts only as the restoring user's own regular file of its size, open to nobody else, in a
// folder nobody else may write to (who may would put another key in its place), read through a descriptor that
// followed no link and whose own status is the one checked: a mark made under the key matches only then.
TEST(MadeMarkKeyTest, TheKeyCountsOnlyAsTheUsersOwnFileInAFolderOfItsOwn) {
  enum class Change {
    None,
    Link,
    SwappedAfterItsStatus,
    OpenToItsGroup,
    AnotherUsers,
    Shorter,
    FolderGroupWritable,
    FolderWritableByAll
  };
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    Change change;
    bool matches;
  } rows[] = {
      {"the key as made", Change::None, true},
      {"a link to a key", Change::Link, false},
      {"put aside for a link once its status was read", Change::SwappedAfterItsStatus, false},
      {"open to its group", Change::OpenToItsGroup, false},
      {"another user's", Change::AnotherUsers, false},
      {"shorter than a key", Change::Shorter, false},
      {"its folder writable by its group", Change::FolderGroupWritable, false},
      {"its folder writable by all (sticky)", Change::FolderWritableByAll, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.change == Change::AnotherUsers && !root) {
      continue;  // only root gives a file to another user
    }
    test::TempFolder folder("mark-key");
    const stdfs::path cache = folder.Get() / "cache";
    stdfs::create_directory(cache);
    stdfs::permissions(cache, static_cast<stdfs::perms>(0755));
    const stdfs::path file = cache / MadeMarkKey::FILE_NAME;
    const auto uid = static_cast<std::uint32_t>(::geteuid());
    auto fs = boost::make_shared<KeySwappingFs>(Path(cache.string()));
    std::string value;
    {
      MadeMarkKey made(fs, uid);
      value = made.ValueFor(7, "/dest/x");
    }
    ASSERT_EQ(value.size(), MadeMarkKey::VALUE_DIGITS);
    ASSERT_EQ(stdfs::status(file).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
    switch (row.change) {
      case Change::None:
        break;
      case Change::Link:
        stdfs::rename(file, cache / "planted");
        stdfs::create_symlink("planted", file);
        break;
      case Change::SwappedAfterItsStatus:
        stdfs::copy_file(file, cache / "planted");
        stdfs::permissions(cache / "planted", stdfs::perms::owner_read | stdfs::perms::owner_write);
        fs->swap = true;
        break;
      case Change::OpenToItsGroup:
        stdfs::permissions(file, static_cast<stdfs::perms>(0640));
        break;
      case Change::AnotherUsers:
        ASSERT_EQ(::chown(file.c_str(), 4321, 4321), 0);
        break;
      case Change::Shorter:
        stdfs::resize_file(file, MadeMarkKey::KEY_BYTES - 1);
        break;
      case Change::FolderGroupWritable:
        stdfs::permissions(cache, static_cast<stdfs::perms>(0775));
        break;
      case Change::FolderWritableByAll:
        stdfs::permissions(cache, static_cast<stdfs::perms>(01777));
        break;
    }
    MadeMarkKey read(fs, uid);
    EXPECT_EQ(read.Matches(value, 7, "/dest/x"), row.matches);
    EXPECT_FALSE(read.Matches(value, 8, "/dest/x"));
  }
}

// The MAC of the marks' values, built on the SHA-256 digest, is HMAC-SHA-256: the vectors of RFC 4231 (cases 1 and 2,
// and 6, whose key is longer than a block and is hashed first) and an empty message under a key of 32 bytes.
TEST(MadeMarkKeyTest, TheMacIsHmacSha256) {
  const auto hex = [](const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
      text += digits;
    }
    return text;
  };
  const struct {
    std::string key;
    std::string message;
    const char* mac;
  } rows[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(32, 'k'), "", "a4ad8e340e32bf1d916005cb1dc92795148897965e36ae56c0adc357474b5372"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& row : rows) {
    const MemoryBuffer key(row.key, true, true);
    EXPECT_EQ(hex(HmacSha256(key, row.message)), row.mac) << row.message;
  }
}

}  // namespace
}  // namespace zel
