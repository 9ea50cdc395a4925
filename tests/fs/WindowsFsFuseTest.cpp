// The local file system over a user-space file system (FUSE, through the tests' own pass-through server,
// fuse/main.cpp): its stamps carry a server clock's allowance and a step of a second, keep no inode number, and its
// status, by path and of an open file, is asked of the server rather than taken from what the kernel keeps.

#include "fs/LocalFsTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>

#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::TempFolder;
using test::WriteRaw;

// The pass-through server mounted over source at mountPoint for the life of the object; Mounted() says whether it
// is (and Failure() why not).
class PassthroughFuseMount {
 public:
  PassthroughFuseMount(const stdfs::path& program, const stdfs::path& source, const stdfs::path& mountPoint)
      : mMountPoint(mountPoint) {
    int out[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) {
      mFailure = "pipe: " + std::string(std::strerror(errno));
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string programText = program.string();
    const std::string sourceText = source.string();
    const std::string mountText = mountPoint.string();
    char* const argv[] = {const_cast<char*>(programText.c_str()), const_cast<char*>(sourceText.c_str()),
                          const_cast<char*>(mountText.c_str()), nullptr};
    const int spawned = ::posix_spawn(&mServer, programText.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      mServer = -1;
      mFailure = "posix_spawn " + programText + ": " + std::strerror(spawned);
      return;
    }
    // The server's word that it is mounted, or the end of its output when it could not mount.
    std::string said;
    char c = 0;
    while (::read(out[0], &c, 1) == 1) {
      said += c;
    }
    ::close(out[0]);
    if (said != "mounted\n") {
      int status = 0;
      ::waitpid(mServer, &status, 0);
      mServer = -1;
      mFailure = "the server could not mount (exit status " + std::to_string(status) + ")";
    }
  }
  ~PassthroughFuseMount() {
    if (mServer < 0) {
      return;
    }
    // The server ends once its file system is unmounted; should the unmount fail, it is told to stop (and then
    // unmounts itself).
    if (::umount2(mMountPoint.c_str(), 0) != 0) {
      ADD_FAILURE() << "umount " << mMountPoint << ": " << std::strerror(errno);
      ::kill(mServer, SIGTERM);
    }
    int status = 0;
    ::waitpid(mServer, &status, 0);
  }
  PassthroughFuseMount(const PassthroughFuseMount&) = delete;
  PassthroughFuseMount& operator=(const PassthroughFuseMount&) = delete;

  bool Mounted() const { return mServer >= 0; }
  const std::string& Failure() const { return mFailure; }

 private:
  stdfs::path mMountPoint;
  pid_t mServer = -1;
  std::string mFailure;
};

// The server tells the kernel to keep each status for an hour, so a plain status query of the mount shows what the
// file held when the server was last asked. A file changed behind the mount (in the source folder) shows its new
// size through Stat by path and Stat of the open file alike: both ask the server. Its stamps carry the allowance for
// a server's clock, the step of a second, and no inode number.
TEST(WindowsFsFuseTest, AStatusIsAskedOfTheServerAndItsStampCarriesTheServersAllowance) {
#ifndef STOW_TEST_PASSTHROUGH_FUSE
  GTEST_SKIP() << "built without the FUSE library (libfuse3-dev, installed by scripts/setup)";
#else
  if (!stdfs::exists("/dev/fuse")) {
    GTEST_SKIP() << "no /dev/fuse here";
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting and unmounting the pass-through need root";
  }
  TempFolder folder("fs_fuse");
  const stdfs::path source = folder.Get() / "source";
  const stdfs::path mountPoint = folder.Get() / "mnt";
  stdfs::create_directory(source);
  stdfs::create_directory(mountPoint);
  WriteRaw(source / "data.bin", std::string(1000, 'a'));
  const PassthroughFuseMount mount(STOW_TEST_PASSTHROUGH_FUSE, source, mountPoint);
  ASSERT_TRUE(mount.Mounted()) << mount.Failure();
  struct statfs type {};
  ASSERT_EQ(::statfs(mountPoint.c_str(), &type), 0);
  ASSERT_EQ(type.f_type, 0x65735546) << "not a FUSE mount";

  WindowsFs fs(Path(mountPoint.string()));
  const Path file((mountPoint / "data.bin").string());
  const std::string plainPath = (mountPoint / "data.bin").string();
  const auto plainSize = [&plainPath] {
    struct stat status {};
    return ::stat(plainPath.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : ~std::uint64_t{0};
  };

  FileStat stat;
  ASSERT_TRUE(fs.Stat(file, stat));
  EXPECT_EQ(stat.mSize, 1000u);
  std::uint64_t kept = plainSize();
  WriteRaw(source / "data.bin", std::string(3000, 'b'));
  ASSERT_EQ(plainSize(), kept) << "the kernel did not keep the status: the test shows nothing here";
  ASSERT_TRUE(fs.Stat(file, stat));
  EXPECT_EQ(stat.mSize, 3000u) << "Stat by path answered from the kernel's keeping, not from the server";

  AbstractFileRefPtr ref = fs.Open(file, AccessMode::ReadForBackup);
  // Closed on every way out, so that the file system can be unmounted.
  const struct CloseOnExit {
    WindowsFs& fs;
    AbstractFileRefPtr& ref;
    ~CloseOnExit() {
      try {
        fs.Close(ref);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "close: " << e.what();
      }
    }
  } closeOnExit{fs, ref};
  kept = plainSize();
  WriteRaw(source / "data.bin", std::string(5000, 'c'));
  ASSERT_EQ(plainSize(), kept) << "the kernel did not keep the status: the test shows nothing here";
  FileStat open;
  ASSERT_TRUE(fs.Stat(ref, open));
  EXPECT_EQ(open.mSize, 5000u) << "Stat of the open file answered from the kernel's keeping, not from the server";

  std::vector<FileStat> entries;
  fs.ListDirectory(Path(mountPoint.string()), entries);
  ASSERT_EQ(entries.size(), 1u);
  for (const FileStat* status : {&stat, &open, &entries.front()}) {
    SCOPED_TRACE(status->mPath.GetText());
    EXPECT_EQ(status->mChange.clockAllowanceNs, FileChangeStamp::kServerClockAllowanceNs);
    EXPECT_EQ(status->mChange.granularityNs, FileChangeStamp::kSecondNs);
    EXPECT_EQ(status->mChange.inode, 0u);
  }
#endif
}

}  // namespace
}  // namespace zel
