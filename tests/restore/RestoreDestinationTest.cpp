// The restore's operations on its destination: a user's "<name>.meta.json" survives the removal of "<name>" and
// does not hide it, and directories are never reached through a link the restore made, a link where the snapshot
// has a folder (or, below a destination folder, any link).

#include "restore/RestoreDestination.h"

#include "fs/LocalFsTestSupport.h"
#include "fs/WindowsFs.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <filesystem>
#include <string>
#include <vector>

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

TEST_F(RestoreDestinationTest, BelowTheDestinationFolderNoLinkIsPassed) {
  const stdfs::path outside = mFolder.Get() / "outside";
  stdfs::create_directories(outside);
  stdfs::create_directory_symlink(outside, Root() / "link");
  WriteRaw(Root() / "file", "x");
  RestoreDestination destination(mFs, P(Root()));

  destination.PrepareDirectory(P(Root() / "a" / "b"));
  EXPECT_TRUE(stdfs::is_directory(Root() / "a" / "b"));
  test::ExpectError([&] { destination.PrepareDirectory(P(Root() / "link" / "c")); }, ExCode::AccessDenied,
                    "Restore does not pass through a link {path=" + (Root() / "link").string() + "}");
  EXPECT_TRUE(stdfs::is_empty(outside));
  test::ExpectError([&] { destination.PrepareDirectory(P(Root() / "file" / "c")); }, ExCode::NotADirectory);

  // The destination folder itself may be a link: the user chose it.
  stdfs::create_directory_symlink(Root(), mFolder.Get() / "chosen");
  RestoreDestination throughLink(mFs, P(mFolder.Get() / "chosen"));
  throughLink.PrepareDirectory(P(mFolder.Get() / "chosen" / "d"));
  EXPECT_TRUE(stdfs::is_directory(Root() / "d"));
}

// In place, a link is followed only where the snapshot has no folder of its own (a "home" that is a link).
TEST_F(RestoreDestinationTest, WithoutADestinationFolderLinksInPlaceOfSnapshotFoldersAreRefused) {
  const stdfs::path target = mFolder.Get() / "target";
  stdfs::create_directories(target);
  stdfs::create_directory_symlink(target, Root() / "users-link");
  stdfs::create_directory_symlink(target, Root() / "restored-link");
  stdfs::create_directory_symlink(target, Root() / "planted-link");
  const std::string planted = P(Root() / "planted-link").ToString();
  RestoreDestination destination(mFs, Path(), [&](const Path& path) { return path.ToString() == planted; });
  destination.RecordLink(P(Root() / "restored-link"));

  destination.PrepareDirectory(P(Root() / "users-link" / "a"));
  EXPECT_TRUE(stdfs::is_directory(target / "a"));
  test::ExpectError([&] { destination.PrepareDirectory(P(Root() / "restored-link" / "b")); }, ExCode::AccessDenied);
  test::ExpectError([&] { destination.PrepareDirectory(P(Root() / "planted-link" / "c")); }, ExCode::AccessDenied);
  EXPECT_FALSE(stdfs::exists(target / "b"));
  EXPECT_FALSE(stdfs::exists(target / "c"));
}

}  // namespace
}  // namespace zel
