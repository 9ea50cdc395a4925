// Restores that never write where they should not: a link where the snapshot has a folder (planted before the run,
// or swapped in during it, also between the check of a file's folders and the making of the file), links at any level
// in place and at the destination folder, folders made on the way to an item (and others put in their place), a
// folder item over a file, a link over a file when the link cannot be made, names at
// the file system's limit, the free-space check on the file system items are written to, page files of files the
// restore skips or fails, file content on disk before it takes its name, entries under the old name this run did not
// move aside, what a killed restore left under its temporary name, and a snapshot the vault does not hold or that did
// not complete.

#include "restore/RestoreTestSupport.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::ReadRaw;
using test::RestoreRun;
using test::RestoreWorld;
using test::UnixAttributes;
using test::WriteRaw;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The entry's status (never what a link names) as "<mode> <uid>:<gid>".
std::string ModeAndOwner(const stdfs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  char text[64];
  std::snprintf(text, sizeof text, "%04o %u:%u", static_cast<unsigned>(status.st_mode & 07777),
                static_cast<unsigned>(status.st_uid), static_cast<unsigned>(status.st_gid));
  return std::string(text);
}

struct EntryStatus {
  mode_t mode = 0;
  std::int64_t mtime = 0;
  uid_t uid = 0;
};

EntryStatus StatusOf(const stdfs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return {status.st_mode, status.st_mtime, status.st_uid};
}

// A file of the user's, mode 0600, last changed long ago.
EntryStatus WriteUsersFile(const stdfs::path& path, const std::string& content) {
  WriteRaw(path, content);
  stdfs::permissions(path, stdfs::perms::owner_read | stdfs::perms::owner_write);
  stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - std::chrono::hours(100));
  return StatusOf(path);
}

void ExpectUnchanged(const stdfs::path& path, const EntryStatus& before, const std::string& content) {
  EXPECT_EQ(ReadRaw(path), content);
  const EntryStatus now = StatusOf(path);
  EXPECT_EQ(now.mode, before.mode);
  EXPECT_EQ(now.mtime, before.mtime);
  EXPECT_EQ(now.uid, before.uid);
}

// The attributes given to the user 4321 (group 4322).
BasicFileAttributes OwnedByAUser(BasicFileAttributes attributes) {
  attributes.mUid = 4321;
  attributes.mHasUid = true;
  attributes.mGid = 4322;
  attributes.mHasGid = true;
  return attributes;
}

std::vector<std::string> Entries(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Items go back where they were, on a machine whose "home" is a link the snapshot does not record (followed), and
// where a user replaced the snapshot's folder "docs" by a link to a folder the restore must not write to.
TEST(RestoreSafetyTest, InPlaceNothingIsWrittenThroughALinkWhereTheSnapshotHasAFolder) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a link of another user's needs root";
  }
  const std::unique_ptr<test::TempFolder> top = test::FolderOnlyRootOrTheUserCanWrite("restore-safety");
  struct Row {
    const char* name;
    bool overwrite;
    bool targetExists;  // the link's target holds a file of the item's name
  };
  const Row rows[] = {
      {"overwrite on, a file of the name at the link's target", true, true},
      {"overwrite off, nothing at the link's target", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world(top->Get());
    const stdfs::path real = world.mFolder.Get() / "real";
    const stdfs::path home = world.mFolder.Get() / "home";
    const stdfs::path outside = world.mFolder.Get() / "outside";
    stdfs::create_directories(real / "data");
    stdfs::create_directories(outside);
    stdfs::create_directory_symlink(real, home);
    const Path data((home / "data").string());
    world.AddDirectory(Path(home.string()), "data");
    world.AddFile(data, "file", "back home");
    world.AddFile(data / Path("docs"), "passwd", "from the backup");
    // The folder changed after its file was backed up: its record comes later, as a later backup's does.
    world.AddDirectory(data, "docs");
    world.Finish();
    stdfs::create_directory_symlink(outside, real / "data" / "docs");
    ASSERT_EQ(::lchown((real / "data" / "docs").c_str(), 1234, 1234), 0);  // the user's
    EntryStatus before;
    if (row.targetExists) {
      before = WriteUsersFile(outside / "passwd", "root's own");
    }

    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mDestination = Path();
    settings.mOverwriteFiles = row.overwrite;
    const std::unique_ptr<RestoreRun> run = world.Restore(settings);
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre("101 " + (home / "data" / "docs" / "passwd").string() + " 3022"));
    EXPECT_EQ(ReadRaw(real / "data" / "file"), "back home");
    if (row.targetExists) {
      EXPECT_THAT(Entries(outside), ElementsAre("passwd"));
      ExpectUnchanged(outside / "passwd", before, "root's own");
    } else {
      EXPECT_TRUE(stdfs::is_empty(outside));
    }
    // The folder's own record: with overwrite the snapshot's folder takes the link's place, without it the link
    // stays; never is anything made through it.
    EXPECT_EQ(stdfs::is_symlink(real / "data" / "docs"), !row.overwrite);
  }
}

// What a user who may write the destination does during a restore: the folder moves away and a link to target
// takes its name.
void SwapForLink(const stdfs::path& folder, const stdfs::path& movedTo, const stdfs::path& target) {
  stdfs::rename(folder, movedTo);
  stdfs::create_directory_symlink(target, folder);
}

TEST(RestoreSafetyTest, AFolderSwappedForALinkDuringTheRestoreIsNotFollowed) {
  // A file of several blocks is written by the walk itself: the folder is swapped during its first write. Files of
  // one block are written beside the walk, after it made them: the folder is swapped while the second is written.
  // Either way both wait in the moved folder, and the walk that reaches their folder again before their names meets
  // the link: neither takes its name, and both go from the moved folder.
  const struct {
    std::size_t blocks;
    int swapAtWrite;
  } cases[] = {{2, 1}, {1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    RestoreWorld world;
    const stdfs::path outside = world.mFolder.Get() / "outside";
    stdfs::create_directories(outside);
    const std::string first = test::Incompressible(c.blocks * test::kBlockBytes, 1);
    world.AddFile(Path("/data/docs"), "first", first);
    world.AddFile(Path("/data/docs"), "second", "in line");
    world.Finish();
    const stdfs::path docs = world.Restored("/data/docs");
    const stdfs::path moved = docs.string() + ".moved";
    // While a file is written, the folder it goes to is moved away and a link to outside takes its name.
    std::atomic<int> writes{0};
    std::atomic<bool> swapped{false};
    world.mDestinationFs->beforeWrite = [&](const Path&) {
      if (++writes == c.swapAtWrite) {
        swapped = true;
        SwapForLink(docs, moved, outside);
      }
    };

    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(stdfs::is_empty(outside));
    // The file being written cannot take its name through the link.
    EXPECT_THAT(run->Errors(), ElementsAre("101 /data/docs/first 3022", "101 /data/docs/second 3022"));
    EXPECT_TRUE(stdfs::is_empty(moved));
  }
}

// The window between the check of a file's folders and the making of its temporary: a user who may write the
// destination swaps an ancestor of the file's folder for a link to a tree of the same shape elsewhere. Nothing is
// written there, the real folder keeps nothing of the item, and the item fails. In a tree deeper than the folders held
// open, the ancestor is one whose descriptor is no longer held: it is checked all the same.
TEST(RestoreSafetyTest, AnAncestorSwappedForALinkBeforeTheFileIsMadeIsNotFollowed) {
  std::string deep = "/w";
  for (std::size_t i = 0; i < RestoreDestination::HELD_LEVELS_MAX + 8; ++i) {
    deep += "/l";
  }
  const struct {
    const char* name;
    std::string folder;   // of the file
    std::string swapped;  // the ancestor swapped for a link
    std::string content;
  } rows[] = {
      {"a file of one piece", "/data/docs", "/data", "in line"},
      {"a file of several blocks", "/data/docs", "/data", test::Incompressible(2 * test::kBlockBytes, 7)},
      {"an ancestor above the folders held open", deep, "/w", "in line"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    // The file's folder below the ancestor, as it is in the tree of the same shape.
    const std::string below = row.folder.substr(row.swapped.size());
    const stdfs::path outside = world.mFolder.Get() / "outside";
    stdfs::create_directories(outside.string() + below);
    world.AddFile(Path(row.folder), "first", row.content);
    world.Finish();
    const stdfs::path ancestor = world.Restored(row.swapped);
    const stdfs::path moved = ancestor.string() + ".moved";
    stdfs::create_directories(world.Restored(row.folder));
    bool swapped = false;
    world.mDestinationFs->beforeCreate = [&](const Path&) {
      if (!swapped) {
        swapped = true;
        SwapForLink(ancestor, moved, outside);
      }
    };

    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    EXPECT_TRUE(swapped);
    EXPECT_THAT(run->Errors(), ElementsAre("101 " + row.folder + "/first 3022"));
    EXPECT_TRUE(stdfs::is_empty(outside.string() + below));
    EXPECT_TRUE(stdfs::is_empty(moved.string() + below));
  }
}

// The files of several folders wait for one sync together; between their making and their names a user who may write
// the destination swaps the middle folder for a link to a tree of the same shape, or for another folder. Only that
// folder's file takes no name (nothing goes through the link, nothing into the other folder, and its temporary leaves
// the moved folder); the files of the other folders take theirs, after one sync of the file system.
TEST(RestoreSafetyTest, AFolderOfABatchSwappedBeforeItsNamesFailsOnlyItsOwnFiles) {
  const struct {
    const char* name;
    bool link;
    const char* error;
  } rows[] = {{"swapped for a link", true, "101 /data/two/b 3022"},
              {"swapped for another folder", false, "101 /data/two/b 3020"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    world.AddFile(Path("/data/one"), "a", "first");
    world.AddFile(Path("/data/two"), "b", "second");
    world.AddFile(Path("/data/three"), "c", "third");
    world.Finish();
    const stdfs::path two = world.Restored("/data/two");
    const stdfs::path moved = two.string() + ".moved";
    const stdfs::path outside = world.mFolder.Get() / "outside";
    stdfs::create_directories(outside);
    bool swapped = false;
    world.mDestinationFs->beforeCreate = [&](const Path& path) {
      if (!swapped && path.GetParent().GetLeaf() == "three") {
        swapped = true;
        if (row.link) {
          SwapForLink(two, moved, outside);
        } else {
          stdfs::rename(two, moved);
          stdfs::create_directory(two);
        }
      }
    };

    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    EXPECT_TRUE(swapped);
    EXPECT_THAT(run->Errors(), ElementsAre(row.error));
    EXPECT_EQ(run->report.mFilesRestored, 2);
    EXPECT_EQ(ReadRaw(world.Restored("/data/one/a")), "first");
    EXPECT_EQ(ReadRaw(world.Restored("/data/three/c")), "third");
    EXPECT_TRUE(stdfs::is_empty(outside));
    EXPECT_TRUE(stdfs::is_empty(moved));
    if (!row.link) {
      EXPECT_TRUE(stdfs::is_empty(two));
    }
    // One sync for the content of all three folders before any file's name, one for the names; no folder synced.
    const std::vector<std::string>& operations = world.mDestinationFs->operations;
    const auto sync = std::find_if(operations.begin(), operations.end(),
                                   [](const std::string& op) { return op.rfind("sync file system ", 0) == 0; });
    const auto rename = std::find_if(operations.begin(), operations.end(), [](const std::string& op) {
      return op.rfind("rename ", 0) == 0 && op.find(".restore.atmpw ") != std::string::npos;
    });
    EXPECT_LT(sync, rename);
    EXPECT_EQ(std::count_if(operations.begin(), operations.end(),
                            [](const std::string& op) { return op.rfind("sync file system ", 0) == 0; }),
              2);
    EXPECT_EQ(std::count_if(operations.begin(), operations.end(),
                            [](const std::string& op) { return op.rfind("sync folder ", 0) == 0; }),
              0);
  }
}

// The content writers make the waiting files and give them their names through the descriptor kept of the folder the
// walk checked. A user who may write the destination swaps an ancestor of that folder for a link to a tree of the same
// shape, while a writer makes the second file, or once the walk reached the folder again and a writer gives the first
// name. Nothing is made or named through the link: a swap before the folder is reached again fails both files (their
// temporaries go from the moved folder), and names given after it lie in the checked folder, wherever that is now.
TEST(RestoreSafetyTest, WhatTheWritersMakeAndNameStaysInTheCheckedFolder) {
  const struct {
    const char* name;
    bool atRename;
    std::vector<std::string> errors;
    std::vector<std::string> inMoved;
  } rows[] = {{"while a writer makes a file", false, {"101 /data/docs/a 3022", "101 /data/docs/b 3022"}, {}},
              {"while a writer gives the names", true, {}, {"a", "b"}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    world.AddFile(Path("/data/docs"), "a", "first");
    world.AddFile(Path("/data/docs"), "b", "second");
    world.Finish();
    const stdfs::path data = world.Restored("/data");
    const stdfs::path moved = data.string() + ".moved";
    const stdfs::path outside = world.mFolder.Get() / "outside";
    stdfs::create_directories(outside / "docs");
    const std::thread::id walk = std::this_thread::get_id();
    std::atomic<bool> swapped{false};
    std::atomic<bool> onTheWalk{false};
    std::atomic<int> madeInDocs{0};
    const auto swap = [&] {
      onTheWalk = onTheWalk || std::this_thread::get_id() == walk;
      if (!swapped.exchange(true)) {
        SwapForLink(data, moved, outside);
      }
    };
    if (row.atRename) {
      // The walk's own renames (the folders it makes) come first.
      world.mDestinationFs->beforeRename = [&](const Path& from, const Path&) {
        if (from.GetLeaf().find(".restore.atmpw") != std::string::npos) {
          swap();
        }
      };
    } else {
      // The second making in the folder, whichever writer comes to it: two writers may make both files at once, so
      // that neither finds the other's file there yet.
      world.mDestinationFs->beforeCreate = [&](const Path& path) {
        if (path.GetParent().GetLeaf() == "docs" && ++madeInDocs == 2) {
          swap();
        }
      };
    }

    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(onTheWalk);
    EXPECT_THAT(run->Errors(), ::testing::ElementsAreArray(row.errors));
    EXPECT_TRUE(stdfs::is_empty(outside / "docs"));
    EXPECT_EQ(Entries(moved / "docs"), row.inMoved);
    if (row.atRename) {
      EXPECT_EQ(ReadRaw(moved / "docs" / "a"), "first");
      EXPECT_EQ(ReadRaw(moved / "docs" / "b"), "second");
    }
  }
}

// With a destination folder, the folders at and above it are walked by the rule of a restore in place: a link there
// is followed only where only root could have made it. The destination lies in the folder of a user of 4321, who
// makes it a link to a folder of root's before the run, or swaps it for one during it.
TEST(RestoreSafetyTest, ALinkOfAUsersAtTheDestinationFolderIsNotFollowed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a folder of another user needs root";
  }
  const struct {
    const char* name;
    bool beforeTheRun;
    std::vector<std::string> errors;
  } rows[] = {
      {"a link before the run", true, {"101 /data/a 3022", "101 /data2/b 3022", "101 /data3/c 3022"}},
      // a and b wait for their names, which the walk reaching their folders again refuses; c's folder is refused
      // when the walk comes to it.
      {"swapped for a link during the run", false, {"101 /data3/c 3022", "101 /data/a 3022", "101 /data2/b 3022"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    world.AddFile(Path("/data"), "a", "first");
    world.AddFile(Path("/data2"), "b", "second");
    world.AddFile(Path("/data3"), "c", "third");
    world.Finish();
    const stdfs::path u = world.mFolder.Get() / "home" / "u";
    const stdfs::path restored = u / "restored";
    const stdfs::path away = u / "restored.away";
    const stdfs::path victim = world.mFolder.Get() / "etc";
    stdfs::create_directories(restored);
    stdfs::create_directories(victim);
    ASSERT_EQ(::chown(u.c_str(), 4321, 4321), 0);
    const auto swap = [&] {
      SwapForLink(restored, away, victim);
      ASSERT_EQ(::lchown(restored.c_str(), 4321, 4321), 0);
    };
    bool swapped = false;
    if (row.beforeTheRun) {
      swap();
    } else {
      // The walk makes each file itself: the swap comes while it goes on.
      world.mFileWriters = -1;
      world.mDestinationFs->beforeCreate = [&](const Path& path) {
        if (!swapped && path.ToString().find("data2") != std::string::npos) {
          swapped = true;
          swap();
        }
      };
    }
    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mDestination = Path(restored.string());
    const std::unique_ptr<RestoreRun> run = world.Restore(settings);
    ASSERT_TRUE(run->Succeeded());
    EXPECT_EQ(run->Errors(), row.errors);
    EXPECT_TRUE(stdfs::is_empty(victim));
    if (!row.beforeTheRun) {
      EXPECT_TRUE(stdfs::is_empty(away / "data"));
      EXPECT_TRUE(stdfs::is_empty(away / "data2"));
    }
  }
}

// A folder the restore made on the way is known by what it is, not by its path: another folder put in its place (by
// a user who may write the folder it lies in), right after it was made or before its record comes, gets nothing of
// the snapshot's, neither the items meant for it nor the recorded owner and mode, and carries no mark.
TEST(RestoreSafetyTest, AFolderPutInThePlaceOfOneMadeOnTheWayKeepsItsOwn) {
  const bool root = ::geteuid() == 0;
  const BasicFileAttributes recorded =
      root ? OwnedByAUser(UnixAttributes(040777, 1600000000)) : UnixAttributes(040777, 1600000000);
  enum class When { RightAfterItsMaking, BeforeItsRecord };
  const struct {
    const char* name;
    When when;
    std::vector<std::string> errors;
  } rows[] = {
      {"right after its making", When::RightAfterItsMaking, {"101 /data/x/f 3022"}},
      {"before its record", When::BeforeItsRecord, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    // Each file takes its name at once: f has its name when z is made.
    world.mDestinationFs->wholeFileSystemSyncs = false;
    world.AddFile(Path("/data/x"), "f", "inside");
    world.AddFile(Path("/data"), "z", "a sibling restored between");
    world.AddDirectory(Path("/data"), "x", recorded);
    world.Finish();
    const stdfs::path data = world.Restored("/data");
    // Another user's folder, theirs alone, with a secret.
    const stdfs::path other = world.mFolder.Get() / "other";
    stdfs::create_directories(other);
    WriteRaw(other / "secret", "another user's");
    if (root) {
      ASSERT_EQ(::chown(other.c_str(), 1234, 1234), 0);
    }
    stdfs::permissions(other, stdfs::perms::owner_all);
    stdfs::path swappedAt;
    const auto putInPlace = [&](const stdfs::path& made) {
      swappedAt = made;
      stdfs::rename(made, made.string() + ".moved");
      stdfs::rename(other, made);
    };
    if (row.when == When::RightAfterItsMaking) {
      world.mDestinationFs->afterMakeDir = [&](const Path& path) {
        if (swappedAt.empty() && stdfs::path(path.ToString()).parent_path() == data) {
          putInPlace(path.ToString());
        }
      };
    } else {
      world.mDestinationFs->beforeCreate = [&](const Path& path) {
        if (swappedAt.empty() && stdfs::path(path.ToString()).parent_path() == data &&
            stdfs::exists(data / "x" / "f")) {
          putInPlace(data / "x");
        }
      };
    }

    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    ASSERT_FALSE(swappedAt.empty());
    EXPECT_EQ(run->Errors(), row.errors);
    EXPECT_THAT(Entries(swappedAt), ElementsAre("secret"));
    EXPECT_EQ(StatusOf(swappedAt).mode & 07777, 0700u);
    if (root) {
      EXPECT_EQ(StatusOf(swappedAt).uid, 1234u);
      EXPECT_LT(::getxattr(swappedAt.c_str(), RestoreDestination::MADE_MARK, nullptr, 0), 0);
    }
  }
}

// A folder put off (its recorded mode denies its owner, and the restore passes no mode) that another folder takes the
// place of right after it took its name is told apart by the identity its making returned: the other folder keeps its
// own owner, mode and contents, and the item fails (3020). Before, the folder was identified again by its name there,
// and the other one given the recorded owner and mode.
TEST(RestoreSafetyTest, AFolderPutInThePlaceOfOneJustMadeAndPutOffKeepsItsOwn) {
  const bool root = ::geteuid() == 0;
  const BasicFileAttributes recorded =
      root ? OwnedByAUser(UnixAttributes(040500, 1600000000)) : UnixAttributes(040500, 1600000000);
  RestoreWorld world;
  world.AddDirectory(Path("/data"), "x", recorded);
  world.AddFile(Path("/data"), "z", "a sibling restored after");
  world.Finish();
  const stdfs::path data = world.Restored("/data");
  const stdfs::path other = world.mFolder.Get() / "other";
  stdfs::create_directories(other);
  WriteRaw(other / "secret", "another user's");
  if (root) {
    ASSERT_EQ(::chown(other.c_str(), 1234, 1234), 0);
  }
  // Open to everyone: the restore could read it and give it the recorded owner and mode.
  stdfs::permissions(other, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                stdfs::perms::others_read | stdfs::perms::others_exec);
  bool swapped = false;
  world.mDestinationFs->afterRename = [&](const Path&, const Path& to) {
    if (!swapped && to.GetLeaf() == "x") {
      swapped = true;
      const test::WithoutReadingAnyFolder asRoot(true);
      stdfs::rename(data / "x", data / "x.moved");
      stdfs::rename(other, data / "x");
    }
  };
  // With overwrite, which gives an existing folder the recorded owner and mode.
  VaultRestoreEngine::Settings settings = world.MakeSettings();
  settings.mOverwriteFiles = true;
  std::unique_ptr<RestoreRun> run;
  {
    const test::WithoutReadingAnyFolder anotherUser;
    run = world.Restore(settings);
  }
  ASSERT_TRUE(run->Succeeded());
  ASSERT_TRUE(swapped);
  EXPECT_THAT(run->Errors(), ElementsAre("101 /data/x 3020"));
  EXPECT_THAT(Entries(data / "x"), ElementsAre("secret"));
  EXPECT_EQ(StatusOf(data / "x").mode & 07777, 0755u);
  EXPECT_EQ(StatusOf(data / "x").uid, root ? 1234u : ::geteuid());
  EXPECT_EQ(StatusOf(data / "x.moved").mode & 07777, 0700u);
}

// An existing folder whose mode denies its owner is opened to them, by a restore that passes no folder's mode, through
// a reference to the entry taken in its parent: a folder put in its place after the restore looked at it (its identity
// read) is not the one looked at, keeps its mode and gets nothing put in it, and the folder item fails (3022), with
// overwrite and without.
TEST(RestoreSafetyTest, AFolderPutInThePlaceOfAnExistingOneAboutToBeOpenedKeepsItsOwn) {
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "with overwrite" : "without overwrite");
    RestoreWorld world;
    world.AddDirectory(Path("/data"), "x", UnixAttributes(040500, 1600000000));
    world.AddFile(Path("/data/x"), "f", "inside");
    world.Finish();
    const stdfs::path data = world.Restored("/data");
    stdfs::create_directories(data / "x");
    stdfs::permissions(data / "x", static_cast<stdfs::perms>(0500));
    bool swapped = false;
    world.mDestinationFs->beforeSetAttributes = [&](const Path& path) {
      if (!swapped && path.GetLeaf() == "x") {
        swapped = true;
        stdfs::rename(data / "x", data / "x.moved");
        stdfs::create_directory(data / "x");
        stdfs::permissions(data / "x", static_cast<stdfs::perms>(0500));
      }
    };
    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mOverwriteFiles = overwrite;
    std::unique_ptr<RestoreRun> run;
    {
      const test::WithoutReadingAnyFolder anotherUser;
      run = world.Restore(settings);
    }
    ASSERT_TRUE(run->Succeeded());
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(run->Errors().empty());
    EXPECT_EQ(run->Errors()[0], "101 /data/x 3022");
    EXPECT_EQ(StatusOf(data / "x").mode & 07777, 0500u);
    EXPECT_THAT(Entries(data / "x"), ElementsAre());
    EXPECT_EQ(StatusOf(data / "x.moved").mode & 07777, 0500u);
  }
}

// A folder whose recorded mode denies its owner access gets its owner and mode once the walk is done, and only while it
// is still the folder the walk made: another one put in its place meanwhile keeps its own, even with overwrite on
// (which gives an existing folder the recorded ones), and the folder item fails (3020); the one made stays as made.
TEST(RestoreSafetyTest, AFolderPutInThePlaceOfOneWhoseModeWasPutOffKeepsItsOwn) {
  const bool root = ::geteuid() == 0;
  const BasicFileAttributes recorded =
      root ? OwnedByAUser(UnixAttributes(040500, 1600000000)) : UnixAttributes(040500, 1600000000);
  RestoreWorld world;
  // Each file takes its name at once: f has its name when z is made.
  world.mDestinationFs->wholeFileSystemSyncs = false;
  world.AddDirectory(Path("/data"), "x", recorded);
  world.AddFile(Path("/data/x"), "f", "inside");
  world.AddFile(Path("/data"), "z", "a sibling restored after");
  world.Finish();
  const stdfs::path data = world.Restored("/data");
  const stdfs::path other = world.mFolder.Get() / "other";
  stdfs::create_directories(other);
  WriteRaw(other / "secret", "another user's");
  if (root) {
    ASSERT_EQ(::chown(other.c_str(), 1234, 1234), 0);
  }
  stdfs::permissions(other, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec);
  bool swapped = false;
  world.mDestinationFs->beforeCreate = [&](const Path& path) {
    if (!swapped && stdfs::path(path.ToString()).parent_path() == data) {
      swapped = true;
      const test::WithoutReadingAnyFolder asRoot(true);
      stdfs::rename(data / "x", data / "x.moved");
      stdfs::rename(other, data / "x");
    }
  };
  VaultRestoreEngine::Settings settings = world.MakeSettings();
  settings.mOverwriteFiles = true;
  std::unique_ptr<RestoreRun> run;
  {
    // Put off: the restore passes no folder's mode.
    const test::WithoutReadingAnyFolder anotherUser;
    run = world.Restore(settings);
  }
  ASSERT_TRUE(run->Succeeded());
  ASSERT_TRUE(swapped);
  EXPECT_THAT(run->Errors(), ElementsAre("101 /data/x 3020"));
  EXPECT_THAT(Entries(data / "x"), ElementsAre("secret"));
  EXPECT_EQ(StatusOf(data / "x").mode & 07777, 0750u);
  EXPECT_EQ(StatusOf(data / "x").uid, root ? 1234u : ::geteuid());
  EXPECT_EQ(StatusOf(data / "x.moved").mode & 07777, 0700u);
  EXPECT_EQ(ReadRaw(data / "x.moved" / "f"), "inside");
}

// The walk holds the folders of one item's way at a time (as many descriptors as the tree is deep, however many folders
// it restores), besides one for each folder of the waiting batch (at most PENDING_FOLDERS_MAX) and one for the names
// that wait for their sync, and none once the restore is over.
TEST(RestoreSafetyTest, TheWalkHoldsNoMoreFoldersThanTheTreeIsDeep) {
  RestoreWorld world;
  constexpr int kFolders = static_cast<int>(2 * VaultRestoreEngine::PENDING_FOLDERS_MAX + 2);
  for (int i = 0; i < kFolders; ++i) {
    world.AddFile(Path("/data/f" + std::to_string(i) + "/deeper"), "x", "in line");
  }
  world.Finish();
  // The walk writes every file itself: files written beside it are open while a writer thread writes them, so the
  // count would tell the writers' pace too rather than the walk's folders alone.
  world.mFileWriters = -1;
  const std::size_t before = test::OpenDescriptors();
  std::size_t first = 0;
  std::size_t most = 0;
  world.mDestinationFs->beforeCreate = [&](const Path&) {
    const std::size_t now = test::OpenDescriptors();
    first = first == 0 ? now : first;
    most = std::max(most, now);
  };
  const std::unique_ptr<RestoreRun> run = world.Restore();
  ASSERT_TRUE(run->Succeeded());
  EXPECT_THAT(run->Errors(), ElementsAre());
  EXPECT_EQ(run->report.mFilesRestored, kFolders);
  // A few more for what opens files for a moment beside the walk (the vault database's own files, say); a walk that
  // kept every folder it made would pass the bound by far more (kFolders deeper ones).
  constexpr std::size_t kTransient = 16;
  EXPECT_LE(most, first + VaultRestoreEngine::PENDING_FOLDERS_MAX + 1 + kTransient);
  EXPECT_EQ(test::OpenDescriptors(), before);
}

// A folder the restore makes on the way to an item is its owner's alone until the snapshot's record of it (if any)
// gives it the recorded owner and mode: a run killed before that record, followed by one without overwrite, must not
// leave what it restored below readable by everyone.
TEST(RestoreSafetyTest, FoldersMadeOnTheWayAreTheirOwnersAlone) {
  const mode_t umaskBefore = ::umask(022);
  RestoreWorld world;
  world.AddFile(Path("/data/x"), "f", "inside");
  world.AddFile(Path("/data/y"), "g", "inside too");
  world.AddDirectory(Path("/data"), "y", UnixAttributes(040751, 1600000000));
  world.Finish();
  const std::unique_ptr<RestoreRun> run = world.Restore();
  ::umask(umaskBefore);
  ASSERT_TRUE(run->Succeeded());
  EXPECT_THAT(run->Errors(), ElementsAre());
  EXPECT_EQ(ReadRaw(world.Restored("/data/x/f")), "inside");
  EXPECT_EQ(StatusOf(world.Restored("/data")).mode & 07777, 0700u);
  EXPECT_EQ(StatusOf(world.Restored("/data/x")).mode & 07777, 0700u);
  EXPECT_EQ(StatusOf(world.Restored("/data/y")).mode & 07777, 0751u);
}

// A folder item's own folder has its recorded owner and mode, and no mark, before it takes its name: when its scratch
// folder is renamed to "y" it is already as recorded, and the name never shows it otherwise. A folder made on the way
// to a file ("x") still takes its name the restoring user's alone, marked.
TEST(RestoreSafetyTest, AFolderItemsFolderTakesItsNameWithItsAttributesAndNoMark) {
  const bool root = ::geteuid() == 0;
  const BasicFileAttributes recorded =
      root ? OwnedByAUser(UnixAttributes(040751, 1600000000)) : UnixAttributes(040751, 1600000000);
  RestoreWorld world;
  world.AddDirectory(Path("/data"), "y", recorded);
  world.AddFile(Path("/data/y"), "g", "inside");
  world.AddFile(Path("/data/x"), "f", "inside too");
  world.Finish();
  const stdfs::path data = world.Restored("/data");
  struct Named {
    EntryStatus status;
    bool marked = false;
  };
  std::map<std::string, Named> named;  // by name, as each scratch folder was when it took it
  world.mDestinationFs->beforeRename = [&](const Path& from, const Path& to) {
    const stdfs::path scratch = data / from.GetLeaf();
    if (stdfs::path(from.ToString()).parent_path() == data && stdfs::is_directory(stdfs::symlink_status(scratch))) {
      named[to.GetLeaf()] = {StatusOf(scratch),
                             ::getxattr(scratch.c_str(), RestoreDestination::MADE_MARK, nullptr, 0) >= 0};
    }
  };

  const std::unique_ptr<RestoreRun> run = world.Restore();
  ASSERT_TRUE(run->Succeeded());
  EXPECT_THAT(run->Errors(), ElementsAre());
  ASSERT_EQ(named.count("y"), 1u);
  EXPECT_EQ(named["y"].status.mode & 07777, 0751u);
  EXPECT_EQ(named["y"].status.uid, root ? 4321u : ::geteuid());
  EXPECT_FALSE(named["y"].marked);
  ASSERT_EQ(named.count("x"), 1u);
  EXPECT_EQ(named["x"].status.mode & 07777, 0700u);
  EXPECT_EQ(named["x"].status.uid, ::geteuid());
  EXPECT_EQ(named["x"].marked, root);
  EXPECT_EQ(ReadRaw(data / "y" / "g"), "inside");
  EXPECT_EQ(StatusOf(data / "y").mode & 07777, 0751u);
  EXPECT_LT(::getxattr((data / "y").c_str(), RestoreDestination::MADE_MARK, nullptr, 0), 0);
}

// A folder item's folder that this run made counts as holding only what the run put there while nobody else may write
// to it: given to another owner, or opened to its group or to others, it may gain entries during the run, and one of
// them under an item's name is skipped without overwrite as any entry found there is, not reported as one that
// appeared while the item was written.
TEST(RestoreSafetyTest, AnEntryPutInAFolderItemsFolderByThoseWhoMayWriteThereIsSkipped) {
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* name;
    bool otherOwner;  // needs root
    std::uint32_t mode;
    bool modeRecorded;
  };
  const Row rows[] = {
      {"given to another user", true, 040755, true},
      {"given to another user, no mode recorded", true, 040755, false},
      {"open to others", false, 040777, true},
      {"open to its group", false, 040775, true},
  };
  for (const Row& row : rows) {
    if (row.otherOwner && !root) {
      continue;
    }
    SCOPED_TRACE(row.name);
    BasicFileAttributes recorded = UnixAttributes(row.mode, 1600000000);
    recorded.mHasMode = row.modeRecorded;
    RestoreWorld world;
    world.AddDirectory(Path("/data"), "d", row.otherOwner ? OwnedByAUser(recorded) : recorded);
    world.AddFile(Path("/data/d"), "x", "from the snapshot");
    world.Finish();
    const stdfs::path data = world.Restored("/data");
    bool put = false;
    // The folder's owner (or anyone it is open to) writes in it as soon as it is theirs.
    world.mDestinationFs->beforeSetAttributes = [&](const Path& path) {
      const stdfs::path folder(path.ToString());
      if (!put && folder.parent_path() == data) {
        put = true;
        WriteRaw(folder / "x", "the user's own");
      }
    };
    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    ASSERT_TRUE(put);
    EXPECT_THAT(run->Errors(), ElementsAre());
    EXPECT_EQ(ReadRaw(data / "d" / "x"), "the user's own");
  }
}

// A folder the restore makes may come out of the file system with a mode other than the one asked for: a mount
// that gives every new folder one of its own (a umask or dir_mode option), or one that keeps no owners and modes at
// all and ignores their change (a foreign file system on a removable drive). The folder is still the restore's, and
// what lies below it is restored.
TEST(RestoreSafetyTest, FoldersMadeWhereTheFileSystemGivesItsOwnModeAreUsed) {
  for (const bool modesIgnored : {false, true}) {
    SCOPED_TRACE(modesIgnored ? "a file system that keeps no modes" : "one that gives new folders its own mode");
    RestoreWorld world;
    world.AddFile(Path("/data/x"), "f", "inside");
    world.AddFile(Path("/data/y"), "g", "inside too");
    world.AddDirectory(Path("/data"), "y", UnixAttributes(040751, 1600000000));
    world.Finish();
    world.mDestinationFs->modesIgnored = modesIgnored;
    if (!modesIgnored) {
      world.mDestinationFs->afterMakeDir = [](const Path& path) { ::chmod(path.ToString().c_str(), 0755); };
    }
    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre());
    EXPECT_EQ(ReadRaw(world.Restored("/data/x/f")), "inside");
    EXPECT_EQ(ReadRaw(world.Restored("/data/y/g")), "inside too");
    if (!modesIgnored) {
      EXPECT_EQ(StatusOf(world.Restored("/data/x")).mode & 07777, 0700u);
      EXPECT_EQ(StatusOf(world.Restored("/data/y")).mode & 07777, 0751u);
    }
  }
}

TEST(RestoreSafetyTest, AFolderItemNeverGivesItsAttributesToAFileInItsPlace) {
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite on: the file makes room" : "overwrite off: the file stays as it is");
    RestoreWorld world;
    world.AddDirectory(Path("/data"), "x", UnixAttributes(040755, 1600000000));
    world.Finish();
    const stdfs::path d = world.Restored("/data/x");
    stdfs::create_directories(d.parent_path());
    const EntryStatus before = WriteUsersFile(d, "the user's file");

    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mOverwriteFiles = overwrite;
    const std::unique_ptr<RestoreRun> run = world.Restore(settings);
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre());
    if (overwrite) {
      EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(d)));
      EXPECT_EQ(StatusOf(d).mode & 07777, 0755u);
      EXPECT_THAT(Entries(d.parent_path()), ElementsAre("x"));
    } else {
      ExpectUnchanged(d, before, "the user's file");
    }
  }
}

TEST(RestoreSafetyTest, ALinkThatCannotBeMadeLeavesTheFileInItsPlace) {
  RestoreWorld world;
  world.AddLink(Path("/data"), "l", "vault-target", false);
  world.Finish();
  const stdfs::path d = world.Restored("/data/l");
  stdfs::create_directories(d.parent_path());
  const EntryStatus before = WriteUsersFile(d, "the user's file");
  world.mDestinationFs->beforeSymlink = [](const Path&) { test::FailWrite("no link can be made"); };

  VaultRestoreEngine::Settings settings = world.MakeSettings();
  settings.mOverwriteFiles = true;
  const std::unique_ptr<RestoreRun> run = world.Restore(settings);
  ASSERT_TRUE(run->Succeeded());
  EXPECT_THAT(run->Errors(), ElementsAre("101 /data/l 3018"));
  ExpectUnchanged(d, before, "the user's file");
  EXPECT_THAT(Entries(d.parent_path()), ElementsAre("l"));
}

// Every name that backs up restores: the names the restore forms beside an item fit the file system's limit too.
TEST(RestoreSafetyTest, NamesUpToTheFileSystemsLimitAreRestored) {
  std::string widest = "z";  // 255 bytes, two-byte characters after the first
  for (int i = 0; i < 127; ++i) {
    widest += "\xC3\xA9";
  }
  struct Row {
    const char* name;
    std::string itemName;
    bool link;
    bool existing;  // a file of the name is there already (the restore overwrites)
  };
  const Row rows[] = {
      {"a new file of 250 bytes", std::string(250, 'n'), false, false},
      {"a file of 250 bytes over an earlier one", std::string(250, 'o'), false, true},
      {"a file of 255 bytes over an earlier one, cut between characters", widest, false, true},
      {"a link of 250 bytes over a file", std::string(250, 'l'), true, true},
  };
  const std::string content = test::Incompressible(2 * test::kBlockBytes + 7, 3);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    if (row.link) {
      world.AddLink(Path("/data"), row.itemName, "vault-target", false);
    } else {
      world.AddFile(Path("/data"), row.itemName, content);
    }
    world.Finish();
    const stdfs::path folder = world.Restored("/data");
    stdfs::create_directories(folder);
    if (row.existing) {
      WriteRaw(folder / row.itemName, "an earlier file");
    }
    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mOverwriteFiles = true;
    const std::unique_ptr<RestoreRun> run = world.Restore(settings);
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre());
    EXPECT_EQ(run->report.mFilesRestored, 1);
    if (row.link) {
      EXPECT_EQ(stdfs::read_symlink(folder / row.itemName), "vault-target");
    } else {
      EXPECT_EQ(test::Brief(ReadRaw(folder / row.itemName)), test::Brief(content));
    }
    EXPECT_THAT(Entries(folder), ElementsAre(row.itemName));
  }
}

// The destination file system works in a folder of its own (the agent's: its current directory); the check must look
// at the file system the items go to.
TEST(RestoreSafetyTest, FreeSpaceIsCheckedOnTheFileSystemItemsAreWrittenTo) {
  RestoreWorld world;
  const stdfs::path elsewhere = world.mFolder.Get() / "elsewhere";
  const stdfs::path home = world.mFolder.Get() / "home";
  stdfs::create_directories(elsewhere);
  stdfs::create_directories(home);
  world.AddFile(Path((home / "data").string()), "f", "x");
  world.Finish();
  struct Row {
    const char* name;
    Path destination;
    std::string checked;  // the nearest existing folder of where the item goes
  };
  const Row rows[] = {
      {"into a destination folder", Path(elsewhere.string()), elsewhere.string()},
      {"back where it was", Path(), home.string()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world.mFreeSpacePaths.clear();
    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mDestination = row.destination;
    const std::unique_ptr<RestoreRun> run = world.Restore(settings);
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(world.mFreeSpacePaths, ElementsAre(row.checked));
    stdfs::remove_all(home / "data");
  }
}

// A second run without overwrite over a restore that stopped halfway: the files it skips, and one that fails, take
// none of their blocks out of the shared bundles into page files.
TEST(RestoreSafetyTest, FilesTheRestoreSkipsOrFailsLeaveNoPageFiles) {
  RestoreWorld world;
  const auto name = [](int i) { return "f" + std::to_string(10 + i); };
  world.AddFile(Path("/data"), name(0), test::Incompressible(test::kBlockBytes, 100));
  world.AddFile(Path("/data/broken"), "f", test::Incompressible(test::kBlockBytes, 99));
  for (int i = 1; i <= 11; ++i) {
    world.AddFile(Path("/data"), name(i), test::Incompressible(test::kBlockBytes, 100 + i));
  }
  world.Finish();
  const stdfs::path data = world.Restored("/data");
  stdfs::create_directories(data);
  for (int i = 1; i <= 10; ++i) {
    WriteRaw(data / name(i), "restored before");
  }
  WriteRaw(data / "broken", "a file where the snapshot has a folder");
  // One block per file: each is written between the walk's fetches (on a writer thread, several at once).
  std::mutex pageFilesMutex;
  std::size_t pageFiles = 0;
  world.mDestinationFs->beforeWrite = [&](const Path&) {
    const std::lock_guard<std::mutex> lock(pageFilesMutex);
    const stdfs::path pages = world.VaultFolder() / BlockCache::PAGE_DIRECTORY;
    if (stdfs::exists(pages)) {
      pageFiles = std::max<std::size_t>(pageFiles, std::distance(stdfs::directory_iterator(pages), {}));
    }
  };

  const std::unique_ptr<RestoreRun> run = world.Restore();
  ASSERT_TRUE(run->Succeeded());
  EXPECT_THAT(run->Errors(), ElementsAre("101 /data/broken/f 3034"));
  EXPECT_EQ(test::Brief(ReadRaw(data / name(11))), test::Brief(test::Incompressible(test::kBlockBytes, 111)));
  EXPECT_EQ(pageFiles, 0u);
}

// The content is on the disk before it takes the name, and the folder (the new name) before the earlier file goes:
// a crash at any point leaves the earlier file or the whole new one under the name. Where one sync of the file
// system serves as each file's, the waiting files are written under their temporary names, put on the disk by that
// one sync, then renamed together, and the next sync of the file system puts the names on the disk before the earlier
// file goes; elsewhere each file is synced and renamed in turn, and its folder synced. The earlier file's removal is
// on the disk too before the restore returns: no copy of it comes back after a crash.
TEST(RestoreSafetyTest, AFileIsOnDiskBeforeItTakesItsName) {
  for (const bool wholeFileSystem : {true, false}) {
    for (const std::string& content : {std::string("in line"), test::Incompressible(3 * test::kBlockBytes, 5)}) {
      SCOPED_TRACE(std::to_string(content.size()) + (wholeFileSystem ? " one sync" : " a sync each"));
      RestoreWorld world;
      world.mDestinationFs->wholeFileSystemSyncs = wholeFileSystem;
      world.AddFile(Path("/data"), "x", content);
      world.AddFile(Path("/data"), "y", content);
      world.Finish();
      stdfs::create_directories(world.Restored("/data"));
      WriteRaw(world.Restored("/data/x"), "an earlier file");
      VaultRestoreEngine::Settings settings = world.MakeSettings();
      settings.mOverwriteFiles = true;
      const std::unique_ptr<RestoreRun> run = world.Restore(settings);
      ASSERT_TRUE(run->Succeeded());
      EXPECT_EQ(test::Brief(ReadRaw(world.Restored("/data/x"))), test::Brief(content));
      EXPECT_EQ(test::Brief(ReadRaw(world.Restored("/data/y"))), test::Brief(content));
      const std::vector<std::string>& operations = world.mDestinationFs->operations;
      const std::string temporary = "make \\.[0-9a-f]{16}\\.restore\\.atmpw";
      // The rename that never replaces comes first; only when it finds the name taken does x move aside.
      if (wholeFileSystem) {
        ASSERT_EQ(operations.size(), 10u);
        EXPECT_THAT(operations[0], MatchesRegex(temporary));
        EXPECT_THAT(operations[1], MatchesRegex(temporary));
        // Files written beside the walk are made by the content writers, in no set order.
        const bool inOrder = operations[3] == "rename " + operations[0].substr(5) + " x";
        const std::string x = operations[inOrder ? 0 : 1].substr(5);
        const std::string y = operations[inOrder ? 1 : 0].substr(5);
        EXPECT_EQ(operations[2], "sync file system data");
        // The folder's renames go first; a name found taken is dealt with after them.
        EXPECT_EQ(operations[3], "rename " + x + " x");
        // A new file: its name.
        EXPECT_EQ(operations[4], "rename " + y + " y");
        EXPECT_EQ(operations[5], "rename x x.agent.aoldw");
        EXPECT_EQ(operations[6], "rename " + x + " x");
        EXPECT_EQ(operations[7], "sync file system data");
        EXPECT_EQ(operations[8], "delete x.agent.aoldw");
        EXPECT_EQ(operations[9], "sync file system data");
      } else {
        ASSERT_EQ(operations.size(), 12u);
        EXPECT_THAT(operations[0], MatchesRegex(temporary));
        EXPECT_EQ(operations[1], "flush " + operations[0].substr(5));
        EXPECT_EQ(operations[2], "rename " + operations[0].substr(5) + " x");
        EXPECT_EQ(operations[3], "rename x x.agent.aoldw");
        EXPECT_EQ(operations[4], "rename " + operations[0].substr(5) + " x");
        EXPECT_EQ(operations[5], "sync folder data");
        EXPECT_EQ(operations[6], "delete x.agent.aoldw");
        EXPECT_EQ(operations[7], "sync folder data");
        EXPECT_THAT(operations[8], MatchesRegex(temporary));
        EXPECT_EQ(operations[9], "flush " + operations[8].substr(5));
        EXPECT_EQ(operations[10], "rename " + operations[8].substr(5) + " y");
        EXPECT_EQ(operations[11], "sync folder data");
      }
    }
  }
}

// Without overwrite nothing existing changes: a file of the user's that appears in an item's place while the item is
// written stays as it is, and the item fails instead of moving it aside.
TEST(RestoreSafetyTest, WithoutOverwriteAnEntryThatAppearsWhileTheItemIsWrittenIsKept) {
  for (const std::string& content : {std::string("in line"), test::Incompressible(2 * test::kBlockBytes, 7)}) {
    SCOPED_TRACE(content.size());
    RestoreWorld world;
    world.AddFile(Path("/data"), "x", content);
    world.Finish();
    const stdfs::path x = world.Restored("/data/x");
    EntryStatus users;
    world.mDestinationFs->beforeWrite = [&](const Path&) {
      if (!stdfs::exists(x)) {
        users = WriteUsersFile(x, "the user's own");
      }
    };
    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    ExpectUnchanged(x, users, "the user's own");
    ASSERT_EQ(run->Errors().size(), 1u);
    EXPECT_THAT(run->Errors()[0], StartsWith("101 /data/x "));
    EXPECT_THAT(Entries(world.Restored("/data")), ElementsAre("x"));
  }
}

// The rename that never replaces is what finds a name taken since the walk came: an entry put there while the item is
// written, or (in a folder this run made, where nothing is looked at before) while an earlier item of the folder is,
// is kept without overwrite, the item failing, and moved aside and replaced with it.
TEST(RestoreSafetyTest, ANameTakenBeforeTheRenameIsKeptOrMovedAside) {
  struct Row {
    const char* name;
    bool overwrite;
    bool earlierItem;  // put while a file before x is written, else while x is
  };
  const Row rows[] = {
      {"while written, kept", false, false},
      {"while written, moved aside", true, false},
      {"before it is reached, kept", false, true},
      {"before it is reached, moved aside", true, true},
  };
  for (const Row& row : rows) {
    for (const std::string& content : {std::string("in line"), test::Incompressible(2 * test::kBlockBytes, 7)}) {
      SCOPED_TRACE(std::string(row.name) + " " + std::to_string(content.size()));
      RestoreWorld world;
      if (row.earlierItem) {
        // Of several blocks: the walk goes on to x only once they are written.
        world.AddFile(Path("/data"), "a", test::Incompressible(2 * test::kBlockBytes, 9));
      }
      world.AddFile(Path("/data"), "x", content);
      world.Finish();
      const stdfs::path x = world.Restored("/data/x");
      EntryStatus users;
      bool put = false;
      // The write-behind of a and the writer of x may write at once.
      std::mutex putting;
      world.mDestinationFs->beforeWrite = [&](const Path&) {
        const std::lock_guard<std::mutex> lock(putting);
        if (!put) {
          put = true;
          users = WriteUsersFile(x, "the user's own");
        }
      };
      VaultRestoreEngine::Settings settings = world.MakeSettings();
      settings.mOverwriteFiles = row.overwrite;
      const std::unique_ptr<RestoreRun> run = world.Restore(settings);
      ASSERT_TRUE(run->Succeeded());
      ASSERT_TRUE(put);
      if (row.overwrite) {
        EXPECT_THAT(run->Errors(), ElementsAre());
        EXPECT_EQ(test::Brief(ReadRaw(x)), test::Brief(content));
      } else {
        ExpectUnchanged(x, users, "the user's own");
        ASSERT_EQ(run->Errors().size(), 1u);
        EXPECT_THAT(run->Errors()[0], StartsWith("101 /data/x "));
      }
      EXPECT_EQ(Entries(world.Restored("/data")).back(), "x");
      EXPECT_EQ(Entries(world.Restored("/data")).size(), row.earlierItem ? 2u : 1u);
    }
  }
}

// A rename that fails for another reason than a taken name (here refused, while an entry of the user's appeared under
// the name) fails the item with its own error: the entry is neither reported as one that appeared nor moved aside and
// back. Files placed one by one and files waiting for their batch alike.
TEST(RestoreSafetyTest, ARenameRefusedForAnotherReasonThanATakenNameFailsWithItsOwnError) {
  for (const bool batched : {true, false}) {
    for (const bool overwrite : {false, true}) {
      SCOPED_TRACE(std::string(batched ? "batched" : "one by one") + (overwrite ? ", overwrite" : ""));
      RestoreWorld world;
      world.AddFile(Path("/data"), "x", "in line");
      world.Finish();
      world.mDestinationFs->wholeFileSystemSyncs = batched;
      const stdfs::path x = world.Restored("/data/x");
      EntryStatus users;
      bool put = false;
      world.mDestinationFs->beforeRename = [&](const Path& from, const Path& to) {
        if (to.GetLeaf() != "x" || !from.GetLeaf().ends_with(VaultRestoreEngine::TEMPORARY_SUFFIX)) {
          return;
        }
        if (!put) {
          put = true;
          users = WriteUsersFile(x, "the user's own");
        }
        ZEL_THROW(ExCode::MoveFailed, "Permission denied");
      };
      VaultRestoreEngine::Settings settings = world.MakeSettings();
      settings.mOverwriteFiles = overwrite;
      const std::unique_ptr<RestoreRun> run = world.Restore(settings);
      ASSERT_TRUE(run->Succeeded());
      ASSERT_TRUE(put);
      ExpectUnchanged(x, users, "the user's own");
      ASSERT_EQ(run->Errors().size(), 1u);
      EXPECT_EQ(run->Errors()[0], "101 /data/x 3020");
      EXPECT_EQ(run->report.GetErrors()[0].mDescription, "Permission denied");
      EXPECT_THAT(world.mDestinationFs->operations, Not(Contains(StartsWith("rename x "))));
      EXPECT_THAT(Entries(world.Restored("/data")), ElementsAre("x"));
    }
  }
}

// Nobody but the restore reads a file while it is written (its temporary is its owner's alone whatever the umask),
// and it has the recorded owner and mode before it takes its name, not after.
TEST(RestoreSafetyTest, AFileIsNoOneElsesUntilItHasTheRecordedOwnerAndMode) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another owner needs root";
  }
  const mode_t umaskBefore = ::umask(022);
  for (const std::string& content : {std::string("in line"), test::Incompressible(3 * test::kBlockBytes, 6)}) {
    SCOPED_TRACE(content.size());
    RestoreWorld world;
    const BasicFileAttributes attributes = OwnedByAUser(UnixAttributes(0100640, 1650000000));
    world.AddFile(Path("/data"), "x", content, attributes);
    world.Finish();
    // The status of the file being written as "<mode> <uid>:<gid>": at each write (on whichever thread writes) and
    // when it takes its name.
    std::mutex mutex;
    std::set<std::string> whileWritten;
    std::string atRename;
    const auto describe = ModeAndOwner;
    world.mDestinationFs->beforeWrite = [&](const Path& path) {
      const std::string seen = describe(path.ToString());
      std::lock_guard<std::mutex> lock(mutex);
      whileWritten.insert(seen);
    };
    world.mDestinationFs->beforeRename = [&](const Path& from, const Path& to) {
      if (to.GetLeaf() == "x") {
        atRename = describe(from.ToString());
      }
    };

    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre());
    EXPECT_THAT(whileWritten, ElementsAre("0600 0:0"));
    EXPECT_EQ(atRename, "0640 4321:4322");
    EXPECT_EQ(describe(world.Restored("/data/x")), "0640 4321:4322");
    EXPECT_EQ(test::Brief(ReadRaw(world.Restored("/data/x"))), test::Brief(content));
  }
  ::umask(umaskBefore);
}

// A folder the restore makes for its item has the recorded owner, group and mode (set-id bits included) before it
// takes its name, whichever of them it has already as made.
TEST(RestoreSafetyTest, AFolderHasItsRecordedOwnerGroupAndModeWhenItTakesItsName) {
  const bool root = ::geteuid() == 0;
  const std::uint32_t uid = ::geteuid();
  const std::uint32_t gid = ::getegid();
  const struct {
    const char* name;
    std::uint32_t mode;
    std::uint32_t uid;
    std::uint32_t gid;
  } rows[] = {{"the restoring user's owner and group", 02750, uid, gid},
              {"another owner and group", 0750, 4321, 4322},
              {"another group alone", 02750, uid, 4322},
              {"another owner alone", 0755, 4321, gid}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!root && (row.uid != uid || row.gid != gid)) {
      continue;  // giving a folder to another owner or group needs root
    }
    RestoreWorld world;
    BasicFileAttributes attributes = UnixAttributes(040000 | row.mode, 1650000000);
    attributes.mUid = row.uid;
    attributes.mHasUid = true;
    attributes.mGid = row.gid;
    attributes.mHasGid = true;
    world.AddDirectory(Path("/data"), "sub", attributes);
    world.AddFile(Path("/data/sub"), "x", "inside");
    world.Finish();
    // The status of the folder as "<mode> <uid>:<gid>" when it takes its name, and after the restore.
    const auto describe = ModeAndOwner;
    std::string atRename;
    world.mDestinationFs->beforeRename = [&](const Path& from, const Path& to) {
      if (to.GetLeaf() == "sub") {
        atRename = describe(from.ToString());
      }
    };
    char expected[64];
    std::snprintf(expected, sizeof expected, "%04o %u:%u", row.mode, row.uid, row.gid);

    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre());
    EXPECT_EQ(atRename, expected);
    EXPECT_EQ(describe(world.Restored("/data/sub")), expected);
    EXPECT_EQ(ReadRaw(world.Restored("/data/sub/x")), "inside");
  }
}

// The names the restore forms beside an item fit the limit of the file system it writes to, which may be shorter
// than the usual 255 bytes.
TEST(RestoreSafetyTest, NamesBesideAnItemFitAShorterLimitOfTheFileSystem) {
  struct Row {
    const char* name;
    std::size_t nameLength;
    const char* oldName;  // the name the earlier file is moved aside to
  };
  const Row rows[] = {
      {"the old name fits", 88, "n{88}\\.agent\\.aoldw"},
      {"the old name would pass the limit", 95, "\\.[0-9a-f]{16}\\.agent\\.aoldw"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    const std::string name(row.nameLength, 'n');
    world.AddFile(Path("/data"), name, "from the snapshot");
    world.Finish();
    world.mDestinationFs->nameLimit = 100;
    stdfs::create_directories(world.Restored("/data"));
    WriteRaw(world.Restored("/data/" + name), "an earlier file");
    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mOverwriteFiles = true;
    const std::unique_ptr<RestoreRun> run = world.Restore(settings);
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre());
    EXPECT_EQ(ReadRaw(world.Restored("/data/" + name)), "from the snapshot");
    EXPECT_THAT(world.mDestinationFs->operations,
                Contains(MatchesRegex("rename " + name + " " + std::string(row.oldName))));
    EXPECT_THAT(Entries(world.Restored("/data")), ElementsAre(name));
  }
}

// Without overwrite an existing folder keeps its owner and mode; a folder the restore makes (for the item, or earlier
// for an item inside it) receives the recorded ones, and with overwrite an existing folder too.
TEST(RestoreSafetyTest, OnlyFoldersTheRestoreMakesOrMayOverwriteReceiveTheRecordedAttributes) {
  struct Row {
    const char* name;
    bool existing;  // the folder is there before the run, mode 0700
    bool overwrite;
    unsigned mode;  // afterwards
  };
  const Row rows[] = {
      {"an existing folder, overwrite off", true, false, 0700},
      {"an existing folder, overwrite on", true, true, 0751},
      {"a folder made for an item inside it, overwrite off", false, false, 0751},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    // The file first: the folder's record comes later, as a later backup's does.
    world.AddFile(Path("/data/x"), "f", "inside");
    world.AddDirectory(Path("/data"), "x", UnixAttributes(040751, 1600000000));
    world.Finish();
    const stdfs::path d = world.Restored("/data/x");
    if (row.existing) {
      stdfs::create_directories(d);
      stdfs::permissions(d, stdfs::perms::owner_all);
    }
    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mOverwriteFiles = row.overwrite;
    const std::unique_ptr<RestoreRun> run = world.Restore(settings);
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre());
    EXPECT_EQ(ReadRaw(d / "f"), "inside");
    EXPECT_EQ(StatusOf(d).mode & 07777, row.mode);
  }
}

// "x.agent.aoldw" that this run did not move aside is the user's: their own entry of that name, or the only copy of
// what a run that ended between its two renames was replacing. It stays, whatever the item's type and the overwrite.
TEST(RestoreSafetyTest, AnEntryUnderTheOldNameThatThisRunDidNotMoveAsideIsKept) {
  struct Row {
    const char* name;
    VaultFileType::Type type;
    bool overwrite;
    bool existing;  // an entry "x" of the user's before the run
  };
  const Row rows[] = {
      {"a file, nothing at x, overwrite off", VaultFileType::File, false, false},
      {"a file, nothing at x, overwrite on", VaultFileType::File, true, false},
      {"a file over the user's x", VaultFileType::File, true, true},
      {"a folder, nothing at x", VaultFileType::Directory, false, false},
      {"a folder over the user's file x", VaultFileType::Directory, true, true},
      {"a link, nothing at x", VaultFileType::SymbolicLinkToFile, false, false},
      {"a link over the user's x", VaultFileType::SymbolicLinkToFile, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    if (row.type == VaultFileType::File) {
      world.AddFile(Path("/data"), "x", "from the snapshot");
    } else if (row.type == VaultFileType::Directory) {
      world.AddDirectory(Path("/data"), "x");
    } else {
      world.AddLink(Path("/data"), "x", "/elsewhere", false);
    }
    world.Finish();
    const stdfs::path d = world.Restored("/data/x");
    stdfs::create_directories(d.parent_path());
    const EntryStatus before = WriteUsersFile(d.string() + ".agent.aoldw", "the user's only copy");
    if (row.existing) {
      WriteRaw(d, "the user's x");
    }

    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mOverwriteFiles = row.overwrite;
    const std::unique_ptr<RestoreRun> run = world.Restore(settings);
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre());
    ExpectUnchanged(d.string() + ".agent.aoldw", before, "the user's only copy");
    if (row.type == VaultFileType::File) {
      EXPECT_EQ(ReadRaw(d), "from the snapshot");
    } else if (row.type == VaultFileType::Directory) {
      EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(d)));
    } else {
      EXPECT_EQ(stdfs::read_symlink(d), "/elsewhere");
    }
    // Nothing else is left beside them: what this run moved aside went.
    EXPECT_THAT(Entries(d.parent_path()), ElementsAre("x", "x.agent.aoldw"));
  }
}

// A restore killed while it wrote leaves the plaintext under its temporary name: the next restore of the same item
// (in another process: another world) takes that name again and removes what is there, whether the file is made by a
// content writer (whose exclusive create hands the taken name back to the walk) or by the walk itself.
TEST(RestoreSafetyTest, WhatAKilledRestoreLeftUnderTheTemporaryNameGoesWithTheNextRestoreOfTheItem) {
  std::string leftName;
  {
    RestoreWorld world;
    world.AddFile(Path("/data"), "x", "the secret, first");
    world.Finish();
    ASSERT_TRUE(world.Restore()->Succeeded());
    // The temporary file is made under its name before it takes the item's.
    const std::vector<std::string>& operations = world.mDestinationFs->operations;
    const auto made = std::find_if(operations.begin(), operations.end(),
                                   [](const std::string& operation) { return operation.rfind("make ", 0) == 0; });
    ASSERT_NE(made, operations.end());
    leftName = made->substr(std::string("make ").size());
  }
  ASSERT_THAT(leftName, MatchesRegex("\\.[0-9a-f]{16}\\.restore\\.atmpw"));
  // The content writers' default, and none (the walk writes the file).
  for (const int writers : {0, -1}) {
    SCOPED_TRACE(writers);
    RestoreWorld world;
    world.mFileWriters = writers;
    world.AddFile(Path("/data"), "x", "the secret, again");
    world.Finish();
    const stdfs::path d = world.Restored("/data/x");
    stdfs::create_directories(d.parent_path());
    WriteRaw(d.parent_path() / leftName, "the secret, left by a killed restore");

    world.mDestinationFs->operations.clear();
    std::unique_ptr<RestoreRun> run;
    std::vector<std::string> warnings;
    {
      test::LogCapture capture;
      run = world.Restore();
      warnings = capture.Messages("WARN");
    }
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre());
    EXPECT_EQ(run->report.mFilesRestored, 1);
    EXPECT_EQ(ReadRaw(d), "the secret, again");
    EXPECT_THAT(Entries(d.parent_path()), ElementsAre("x"));
    // Nothing is looked at before the file is made: the exclusive create meets the name taken, and only then what is
    // there goes, said in a warning.
    std::vector<std::string> onTheName;
    for (const std::string& operation : world.mDestinationFs->operations) {
      if (operation.ends_with(" " + leftName) || operation.find(" " + leftName + " ") != std::string::npos) {
        onTheName.push_back(operation.substr(0, operation.find(' ')));
      }
    }
    EXPECT_THAT(onTheName, ElementsAre("make", "delete", "make", "rename"));
    EXPECT_THAT(warnings, Contains(HasSubstr("Removed what an earlier restore left")));
  }
}

TEST(RestoreSafetyTest, ASnapshotTheVaultDoesNotHoldIsRefusedAndNothingIsWritten) {
  struct Row {
    const char* name;
    std::int64_t offset;  // from the snapshot built
    const char* sql;
  };
  const Row rows[] = {
      {"an id past the last snapshot", 7, ""},
      {"an id past the last snapshot, an earlier one stopped", 1, "update snapshots set state=2"},
      {"an id below the first snapshot", -1, ""},
      {"a snapshot still in progress, or left so by a crash", 0, "update snapshots set state=0"},
      {"a stopped snapshot", 0, "update snapshots set state=2"},
      {"a stopped snapshot, flagged", 0, "update snapshots set state=3"},
      {"a rolled-back snapshot", 0, "update snapshots set state=10"},
      {"a cleanup run's id", 0, "update snapshots set state=4"},
      {"a cleanup run's id, in progress", 0, "update snapshots set state=5"},
      {"a cleanup run's id, deleting bundles", 0, "update snapshots set state=8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    world.AddFile(Path("/data"), "f", "current version");
    world.Finish();
    if (*row.sql != '\0') {
      world.Sql(row.sql);
    }
    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mSnapshotId = world.mSnapshotId + row.offset;
    const std::unique_ptr<RestoreRun> run = world.Restore(settings);
    ASSERT_TRUE(run->error.has_value());
    EXPECT_EQ(run->error->GetOriginatingErrorCode(), ExCode::StartRestore);
    EXPECT_THAT(run->error->GetFullDescription(),
                HasSubstr("holds no completed snapshot {snapshotid=" + std::to_string(settings.mSnapshotId) + "}"));
    EXPECT_THAT(run->events,
                ElementsAre(StartsWith("VaultDbDownloadInProgress"), StartsWith("VaultDbDownloadCompleted")));
    EXPECT_TRUE(stdfs::is_empty(world.Destination()));
    EXPECT_EQ(run->report.mFilesRestored, 0);
  }
}

TEST(RestoreSafetyTest, AnExpiredSnapshotIsStillRestored) {
  RestoreWorld world;
  world.AddFile(Path("/data"), "f", "current version");
  world.Finish();
  world.Sql("update snapshots set state=9");
  const std::unique_ptr<RestoreRun> run = world.Restore(world.MakeSettings());
  ASSERT_TRUE(run->Succeeded());
  EXPECT_EQ(ReadRaw(world.Restored("/data/f")), "current version");
}

// In place, one rule holds at every level, whether the snapshot records it as a folder, knows it only as the parent of
// its files, or lies above everything backed up: a link is followed only where only root could have made it (root's
// link in a folder of root's that neither its group nor others may write to, and so every folder above it), and
// what it names is walked level by level under the same rule. A user of 4321 owns "home/u", and "v" elsewhere.
TEST(RestoreSafetyTest, InPlaceALinkAtAnyLevelIsFollowedOnlyWhereOnlyRootCouldHaveMadeIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "links and folders of root's and of others need root";
  }
  const std::unique_ptr<test::TempFolder> top = test::FolderOnlyRootOrTheUserCanWrite("restore-safety");
  enum class Level { RecordedFolder, UnrecordedParent, AncestorOfTheRoot };
  enum class Maker {
    User,
    RootInRootsFolder,
    RootInAFolderOthersMayWrite,
    RootInRootsFolderInAUsersFolder,  // a folder of root's the user moved into their own (they may rename it there)
    RootIntoAUsersFolder,             // the administrator's link to a folder of the user's
    RootThroughAUsersLink,            // ... which the user replaced by a link of their own
  };
  const struct {
    Level level;
    const char* levelName;
  } levels[] = {{Level::RecordedFolder, "a recorded folder"},
                {Level::UnrecordedParent, "a parent the snapshot does not record"},
                {Level::AncestorOfTheRoot, "an ancestor of what was backed up"}};
  const struct {
    Maker maker;
    const char* makerName;
    bool followed;
  } makers[] = {{Maker::User, "the user's link", false},
                {Maker::RootInRootsFolder, "root's link in root's folder", true},
                {Maker::RootInAFolderOthersMayWrite, "root's link in a folder others may write to", false},
                {Maker::RootInRootsFolderInAUsersFolder, "root's link in root's folder inside the user's", false},
                {Maker::RootIntoAUsersFolder, "root's link to the user's folder", true},
                {Maker::RootThroughAUsersLink, "root's link to the user's folder, now the user's link", false}};
  for (const auto& level : levels) {
    for (const auto& maker : makers) {
      for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(std::string(level.levelName) + ", " + maker.makerName + (overwrite ? ", overwrite" : ""));
        RestoreWorld world(top->Get());
        const stdfs::path home = world.mFolder.Get() / "sys" / "home";
        const stdfs::path u = home / "u";
        const stdfs::path docs = u / "docs";
        const stdfs::path target = world.mFolder.Get() / "target";
        const stdfs::path v = world.mFolder.Get() / "v";
        stdfs::create_directories(u);
        stdfs::create_directories(target);
        stdfs::create_directories(v);
        world.AddFile(Path(docs.string()), "passwd", "from the backup");
        if (level.level == Level::RecordedFolder) {
          // The folder changed after its file was backed up: its record comes later.
          world.AddDirectory(Path(u.string()), "docs");
        }
        world.Finish();
        ASSERT_EQ(::chown(u.c_str(), 4321, 4321), 0);
        ASSERT_EQ(::chown(v.c_str(), 4321, 4321), 0);
        // The link, and the folder it lies in.
        const bool atDocs = level.level != Level::AncestorOfTheRoot;
        const stdfs::path link = atDocs ? docs : u;
        const stdfs::path folder = link.parent_path();
        if (!atDocs) {
          stdfs::remove(u);
        }
        // Where the link leads, and where what is followed lands.
        stdfs::path named = target;
        stdfs::path landing = target;
        if (maker.maker == Maker::RootIntoAUsersFolder) {
          named = v / "site";
          landing = named;
          stdfs::create_directory(named);
          ASSERT_EQ(::chown(named.c_str(), 4321, 4321), 0);
        } else if (maker.maker == Maker::RootThroughAUsersLink) {
          named = v / "site";
          stdfs::create_directory_symlink(target, named);
          ASSERT_EQ(::lchown(named.c_str(), 4321, 4321), 0);
        }
        stdfs::create_directory_symlink(named, link);
        const uid_t owner = maker.maker == Maker::User ? 4321 : 0;
        ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
        ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
        stdfs::permissions(folder, maker.maker == Maker::RootInAFolderOthersMayWrite
                                       ? stdfs::perms::all
                                       : stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                             stdfs::perms::others_read | stdfs::perms::others_exec);
        if (maker.maker == Maker::RootInRootsFolderInAUsersFolder) {
          ASSERT_EQ(::chown(folder.parent_path().c_str(), 4321, 4321), 0);
        }

        VaultRestoreEngine::Settings settings = world.MakeSettings();
        settings.mDestination = Path();
        settings.mOverwriteFiles = overwrite;
        const std::unique_ptr<RestoreRun> run = world.Restore(settings);
        ASSERT_TRUE(run->Succeeded());
        const stdfs::path written = atDocs ? landing / "passwd" : landing / "docs" / "passwd";
        if (maker.followed) {
          EXPECT_THAT(run->Errors(), ElementsAre());
          EXPECT_EQ(ReadRaw(written), "from the backup");
        } else {
          EXPECT_THAT(run->Errors(), ElementsAre("101 " + (docs / "passwd").string() + " 3022"));
          EXPECT_TRUE(stdfs::is_empty(target));
        }
      }
    }
  }
}

// A folder made on the way to its files gets its recorded owner and mode from its own record, which comes after them
// when the folder changed after its files were first backed up. A run that ends between the two (stopped before the
// folder's record, or one that restored only a file) leaves the folder its owner's alone; the next run, without
// overwrite, still gives it the recorded attributes, from the folder's mark (a "trusted." one, or a "user." one where
// the restore may not set that) or, where the file system keeps none, from the restore's record beside the cache. A
// folder of the user's in its place since keeps its own, and so does the marked folder moved to where another folder
// item goes, or given to someone, or opened up. A folder with a "user." mark given to its recorded owner is no longer
// the restore's (that mark goes before the owner is given), unlike one with a "trusted." mark (a run killed between
// the owner and the mode leaves it so).
TEST(RestoreSafetyTest, AFolderMadeOnTheWayGetsItsRecordedAttributesInALaterRunWithoutOverwrite) {
  const bool root = ::geteuid() == 0;
  const BasicFileAttributes recorded =
      root ? OwnedByAUser(UnixAttributes(040751, 1600000000)) : UnixAttributes(040751, 1600000000);
  enum class FirstRun { StoppedBeforeTheFoldersRecord, OneFileOnly, KilledBetweenItsOwnerAndItsMode };
  enum class Marks { Trusted, User, None };  // "user." where "trusted." is refused; none: the record
  enum class Between {
    Nothing,
    ReplacedByTheUsersFolder,
    MovedWhereAnotherFolderGoes,
    ChangedByTheAdministrator,
    GivenToItsRecordedOwner,  // by the administrator, still 0700
  };
  const struct {
    const char* name;
    FirstRun first;
    Marks marks;
    Between between;  // the runs
  } rows[] = {
      {"stopped before the folder's record", FirstRun::StoppedBeforeTheFoldersRecord, Marks::Trusted, Between::Nothing},
      {"one file restored first", FirstRun::OneFileOnly, Marks::Trusted, Between::Nothing},
      {"stopped, no marks on folders", FirstRun::StoppedBeforeTheFoldersRecord, Marks::None, Between::Nothing},
      {"one file first, no marks on folders", FirstRun::OneFileOnly, Marks::None, Between::Nothing},
      {"one file first, user marks", FirstRun::OneFileOnly, Marks::User, Between::Nothing},
      {"killed between the folder's owner and its mode", FirstRun::KilledBetweenItsOwnerAndItsMode, Marks::Trusted,
       Between::Nothing},
      {"killed between owner and mode, no marks on folders", FirstRun::KilledBetweenItsOwnerAndItsMode, Marks::None,
       Between::Nothing},
      {"replaced by the user's folder, no marks on folders", FirstRun::OneFileOnly, Marks::None,
       Between::ReplacedByTheUsersFolder},
      {"replaced by the user's folder, user marks", FirstRun::OneFileOnly, Marks::User,
       Between::ReplacedByTheUsersFolder},
      {"moved where another folder goes", FirstRun::OneFileOnly, Marks::Trusted, Between::MovedWhereAnotherFolderGoes},
      {"moved where another folder goes, no marks on folders", FirstRun::OneFileOnly, Marks::None,
       Between::MovedWhereAnotherFolderGoes},
      {"moved where another folder goes, user marks", FirstRun::OneFileOnly, Marks::User,
       Between::MovedWhereAnotherFolderGoes},
      {"given to a user by the administrator", FirstRun::OneFileOnly, Marks::Trusted,
       Between::ChangedByTheAdministrator},
      {"given to a user by the administrator, no marks on folders", FirstRun::OneFileOnly, Marks::None,
       Between::ChangedByTheAdministrator},
      {"given to a user by the administrator, user marks", FirstRun::OneFileOnly, Marks::User,
       Between::ChangedByTheAdministrator},
      {"given to its recorded owner, user marks", FirstRun::OneFileOnly, Marks::User, Between::GivenToItsRecordedOwner},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.between == Between::GivenToItsRecordedOwner && !root) {
      continue;  // only root gives a folder to another user
    }
    RestoreWorld world;
    world.mDestinationFs->refuseMarks = row.marks == Marks::None;
    world.mDestinationFs->refuseTrustedMarks = row.marks == Marks::User;
    world.AddFile(Path("/data/x"), "f", "inside");
    world.AddFile(Path("/data/x"), "g", "inside too");
    world.AddDirectory(Path("/data"), "x", recorded);
    world.AddDirectory(Path("/data"), "y", recorded);
    world.Finish();
    const stdfs::path x = world.Restored("/data/x");
    const stdfs::path y = world.Restored("/data/y");

    VaultRestoreEngine::Settings settings = world.MakeSettings();
    if (row.first == FirstRun::OneFileOnly) {
      settings.mInclusions->push_back(FsFilter("/data/x/f", FsFilter::File));
    } else {
      const bool ownerGiven = row.first == FirstRun::KilledBetweenItsOwnerAndItsMode;
      world.mDestinationFs->beforeSetAttributes = [&, ownerGiven](const Path& path) {
        if (path.GetLeaf() == "x") {
          if (ownerGiven && root) {
            ASSERT_EQ(::chown(x.c_str(), 4321, 4322), 0);
          }
          throw boost::thread_interrupted();
        }
      };
    }
    const std::unique_ptr<RestoreRun> firstRun = world.Restore(settings);
    EXPECT_EQ(firstRun->interrupted, row.first != FirstRun::OneFileOnly);
    ASSERT_EQ(ReadRaw(x / "f"), "inside");
    ASSERT_EQ(StatusOf(x).mode & 07777, 0700u);
    world.mDestinationFs->beforeSetAttributes = nullptr;
    if (root) {
      EXPECT_EQ(stdfs::exists(world.VaultFolder() / MadeFolderRecord::FILE_NAME), row.marks == Marks::None);
    }
    if (row.marks == Marks::User) {
      EXPECT_GT(::getxattr(x.c_str(), RestoreDestination::USER_MADE_MARK, nullptr, 0), 0);
    }
    if (row.between == Between::ReplacedByTheUsersFolder) {
      // Made before the restore's goes, so that it cannot take its inode.
      stdfs::rename(x, x.string() + ".old");
      stdfs::create_directory(x);
      stdfs::remove_all(x.string() + ".old");
      stdfs::permissions(x, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec);
    } else if (row.between == Between::MovedWhereAnotherFolderGoes) {
      stdfs::rename(x, y);
    } else if (row.between == Between::ChangedByTheAdministrator) {
      // The mark no longer says what the folder is: it is no longer the restore's user's alone.
      if (root) {
        ASSERT_EQ(::chown(x.c_str(), 1234, 1234), 0);
      }
      stdfs::permissions(x, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                stdfs::perms::others_read | stdfs::perms::others_exec);
    } else if (row.between == Between::GivenToItsRecordedOwner) {
      ASSERT_EQ(::chown(x.c_str(), 4321, 4322), 0);
    }

    const std::unique_ptr<RestoreRun> again = world.Restore();
    ASSERT_TRUE(again->Succeeded());
    EXPECT_THAT(again->Errors(), ElementsAre());
    EXPECT_EQ(ReadRaw(x / "g"), "inside too");
    if (row.between == Between::ReplacedByTheUsersFolder) {
      EXPECT_EQ(StatusOf(x).mode & 07777, 0750u);
      EXPECT_EQ(StatusOf(x).uid, ::geteuid());
      continue;
    }
    if (row.between == Between::ChangedByTheAdministrator) {
      EXPECT_EQ(StatusOf(x).mode & 07777, 0755u);
      EXPECT_EQ(StatusOf(x).uid, root ? 1234u : ::geteuid());
      continue;
    }
    if (row.between == Between::GivenToItsRecordedOwner) {
      EXPECT_EQ(StatusOf(x).mode & 07777, 0700u);
      EXPECT_EQ(StatusOf(x).uid, 4321u);
      continue;
    }
    if (row.between == Between::MovedWhereAnotherFolderGoes) {
      EXPECT_EQ(StatusOf(y).mode & 07777, 0700u);
      EXPECT_EQ(StatusOf(y).uid, ::geteuid());
    }
    EXPECT_EQ(StatusOf(x).mode & 07777, 0751u);
    EXPECT_EQ(StatusOf(x).uid, root ? 4321u : ::geteuid());
    if (row.marks == Marks::User) {
      EXPECT_EQ(::getxattr(x.c_str(), RestoreDestination::USER_MADE_MARK, nullptr, 0), -1);
    }

    // Once its record is applied the folder is the user's: a later run without overwrite leaves their change.
    stdfs::permissions(x, stdfs::perms::owner_all);
    ASSERT_TRUE(world.Restore()->Succeeded());
    EXPECT_EQ(StatusOf(x).mode & 07777, 0700u);
  }
}

// The value of the "user." mark of a folder made on the way, as it reads.
std::string UserMarkOf(const stdfs::path& folder) {
  char value[256];
  const ssize_t size = ::getxattr(folder.c_str(), RestoreDestination::USER_MADE_MARK, value, sizeof value);
  return size > 0 ? std::string(value, static_cast<std::size_t>(size)) : std::string();
}

// A "user." mark is one that anyone who may write to a folder may set: the restore takes it for its own only where its
// value is the one its key (beside the vault cache) gives for that very folder. A mark planted on a folder of the
// user's while it was open to others (a value anyone can work out from the path, or one read off the folder the
// restore made at that path before), or one whose key is gone or open to others, gives the folder nothing: its owner
// narrowed it to 0700 and put private files in it, and a restore without overwrite leaves it so.
TEST(RestoreSafetyTest, AUserMarkCountsOnlyUnderTheRestoresOwnKey) {
  enum class Case { PublicValuePlanted, MadeFoldersValueCopied, KeyGone, KeyOpenToOthers };
  const struct {
    const char* name;
    Case what;
  } rows[] = {
      {"a value worked out from the path, planted while the folder was open", Case::PublicValuePlanted},
      {"the value of the folder made there before, copied while the folder was open", Case::MadeFoldersValueCopied},
      {"the key gone", Case::KeyGone},
      {"the key open to others", Case::KeyOpenToOthers},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    world.mDestinationFs->refuseTrustedMarks = true;
    world.AddFile(Path("/data/x"), "f", "inside");
    world.AddDirectory(Path("/data"), "x", UnixAttributes(040755, 1600000000));
    world.Finish();
    const stdfs::path x = world.Restored("/data/x");
    const stdfs::path key = world.VaultFolder() / "restore-made-key";
    VaultRestoreEngine::Settings oneFile = world.MakeSettings();
    oneFile.mInclusions->push_back(FsFilter("/data/x/f", FsFilter::File));
    ASSERT_TRUE(world.Restore(oneFile)->Succeeded());
    ASSERT_EQ(StatusOf(x).mode & 07777, 0700u);
    const std::string made = UserMarkOf(x);
    ASSERT_FALSE(made.empty());
    if (row.what == Case::KeyGone || row.what == Case::KeyOpenToOthers) {
      ASSERT_TRUE(stdfs::exists(key));
      EXPECT_EQ(StatusOf(key).mode & 07777, 0600u);
      if (row.what == Case::KeyGone) {
        stdfs::remove(key);
      } else {
        stdfs::permissions(key, static_cast<stdfs::perms>(0644));
      }
    } else {
      // The user's own folder in its place (the restore's kept aside, so that it cannot take its inode), open to
      // others for a while.
      stdfs::rename(x, x.string() + ".old");
      stdfs::create_directory(x);
      stdfs::permissions(x, stdfs::perms::all);
      std::string value = made;
      if (row.what == Case::PublicValuePlanted) {
        std::uint64_t hash = 14695981039346656037ull;  // FNV-1a of the path
        for (const char c : x.string()) {
          hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
        char digits[17];
        std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
        value = std::string("fnv1a:") + digits;
      }
      ASSERT_EQ(::setxattr(x.c_str(), RestoreDestination::USER_MADE_MARK, value.data(), value.size(), 0), 0);
      stdfs::permissions(x, stdfs::perms::owner_all);
      WriteUsersFile(x / "private", "mine");
    }

    const std::unique_ptr<RestoreRun> again = world.Restore();
    ASSERT_TRUE(again->Succeeded());
    EXPECT_THAT(again->Errors(), ElementsAre());
    EXPECT_EQ(StatusOf(x).mode & 07777, 0700u);
    EXPECT_EQ(ReadRaw(x / "f"), "inside");
    if (row.what == Case::PublicValuePlanted || row.what == Case::MadeFoldersValueCopied) {
      EXPECT_EQ(ReadRaw(x / "private"), "mine");
    }
  }
}

// A folder item the restore makes itself has its recorded attributes before it takes its name: a run stopped while they
// are given leaves no folder under the name (only its scratch folder), and the next one, without overwrite, makes it
// and gives them.
TEST(RestoreSafetyTest, AFolderItemStoppedBeforeItsAttributesGetsThemInTheNextRun) {
  const bool root = ::geteuid() == 0;
  const BasicFileAttributes recorded =
      root ? OwnedByAUser(UnixAttributes(040751, 1600000000)) : UnixAttributes(040751, 1600000000);
  for (const bool refuseMarks : {false, true}) {
    SCOPED_TRACE(refuseMarks ? "no marks on folders" : "marks on folders");
    RestoreWorld world;
    world.mDestinationFs->refuseMarks = refuseMarks;
    world.AddDirectory(Path("/data"), "x", recorded);
    world.AddFile(Path("/data/x"), "f", "inside");
    world.Finish();
    const stdfs::path x = world.Restored("/data/x");
    world.mDestinationFs->beforeSetAttributes = [](const Path& path) {
      const std::string leaf = path.GetLeaf();
      if (leaf == "x" || leaf.ends_with(RestoreDestination::SCRATCH_FOLDER_SUFFIX)) {
        throw boost::thread_interrupted();
      }
    };
    ASSERT_TRUE(world.Restore()->interrupted);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(x)));
    world.mDestinationFs->beforeSetAttributes = nullptr;

    const std::unique_ptr<RestoreRun> again = world.Restore();
    ASSERT_TRUE(again->Succeeded());
    EXPECT_THAT(again->Errors(), ElementsAre());
    EXPECT_EQ(ReadRaw(x / "f"), "inside");
    EXPECT_EQ(StatusOf(x).mode & 07777, 0751u);
    EXPECT_EQ(StatusOf(x).uid, root ? 4321u : ::geteuid());
  }
}

// Lowers CAP_CHOWN of the calling thread (the restore's walk runs on it) while it lives: a root restore that cannot
// give a folder its owner, as one on a file system that refuses owners does.
class WithoutChown {
 public:
  WithoutChown() { Set(false); }
  ~WithoutChown() { Set(true); }

 private:
  static void Set(bool held) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    if (held) {
      data[0].effective |= data[0].permitted & (1u << CAP_CHOWN);
    } else {
      data[0].effective &= ~(1u << CAP_CHOWN);
    }
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
  }
};

// A folder made on the way whose recorded owner cannot be given, or whose record of the restore's cannot be read,
// keeps its mark and stays its owner's alone; the report names it, and a later run that can gives the attributes.
TEST(RestoreSafetyTest, AFolderWhoseRecordedAttributesCannotBeGivenKeepsItsMarkAndFails) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    bool refuseMarks;
    bool recordUnreadable;  // else the owner cannot be given
  } rows[] = {
      {"the owner cannot be given", false, false},
      {"the owner cannot be given, no marks on folders", true, false},
      {"the record cannot be read", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    world.mDestinationFs->refuseMarks = row.refuseMarks;
    world.AddFile(Path("/data/x"), "f", "inside");
    world.AddFile(Path("/data/x"), "g", "inside too");
    world.AddDirectory(Path("/data"), "x", OwnedByAUser(UnixAttributes(040751, 1600000000)));
    world.Finish();
    const stdfs::path x = world.Restored("/data/x");
    VaultRestoreEngine::Settings oneFile = world.MakeSettings();
    oneFile.mInclusions->push_back(FsFilter("/data/x/f", FsFilter::File));
    ASSERT_TRUE(world.Restore(oneFile)->Succeeded());
    const stdfs::path record = world.VaultFolder() / MadeFolderRecord::FILE_NAME;
    if (row.recordUnreadable) {
      ASSERT_TRUE(stdfs::exists(record));
      stdfs::remove(record);
      stdfs::create_directory(record);
    }

    std::unique_ptr<RestoreRun> again;
    {
      std::optional<WithoutChown> lowered;
      if (root && !row.recordUnreadable) {
        lowered.emplace();
      }
      again = world.Restore();
    }
    ASSERT_TRUE(again->Succeeded());
    ASSERT_EQ(again->Errors().size(), 1u);
    EXPECT_THAT(again->Errors()[0], StartsWith("101 /data/x "));
    EXPECT_EQ(ReadRaw(x / "g"), "inside too");
    EXPECT_EQ(StatusOf(x).mode & 07777, 0700u);
    if (!root || row.recordUnreadable) {
      continue;
    }
    const std::unique_ptr<RestoreRun> last = world.Restore();
    ASSERT_TRUE(last->Succeeded());
    EXPECT_THAT(last->Errors(), ElementsAre());
    EXPECT_EQ(StatusOf(x).mode & 07777, 0751u);
    EXPECT_EQ(StatusOf(x).uid, 4321u);
  }
}

// A link is made under a temporary name anyone can foresee, and given its recorded owner and time there. A user who
// owns the folder may put an entry of root's in its place meanwhile (a file or a folder of root's alone that lies in
// their folder): it gets none of the link's attributes, keeps what it holds, and the link fails. A link that shows
// another owner as soon as it is made (a mount that gives every entry its own) is still the link, and is restored.
TEST(RestoreSafetyTest, AnEntryPutInThePlaceOfANewLinkGetsNoneOfItsAttributes) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "entries of root's in a user's folder need root";
  }
  enum class InItsPlace { RootsFile, RootsFolder, TheLinkWithTheMountsOwner };
  for (const InItsPlace put : {InItsPlace::RootsFile, InItsPlace::RootsFolder, InItsPlace::TheLinkWithTheMountsOwner}) {
    const bool folder = put == InItsPlace::RootsFolder;
    SCOPED_TRACE(folder                         ? "root's folder put in its place"
                 : put == InItsPlace::RootsFile ? "root's file put in its place"
                                                : "the link, shown with the mount's owner");
    RestoreWorld world;
    VaultFile link = world.NewItem(VaultFileType::SymbolicLinkToFile, Path("/data"), "l",
                                   OwnedByAUser(UnixAttributes(0120777, 1650000000)));
    link.mAttributes.mTarget = "elsewhere";
    world.Commit(link);
    world.Finish();
    const stdfs::path data = world.Restored("/data");
    stdfs::create_directories(data);
    ASSERT_EQ(::chown(data.c_str(), 4321, 4322), 0);
    const stdfs::path secret = data / "private";
    if (folder) {
      stdfs::create_directory(secret);
      stdfs::permissions(secret, stdfs::perms::owner_all);
      WriteRaw(secret / "key", "root's secret");
    } else {
      WriteRaw(secret, "root's secret");
      stdfs::permissions(secret, stdfs::perms::owner_read | stdfs::perms::owner_write);
    }
    stdfs::path swappedTo;
    world.mDestinationFs->beforeSetAttributes = [&](const Path& path) {
      if (swappedTo.empty() && path.GetLeaf() != "l") {
        swappedTo = path.ToString();
        if (put == InItsPlace::TheLinkWithTheMountsOwner) {
          ASSERT_EQ(::lchown(swappedTo.c_str(), 1000, 1000), 0);
          return;
        }
        stdfs::remove(swappedTo);
        stdfs::rename(secret, swappedTo);
      }
    };
    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_FALSE(swappedTo.empty());
    ASSERT_TRUE(run->Succeeded());
    if (put == InItsPlace::TheLinkWithTheMountsOwner) {
      EXPECT_THAT(run->Errors(), ElementsAre());
      EXPECT_EQ(stdfs::read_symlink(data / "l"), "elsewhere");
      EXPECT_EQ(StatusOf(data / "l").uid, 4321u);
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(swappedTo)));
      continue;
    }
    EXPECT_THAT(run->Errors(), ElementsAre("101 /data/l 3022"));
    const stdfs::path found = stdfs::exists(swappedTo) ? swappedTo : data / "l";
    EXPECT_EQ(folder ? ReadRaw(found / "key") : ReadRaw(found), "root's secret");
    EXPECT_EQ(StatusOf(found).uid, 0u);
    EXPECT_EQ(StatusOf(found).mode & 07777, folder ? 0700u : 0600u);
  }
}

// A link and a file (where each file is synced on its own) have their recorded owner, mode and time before they take
// their names: a restore stopped right after the rename, then run again without overwrite, leaves them as recorded.
TEST(RestoreSafetyTest, AnEntryHasItsRecordedOwnerAndTimeWhenItTakesItsName) {
  const bool root = ::geteuid() == 0;
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "a file synced on its own");
    RestoreWorld world;
    world.mDestinationFs->wholeFileSystemSyncs = false;
    const BasicFileAttributes own = UnixAttributes(link ? 0120777 : 0100640, 1650000000);
    const BasicFileAttributes attributes = root ? OwnedByAUser(own) : own;
    VaultFile item =
        world.NewItem(link ? VaultFileType::SymbolicLinkToFile : VaultFileType::File, Path("/data"), "x", attributes);
    if (link) {
      item.mAttributes.mTarget = "elsewhere";
    } else {
      item.mSize = 7;
      item.mDigest = test::Sha512("in line");
      item.mData.Write("in line", 7, 0, 0, 7);
    }
    world.Commit(item);
    world.Finish();
    const stdfs::path x = world.Restored("/data/x");
    // The stop comes with the sync of the folder that follows the rename.
    world.mDestinationFs->beforeSyncFolder = [&](const Path&) {
      if (stdfs::exists(stdfs::symlink_status(x))) {
        throw boost::thread_interrupted();
      }
    };
    ASSERT_TRUE(world.Restore()->interrupted);
    world.mDestinationFs->beforeSyncFolder = nullptr;
    ASSERT_TRUE(world.Restore()->Succeeded());
    const EntryStatus status = StatusOf(x);
    EXPECT_EQ(status.mtime, 1650000000);
    EXPECT_EQ(status.uid, root ? 4321u : ::geteuid());
    if (!link) {
      EXPECT_EQ(status.mode & 07777, 0640u);
    }
  }
}

// However deep the tree, the restore holds a bounded number of folders open: under a soft limit of descriptors far
// below the tree's depth every level and file is restored.
TEST(RestoreSafetyTest, ATreeDeeperThanTheDescriptorLimitIsRestoredWhole) {
  constexpr int kDepth = 160;
  constexpr rlim_t kLimit = 64;
  RestoreWorld world;
  Path folder("/d");
  for (int i = 0; i < kDepth; ++i) {
    world.AddFile(folder, "f", "level " + std::to_string(i));
    folder = folder / Path("d");
  }
  world.Finish();
  std::unique_ptr<RestoreRun> run;
  {
    const test::LoweredDescriptorLimit lowered(kLimit);
    ASSERT_TRUE(lowered.Lowered());
    run = world.Restore();
  }
  ASSERT_TRUE(run->Succeeded());
  EXPECT_THAT(run->Errors(), ElementsAre());
  EXPECT_EQ(run->report.mFilesRestored, kDepth);
  stdfs::path level = world.Restored("/d");
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(ReadRaw(level / "f"), "level " + std::to_string(i));
    level /= "d";
  }
}

// Content that fails its check is kept aside under a name that fits the folder's limit, however long the item's name,
// on every way a file is written: one of one piece written beside the walk, one of several blocks, one synced on
// its own.
TEST(RestoreSafetyTest, ContentThatFailsItsCheckIsKeptAsideWhateverTheLengthOfItsName) {
  const struct {
    const char* name;
    std::size_t size;
    bool wholeFileSystem;
    std::size_t nameLimit;
  } rows[] = {{"one piece, waiting", 40, true, 100},
              {"several blocks", 3 * test::kBlockBytes, true, 100},
              {"synced on its own", 40, false, 100},
              {"a limit too short for the start of the name", 40, true, 40},
              {"a limit too short for the suffix", 40, true, 20}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    world.mDestinationFs->wholeFileSystemSyncs = row.wholeFileSystem;
    const std::string name(95, 'n');
    world.AddFile(Path("/data"), name, test::Incompressible(row.size, 8));
    world.Finish();
    world.Sql("update files set digest='not the content''s digest'");
    world.mDestinationFs->nameLimit = row.nameLimit;
    const std::unique_ptr<RestoreRun> run = world.Restore();
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre("106 " + world.Restored("/data/" + name).string()));
    const std::vector<std::string> left = Entries(world.Restored("/data"));
    ASSERT_EQ(left.size(), 1u);
    if (row.nameLimit > std::string(".quvo_integrity_check_failed").size()) {
      EXPECT_THAT(left[0], ::testing::EndsWith(".quvo_integrity_check_failed"));
    }
    EXPECT_LE(left[0].size(), row.nameLimit);
    EXPECT_EQ(ReadRaw(world.Restored("/data") / left[0]).size(), row.size);
  }
}

// The walk comes back to a folder after one below it; meanwhile the folder was swapped for another real folder. The
// file made on the second visit lies in the new folder, which the walk checked: it must take its name there, or at
// least not stay behind as plaintext under its scratch name.
TEST(RestoreSafetyTest, AFileMadeOnASecondVisitOfASwappedFolderIsPlacedOrRemoved) {
  RestoreWorld world;
  world.AddFile(Path("/data"), "a", "first");
  world.AddFile(Path("/data/m"), "x", "middle");
  world.AddFile(Path("/data"), "z", "last");
  world.Finish();
  const stdfs::path data = world.Restored("/data");
  const stdfs::path moved = data.string() + ".moved";
  std::vector<std::string> made;
  bool swapped = false;
  // The walk makes each file itself: the swap comes while it goes on.
  world.mFileWriters = -1;
  world.mDestinationFs->beforeCreate = [&](const Path& path) {
    made.push_back(path.ToString());
    if (!swapped && path.GetParent().GetLeaf() == "m") {
      swapped = true;
      stdfs::rename(data, moved);
      stdfs::create_directory(data);
    }
  };

  const std::unique_ptr<RestoreRun> run = world.Restore();
  ASSERT_TRUE(run->Succeeded());
  ASSERT_TRUE(swapped);
  // The walk went /data, /data/m, /data again.
  ASSERT_EQ(made.size(), 3u);
  ASSERT_EQ(Path(made[2]).GetParent().GetLeaf(), "data");
  std::vector<std::string> leftovers;
  for (const stdfs::directory_entry& entry : stdfs::recursive_directory_iterator(world.mFolder.Get())) {
    if (entry.path().string().find(".restore.atmpw") != std::string::npos) {
      leftovers.push_back(entry.path().string());
    }
  }
  EXPECT_THAT(leftovers, ::testing::IsEmpty());
  EXPECT_TRUE(stdfs::exists(data / "z")) << ::testing::PrintToString(run->Errors());
  if (stdfs::exists(data / "z")) {
    EXPECT_EQ(ReadRaw(data / "z"), "last");
  }
}

// What was moved aside goes only after the next sync; an entry put under that name meanwhile (the moved-aside copy
// removed, another written there) is not what this run moved aside and stays.
TEST(RestoreSafetyTest, AnEntryPutUnderTheOldNameBeforeTheDeferredRemovalIsKept) {
  RestoreWorld world;
  world.AddFile(Path("/data"), "x", "from the snapshot");
  world.Finish();
  const stdfs::path d = world.Restored("/data/x");
  const stdfs::path old = d.string() + ".agent.aoldw";
  stdfs::create_directories(d.parent_path());
  WriteRaw(d, "the user's x");
  bool replaced = false;
  world.mDestinationFs->beforeSyncFileSystem = [&](const Path&) {
    if (!replaced && stdfs::exists(old)) {
      replaced = true;
      stdfs::remove(old);
      WriteRaw(old, "the user's new file");
    }
  };

  VaultRestoreEngine::Settings settings = world.MakeSettings();
  settings.mOverwriteFiles = true;
  const std::unique_ptr<RestoreRun> run = world.Restore(settings);
  ASSERT_TRUE(run->Succeeded());
  ASSERT_TRUE(replaced);
  EXPECT_THAT(run->Errors(), ElementsAre());
  EXPECT_EQ(ReadRaw(d), "from the snapshot");
  ASSERT_TRUE(stdfs::exists(old));
  EXPECT_EQ(ReadRaw(old), "the user's new file");
}

}  // namespace
}  // namespace zel
