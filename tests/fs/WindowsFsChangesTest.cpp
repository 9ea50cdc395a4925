// The local file system's changes on Linux: attributes and times, rename, delete, copy, folders and links, the
// folder probe; and the name checks and encodings.

#include "fs/LocalFsTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <future>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::ReadRaw;
using test::TempFolder;
using test::WriteRaw;

// Lists in name order, so that a data file comes before its side file.
class SortedListingFs : public WindowsFs {
 public:
  using WindowsFs::WindowsFs;
  void ListDirectory(const Path& path, std::vector<FileStat>& out) override {
    WindowsFs::ListDirectory(path, out);
    std::sort(out.begin(), out.end(),
              [](const FileStat& a, const FileStat& b) { return a.mPath.GetText() < b.mPath.GetText(); });
  }
};

class WindowsFsChangesTest : public ::testing::Test {
 protected:
  stdfs::path At(const std::string& name) const { return mFolder.Get() / name; }
  Path PathOf(const std::string& name) const { return Path(At(name).string()); }
  static struct stat Lstat(const stdfs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
  }

  // Runs the action on a thread whose interruption is already requested; true when the interruption came out.
  static bool PassesAnInterruptionOn(const std::function<void()>& action) {
    std::promise<void> requested;
    std::shared_future<void> go = requested.get_future().share();
    bool passedOn = false;
    boost::thread worker([&] {
      go.wait();  // not an interruption point: the request waits for the action
      try {
        action();
      } catch (const boost::thread_interrupted&) {
        passedOn = true;
      }
    });
    worker.interrupt();
    requested.set_value();
    worker.join();
    return passedOn;
  }

  TempFolder mFolder{"fs_changes"};
  WindowsFs mFs{Path(mFolder.Get().string())};
};

// A rename fails with 3020 whatever stops it, a taken name included (the held-folder form tells a taken name apart:
// WindowsFsTest); nothing under the name is replaced.
TEST_F(WindowsFsChangesTest, RenameNeverReplaces) {
  WriteRaw(At("a"), "a");
  WriteRaw(At("b"), "b");
  stdfs::create_directory(At("dir"));
  stdfs::create_symlink("nowhere", At("dangling"));
  const struct {
    const char* name;
    const char* from;
    const char* to;
    std::string message;
  } rows[] = {
      {"a file under the name", "a", "b", "File exists"},
      {"a folder under the name", "a", "dir", "File exists"},
      {"a dangling link under the name", "a", "dangling", "File exists"},
      {"no source", "missing", "c", "No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::ExpectError([&] { mFs.Rename(Path(row.from), Path(row.to)); }, ExCode::MoveFailed, row.message);
  }
  EXPECT_EQ(ReadRaw(At("a")), "a");
  EXPECT_EQ(ReadRaw(At("b")), "b");
  EXPECT_TRUE(stdfs::is_empty(At("dir")));
  EXPECT_EQ(stdfs::read_symlink(At("dangling")), "nowhere");
  EXPECT_FALSE(stdfs::exists(At("c")));

  mFs.Rename(Path("a"), Path("c"));
  EXPECT_FALSE(stdfs::exists(At("a")));
  EXPECT_EQ(ReadRaw(At("c")), "a");
  mFs.Rename(PathOf("dir"), PathOf("moved"));
  EXPECT_TRUE(stdfs::is_directory(At("moved")));
}

TEST_F(WindowsFsChangesTest, CopyCreatesANewFileOnly) {
  WriteRaw(At("src"), "content");
  ::chmod(At("src").c_str(), 0604);
  stdfs::last_write_time(At("src"), stdfs::last_write_time(At("src")) - std::chrono::hours(48));
  mFs.Copy(Path("src"), Path("copy"));
  EXPECT_EQ(ReadRaw(At("copy")), "content");
  EXPECT_EQ(Lstat(At("copy")).st_mode & 0777, 0604u);
  EXPECT_EQ(Lstat(At("copy")).st_mtim.tv_sec, Lstat(At("src")).st_mtim.tv_sec);

  WriteRaw(At("taken"), "keep");
  stdfs::create_symlink("nowhere", At("dangling"));
  stdfs::create_directory(At("dir"));
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    const char* from;
    const char* to;
    ExCode::Type code;
    std::string message;
  } rows[] = {
      {"existing target", "src", "taken", ExCode::AlreadyExists, "Destination file already exists: taken"},
      // A link in the target's place is not followed: nothing appears where it points.
      {"dangling link", "src", "dangling", ExCode::AlreadyExists, "Destination file already exists: dangling"},
      {"missing source", "missing", "new", ExCode::FileNotFound, "Source file not found and can't be copied: missing"},
      {"folder", "dir", "new", ExCode::CopyFailed, "File copy from dir to new failed (21): Is a directory"},
      // Never opened for reading: a FIFO would wait for a writer.
      {"fifo", "fifo", "new", ExCode::CopyFailed, "File copy from fifo to new failed (22): Invalid argument"},
      {"missing folder", "src", "none/new", ExCode::CopyFailed,
       "File copy from src to none/new failed (2): No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::ExpectError([&] { mFs.Copy(Path(row.from), Path(row.to)); }, row.code, row.message);
  }
  EXPECT_EQ(ReadRaw(At("taken")), "keep");
  EXPECT_FALSE(stdfs::exists(At("nowhere")));
  EXPECT_FALSE(stdfs::exists(At("new")));
}

TEST_F(WindowsFsChangesTest, AnInterruptedCopyLeavesNoPartialFile) {
  WriteRaw(At("src"), std::string(3 * 1024 * 1024, 'x'));
  EXPECT_TRUE(PassesAnInterruptionOn([&] { mFs.Copy(Path("src"), Path("copy")); }));
  EXPECT_FALSE(stdfs::exists(At("copy")));
}

TEST_F(WindowsFsChangesTest, DeleteCodes) {
  WriteRaw(At("file"), "x");
  WriteRaw(At("file.meta.json"), R"({"Encrypted":false})");
  mFs.Delete(Path("file"));
  EXPECT_FALSE(stdfs::exists(At("file")));
  EXPECT_FALSE(stdfs::exists(At("file.meta.json")));  // the side file goes with its file

  stdfs::create_directory(At("target"));
  WriteRaw(At("target") / "kept", "k");
  stdfs::create_directory_symlink("target", At("dir-link"));
  mFs.Delete(Path("dir-link"));  // the link, never what it points to
  EXPECT_FALSE(stdfs::is_symlink(At("dir-link")));
  EXPECT_EQ(ReadRaw(At("target") / "kept"), "k");

  test::ExpectError([&] { mFs.Delete(Path("missing")); }, ExCode::FileNotFound, "");
  test::ExpectError([&] { mFs.Delete(Path("target")); }, ExCode::IsADirectory, "Is a directory");
  EXPECT_TRUE(stdfs::exists(At("target") / "kept"));

  // A pending interruption is raised instead of deleting.
  WriteRaw(At("spared"), "s");
  EXPECT_TRUE(PassesAnInterruptionOn([&] { mFs.Delete(Path("spared")); }));
  EXPECT_TRUE(stdfs::exists(At("spared")));
}

TEST_F(WindowsFsChangesTest, FoldersAndLinks) {
  mFs.MakeDir(Path("made"));
  EXPECT_TRUE(stdfs::is_directory(At("made")));
  test::ExpectError([&] { mFs.MakeDir(Path("made")); }, ExCode::MakeDirFailed,
                    "MakeDir failed for " + At("made").string() + " with File exists (17)");
  test::ExpectError([&] { mFs.MakeDir(Path("none/made")); }, ExCode::MakeDirFailed);

  {
    test::LogCapture capture;
    EXPECT_TRUE(mFs.IsDir(Path("made")));
    EXPECT_FALSE(mFs.IsDir(Path("missing")));
    EXPECT_EQ(capture.Messages("INFO"), std::vector<std::string>{"File or directory " + At("missing").string() +
                                                                 "... not found inside the function "
                                                                 "zel::WindowsFs::IsDir"});
  }
  WriteRaw(At("file"), "f");
  EXPECT_FALSE(mFs.IsDir(Path("file")));
  stdfs::create_directory_symlink("made", At("made-link"));
  EXPECT_TRUE(mFs.IsDir(Path("made-link")));

  mFs.CreateLocalHardLink(Path("hard"), Path("file"));
  EXPECT_EQ(stdfs::hard_link_count(At("file")), 2u);
  test::ExpectError([&] { mFs.CreateLocalHardLink(Path("hard"), Path("file")); }, ExCode::OsCallFailed,
                    "Could not create a hard link hard for file with File exists (17)");

  // Targets are stored as given: a relative one stays relative to the link, whatever the working directory.
  mFs.CreateSymlink(Path("rel"), Path("../elsewhere/x"), false);
  EXPECT_EQ(stdfs::read_symlink(At("rel")), "../elsewhere/x");
  mFs.CreateSymlink(PathOf("abs"), Path("/srv/x"), true);
  EXPECT_EQ(stdfs::read_symlink(At("abs")), "/srv/x");
  test::ExpectError([&] { mFs.CreateSymlink(Path("rel"), Path("y"), false); }, ExCode::OsCallFailed,
                    "Could not create a symlink rel for y with File exists (17)");
  test::ExpectError([&] { mFs.CreateJunction(Path("j"), Path("made")); }, ExCode::NotSupported, "");

  EXPECT_TRUE(mFs.IsFolderAccessible(PathOf("made")));
  EXPECT_TRUE(mFs.IsFolderAccessible(PathOf("made-link")));
  EXPECT_FALSE(mFs.IsFolderAccessible(PathOf("file")));
  EXPECT_FALSE(mFs.IsFolderAccessible(PathOf("missing")));
}

TEST_F(WindowsFsChangesTest, RemoveDirNeverFollowsLinks) {
  // Outside the tree: a folder that links inside the tree point to.
  stdfs::create_directories(At("outside/deep"));
  WriteRaw(At("outside/deep/precious"), "p");
  WriteRaw(At("outside/file"), "f");

  stdfs::create_directories(At("tree/a/b"));
  WriteRaw(At("tree/a/b/data.bin"), "d");
  WriteRaw(At("tree/a/b/data.bin.meta.json"), R"({"Encrypted":false})");  // goes with its data file
  WriteRaw(At("tree/top.txt"), "t");
  stdfs::create_directory_symlink(At("outside"), At("tree/a/dir-link"));
  stdfs::create_symlink(At("outside/file"), At("tree/file-link"));
  stdfs::create_symlink("nowhere", At("tree/dangling"));
  ASSERT_EQ(::mkfifo(At("tree/fifo").c_str(), 0600), 0);

  SortedListingFs fs(Path(mFolder.Get().string()));
  test::ExpectError([&] { fs.RemoveDir(Path("tree"), false); }, ExCode::NoSuchDirectory,
                    "Directory not found or inaccessible: " + At("tree").string() + ". Directory not empty");
  // A link given as the folder itself is not entered.
  stdfs::create_directory_symlink(At("outside"), At("top-link"));
  test::ExpectError([&] { fs.RemoveDir(Path("top-link"), true); }, ExCode::NoSuchDirectory);

  fs.RemoveDir(Path("tree"), true);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(At("tree"))));
  EXPECT_EQ(ReadRaw(At("outside/deep/precious")), "p");
  EXPECT_EQ(ReadRaw(At("outside/file")), "f");
  EXPECT_TRUE(stdfs::is_symlink(At("top-link")));

  test::ExpectError([&] { fs.RemoveDir(Path("tree"), true); }, ExCode::Rethrown);  // the listing fails
  test::ExpectError([&] { fs.RemoveDir(Path("tree"), false); }, ExCode::NoSuchDirectory);
}

TEST_F(WindowsFsChangesTest, SetAttributesAppliesWhatABackupRecorded) {
  constexpr std::int64_t kMtime = 1600000000;
  WriteRaw(At("linux"), "l");
  BasicFileAttributes linux(R"({"mode":33152,"uid":)" + std::to_string(::getuid()) + R"(,"gid":)" +
                            std::to_string(::getgid()) + R"(,"mtime":1600000000,"target":""})");
  mFs.SetAttributes(Path("linux"), linux);
  EXPECT_EQ(Lstat(At("linux")).st_mode & 07777, 0600u);  // 33152 = 0100600
  EXPECT_EQ(Lstat(At("linux")).st_mtim.tv_sec, kMtime);

  // A Windows record: only the read-only bit counts, and for files only.
  WriteRaw(At("windows"), "w");
  ::chmod(At("windows").c_str(), 0664);
  mFs.SetAttributes(Path("windows"), BasicFileAttributes(R"({"wattr":33,"mtime":1600000000,"target":""})"));
  EXPECT_EQ(Lstat(At("windows")).st_mode & 07777, 0444u);
  EXPECT_EQ(Lstat(At("windows")).st_mtim.tv_sec, kMtime);
  stdfs::create_directory(At("folder"));
  ::chmod(At("folder").c_str(), 0755);
  const std::int64_t folderTime = Lstat(At("folder")).st_mtim.tv_sec;
  mFs.SetAttributes(Path("folder"), BasicFileAttributes(R"({"wattr":17,"mtime":1600000000,"target":""})"));
  EXPECT_EQ(Lstat(At("folder")).st_mode & 07777, 0755u);
  EXPECT_EQ(Lstat(At("folder")).st_mtim.tv_sec, folderTime);  // a folder never gets a time

  // A link gets its own time; what it points to is untouched.
  WriteRaw(At("pointed"), "p");
  const struct stat pointed = Lstat(At("pointed"));
  stdfs::create_symlink("pointed", At("link"));
  mFs.SetAttributes(Path("link"), linux);
  EXPECT_EQ(Lstat(At("link")).st_mtim.tv_sec, kMtime);
  EXPECT_EQ(Lstat(At("pointed")).st_mtim.tv_sec, pointed.st_mtim.tv_sec);
  EXPECT_EQ(Lstat(At("pointed")).st_mode, pointed.st_mode);

  // What cannot be set is logged, never thrown.
  test::LogCapture capture;
  EXPECT_NO_THROW(mFs.SetAttributes(Path("missing"), linux));
  EXPECT_NO_THROW(mFs.SetAttributes(Path("linux"), BasicFileAttributes("{}")));
  const auto errors = capture.Messages("ERROR");
  const std::string missing = At("missing").string();
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "Could not open file to set timestamp: " + missing + ".  No such file or directory (2)"),
            errors.end());
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Could not set file attributes 0 for " + At("linux").string()),
            errors.end());
}

TEST_F(WindowsFsChangesTest, SetAttributesPassesAnInterruptionOn) {
  WriteRaw(At("file"), "x");
  const std::int64_t before = Lstat(At("file")).st_mtim.tv_sec;
  EXPECT_TRUE(PassesAnInterruptionOn(
      [&] { mFs.SetAttributes(Path("file"), BasicFileAttributes(R"({"mtime":1000,"target":""})")); }));
  EXPECT_EQ(Lstat(At("file")).st_mtim.tv_sec, before);
}

// The local file system whose fchmodat2 answers as a kernel without it, or a filter of system calls, does: -1 with the
// error given (0: the call itself).
class FchmodatAnsweringFs : public WindowsFs {
 public:
  FchmodatAnsweringFs(const Path& folder, int error) : WindowsFs(folder), mError(error) {}

 protected:
  int ChangeModeOfReferenceItself(int reference, std::uint32_t mode) override {
    if (mError == 0) {
      return WindowsFs::ChangeModeOfReferenceItself(reference, mode);
    }
    errno = mError;
    return -1;
  }

 private:
  int mError;
};

// Whether this kernel lets this process call fchmodat2 (Linux 6.6): a bad descriptor is all it can answer then. Asked
// once.
bool KernelHasFchmodat2() {
  static const bool has = [] {
    constexpr long kFchmodat2 = 452;
    return ::syscall(kFchmodat2, -1, "", 0u, AT_EMPTY_PATH) != 0 && errno == EBADF;
  }();
  return has;
}

// A folder's entry is given its owner and mode through a reference to it taken in its parent, which needs no right on
// the folder itself: one whose mode denies everyone (d---------) included, never through a link. By fchmodat2 where
// the kernel has it; where it has not, or refuses the flag, or a filter of system calls (a container's profile, a
// service's) refuses the call itself (EPERM), through the reference's name under /proc, which checks the change again;
// where /proc is not mounted (a container, a chroot) there is no such name, and such a kernel cannot give the mode
// (3018, the folder as it was). Any other error of the call is the change's. Each case in a child process of its own,
// which hides /proc in a mount namespace of its own (that takes root, as CI runs).
TEST_F(WindowsFsChangesTest, AFolderEntryGetsItsModeThroughAReferenceNeedingNoRightOnIt) {
  const struct {
    const char* name;
    bool withoutProc;
    int answer;  // what fchmodat2 answers (0: the kernel's own answer)
    bool given;
  } rows[] = {
      {"/proc mounted", false, 0, true},
      {"/proc hidden", true, 0, KernelHasFchmodat2()},
      {"/proc hidden, no fchmodat2", true, ENOSYS, false},
      {"no fchmodat2", false, ENOSYS, true},
      {"its flag refused", false, EINVAL, true},
      {"its flag not supported", false, EOPNOTSUPP, true},
      {"the call refused by a filter", false, EPERM, true},
      {"the call failing otherwise", false, EIO, false},
  };
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.withoutProc && ::geteuid() != 0) {
      continue;  // hiding /proc takes a mount namespace of one's own
    }
    const std::string name = "folder-" + std::to_string(index++);
    const stdfs::path folder = At(name);
    stdfs::create_directory(folder);
    stdfs::permissions(folder, stdfs::perms::none);
    stdfs::create_directory_symlink(folder, At(name + "-link"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (row.withoutProc &&
          (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || ::access("/proc/self", F_OK) == 0)) {
        ::_exit(2);
      }
      FchmodatAnsweringFs fs(Path(mFolder.Get().string()), row.answer);
      int code = 0;
      const int top = fs.OpenFolder(Path(mFolder.Get().string()));
      BasicFileAttributes mode;
      mode.Reset(false);
      mode.mMode = 040750;
      mode.mHasMode = true;
      try {
        fs.SetFolderEntryOwnerAndMode(top, Path(folder.string()), mode, AbstractFs::FolderIdentity());
      } catch (const Exception& e) {
        code = e.GetOriginatingErrorCode() == ExCode::WriteFailed ? 3 : 6;
      }
      try {
        fs.SetFolderEntryOwnerAndMode(top, Path(folder.string() + "-link"), mode, AbstractFs::FolderIdentity());
        code = 4;
      } catch (const Exception& e) {
        code = e.GetOriginatingErrorCode() == ExCode::NotADirectory ? code : 5;
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 2: /proc could not be hidden; 3: the folder's mode not given (3018); 6: not given, with another error; 4, 5: the
    // link followed, or refused otherwise.
    EXPECT_EQ(WEXITSTATUS(status), row.given ? 0 : 3);
    EXPECT_EQ(Lstat(folder).st_mode & 07777, row.given ? 0750u : 0u);
  }
}

TEST_F(WindowsFsChangesTest, APathHoldingANulIsRefused) {
  const Path withNul(At("a").string() + std::string("\0b", 2));
  WriteRaw(At("a"), "would be hit");
  const std::size_t descriptors = test::OpenDescriptors();
  test::ExpectError([&] { mFs.Open(withNul, AccessMode::Write); }, ExCode::AssertFailed,
                    "local::IsValidName(absolute.GetText())");
  EXPECT_EQ(test::OpenDescriptors(), descriptors);
  test::ExpectError([&] { mFs.Delete(withNul); }, ExCode::InvalidArgument);
  EXPECT_EQ(ReadRaw(At("a")), "would be hit");
  test::ExpectError([] { WindowsFs::WindowsFileRef(Path(std::string("x\0", 2)), 3, AccessMode::Read); },
                    ExCode::AssertFailed, "local::IsValidName(path.GetText())");
}

}  // namespace
}  // namespace zel
