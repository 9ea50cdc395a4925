// The chroot view: its two path mappings, and what it reads from the copy while acting on the live folder.

#include "fs/ChrootFs.h"
#include "fs/LocalFsTestSupport.h"
#include "os/Accounts.h"
#include "os/Environment.h"
#include "os/ProtectedPaths.h"
#include "os/Registry.h"

#include <gtest/gtest.h>

#include <set>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::ReadRaw;
using test::WriteRaw;

TEST(ChrootFsTest, UnixMapping) {
  // The second argument is the working directory used for relative paths. The trailing slash of
  // the root is dropped, which the prefix comparisons below rely on.
  ChrootFs fs(Path("/snap/"), Path("/work"));
  EXPECT_EQ(fs.GetRoot().GetText(), "/snap");
  const struct {
    const char* live;
    const char* chrooted;
  } rows[] = {
      {"/home/u/a.txt", "/snap/home/u/a.txt"},
      {"/", "/snap"},
      {"/snapshot/x", "/snap/snapshot/x"},  // shares the root's text, not its folder
      {"docs/x", "/snap/work/docs/x"},      // relative: from the working directory
      {"/snap/home/u", "/snap/home/u"},     // already in the copy: used as it is
      {"/snap", "/snap"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.live);
    EXPECT_EQ(fs.ChrootPath(Path(row.live)).GetText(), row.chrooted);
  }
  // The way back strips the root at a folder boundary and returns a path outside the copy
  // unchanged, so /snapshot/x must not turn into shot/x.
  const std::pair<const char*, const char*> back[] = {
      {"/snap/home/u/a.txt", "/home/u/a.txt"},
      {"/snap", "/"},
      {"/home/u", "/home/u"},  // not in the copy
      {"/snapshot/x", "/snapshot/x"},
  };
  for (const auto& [chrooted, live] : back) {
    SCOPED_TRACE(chrooted);
    EXPECT_EQ(fs.UnchrootPath(Path(chrooted)).GetText(), live);
  }
  test::ExpectError([&] { fs.ChrootPath(Path()); }, ExCode::InvalidPathOperation);

  // A copy at the root of the host is the host itself.
  ChrootFs whole(Path("/"), Path("/work"));
  // With / as root each absolute path already lies in the copy, so both mappings leave it alone.
  EXPECT_EQ(whole.ChrootPath(Path("/etc/x")).GetText(), "/etc/x");
  EXPECT_EQ(whole.UnchrootPath(Path("/etc/x")).GetText(), "/etc/x");
}

TEST(ChrootFsTest, DriveLetterMapping) {
  // The path style is given explicitly, so the Windows rules are exercised on other hosts too.
  ChrootFs fs(Path("D:\\snap", PathStyle::Windows), Path("C:\\", PathStyle::Windows));
  // A drive becomes a folder named after its letter, without the colon, below the root: C:\Users
  // lands in D:\snap\C\Users.
  const struct {
    const char* live;
    const char* chrooted;
  } rows[] = {
      {"C:\\Users\\a.txt", "D:\\snap\\C\\Users\\a.txt"},
      {"c:\\data", "D:\\snap\\c\\data"},  // the letter keeps its case
      {"E:\\", "D:\\snap\\E"},
      {"D:\\snap\\C\\data", "D:\\snap\\C\\data"},
      {"d:\\SNAP\\C\\data", "d:\\SNAP\\C\\data"},  // Windows paths compare without case
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.live);
    EXPECT_EQ(fs.ChrootPath(Path(row.live, PathStyle::Windows)).GetText(), row.chrooted);
  }
  // The first folder below the root turns back into a drive. A bare D:\snap\C needs its backslash
  // restored, because C: without one is not the root of the drive.
  const std::pair<const char*, const char*> back[] = {
      {"D:\\snap\\C\\Users\\a.txt", "C:\\Users\\a.txt"},
      {"D:\\snap\\C\\data", "C:\\data"},
      {"D:\\snap\\C", "C:\\"},
      {"C:\\data", "C:\\data"},
  };
  for (const auto& [chrooted, live] : back) {
    SCOPED_TRACE(chrooted);
    EXPECT_EQ(fs.UnchrootPath(Path(chrooted, PathStyle::Windows)).GetText(), live);
  }
  // Without a drive letter nothing can be mapped: no drive list, no bare names.
  test::ExpectError([&] { fs.ChrootPath(Path("\\x", PathStyle::Windows)); }, ExCode::InvalidPathOperation,
                    "No drive letter in path: \\x");
  std::vector<FileStat> entries;
  test::ExpectError([&] { fs.ListDirectory(Path("", PathStyle::Windows), entries); }, ExCode::InvalidPathOperation);
  test::ExpectError([&] { fs.IsValidName("a.txt"); }, ExCode::InvalidPathOperation);
  // With a drive letter the name can be judged, and a bad character gives false; the bare name
  // above throws instead.
  EXPECT_FALSE(fs.IsValidName("C:\\a?.txt"));
  EXPECT_TRUE(fs.IsValidName("C:\\a.txt"));
}

// A live folder and, under the snapshot root, an older copy of it with other contents.
class ChrootFsOnDiskTest : public ::testing::Test {
 protected:
  // The two versions of file.txt differ in length, 4 bytes against 7, so a size is enough to tell
  // which side was read. The other entries exist in the copy alone.
  ChrootFsOnDiskTest() {
    stdfs::create_directories(Live() / "dir");
    WriteRaw(Live() / "dir" / "file.txt", "live");
    stdfs::create_directories(Copy() / "dir" / "sub");
    WriteRaw(Copy() / "dir" / "file.txt", "frozen!");
    WriteRaw(Copy() / "dir" / "only-in-copy", "c");
    // Nothing is created at the target, so listing the folder must cope with a dangling link.
    stdfs::create_symlink("../elsewhere", Copy() / "dir" / "link");
  }
  stdfs::path Live() const { return mFolder.Get() / "live"; }
  stdfs::path Snapshot() const { return mFolder.Get() / "snapshot"; }
  // relative_path removes the leading slash; appending an absolute path with / would discard the
  // snapshot folder and yield the live path itself.
  stdfs::path Copy() const { return Snapshot() / Live().relative_path(); }
  Path LivePath(const std::string& relative) const { return Path((Live() / relative).string()); }

  // Must stay declared before mFs: members are initialized in declaration order, and the
  // initializer of mFs calls Snapshot() and Live(), which read this folder.
  test::TempFolder mFolder{"fs_chroot"};
  ChrootFs mFs{Path(Snapshot().string()), Path(Live().string())};
};

TEST_F(ChrootFsOnDiskTest, ReadsTheCopyUnderLivePaths) {
  std::string text;
  mFs.ReadAll(LivePath("dir/file.txt"), text);
  EXPECT_EQ(text, "frozen!");
  EXPECT_EQ(mFs.GetFileSize(LivePath("dir/file.txt")), 7u);
  // The relative path resolves against the live folder, given to mFs as working directory, and is
  // then mapped into the copy.
  AbstractFileRefPtr ref = mFs.Open(Path("dir/file.txt"), AccessMode::ReadForBackup);
  // The open file knows its real place in the copy, while Stat on the same reference must
  // translate that back to the live path.
  EXPECT_EQ(ref->GetPath().GetText(), (Copy() / "dir" / "file.txt").string());
  FileStat stat;
  ASSERT_TRUE(mFs.Stat(ref, stat));
  EXPECT_EQ(stat.mPath, LivePath("dir/file.txt"));
  EXPECT_EQ(stat.mSize, 7u);
  mFs.Close(ref);

  ASSERT_TRUE(mFs.Stat(LivePath("dir"), stat));
  EXPECT_EQ(stat.mPath, LivePath("dir"));
  EXPECT_TRUE(stat.mIsDirectory);
  // The live root maps to the snapshot root itself, and its path must come back as / and not as an
  // empty text.
  ASSERT_TRUE(mFs.Stat(Path("/"), stat));  // the live root
  EXPECT_EQ(stat.mPath.GetText(), "/");
  EXPECT_FALSE(mFs.Stat(LivePath("missing"), stat));

  std::vector<FileStat> entries;
  mFs.ListDirectory(LivePath("dir"), entries);
  // A set, because the order in which a directory lists its entries is not fixed.
  std::set<std::string> paths;
  for (const FileStat& entry : entries) {
    paths.insert(entry.mPath.GetText());
    if (entry.mIsSymlink) {
      EXPECT_EQ(entry.mAttributes.mTarget, "../elsewhere");  // as the link stores it, not mapped
    }
  }
  EXPECT_EQ(paths, (std::set<std::string>{LivePath("dir/file.txt").GetText(), LivePath("dir/only-in-copy").GetText(),
                                          LivePath("dir/sub").GetText(), LivePath("dir/link").GetText()}));
  // Counts the direct entries: two files, the folder sub and the link, which counts although its
  // target is missing.
  EXPECT_EQ(mFs.GetNumItemsInDirectory(LivePath("dir")), 4u);
  EXPECT_TRUE(mFs.IsDir(LivePath("dir/sub")));
  EXPECT_TRUE(mFs.IsFolderAccessible(LivePath("dir/sub")));
  // Shows that the two checks above were answered from the copy, and that asking did not create
  // the folder on the live side.
  EXPECT_FALSE(stdfs::exists(Live() / "dir" / "sub"));
  test::ExpectError([&] { mFs.GetLinkTarget(LivePath("dir/link")); }, ExCode::NotImplemented, "");
  test::ExpectError([&] { mFs.ListExtendedAttributes(LivePath("dir")); }, ExCode::NotImplemented, "");
  test::ExpectError([&] { mFs.SetWorkingDate(0); }, ExCode::NotSupported, "");
  EXPECT_EQ(mFs.GetCapabilities(), WindowsFs::kCapabilities);
}

TEST_F(ChrootFsOnDiskTest, ChangesActOnTheLiveFolder) {
  // A copy reads the frozen file and writes the live destination.
  mFs.Copy(LivePath("dir/file.txt"), LivePath("restored.txt"));
  EXPECT_EQ(ReadRaw(Live() / "restored.txt"), "frozen!");
  EXPECT_FALSE(stdfs::exists(Copy() / "restored.txt"));

  mFs.MakeDir(LivePath("made"));
  EXPECT_TRUE(stdfs::is_directory(Live() / "made"));
  EXPECT_FALSE(stdfs::exists(Copy() / "made"));
  // Both ends are live paths here: restored.txt and made were never created in the copy, so a
  // mapped source would not be found.
  mFs.Rename(LivePath("restored.txt"), LivePath("made/r.txt"));
  EXPECT_TRUE(stdfs::exists(Live() / "made" / "r.txt"));
  // The same name exists on both sides, so a delete that hit the copy would be noticed.
  WriteRaw(Copy() / "dir" / "gone", "c");
  WriteRaw(Live() / "dir" / "gone", "l");
  mFs.Delete(LivePath("dir/gone"));
  EXPECT_FALSE(stdfs::exists(Live() / "dir" / "gone"));
  EXPECT_TRUE(stdfs::exists(Copy() / "dir" / "gone"));
}

// The view's drive-root filter, open to the test.
class ChrootFsFilter : public ChrootFs {
 public:
  using ChrootFs::ChrootFs;
  using ChrootFs::IsLeftOutOfDriveRoot;
};

// The filter has to translate an entry back to its live path before judging it; otherwise a copy
// mounted inside a protected folder would appear empty.
TEST(ChrootFsTest, EntriesOfAMountedCopyAreJudgedByTheirLivePaths) {
  test::TempFolder folder("fs_chroot_protected");
  const stdfs::path agent = folder.Get() / "agent";
  stdfs::create_directories(agent / "vss");
  for (const char* sub : {"registry", "common", "data", "cache"}) {
    stdfs::create_directories(folder.Get() / sub);
  }
  // These redirections come before the registry write and the list update, so both work on the
  // temporary folder and not on the settings of the machine.
  test::ScopedEnv registry(regstore::kRootVariable, (folder.Get() / "registry").string());
  test::ScopedEnv common(windows::kCommonDataRootVariable, (folder.Get() / "common").string());
  test::ScopedEnv data("XDG_DATA_HOME", (folder.Get() / "data").string());
  test::ScopedEnv cache("XDG_CACHE_HOME", (folder.Get() / "cache").string());
  ASSERT_TRUE(CreateRegistryString(kAgentRegistryKey, "DataFolder", agent.string()));
  // Has to follow the registry write, since the protected list is built from the DataFolder value
  // stored there.
  Environment::UpdateProtectedList();

  // The copy is mounted in the agent's own (protected) folder; its entries stand for the live ones.
  const Path root((agent / "vss").string());
  ChrootFsFilter fs(root, Path("/"));
  // Establishes the premise: taken literally, the path is protected. Without this the next check
  // could pass even if the filter never translated anything.
  EXPECT_TRUE(Environment::IsProtectedPath(root / "home"));
  EXPECT_FALSE(fs.IsLeftOutOfDriveRoot(root / "home"));
  // These stand for /proc and /swapfile on the live side, which stay excluded even when they are
  // seen through the copy.
  EXPECT_TRUE(fs.IsLeftOutOfDriveRoot(root / "proc"));
  EXPECT_TRUE(fs.IsLeftOutOfDriveRoot(root / "swapfile"));
  // The lists are shared state that outlives this test and would still name the temporary folder.
  // The checks above use EXPECT, so a failed one does not skip this reset.
  Environment::ProtectedPathChecker::ResetLists();
}

}  // namespace
}  // namespace zel
