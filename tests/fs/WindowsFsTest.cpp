// The local file system's own behaviour on Linux: opening modes, status records and their metadata JSON,
// listings, side files, faults and refusals, and the forms that act in a folder held by descriptor.

#include "crypto/EncryptedData.h"
#include "foundation/MemoryStream.h"
#include "fs/LocalFsTestSupport.h"
#include "fs/MemoryFs.h"
#include "os/Accounts.h"
#include "os/Drives.h"
#include "os/Environment.h"
#include "os/ProtectedPaths.h"
#include "os/Registry.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <set>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::FaultInjectingFs;
using test::ReadRaw;
using test::TempFolder;
using test::WriteRaw;

constexpr std::int64_t kMtime = 1700000000;
const std::string kNonUtf8Name("caf\xE9", 4);

// A folder with every kind of entry a volume holds: a file, a folder, links to both, a dangling link, a FIFO, a
// file whose name is not UTF-8 and a sparse file.
class LocalTree {
 public:
  LocalTree() {
    WriteRaw(At("file"), "old content");
    ::chmod(At("file").c_str(), 0640);
    SetMtime("file", kMtime);
    stdfs::create_directory(At("dir"));
    stdfs::create_symlink("file", At("link-file"));
    stdfs::create_directory_symlink("dir", At("link-dir"));
    stdfs::create_symlink("nowhere", At("dangling"));
    EXPECT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
    WriteRaw(At(kNonUtf8Name), "latin-1 name");
    { std::ofstream sparse(At("sparse"), std::ios::binary); }
    stdfs::resize_file(At("sparse"), 1ull << 30);
  }

  stdfs::path At(const std::string& name) const { return mFolder.Get() / name; }
  Path PathOf(const std::string& name) const { return Path(At(name).string()); }
  Path Root() const { return Path(mFolder.Get().string()); }
  static std::set<std::string> Names() {
    return {"file", "dir", "link-file", "link-dir", "dangling", "fifo", kNonUtf8Name, "sparse"};
  }
  void SetMtime(const std::string& name, std::int64_t seconds) const {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, At(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

 private:
  TempFolder mFolder{"fs_tree"};
};

std::string ReadAllText(AbstractFs& fs, const Path& path) {
  std::string text;
  fs.ReadAll(path, text);
  return text;
}

TEST(WindowsFsTest, OpenModes) {
  struct Row {
    const char* name;
    int mode;
    const char* entry;
    std::optional<ExCode::Type> error;                 // nothing: the open succeeds
    std::function<void(const LocalTree&)> afterwards;  // what the disk holds after the open (and a close)
  };
  const auto untouched = [](const LocalTree& tree) {
    EXPECT_EQ(ReadRaw(tree.At("file")), "old content");
    EXPECT_TRUE(stdfs::is_symlink(tree.At("link-file")));
    EXPECT_TRUE(stdfs::is_directory(tree.At("dir")));
  };
  const auto absent = [](const char* name) {
    return [name](const LocalTree& tree) { EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree.At(name)))); };
  };
  const Row rows[] = {
      {"read never creates", AccessMode::Read, "missing", ExCode::FileNotFound, absent("missing")},
      {"backup read never creates", AccessMode::ReadForBackup, "missing", ExCode::FileNotFound, absent("missing")},
      {"read a file", AccessMode::Read, "file", std::nullopt, untouched},
      {"read follows a link", AccessMode::Read, "link-file", std::nullopt, untouched},
      {"read through a dangling link", AccessMode::Read, "dangling", ExCode::FileNotFound, absent("nowhere")},
      {"backup read refuses a link", AccessMode::ReadForBackup, "link-file", ExCode::OpenFailed, untouched},
      {"read refuses a FIFO", AccessMode::Read, "fifo", ExCode::OpenFailed, untouched},
      {"backup read refuses a FIFO", AccessMode::ReadForBackup, "fifo", ExCode::OpenFailed, untouched},
      {"read refuses a folder", AccessMode::Read, "dir", ExCode::OpenFailed, untouched},
      {"write starts empty", AccessMode::Write, "file", std::nullopt,
       [](const LocalTree& tree) { EXPECT_EQ(ReadRaw(tree.At("file")), ""); }},
      {"write replaces a link, not its target", AccessMode::Write, "link-file", std::nullopt,
       [](const LocalTree& tree) {
         EXPECT_FALSE(stdfs::is_symlink(tree.At("link-file")));
         EXPECT_EQ(ReadRaw(tree.At("link-file")), "");
         EXPECT_EQ(ReadRaw(tree.At("file")), "old content");
       }},
      {"write refuses a folder", AccessMode::Write, "dir", ExCode::OpenFailed, untouched},
      {"write into a missing folder", AccessMode::Write, "no/file", ExCode::OpenFailed, untouched},
      {"read-write creates", AccessMode::ReadWrite, "new", std::nullopt,
       [](const LocalTree& tree) { EXPECT_EQ(ReadRaw(tree.At("new")), ""); }},
      {"read-write keeps the content", AccessMode::ReadWrite, "file", std::nullopt, untouched},
      {"read-write refuses a link", AccessMode::ReadWrite, "link-file", ExCode::OpenFailed, untouched},
      {"read-write refuses a FIFO", AccessMode::ReadWrite, "fifo", ExCode::OpenFailed, untouched},
      {"unknown mode", 4, "new", ExCode::NotSupported, absent("new")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LocalTree tree;
    WindowsFs fs(tree.Root());
    const std::size_t descriptors = test::OpenDescriptors();
    if (row.error) {
      test::ExpectError([&] { fs.Open(tree.PathOf(row.entry), static_cast<AccessMode::Type>(row.mode)); }, *row.error);
    } else {
      const AbstractFileRefPtr ref = fs.Open(tree.PathOf(row.entry), static_cast<AccessMode::Type>(row.mode));
      EXPECT_TRUE(ref->IsOpen());
      EXPECT_EQ(ref->GetPath(), tree.PathOf(row.entry));
      EXPECT_EQ(ref->GetAccessMode(), row.mode);
      fs.Close(ref);
    }
    EXPECT_EQ(test::OpenDescriptors(), descriptors);
    row.afterwards(tree);
  }
}

TEST(WindowsFsTest, OpenFailuresSayWhichFile) {
  LocalTree tree;
  WindowsFs fs(tree.Root());
  test::ExpectError([&] { fs.Open(tree.PathOf("fifo"), AccessMode::ReadForBackup); }, ExCode::OpenFailed,
                    "GetLastError(Not a regular file) Cannot open file \"" + tree.At("fifo").string() + "\"");
  test::ExpectError([&] { fs.Open(tree.PathOf("missing"), AccessMode::Read); }, ExCode::FileNotFound,
                    "GetLastError(No such file or directory) Cannot open file \"" + tree.At("missing").string() + "\"");
}

TEST(WindowsFsTest, StatRecordsEveryKindOfEntry) {
  LocalTree tree;
  WindowsFs fs(tree.Root());
  struct Row {
    const char* entry;
    bool directory, symlink;
    const char* mime;
    const char* target;
  };
  const Row rows[] = {
      {"file", false, false, "application/x-file", ""},
      {"dir", true, false, "application/x-directory", ""},
      {"link-file", false, true, "application/x-symlink-file", "file"},
      {"link-dir", true, true, "application/x-symlink-directory", "dir"},
      {"dangling", false, true, "application/x-symlink-file", "nowhere"},
      {"fifo", false, false, "application/x-file", ""},
      {"sparse", false, false, "application/x-file", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    FileStat stat;
    ASSERT_TRUE(fs.Stat(tree.PathOf(row.entry), stat));
    EXPECT_EQ(stat.mIsDirectory, row.directory);
    EXPECT_EQ(stat.mIsSymlink, row.symlink);
    EXPECT_FALSE(stat.mIsJunction);
    EXPECT_EQ(stat.mMimeType, row.mime);
    EXPECT_EQ(stat.mAttributes.mTarget, row.target);
    EXPECT_EQ(stat.mPath, tree.PathOf(row.entry));
    EXPECT_EQ(stat.mAttributeMask, 0x1BE7u);
    EXPECT_FALSE(stat.mAttributes.mHasWattr);
    EXPECT_EQ(stat.mAttributes.mWattr, 0u);
    EXPECT_TRUE(stat.mAttributes.mHasMode && stat.mAttributes.mHasUid && stat.mAttributes.mHasGid);
    EXPECT_EQ(stat.mAttributes.mUid, ::getuid());
    EXPECT_TRUE(stat.mMd5.empty());
  }
  FileStat stat;
  ASSERT_TRUE(fs.Stat(tree.PathOf("sparse"), stat));
  EXPECT_EQ(stat.mSize, 1ull << 30);
  ASSERT_TRUE(fs.Stat(tree.PathOf(kNonUtf8Name), stat));
  EXPECT_EQ(stat.mPath.ToString(), tree.At(kNonUtf8Name).string());
  EXPECT_EQ(stat.mSize, 12u);
  ASSERT_TRUE(fs.Stat(tree.PathOf("file"), stat));
  EXPECT_EQ(stat.mAttributes.mMode, 0100640u);
  EXPECT_EQ(stat.mAttributes.mMtime, kMtime);

  // The root of the file system is a folder like any other; a missing path is no error.
  ASSERT_TRUE(fs.Stat(Path("/"), stat));
  EXPECT_TRUE(stat.mIsDirectory);
  EXPECT_FALSE(fs.Stat(tree.PathOf("missing"), stat));
  EXPECT_FALSE(fs.Stat(tree.PathOf("file/below a file"), stat));
}

TEST(WindowsFsTest, MetadataJsonIsExactAndRoundTripsUnchanged) {
  LocalTree tree;
  WindowsFs fs(tree.Root());
  struct statx raw {};
  ASSERT_EQ(::statx(AT_FDCWD, tree.At("file").c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &raw), 0);
  const std::string ctime =
      (raw.stx_mask & STATX_BTIME) != 0 ? "\"ctime\":" + std::to_string(raw.stx_btime.tv_sec) + "," : "";
  FileStat file;
  ASSERT_TRUE(fs.Stat(tree.PathOf("file"), file));
  EXPECT_EQ(file.mAttributes.ToJson(), "{\"mode\":33184,\"uid\":" + std::to_string(raw.stx_uid) +
                                           ",\"gid\":" + std::to_string(raw.stx_gid) + "," + ctime +
                                           "\"mtime\":1700000000,\"target\":\"\"}");
  EXPECT_EQ(file.mAttributes.mHasCtime, !ctime.empty());

  tree.SetMtime("dangling", 4102444800);  // beyond 2038
  for (const std::string& name : LocalTree::Names()) {
    SCOPED_TRACE(name);
    FileStat live;
    ASSERT_TRUE(fs.Stat(tree.PathOf(name), live));
    const BasicFileAttributes stored(live.mAttributes.ToJson());
    EXPECT_TRUE(stored.EqualsForFile(live.mAttributes));
    EXPECT_TRUE(stored.EqualsForDirectory(live.mAttributes));
  }
  FileStat dangling;
  ASSERT_TRUE(fs.Stat(tree.PathOf("dangling"), dangling));
  EXPECT_NE(dangling.mAttributes.ToJson().find("\"mtime\":4102444800,\"target\":\"nowhere\"}"), std::string::npos);

  // A change the backup must see: the modification time.
  FileStat before;
  ASSERT_TRUE(fs.Stat(tree.PathOf("file"), before));
  tree.SetMtime("file", kMtime + 1);
  FileStat after;
  ASSERT_TRUE(fs.Stat(tree.PathOf("file"), after));
  EXPECT_FALSE(BasicFileAttributes(before.mAttributes.ToJson()).EqualsForFile(after.mAttributes));
}

// The change stamp: both times at full precision, as the kernel reports them, in Stat and in a listing alike; the
// inode number only for a regular file, and only on a file system that keeps the numbers (local disks, tmpfs).
TEST(WindowsFsTest, TheChangeStampCarriesFullTimesAndARegularFilesInode) {
  LocalTree tree;
  const struct timespec times[2] = {{kMtime, 123456789}, {kMtime, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tree.At("file").c_str(), times, 0), 0);
  struct stat raw {};
  ASSERT_EQ(::stat(tree.At("file").c_str(), &raw), 0);
  struct statfs volume {};
  ASSERT_EQ(::statfs(tree.At("file").c_str(), &volume), 0);
  const bool keepsInodes = volume.f_type == 0xEF53 || volume.f_type == 0x58465342 || volume.f_type == 0x9123683E ||
                           volume.f_type == 0x01021994;
  WindowsFs fs(tree.Root());
  std::vector<FileStat> entries;
  fs.ListDirectory(tree.Root(), entries);
  for (const FileStat& entry : entries) {
    SCOPED_TRACE(entry.mPath.ToString());
    FileStat stat;
    ASSERT_TRUE(fs.Stat(entry.mPath, stat));
    EXPECT_TRUE(stat.mChange.mtimeNs && stat.mChange.ctimeNs);
    EXPECT_EQ(entry.mChange.mtimeNs, stat.mChange.mtimeNs);
    EXPECT_EQ(entry.mChange.ctimeNs, stat.mChange.ctimeNs);
    EXPECT_EQ(entry.mChange.inode, stat.mChange.inode);
    EXPECT_EQ(entry.mChange.device, stat.mChange.device);
    const std::string name = entry.mPath.GetLeaf();
    if (name != "file" && name != "sparse" && name != kNonUtf8Name) {
      EXPECT_EQ(stat.mChange.inode, 0u);  // folders, links and the FIFO
    }
    if (name == "file") {
      EXPECT_EQ(stat.mChange.mtimeNs, kMtime * 1000000000 + 123456789);
      EXPECT_EQ(stat.mChange.ctimeNs, std::int64_t{raw.st_ctim.tv_sec} * 1000000000 + raw.st_ctim.tv_nsec);
      EXPECT_EQ(stat.mChange.inode, keepsInodes ? raw.st_ino : 0u);
      EXPECT_EQ(stat.mChange.device, keepsInodes ? raw.st_dev : 0u);
    }
  }

  // A modification time beyond what nanoseconds since 1970 hold (the year 2286; archive tools set such times)
  // leaves the status-change time in the stamp.
  const struct timespec far[2] = {{10000000000, 0}, {10000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tree.At("file").c_str(), far, 0), 0);
  ASSERT_EQ(::stat(tree.At("file").c_str(), &raw), 0);
  if (raw.st_mtim.tv_sec != 10000000000) {
    GTEST_SKIP() << "the file system of the test's folder does not keep a time beyond 2262";
  }
  FileStat farStat;
  ASSERT_TRUE(fs.Stat(tree.PathOf("file"), farStat));
  EXPECT_FALSE(farStat.mChange.mtimeNs);
  EXPECT_EQ(farStat.mChange.ctimeNs, std::int64_t{raw.st_ctim.tv_sec} * 1000000000 + raw.st_ctim.tv_nsec);
}

// A real file system of whole seconds: ext4 made with 128-byte inodes keeps no sub-second part in its times. The
// stamps that Stat, a listing and an open reference give there carry whole seconds, and one read 0.35 s after its
// status changed is kept early, so that the next backup reads the file again, while one read after its second and a
// tick is kept as it is. It needs root and a loop device, and skips, saying why, where it cannot mount the image; the
// backup tests guard the rule through their file system's status seam wherever they run.
TEST(WindowsFsTest, OnExt4With128ByteInodesAStampIsTrustedOnlyAfterItsSecond) {
  TempFolder folder("fs_ext4_128");
  const stdfs::path image = folder.Get() / "ext4.img";
  const stdfs::path mountPoint = folder.Get() / "mnt";
  stdfs::create_directory(mountPoint);
  { std::ofstream created(image, std::ios::binary); }
  stdfs::resize_file(image, 4u << 20);
  const auto quoted = [](const stdfs::path& path) { return "'" + path.string() + "'"; };
  if (std::system(("mkfs.ext4 -q -F -I 128 " + quoted(image) + " >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "mkfs.ext4 could not make the image (e2fsprogs missing?)";
  }
  if (std::system(("mount -o loop " + quoted(image) + " " + quoted(mountPoint) + " >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "the image cannot be mounted here: a loop mount needs root and a loop device";
  }
  const struct Unmount {
    std::string command;
    ~Unmount() { EXPECT_EQ(std::system(command.c_str()), 0) << command; }
  } unmount{"umount " + quoted(mountPoint)};

  WriteRaw(mountPoint / "file", "content");
  WindowsFs fs(Path(mountPoint.string()));
  const Path file((mountPoint / "file").string());
  FileStat stat;
  ASSERT_TRUE(fs.Stat(file, stat));
  std::vector<FileStat> entries;
  fs.ListDirectory(Path(mountPoint.string()), entries);
  const auto listed = std::find_if(entries.begin(), entries.end(),
                                   [](const FileStat& entry) { return entry.mPath.GetLeaf() == "file"; });
  ASSERT_NE(listed, entries.end());
  AbstractFileRefPtr ref = fs.Open(file, AccessMode::ReadForBackup);
  FileStat open;
  ASSERT_TRUE(fs.Stat(ref, open));
  fs.Close(ref);
  for (const FileStat* status : {&stat, &*listed, &open}) {
    const FileChangeStamp& stamp = status->mChange;
    ASSERT_TRUE(stamp.mtimeNs && stamp.ctimeNs);
    EXPECT_EQ(*stamp.ctimeNs % 1000000000, 0);
    EXPECT_EQ(stamp.Granularity(), 1000000000);
    const auto lookAt = [](std::int64_t moment) { return FileChangeStamp::Look{moment, moment, 0, 0}; };
    EXPECT_TRUE(stamp.ForStorage(lookAt(*stamp.ctimeNs + 350000000)).Differs(stamp));
    EXPECT_FALSE(stamp.ForStorage(lookAt(*stamp.ctimeNs + 1000000000 + FileChangeStamp::kRacyWindowNs)).Differs(stamp));
  }
}

TEST(WindowsFsTest, ListingsShowEveryEntryAsStatDoes) {
  LocalTree tree;
  WriteRaw(tree.At("file.meta.json"), "{}");  // side files are entries like any other here
  WindowsFs fs(tree.Root());
  std::vector<FileStat> entries{FileStat()};  // emptied first
  fs.ListDirectory(tree.Root(), entries);
  std::set<std::string> names;
  for (const FileStat& entry : entries) {
    names.insert(entry.mPath.GetLeaf());
    FileStat stat;
    ASSERT_TRUE(fs.Stat(entry.mPath, stat));
    SCOPED_TRACE(entry.mPath.ToString());
    EXPECT_EQ(entry.mIsDirectory, stat.mIsDirectory);
    EXPECT_EQ(entry.mIsSymlink, stat.mIsSymlink);
    EXPECT_EQ(entry.mMimeType, stat.mMimeType);
    EXPECT_EQ(entry.mSize, stat.mSize);
    EXPECT_EQ(entry.mAttributes.ToJson(), stat.mAttributes.ToJson());
    EXPECT_FALSE(entry.mIsEncrypted || entry.mIsMetadataFile);
  }
  std::set<std::string> expected = LocalTree::Names();
  expected.insert("file.meta.json");
  EXPECT_EQ(names, expected);
  EXPECT_EQ(fs.GetNumItemsInDirectory(tree.Root()), expected.size());
  // The working directory is the tree: the empty path counts its entries (it lists the drives).
  EXPECT_EQ(fs.GetNumItemsInDirectory(Path()), expected.size());

  for (const char* bad : {"file", "missing", "link-file"}) {
    SCOPED_TRACE(bad);
    const Exception e = test::ThrownError([&] { fs.ListDirectory(tree.PathOf(bad), entries); });
    EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::ListDirFailed);
    EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
    EXPECT_EQ(e.GetOriginatingDescription().rfind("Directory inaccessible: " + tree.At(bad).string(), 0), 0u);
    test::ExpectError([&] { fs.GetNumItemsInDirectory(tree.PathOf(bad)); }, ExCode::ListDirFailed);
  }
  // A link to a folder lists the folder.
  WriteRaw(tree.At("dir/inside"), "x");
  fs.ListDirectory(tree.PathOf("link-dir"), entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mPath, tree.PathOf("link-dir") / "inside");
}

TEST(WindowsFsTest, AListingThatFailsMidwayFailsWhole) {
  LocalTree tree;
  FaultInjectingFs fs(tree.Root());
  fs.failListingAfter = 3;
  std::vector<FileStat> entries;
  const Exception e = test::ThrownError([&] { fs.ListDirectory(tree.Root(), entries); });
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::InvalidArgument);
  EXPECT_EQ(e.GetOriginatingDescription(),
            "Directory listing failed: " + tree.Root().ToString() + " Last error message: Input/output error");
  EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
  FaultInjectingFs counting(tree.Root());
  counting.failListingAfter = 0;
  test::ExpectError([&] { counting.GetNumItemsInDirectory(tree.Root()); }, ExCode::InvalidArgument);
}

TEST(WindowsFsTest, TheEmptyPathListsTheDrives) {
  TempFolder folder("fs_drives");
  WindowsFs fs(Path(folder.Get().string()));
  std::vector<FileStat> drives;
  fs.ListDirectory(Path(), drives);
  std::vector<std::string> roots;
  windows::ListDrives(3, roots);
  ASSERT_FALSE(drives.empty());
  EXPECT_LE(drives.size(), roots.size());
  bool root = false;
  for (const FileStat& drive : drives) {
    SCOPED_TRACE(drive.mPath.ToString());
    root = root || drive.mPath == Path("/");
    EXPECT_TRUE(drive.mIsDirectory);
    EXPECT_EQ(drive.mMimeType, "application/folder");
    EXPECT_EQ(drive.mSize, 0u);
    EXPECT_EQ(drive.mAttributeMask, 0u);
    EXPECT_EQ(drive.mAttributes.mMtime, 0);
  }
  EXPECT_TRUE(root);
}

TEST(WindowsFsTest, ADriveRootLeavesProtectedEntriesOut) {
  TempFolder folder("fs_protected");
  const stdfs::path base = folder.Get();
  for (const char* sub : {"registry", "common", "data", "cache", "listed"}) {
    stdfs::create_directories(base / sub);
  }
  // Every folder the lists name lies in the temporary tree.
  test::ScopedEnv registry(regstore::kRootVariable, (base / "registry").string());
  test::ScopedEnv common(windows::kCommonDataRootVariable, (base / "common").string());
  test::ScopedEnv data("XDG_DATA_HOME", (base / "data").string());
  test::ScopedEnv cache("XDG_CACHE_HOME", (base / "cache").string());
  Environment::UpdateProtectedList();

  WindowsFs fs(Path(base.string()));
  std::vector<FileStat> entries;
  fs.ListDirectory(Path("/"), entries);
  EXPECT_EQ(fs.GetNumItemsInDirectory(Path("/")), entries.size());
  for (const FileStat& entry : entries) {
    EXPECT_FALSE(entry.IsProtected()) << entry.mPath;
  }
  // The system's folders are left out of "/"; a backup of "/" keeps /boot.
  std::set<std::string> names;
  for (const FileStat& entry : entries) {
    names.insert(entry.mPath.GetText());
  }
  for (const char* system : {"/proc", "/sys", "/dev", "/run"}) {
    EXPECT_EQ(names.count(system), 0u) << system;
  }
  if (stdfs::is_directory("/boot")) {
    EXPECT_EQ(names.count("/boot"), 1u);
  }
  EXPECT_LT(entries.size(), static_cast<std::size_t>(std::distance(stdfs::directory_iterator("/"), {})));
  // Below a drive root nothing is left out.
  stdfs::create_directory(base / "listed" / "proc");
  WriteRaw(base / "listed" / "swapfile", "");
  fs.ListDirectory(Path("listed"), entries);
  EXPECT_EQ(entries.size(), 2u);
  Environment::ProtectedPathChecker::ResetLists();
}

TEST(WindowsFsTest, SideFilesDecideWhatReadAllDecrypts) {
  const MasterKey key(true);
  const std::string plaintext = "the vault database, compressed";
  MemoryBuffer source(plaintext.data(), plaintext.size(), true, AbstractFs::kMaxWholeFileSize, true);
  MemoryBuffer item(512, AbstractFs::kMaxWholeFileSize, true);
  crypto::Encrypt(source, plaintext.size(), 0, key.Get().Get(), item, true);
  const std::string ciphertext = item.ToString();

  struct Row {
    const char* name;
    std::optional<std::string> sideFile;
    std::optional<ExCode::Type> error;
    bool decrypted;
  };
  const Row rows[] = {
      {"marked encrypted", R"({"Encrypted":true})", std::nullopt, true},
      {"marked plain", R"({"Encrypted":false})", std::nullopt, false},
      {"other members only", R"({"Compressed":true})", std::nullopt, false},
      {"no side file", std::nullopt, std::nullopt, false},
      {"not a boolean", R"({"Encrypted":"yes"})", ExCode::MalformedData, false},
      {"not an object", R"([true])", ExCode::MalformedData, false},
      {"not JSON", "Encrypted: yes", ExCode::MalformedData, false},
      {"nested too deep", R"({"Encrypted":true,"x":)" + std::string(100, '[') + std::string(100, ']') + "}",
       ExCode::MalformedData, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder("fs_side");
    WindowsFs fs(Path(folder.Get().string()));
    fs.SetMasterKey(key);
    WriteRaw(folder.Get() / "a.bin", ciphertext);
    if (row.sideFile) {
      WriteRaw(folder.Get() / "a.bin.meta.json", *row.sideFile);
    }
    const std::size_t descriptors = test::OpenDescriptors();
    if (row.error) {
      test::ExpectError([&] { fs.IsEncrypted(Path((folder.Get() / "a.bin").string())); }, *row.error);
      EXPECT_EQ(test::ThrownError([&] { ReadAllText(fs, Path("a.bin")); }).GetOriginatingErrorCode(), *row.error);
    } else {
      EXPECT_EQ(ReadAllText(fs, Path("a.bin")), row.decrypted ? plaintext : ciphertext);
    }
    EXPECT_EQ(test::OpenDescriptors(), descriptors);
  }
}

TEST(WindowsFsTest, EncryptedReadsFailWithoutKeyOrWhenCutShort) {
  const MasterKey key(true);
  const std::string plaintext(100000, 'p');
  MemoryBuffer source(plaintext.data(), plaintext.size(), true, AbstractFs::kMaxWholeFileSize, true);
  MemoryBuffer item(512, AbstractFs::kMaxWholeFileSize, true);
  crypto::Encrypt(source, plaintext.size(), 0, key.Get().Get(), item, true);
  TempFolder folder("fs_cut");
  WriteRaw(folder.Get() / "a.bin", item.ToString());
  WriteRaw(folder.Get() / "a.bin.meta.json", R"({"Encrypted":true})");

  FaultInjectingFs fs(Path(folder.Get().string()));
  const std::size_t descriptors = test::OpenDescriptors();
  std::string out;
  const Exception noKey = test::ThrownError([&] { fs.ReadAll(Path("a.bin"), out); });
  EXPECT_EQ(noKey.GetOriginatingErrorCode(), ExCode::MissingKey);
  EXPECT_EQ(noKey.GetOriginatingDescription(), "Missing decryption key");
  EXPECT_EQ(fs.closes, 1);
  EXPECT_EQ(test::OpenDescriptors(), descriptors);

  // The file loses its trailer and the end of its body: the bytes that did arrive were never checked.
  fs.SetMasterKey(key);
  stdfs::resize_file(folder.Get() / "a.bin", 50000);
  const Exception cut = test::ThrownError([&] { fs.ReadAll(Path("a.bin"), out); });
  EXPECT_EQ(cut.GetOriginatingErrorCode(), ExCode::IntegrityCheck);
  EXPECT_EQ(fs.closes, 2);
  EXPECT_EQ(test::OpenDescriptors(), descriptors);
}

// Two whole-file writes into one new folder (a backup's first bundles, uploaded side by side) both find the folder
// missing; the one that makes it second must not fail for finding it made.
TEST(WindowsFsTest, AWholeFileWriteTakesTheFolderAnotherWriterMadeMeanwhile) {
  class RacedFs : public WindowsFs {
   public:
    using WindowsFs::WindowsFs;
    void MakeDir(const Path& path) override {
      ::mkdir(path.ToString().c_str(), 0755);  // the other writer, a moment earlier
      WindowsFs::MakeDir(path);
    }
  };
  TempFolder folder("fs_raced_folder");
  const stdfs::path root = folder.Get();
  RacedFs fs(Path(root.string()));
  MemoryBuffer bytes("bundle", true, false);
  MemoryStream source(bytes);
  fs.WriteAll(Path("BACKUPS/v/BUNDLES/0000000001"), source, false);
  EXPECT_EQ(ReadRaw(root / "BACKUPS/v/BUNDLES/0000000001"), "bundle");

  // What stands in the way is not a folder: that still fails.
  WriteRaw(root / "plain", "a file");
  MemoryStream again(bytes);
  test::ExpectError([&] { fs.WriteAll(Path("plain/sub/f"), again, false); }, ExCode::MakeDirFailed);
}

TEST(WindowsFsTest, WholeFileWritesKeepTheSideFileTrue) {
  TempFolder folder("fs_write");
  const stdfs::path root = folder.Get();
  WindowsFs fs(Path(root.string()));
  MemoryBuffer bytes("ciphertext really", true, false);

  MemoryStream first(bytes);
  WriteRaw(root / "x.gz.meta.json", R"({"Encrypted":false,"Old":1})");
  fs.WriteAll(Path("x.gz"), first, true);
  EXPECT_EQ(ReadRaw(root / "x.gz"), "ciphertext really");
  EXPECT_EQ(ReadRaw(root / "x.gz.meta.json"), R"({"Encrypted":true})");
  EXPECT_EQ(stdfs::status(root / "x.gz.meta.json").permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);

  MemoryStream second(bytes);
  fs.WriteAll(Path("x.gz"), second, false);
  EXPECT_FALSE(stdfs::exists(root / "x.gz.meta.json"));

  MemoryStream nested(bytes);
  fs.WriteAll(Path("new/deep/f.bin"), nested, false);
  EXPECT_EQ(ReadRaw(root / "new/deep/f.bin"), "ciphertext really");

  WriteRaw(root / "m.meta.json", "keep me");
  test::ExpectError([&] { fs.WriteMetadata(Path((root / "m").string()), true); }, ExCode::AlreadyExists,
                    "Metadata filename in use");
  EXPECT_EQ(ReadRaw(root / "m.meta.json"), "keep me");
  EXPECT_EQ(LocalFs::GetMetadataPath(Path("/v/a.bin")), Path("/v/a.bin.meta.json"));
  EXPECT_TRUE(LocalFs::IsMetadataFile(Path("/v/a.bin.meta.json")));
  EXPECT_FALSE(LocalFs::IsMetadataFile(Path("/v/A.BIN.META.JSON")));

  // A FIFO in the side file's place is no side file, and is never waited on (the reader would wait for a writer).
  WriteRaw(root / "user-file", "x");
  ASSERT_EQ(::mkfifo((root / "user-file.meta.json").c_str(), 0600), 0);
  FileStat userFile;
  ASSERT_TRUE(fs.Stat(Path("user-file"), userFile));
  EXPECT_FALSE(userFile.mIsEncrypted);

  // Nor is a link, whatever it leads to (a FIFO, a file that says "encrypted"), or a file too large to be one: the
  // probe never reads more than a side file holds.
  WriteRaw(root / "elsewhere.json", R"({"Encrypted":true})");
  stdfs::create_symlink(root / "elsewhere.json", root / "linked.meta.json");
  WriteRaw(root / "linked", "x");
  stdfs::create_symlink(root / "user-file.meta.json", root / "linked-fifo.meta.json");
  WriteRaw(root / "linked-fifo", "x");
  WriteRaw(root / "huge.meta.json", R"({"Encrypted":true})" + std::string(LocalFs::kMaxMetadataSize, ' '));
  WriteRaw(root / "huge", "x");
  for (const char* name : {"linked", "linked-fifo", "huge"}) {
    SCOPED_TRACE(name);
    FileStat stat;
    ASSERT_TRUE(fs.Stat(Path(name), stat));
    EXPECT_FALSE(stat.mIsEncrypted);
  }
  // A side file of the agent's own still counts.
  WriteRaw(root / "small.meta.json", R"({"Encrypted":true})");
  WriteRaw(root / "small", "x");
  FileStat small;
  ASSERT_TRUE(fs.Stat(Path("small"), small));
  EXPECT_TRUE(small.mIsEncrypted);
  // A folder has no side file: the file beside it that would name one is the user's, and a folder is not encrypted.
  stdfs::create_directory(root / "folder");
  WriteRaw(root / "folder.meta.json", R"({"Encrypted":true})");
  FileStat folderStat;
  ASSERT_TRUE(fs.Stat(Path("folder"), folderStat));
  EXPECT_TRUE(folderStat.mIsDirectory);
  EXPECT_FALSE(folderStat.mIsEncrypted);

  // A file deleted through the file system takes its side file along.
  WriteRaw(root / "gone.meta.json", R"({"Encrypted":true})");
  WriteRaw(root / "gone", "x");
  fs.Delete(Path("gone"));
  EXPECT_FALSE(stdfs::exists(root / "gone.meta.json"));
}

TEST(WindowsFsTest, AWholeFileWriteReplacesTheOldFileOnlyWhenComplete) {
  TempFolder folder("fs_replace");
  const stdfs::path root = folder.Get();
  FaultInjectingFs fs(Path(root.string()));
  WriteRaw(root / "f", "old content");
  WriteRaw(root / "f.meta.json", R"({"Encrypted":true})");
  const auto names = [&] {
    std::set<std::string> found;
    for (const auto& entry : stdfs::directory_iterator(root)) {
      found.insert(entry.path().filename().string());
    }
    return found;
  };

  // The disk fills up half way: the old file and its side file are as they were, and no temporary is left.
  fs.failWriteAt = 1;
  MemoryBuffer bytes("new content", true, false);
  MemoryStream source(bytes);
  test::ExpectError([&] { fs.WriteAll(Path("f"), source, false); }, ExCode::Rethrown);
  EXPECT_EQ(ReadRaw(root / "f"), "old content");
  EXPECT_EQ(ReadRaw(root / "f.meta.json"), R"({"Encrypted":true})");
  EXPECT_EQ(names(), (std::set<std::string>{"f", "f.meta.json"}));

  // Complete, it takes the name in one step.
  fs.failWriteAt = 0;
  MemoryStream again(bytes);
  fs.WriteAll(Path("f"), again, false);
  EXPECT_EQ(ReadRaw(root / "f"), "new content");
  EXPECT_EQ(names(), (std::set<std::string>{"f"}));
}

// What a killed whole-file write leaves behind: its temporary. Once stale, a file of exactly that form goes;
// a file of any other name, or of that name but no regular file, or one still being written, stays.
TEST(WindowsFsTest, TemporariesOfKilledWritesGoOnceStaleAndNothingElseDoes) {
  TempFolder folder("fs_stale");
  const stdfs::path root = folder.Get();
  struct RecordingFs : FaultInjectingFs {
    using FaultInjectingFs::FaultInjectingFs;
    AbstractFileRefPtr Open(const Path& path, AccessMode::Type mode) override {
      opened.push_back(path.GetLeaf());
      return FaultInjectingFs::Open(path, mode);
    }
    std::vector<std::string> opened;
  } fs(Path(root.string()));

  // The temporary a write really uses, left as a kill would leave it.
  fs.failWriteAt = 1;
  MemoryBuffer bytes("bundle bytes", true, false);
  MemoryStream source(bytes);
  test::ExpectError([&] { fs.WriteAll(Path("00000000012"), source, false); }, ExCode::Rethrown);
  ASSERT_EQ(fs.opened.size(), 1u);
  const std::string killed = fs.opened[0];
  EXPECT_TRUE(LocalFs::IsWriteTemporaryName(killed)) << killed;

  const auto stale = stdfs::file_time_type::clock::now() - std::chrono::hours(25);
  const struct {
    std::string name;
    bool temporary;  // of the form of a write's temporary
    bool old;
  } rows[] = {
      {killed, true, true},
      {".0000000003.0123456789abcdef.partial", true, true},
      {".a.b.0123456789abcdef.partial", true, true},
      {"." + std::string(64, 'n') + ".0123456789abcdef.partial", true, true},
      {".0000000004.0123456789abcdef.partial", true, false},  // may be a write still going on
      {".0000000003.0123456789ABCDEF.partial", false, true},
      {".0000000003.0123456789abcde.partial", false, true},
      {".0000000003.0123456789abcdef0.partial", false, true},
      {"0000000003.0123456789abcdef.partial", false, true},
      {".0000000003.0123456789abcdef.partial.kept", false, true},
      {".0000000003.0123456789abcdef.Partial", false, true},
      {"..0123456789abcdef.partial", false, true},
      {"." + std::string(65, 'n') + ".0123456789abcdef.partial", false, true},
      {"0000000003", false, true},
  };
  for (const auto& row : rows) {
    WriteRaw(root / row.name, "half");
    if (row.old) {
      stdfs::last_write_time(root / row.name, stale);
    }
  }
  stdfs::create_directory(root / ".d.0123456789abcdef.partial");
  stdfs::last_write_time(root / ".d.0123456789abcdef.partial", stale);
  stdfs::create_symlink(root / "0000000003", root / ".l.0123456789abcdef.partial");
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / ".l.0123456789abcdef.partial").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  EXPECT_EQ(fs.RemoveStaleTemporaries(Path(root.string())), 4u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(LocalFs::IsWriteTemporaryName(row.name), row.temporary);
    EXPECT_EQ(stdfs::exists(root / row.name), !(row.temporary && row.old));
  }
  EXPECT_TRUE(stdfs::is_directory(root / ".d.0123456789abcdef.partial"));
  EXPECT_TRUE(stdfs::is_symlink(root / ".l.0123456789abcdef.partial"));
  EXPECT_EQ(fs.RemoveStaleTemporaries(Path((root / "missing").string())), 0u);
}

TEST(WindowsFsTest, CopyFromAnotherFileSystemIsPlain) {
  TempFolder folder("fs_copy");
  WindowsFs fs(Path(folder.Get().string()));
  test::MemoryFs store;
  store.entries["/work/archive"].data = "downloaded bytes";
  WriteRaw(folder.Get() / "db.gz", "older and longer content");
  WriteRaw(folder.Get() / "db.gz.meta.json", R"({"Encrypted":true})");
  fs.WriteAll(store, Path("archive"), Path((folder.Get() / "db.gz").string()));
  EXPECT_EQ(ReadRaw(folder.Get() / "db.gz"), "downloaded bytes");
  EXPECT_FALSE(stdfs::exists(folder.Get() / "db.gz.meta.json"));
  // No folder is made for the copy.
  test::ExpectError([&] { fs.WriteAll(store, Path("archive"), Path((folder.Get() / "no/db.gz").string())); },
                    ExCode::OpenFailed);
}

TEST(WindowsFsTest, FailedTransfersCloseTheirFile) {
  TempFolder folder("fs_faults");
  const stdfs::path root = folder.Get();
  FaultInjectingFs fs(Path(root.string()));
  const std::size_t descriptors = test::OpenDescriptors();

  // A full disk on the first write: the file is closed, the old side file stays.
  WriteRaw(root / "f.meta.json", R"({"Encrypted":true})");
  fs.failWriteAt = 1;
  MemoryBuffer bytes("data", true, false);
  MemoryStream source(bytes);
  const Exception full = test::ThrownError([&] { fs.WriteAll(Path("f"), source, false); });
  EXPECT_EQ(full.GetOriginatingErrorCode(), ExCode::OsCallFailed);
  EXPECT_EQ(full.GetErrorCode(), ExCode::Rethrown);
  EXPECT_EQ(fs.closes, 1);
  EXPECT_EQ(ReadRaw(root / "f.meta.json"), R"({"Encrypted":true})");
  EXPECT_EQ(test::OpenDescriptors(), descriptors);

  // A refused open (what an unreadable file gives a user without the right): nothing to close.
  WriteRaw(root / "secret", "x");
  fs.refuseOpen = (root / "secret").string();
  std::string text;
  test::ExpectError([&] { fs.ReadAll(Path("secret"), text); }, ExCode::OpenFailed);
  EXPECT_EQ(fs.closes, 1);

  // A read that fails on the way: closed, then the failure with its frame.
  WriteRaw(root / "dir-like", "");
  struct FailingRead : FaultInjectingFs {
    using FaultInjectingFs::FaultInjectingFs;
    using FaultInjectingFs::Read;
    std::uint64_t Read(AbstractFileRefPtr, BinaryStream&, std::uint64_t, std::uint64_t) override {
      throw std::runtime_error("disk went away");
    }
  } failing(Path(root.string()));
  const Exception read = test::ThrownError([&] { failing.ReadAll(Path("dir-like"), text); });
  EXPECT_EQ(read.GetOriginatingErrorCode(), ExCode::ReadFailed);
  EXPECT_EQ(read.GetOriginatingDescription(), "disk went away");
  EXPECT_EQ(failing.closes, 1);
  EXPECT_EQ(test::OpenDescriptors(), descriptors);
}

TEST(WindowsFsTest, ReferencesAndOffsets) {
  LocalTree tree;
  WindowsFs fs(tree.Root());
  // Through a link the open file is the target: its size, not the link's.
  AbstractFileRefPtr ref = fs.Open(tree.PathOf("link-file"), AccessMode::Read);
  FileStat stat;
  ASSERT_TRUE(fs.Stat(ref, stat));
  EXPECT_EQ(stat.mSize, 11u);
  EXPECT_EQ(fs.GetFileSize(ref), 11u);
  fs.Close(ref);
  EXPECT_FALSE(ref->IsOpen());
  test::ExpectError([&] { fs.Close(ref); }, ExCode::CloseFailed, "could not close " + tree.At("link-file").string());

  EXPECT_EQ(fs.GetFileSize(tree.PathOf("link-file")), 11u);
  EXPECT_EQ(fs.GetFileSize(tree.PathOf("sparse")), 1ull << 30);
  test::ExpectError([&] { fs.GetFileSize(tree.PathOf("missing")); }, ExCode::FileNotFound, "No such file or directory");
  std::string text;
  test::ExpectError([&] { fs.ReadAll(tree.PathOf("missing"), text); }, ExCode::FileNotFound);

  // 64-bit offsets, far beyond 4 GiB, in a sparse file.
  const std::uint64_t far = 5ull << 30;
  ref = fs.Open(tree.PathOf("big"), AccessMode::ReadWrite);
  fs.Write(ref, std::string("XYZ"), far);
  fs.Write(ref, std::string("!"), AbstractFs::kCurrentPosition);
  MemoryBuffer buffer(512, 1024, false);
  MemoryStream out(buffer);
  EXPECT_EQ(fs.Read(ref, out, 10, far + 1), 3u);
  EXPECT_EQ(out.GetBufferAsString(), "YZ!");
  EXPECT_EQ(fs.GetFileSize(ref), far + 4);
  fs.Close(ref);

  // Long paths need no special form.
  const std::string longName(200, 'n');
  stdfs::create_directories(tree.At(longName) / longName);
  const Path deep = tree.PathOf(longName) / longName.c_str() / "f";
  fs.WriteAll(deep, std::string("deep"));
  EXPECT_EQ(ReadAllText(fs, deep), "deep");
  ASSERT_TRUE(fs.Stat(deep, stat));
  EXPECT_EQ(stat.mPath, deep);
}

// An open reference's status is the open file's own: what was read through it is that file's, whatever its path
// names by now (another file renamed into its place, or nothing at all).
TEST(WindowsFsTest, TheStatusOfAnOpenReferenceIsTheOpenFilesOwn) {
  LocalTree tree;
  WindowsFs fs(tree.Root());
  AbstractFileRefPtr ref = fs.Open(tree.PathOf("file"), AccessMode::ReadForBackup);
  WriteRaw(tree.At("other"), "another file, of another size");
  stdfs::rename(tree.At("other"), tree.At("file"));
  struct stat raw {};
  ASSERT_EQ(::fstat(static_cast<int>(ref->GetHandle()), &raw), 0);
  for (const bool unlinked : {false, true}) {
    SCOPED_TRACE(unlinked ? "its path names nothing" : "another file took its path");
    if (unlinked) {
      stdfs::remove(tree.At("file"));
    }
    FileStat open;
    ASSERT_TRUE(fs.Stat(ref, open));
    EXPECT_EQ(open.mPath, tree.PathOf("file"));
    EXPECT_EQ(open.mSize, 11u);
    EXPECT_EQ(open.mAttributes.mMode & 07777, 0640u);
    EXPECT_EQ(open.mAttributes.mMtime, kMtime);
    EXPECT_EQ(open.mChange.mtimeNs, kMtime * 1000000000);
    EXPECT_EQ(open.mChange.ctimeNs, std::int64_t{raw.st_ctim.tv_sec} * 1000000000 + raw.st_ctim.tv_nsec);
    EXPECT_TRUE(open.mChange.inode == 0 || open.mChange.inode == raw.st_ino);
  }
  fs.Close(ref);
}

TEST(WindowsFsTest, VolumeSizesAndLabels) {
  TempFolder folder("fs_volume");
  WindowsFs fs(Path(folder.Get().string()));
  FileSystemStat sizes;
  fs.StatFs(Path(folder.Get().string()), sizes);
  EXPECT_GT(sizes.mTotalSize, 0u);
  EXPECT_LE(sizes.mUsedSize, sizes.mTotalSize);
  EXPECT_NO_THROW(fs.GetFileSystemLabel());
  EXPECT_NO_THROW(fs.GetFileSystemLabel(Path("/")));
  test::ExpectError([&] { fs.StatFs(Path("/no/such/place"), sizes); }, ExCode::OsCallFailed);
  test::ExpectError([&] { fs.GetFileSystemLabel(Path("/no/such/place")); }, ExCode::OsCallFailed,
                    "GetVolumeInformation failed with No such file or directory (2)");

  // The room left on a held folder's volume, in one query: what statvfs tells of its path (the free bytes a user
  // without privileges may fill), read in the same moment as far as nothing else writes there.
  const int held = fs.OpenFolder(Path(folder.Get().string()));
  AbstractFs::VolumeSpace space;
  ASSERT_TRUE(fs.GetVolumeSpaceAt(held, Path(folder.Get().string()), space));
  struct statvfs byPath {};
  ASSERT_EQ(::statvfs(folder.Get().c_str(), &byPath), 0);
  EXPECT_EQ(space.totalInodes, byPath.f_files);
  EXPECT_GT(space.freeBytes, 0u);
  EXPECT_LE(space.freeBytes, sizes.mTotalSize);
  EXPECT_LE(space.freeInodes, space.totalInodes);
  fs.CloseFolder(held);
  AbstractFs::VolumeSpace none;
  EXPECT_FALSE(fs.GetVolumeSpaceAt(AbstractFs::kNoFolder, Path(folder.Get().string()), none));
  constexpr int kNotOpen = 1 << 20;
  const std::optional<Exception> e =
      test::CatchError([&] { fs.GetVolumeSpaceAt(kNotOpen, Path(folder.Get().string()), none); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->GetErrorCode(), ExCode::OsCallFailed);
  EXPECT_EQ(e->GetDescription().rfind("Cannot read the free space of a folder: ", 0), 0u) << e->GetDescription();
}

TEST(WindowsFsTest, RefusalsAndCapabilities) {
  TempFolder folder("fs_refuse");
  WindowsFs fs(Path(folder.Get().string()));
  const Path path("x");
  std::vector<std::int64_t> versions;
  const std::pair<ExCode::Type, std::function<void()>> rows[] = {
      {ExCode::NotSupported, [&] { fs.SetWorkingDate(1); }},
      {ExCode::NotSupported, [&] { fs.GetVersions(versions); }},
      {ExCode::NotImplemented, [&] { fs.SetAttributes(path, FileStat(), 0u); }},
      {ExCode::NotSupported, [&] { fs.CreateJunction(path, path); }},
      {ExCode::NotImplemented, [&] { fs.GetLinkTarget(path); }},
      {ExCode::NotImplemented, [&] { fs.ListExtendedAttributes(path); }},
      {ExCode::NotImplemented, [&] { fs.SetExtendedAttributes(path, "n", "v"); }},
      {ExCode::NotImplemented, [&] { fs.GetExtendedAttributes(path, "n"); }},
      {ExCode::NotImplemented, [&] { fs.ExistsExtendedAttribute(path, "n"); }},
      {ExCode::NotImplemented, [&] { fs.RemoveExtendedAttributes(path, "n"); }},
  };
  for (const auto& [code, action] : rows) {
    test::ExpectError(action, code, "");
  }
  EXPECT_EQ(fs.GetCapabilities(), 0xC0F3u);
  EXPECT_EQ(fs.GetAttributeMask(), 0x1BE7u);
  EXPECT_TRUE(fs.HasCapabilities(FsCapability::PosixMode | FsCapability::PosixOwner | FsCapability::PosixGroup));
  EXPECT_FALSE(fs.HasCapabilities(FsCapability::WindowsAttributes));
  EXPECT_FALSE(fs.CreateFileRef(path, AccessMode::Write)->IsOpen());
}

// A private write makes the file its owner's alone whatever the umask; the attributes by reference then set the
// recorded mode on the open file, or without one the mode a new file gets.
TEST(WindowsFsTest, APrivateFileTakesItsModeThroughItsDescriptor) {
  TempFolder folder("fs_private");
  WindowsFs fs(Path(folder.Get().string()));
  const mode_t umaskBefore = ::umask(022);
  const auto modeOf = [&](const char* name) {
    struct stat status {};
    EXPECT_EQ(::lstat((folder.Get() / name).c_str(), &status), 0);
    return static_cast<unsigned>(status.st_mode & 07777);
  };
  const std::pair<bool, unsigned> rows[] = {{true, 0640u}, {false, 0644u}};
  for (const auto& [recorded, expected] : rows) {
    SCOPED_TRACE(recorded);
    const AbstractFileRefPtr ref = fs.Open(Path("p"), AccessMode::WritePrivate);
    EXPECT_EQ(modeOf("p"), 0600u);
    FileStat stat;
    stat.mAttributes.Reset(false);
    stat.mAttributes.mMode = 0100640;
    stat.mAttributes.mHasMode = recorded;
    fs.SetAttributes(ref, stat, 0u);
    EXPECT_EQ(modeOf("p"), expected);
    fs.Close(ref);
  }
  ::umask(umaskBefore);
}

// Recorded attributes of a mode and the time kMtime.
BasicFileAttributes ModeAndTime(std::uint32_t mode) {
  BasicFileAttributes attributes;
  attributes.Reset(false);
  attributes.mMode = mode;
  attributes.mHasMode = true;
  attributes.mMtime = kMtime;
  attributes.mHasMtime = true;
  return attributes;
}

// The attributes by reference give an open file the recorded owner and group, whichever of them it has already, and
// its recorded mode with its set-id bits (which a change of owner clears) after them. Root alone may give a file away.
TEST(WindowsFsTest, AnOpenFileTakesTheRecordedOwnerWhicheverItHasAlready) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file another owner";
  }
  TempFolder folder("fs_owner");
  WindowsFs fs(Path(folder.Get().string()));
  constexpr std::uint32_t kOther = 4243;
  const std::uint32_t uid = ::geteuid();
  const std::uint32_t gid = ::getegid();
  struct Row {
    const char* name;
    std::uint32_t uid;
    std::uint32_t gid;
  };
  const Row rows[] = {{"both already", uid, gid},
                      {"another group", uid, kOther},
                      {"another owner", kOther, gid},
                      {"both", kOther, kOther}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const AbstractFileRefPtr ref = fs.Open(Path(row.name), AccessMode::WritePrivate);
    FileStat stat;
    stat.mAttributes = ModeAndTime(0106750);
    stat.mAttributes.mUid = row.uid;
    stat.mAttributes.mHasUid = true;
    stat.mAttributes.mGid = row.gid;
    stat.mAttributes.mHasGid = true;
    fs.SetAttributes(ref, stat, 0u);
    fs.Close(ref);
    struct stat status {};
    ASSERT_EQ(::lstat((folder.Get() / row.name).c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, row.uid);
    EXPECT_EQ(status.st_gid, row.gid);
    EXPECT_EQ(status.st_mode & 07777, 06750u);
  }
}

// A folder held by descriptor is where the descriptor-relative forms act, even after its path leads elsewhere: the
// folder moved away and a link to another took its name.
TEST(WindowsFsTest, TheFormsOfAHeldFolderActInItWhereverItsPathLeadsLater) {
  TempFolder folder("fs_held");
  WindowsFs fs(Path(folder.Get().string()));
  const mode_t umaskBefore = ::umask(022);
  const stdfs::path a = folder.Get() / "a";
  const stdfs::path moved = folder.Get() / "moved";
  const stdfs::path outside = folder.Get() / "outside";
  stdfs::create_directories(a);
  stdfs::create_directories(outside);
  const auto at = [&](const char* name) { return Path((a / name).string()); };
  const int top = fs.OpenFolder(Path(folder.Get().string()));
  const int held = fs.OpenFolderAt(top, Path(a.string()), false);
  const AbstractFs::FolderIdentity identity = fs.IdentifyFolder(held);
  EXPECT_TRUE(fs.IsSameFolderAt(top, Path(a.string()), false, held));
  EXPECT_TRUE(fs.IsFolderAt(top, Path(a.string()), false, identity));

  stdfs::rename(a, moved);
  stdfs::create_directory_symlink(outside, a);
  EXPECT_FALSE(fs.IsSameFolderAt(top, Path(a.string()), false, held));
  EXPECT_FALSE(fs.IsSameFolderAt(top, Path(a.string()), true, held));
  EXPECT_FALSE(fs.IsFolderAt(top, Path(a.string()), false, identity));
  EXPECT_FALSE(fs.IsFolderAt(top, Path(a.string()), true, identity));
  EXPECT_TRUE(fs.IsFolderAt(top, Path(moved.string()), false, identity));
  test::ExpectError([&] { fs.OpenFolderAt(top, Path(a.string()), false); }, ExCode::NotADirectory);

  const AbstractFileRefPtr ref = fs.OpenAt(held, at("f"), AccessMode::WritePrivate);
  fs.Write(ref, std::string("content"), AbstractFs::kCurrentPosition);
  fs.Close(ref);
  fs.RenameAt(held, at("f"), at("g"));
  fs.MakeDirAt(held, at("d"), 0700);
  fs.MakeDirAt(held, at("e"), 0777);
  fs.CreateSymlinkAt(held, at("l"), Path("g"), false);
  fs.SetAttributesAt(held, at("g"), ModeAndTime(0100640));
  fs.SyncHeldFolder(held, Path(a.string()));
  // An entry is synced as what it is, a file or a folder, never through a link.
  fs.SyncEntryAt(held, at("g"));
  fs.SyncEntryAt(held, at("d"));
  test::ExpectError([&] { fs.SyncEntryAt(held, at("l")); }, ExCode::WriteFailed);
  FileStat stat;
  ASSERT_TRUE(fs.StatAt(held, at("l"), stat));
  EXPECT_TRUE(stat.mIsSymlink);
  EXPECT_EQ(stat.mAttributes.mTarget, "g");
  EXPECT_FALSE(fs.StatAt(held, at("f"), stat));

  EXPECT_EQ(fs.ReadLinkAt(held, at("l")), "g");
  test::ExpectError([&] { fs.ReadLinkAt(held, at("g")); }, ExCode::InvalidArgument);
  EXPECT_FALSE(fs.IsFolderEmpty(held, Path(a.string())));
  // The held folder's own: its parent, whether it has entries, its owner and mode.
  const int above = fs.OpenParentFolder(held, Path(a.string()));
  EXPECT_TRUE(fs.IsFolderAt(above, Path(moved.string()), false, identity));
  fs.CloseFolder(above);
  const int d = fs.OpenFolderAt(held, at("d"), false);
  EXPECT_TRUE(fs.IsFolderEmpty(d, at("d")));
  BasicFileAttributes owned = ModeAndTime(040751);
  owned.mUid = ::geteuid();
  owned.mHasUid = true;
  fs.SetFolderOwnerAndMode(d, at("d"), owned);
  fs.CloseFolder(d);

  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_EQ(ReadRaw(moved / "g"), "content");
  struct stat status {};
  ASSERT_EQ(::lstat((moved / "g").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(status.st_mtime, kMtime);
  ASSERT_EQ(::lstat((moved / "d").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0751u);
  ASSERT_EQ(::lstat((moved / "e").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);

  // Renames never replace; removals take the entry alone and tell a folder and a missing entry apart.
  WriteRaw(moved / "h", "kept");
  WriteRaw(moved / "h.meta.json", "the user's own");
  test::ExpectError([&] { fs.RenameAt(held, at("g"), at("h")); }, ExCode::AlreadyExists);
  fs.DeleteAt(held, at("h"));
  fs.DeleteAt(held, at("l"));
  test::ExpectError([&] { fs.DeleteAt(held, at("l")); }, ExCode::FileNotFound);
  test::ExpectError([&] { fs.DeleteAt(held, at("d")); }, ExCode::IsADirectory);
  fs.RemoveDirAt(held, at("d"));
  fs.RemoveDirAt(held, at("e"));
  std::set<std::string> names;
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator(moved)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"g", "h.meta.json"}));
  fs.CloseFolder(held);
  fs.CloseFolder(top);
  ::umask(umaskBefore);
}

// The walk of a path in one step below a held folder reaches the folder only where no level of it is a link (not even
// one that leads back to where the folder now is), names nothing but folders, and never goes up.
TEST(WindowsFsTest, AFolderIsOpenedInOneStepOnlyWherePassingNoLink) {
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY;
  const long probe = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  if (probe < 0 && errno == ENOSYS) {
    GTEST_SKIP() << "this kernel has no walk passing no link";
  }
  ::close(static_cast<int>(probe));
  TempFolder folder("fs_no_link");
  WindowsFs fs(Path(folder.Get().string()));
  const stdfs::path root = folder.Get();
  stdfs::create_directories(root / "a" / "b" / "c");
  // Links that lead to the very folder: a walk that followed them would reach it.
  stdfs::create_directory_symlink(root / "a", root / "back");
  stdfs::create_directory_symlink(root / "a" / "b" / "c", root / "a" / "b" / "last");
  WriteRaw(root / "a" / "file", "x");
  const int top = fs.OpenFolder(Path(root.string()));
  const struct {
    const char* relative;
    bool opened;
  } rows[] = {{"a/b/c", true},     {"back/b/c", false}, {"a/b/last", false}, {"a/file", false}, {"a/missing", false},
              {"a/../a/b", false}, {"a/./b", false},    {"a//b", false},     {"/a/b", false},   {"", false}};
  const AbstractFs::FolderIdentity abc = [&] {
    const int held = fs.OpenFolder(Path((root / "a" / "b" / "c").string()));
    const AbstractFs::FolderIdentity identity = fs.IdentifyFolder(held);
    fs.CloseFolder(held);
    return identity;
  }();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.relative);
    const int opened = fs.OpenFolderPassingNoLink(top, row.relative);
    EXPECT_EQ(opened != AbstractFs::kNoFolder, row.opened);
    if (opened != AbstractFs::kNoFolder) {
      const AbstractFs::FolderIdentity identity = fs.IdentifyFolder(opened);
      EXPECT_TRUE(identity.known && identity.device == abc.device && identity.inode == abc.inode);
    }
    fs.CloseFolder(opened);
  }
  fs.CloseFolder(top);
}

// An entry of a held folder is opened at once only when it is a folder, never through a link; anything else is
// left to a look. One status of a held folder gives what StatFolder and IdentifyFolder give.
TEST(WindowsFsTest, AnEntryIsOpenedAtOnceOnlyWhenItIsAFolder) {
  TempFolder folder("fs_open_if_folder");
  WindowsFs fs(Path(folder.Get().string()));
  const stdfs::path root = folder.Get();
  stdfs::create_directories(root / "folder");
  stdfs::create_directory_symlink(root / "folder", root / "link");
  WriteRaw(root / "file", "x");
  const int top = fs.OpenFolder(Path(root.string()));
  const AbstractFs::FolderIdentity expected = [&] {
    const int held = fs.OpenFolder(Path((root / "folder").string()));
    const AbstractFs::FolderIdentity identity = fs.IdentifyFolder(held);
    fs.CloseFolder(held);
    return identity;
  }();
  const struct {
    const char* name;
    bool opened;
  } rows[] = {{"folder", true}, {"link", false}, {"file", false}, {"missing", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Path path((root / row.name).string());
    const int opened = fs.OpenFolderIfFolderAt(top, path);
    ASSERT_EQ(opened != AbstractFs::kNoFolder, row.opened);
    if (opened == AbstractFs::kNoFolder) {
      continue;
    }
    FileStat status;
    FileStat alone;
    AbstractFs::FolderIdentity identity;
    ASSERT_TRUE(fs.StatAndIdentifyFolder(opened, path, status, identity));
    ASSERT_TRUE(fs.StatFolder(opened, path, alone));
    EXPECT_TRUE(identity.known && identity.device == expected.device && identity.inode == expected.inode);
    EXPECT_TRUE(status.mIsDirectory);
    EXPECT_EQ(status.mAttributes.mMode, alone.mAttributes.mMode);
    EXPECT_EQ(status.mAttributes.mUid, alone.mAttributes.mUid);
    EXPECT_EQ(status.mAttributes.mGid, alone.mAttributes.mGid);
    fs.CloseFolder(opened);
  }
  EXPECT_EQ(fs.OpenFolderIfFolderAt(AbstractFs::kNoFolder, Path((root / "folder").string())), AbstractFs::kNoFolder);
  fs.CloseFolder(top);
}

// The attributes of an entry of a held folder are the entry's own: a link to a folder gets its owner and time, and
// the folder it names keeps its own.
TEST(WindowsFsTest, AttributesOfALinkInAHeldFolderAreTheLinksOwn) {
  TempFolder folder("fs_link_attributes");
  WindowsFs fs(Path(folder.Get().string()));
  const stdfs::path target = folder.Get() / "target";
  stdfs::create_directories(target);
  const stdfs::path link = folder.Get() / "link";
  stdfs::create_directory_symlink(target, link);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  const int held = fs.OpenFolder(Path(folder.Get().string()));
  BasicFileAttributes attributes = ModeAndTime(0120777);
  attributes.mUid = ::geteuid();
  attributes.mHasUid = true;
  fs.SetAttributesAt(held, Path(link.string()), attributes);
  fs.CloseFolder(held);
  struct stat status {};
  ASSERT_EQ(::lstat(link.c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, kMtime);
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, before.st_mtime);
  EXPECT_EQ(status.st_mode, before.st_mode);
}

// Whether a held folder has entries: names that start with dots are entries, a folder whose entries fill more than one
// read is not empty however its last ones lie, the held descriptor's own position is left where it was, and a folder
// that cannot be listed is an error, never an empty folder.
TEST(WindowsFsTest, WhetherAHeldFolderIsEmptyIsToldByItsEntries) {
  TempFolder folder("fs_folder_empty");
  WindowsFs fs(Path(folder.Get().string()));
  struct Row {
    const char* name;
    std::vector<std::string> entries;  // a name ending in "/" is a folder
    bool empty;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 400; ++i) {
    many.push_back(std::string(60, 'n') + std::to_string(i));
  }
  const Row rows[] = {
      {"no entries", {}, true},      {"a name that is dots", {"..."}, false},     {"a hidden file", {".x"}, false},
      {"a folder", {"..d/"}, false}, {"entries over several reads", many, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const stdfs::path tested = folder.Get() / "tested";
    stdfs::create_directory(tested);
    for (const std::string& entry : row.entries) {
      if (entry.ends_with("/")) {
        stdfs::create_directory(tested / entry.substr(0, entry.size() - 1));
      } else {
        WriteRaw(tested / entry, "x");
      }
    }
    const int held = fs.OpenFolder(Path(tested.string()));
    EXPECT_EQ(fs.IsFolderEmpty(held, Path(tested.string())), row.empty);
    EXPECT_EQ(fs.IsFolderEmpty(held, Path(tested.string())), row.empty);
    // The held descriptor still lists from its start.
    char buffer[4096];
    EXPECT_GT(::getdents64(held, buffer, sizeof buffer), 0);
    fs.CloseFolder(held);
    stdfs::remove_all(tested);
  }
  // Removed while held: it cannot be listed.
  const stdfs::path gone = folder.Get() / "gone";
  stdfs::create_directory(gone);
  const int held = fs.OpenFolder(Path(gone.string()));
  stdfs::remove(gone);
  test::ExpectError([&] { fs.IsFolderEmpty(held, Path(gone.string())); }, ExCode::ListDirFailed);
  fs.CloseFolder(held);
}

// A folder's mark is set, read and removed on the held folder itself.
TEST(WindowsFsTest, AFoldersMarkIsSetReadAndRemovedOnTheHeldFolder) {
  TempFolder folder("fs_marks");
  WindowsFs fs(Path(folder.Get().string()));
  const std::string mark = ::geteuid() == 0 ? "trusted.test-mark" : "user.test-mark";
  const stdfs::path marked = folder.Get() / "marked";
  stdfs::create_directories(marked);
  stdfs::create_directories(folder.Get() / "plain");
  const int top = fs.OpenFolder(Path(folder.Get().string()));
  const int held = fs.OpenFolderAt(top, Path(marked.string()), false);
  const int plain = fs.OpenFolderAt(top, Path((folder.Get() / "plain").string()), false);
  std::string value;
  if (!fs.SetFolderMark(held, mark, "the value")) {
    for (const int descriptor : {plain, held, top}) {
      fs.CloseFolder(descriptor);
    }
    GTEST_SKIP() << "the file system keeps no marks on folders";
  }
  EXPECT_EQ(fs.GetFolderMark(held, mark, value), AbstractFs::FolderMark::Present);
  EXPECT_EQ(value, "the value");
  EXPECT_EQ(fs.GetFolderMark(plain, mark, value), AbstractFs::FolderMark::Absent);
  EXPECT_EQ(value, "");

  fs.RemoveFolderMark(held, Path(marked.string()), mark);
  EXPECT_EQ(fs.GetFolderMark(held, mark, value), AbstractFs::FolderMark::Absent);
  fs.RemoveFolderMark(held, Path(marked.string()), mark);  // none left: nothing to do
  for (const int descriptor : {plain, held, top}) {
    fs.CloseFolder(descriptor);
  }
}

TEST(WindowsFsTest, StatPassesAThreadInterruptionOn) {
  TempFolder folder("fs_interrupt");
  WindowsFs fs(Path(folder.Get().string()));
  std::promise<void> interrupted;
  std::shared_future<void> go = interrupted.get_future().share();
  bool passedOn = false;
  boost::thread worker([&] {
    go.wait();  // not an interruption point: the request waits for Stat
    try {
      FileStat stat;
      fs.Stat(Path("/"), stat);
    } catch (const boost::thread_interrupted&) {
      passedOn = true;
    }
  });
  worker.interrupt();
  interrupted.set_value();
  worker.join();
  EXPECT_TRUE(passedOn);
}

}  // namespace
}  // namespace zel
