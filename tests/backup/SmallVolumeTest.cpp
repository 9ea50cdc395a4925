// Backups whose vault cache lies on a small drive of its own: an ext4 file system made by the test in an image file
// and mounted through a loop device, which takes root (CI runs as root; elsewhere the test skips). As root, a missing
// tool or no free loop device fails the test. What a run killed before its cleanup left (its mounts, loop devices and
// folders, marked with its process id) is released first.

#include "EngineTestSupport.h"

#include "foundation/Exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::EngineWorld;
using test::NoiseBytes;
using test::RunResult;
using test::WriteFile;

// Runs a shell command; its standard output, or nullopt when it failed (exit code not 0).
std::optional<std::string> CommandOutput(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return std::nullopt;
  }
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    output += buffer;
  }
  const int status = ::pclose(pipe);
  if (status != 0) {
    ADD_FAILURE() << command << ": " << output;
    return std::nullopt;
  }
  return output;
}

// The mark of this process's mounts and folders: "small-volume.<process id>" (the source of its memory file systems,
// and the prefix of its folders).
std::string SmallVolumeMark() {
  return "small-volume." + std::to_string(::getpid());
}

// Whether a name carries the mark of a process that is gone: "small-volume.<id>" followed by the end or a dot.
bool MarkOfAGoneProcess(const std::string& name) {
  const std::string prefix = "small-volume.";
  if (name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  std::size_t end = prefix.size();
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') {
    ++end;
  }
  if (end == prefix.size() || end - prefix.size() > 9 || (end < name.size() && name[end] != '.')) {
    return false;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(name.substr(prefix.size(), end - prefix.size())));
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Whether a path lies in a folder of a process that is gone (a component "small-volume.<id>.XXXXXX").
bool InFolderOfAGoneProcess(const std::string& path) {
  for (const auto& part : stdfs::path(path)) {
    if (part.string().find('.', std::string("small-volume.").size()) != std::string::npos &&
        MarkOfAGoneProcess(part.string())) {
      return true;
    }
  }
  return false;
}

// Releases what runs of this test killed before their cleanup left: the drives' mounts, their loop devices, the
// memory file systems, and their folders in the temporary folder. Only what carries the mark of a process that is
// gone: a run in another build tree, or one still going, keeps its own.
void ReleaseStaleSmallVolumes() {
  struct Mount {
    std::string point;
    std::string type;
  };
  std::vector<Mount> stale;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // id parent major:minor root point options [optional fields] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> field && field != "-") {
    }
    std::string type, source;
    fields >> type >> source;
    if (MarkOfAGoneProcess(source) || InFolderOfAGoneProcess(point)) {
      stale.push_back(Mount{point, type});
    }
  }
  // The drives first, then their loop devices (whose images lie in the memory file systems), then those.
  for (const bool memory : {false, true}) {
    for (const Mount& mount : stale) {
      if ((mount.type == "tmpfs") == memory && ::umount2(mount.point.c_str(), 0) != 0 &&
          ::umount2(mount.point.c_str(), MNT_DETACH) != 0) {
        ADD_FAILURE() << "cannot unmount the stale " << mount.point << ": " << std::strerror(errno);
      }
    }
    if (memory) {
      break;
    }
    if (const std::optional<std::string> devices = CommandOutput("losetup -l -n -O NAME,BACK-FILE")) {
      std::istringstream lines(*devices);
      for (std::string device, backing; lines >> device && std::getline(lines, backing);) {
        if (InFolderOfAGoneProcess(backing.substr(backing.find_first_not_of(' ')))) {
          CommandOutput("losetup -d " + device);
        }
      }
    }
  }
  std::error_code ignored;
  for (const auto& entry : stdfs::directory_iterator(stdfs::temp_directory_path(), ignored)) {
    if (InFolderOfAGoneProcess(entry.path().filename().string())) {
      stdfs::remove_all(entry.path(), ignored);
    }
  }
}

// A file system in memory (tmpfs) mounted over an existing empty folder, unmounted when the object goes. The tree of
// tens of thousands of files, and the image of the small drive, are made and removed at memory's speed, whatever the
// disk of the build tree. Its source names the process (SmallVolumeMark), so that a later run can release it.
class MemoryMount {
 public:
  MemoryMount(const stdfs::path& folder, std::uint64_t bytes) : mFolder(folder) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount(SmallVolumeMark().c_str(), folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      mError = "cannot mount a tmpfs on " + folder.string() + ": " + std::strerror(errno);
      return;
    }
    mMounted = true;
  }
  ~MemoryMount() {
    if (mMounted && ::umount2(mFolder.c_str(), 0) != 0 && ::umount2(mFolder.c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "cannot unmount " << mFolder << ": " << std::strerror(errno);
    }
  }
  MemoryMount(const MemoryMount&) = delete;
  MemoryMount& operator=(const MemoryMount&) = delete;

  // Empty once mounted.
  const std::string& Error() const { return mError; }

 private:
  stdfs::path mFolder;
  bool mMounted = false;
  std::string mError;
};

// An ext4 file system of `bytes` in an image file (in memory), attached to a free loop device and mounted in a
// temporary folder. No block is reserved for root: the test runs as root and would fill those too, where the agent,
// as a service, fills them as well. Unmounted, detached and removed when the object goes. Made only by root;
// otherwise Skip() says why. As root, what stale runs left is released first, and a drive that cannot be made (no
// free loop device included) is a failure.
class LoopVolume {
 public:
  explicit LoopVolume(std::uint64_t bytes) : mFolder(SmallVolumeMark()) {
    if (::geteuid() != 0) {
      mSkip = "needs root: a loop device and mounts";
      return;
    }
    ReleaseStaleSmallVolumes();
    if (!CommandOutput("losetup -f")) {
      ADD_FAILURE() << "no free loop device";
      return;
    }
    const stdfs::path backing = mFolder.Get() / "backing";
    stdfs::create_directories(backing);
    mBacking.emplace(backing, bytes + (1 << 20));
    if (!mBacking->Error().empty()) {
      ADD_FAILURE() << mBacking->Error();
      return;
    }
    const stdfs::path image = backing / "image.ext4";
    mPoint = mFolder.Get() / "mnt";
    stdfs::create_directories(mPoint);
    std::ofstream(image, std::ios::binary).close();
    stdfs::resize_file(image, bytes);
    if (!CommandOutput("mkfs.ext4 -q -F -m 0 -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 " + image.string())) {
      return;
    }
    const std::optional<std::string> device = CommandOutput("losetup -f --show " + image.string());
    if (!device) {
      return;
    }
    mDevice = device->substr(0, device->find('\n'));
    if (::mount(mDevice.c_str(), mPoint.c_str(), "ext4", 0, nullptr) != 0) {
      ADD_FAILURE() << "cannot mount " << mDevice << " on " << mPoint << ": " << std::strerror(errno);
      return;
    }
    mMounted = true;
  }
  ~LoopVolume() {
    if (mMounted && ::umount2(mPoint.c_str(), 0) != 0 && ::umount2(mPoint.c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "cannot unmount " << mPoint << ": " << std::strerror(errno);
    }
    if (!mDevice.empty()) {
      CommandOutput("losetup -d " + mDevice);
    }
  }
  LoopVolume(const LoopVolume&) = delete;
  LoopVolume& operator=(const LoopVolume&) = delete;

  bool Ready() const { return mMounted; }
  const std::string& Skip() const { return mSkip; }
  const stdfs::path& Point() const { return mPoint; }
  std::uint64_t FreeBytes() const {
    struct statvfs info {};
    EXPECT_EQ(::statvfs(mPoint.c_str(), &info), 0) << std::strerror(errno);
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  }
  // Takes the drive's room but for `left` bytes, in a file of that name; false when it cannot.
  bool FillBut(const std::string& name, std::uint64_t left) const {
    const int fd = ::open((mPoint / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      ADD_FAILURE() << name << ": " << std::strerror(errno);
      return false;
    }
    const std::uint64_t free = FreeBytes();
    const int error = free > left ? ::posix_fallocate(fd, 0, static_cast<off_t>(free - left)) : 0;
    ::close(fd);
    EXPECT_EQ(error, 0) << std::strerror(error);
    return error == 0;
  }

 private:
  test::TempFolder mFolder;
  std::optional<MemoryMount> mBacking;  // unmounted after the device lets the image go
  stdfs::path mPoint;
  std::string mDevice;
  bool mMounted = false;
  std::string mSkip;
};

// Files of 1 to 4 KiB of bytes that do not compress, in folders of a hundred: a file server's, whose vault database
// grows by about 600 bytes a file.
void WriteTinyFiles(EngineWorld& world, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    WriteFile(world.mTree / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i)),
              NoiseBytes(1024 + static_cast<std::size_t>(i * 7919) % 3072, static_cast<std::uint32_t>(i)));
  }
}

std::size_t CountTreeFiles(EngineWorld& world) {
  std::size_t files = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(world.mTree.Get())) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  return files;
}

std::string RunFailure(const RunResult& run) {
  if (run.Succeeded()) {
    return "";
  }
  try {
    run.rethrow();
  } catch (const Exception& e) {
    return std::to_string(e.GetOriginatingErrorCode()) + " " + e.GetOriginatingDescription();
  } catch (const boost::thread_interrupted&) {
    return "interrupted";
  }
  return "";
}

// The vault database's write-ahead log as the runs leave it: its size, or -1 when there is none.
std::int64_t LeftLog(EngineWorld& world) {
  const stdfs::path log = world.VaultCacheFolder() / (std::string(test::kVaultId) + "-backup.db-wal");
  return stdfs::exists(log) ? static_cast<std::int64_t>(stdfs::file_size(log)) : -1;
}

// The drive holds the vault's database as it grows: its log must fit beside it, and be copied into it, in the room
// the drive has, and a run that meets the drive full must leave a vault that the next run opens. 20,000 tiny files:
// the build before the log was copied into the file every 65,536 pages completed them with 17 to 21 MiB of room (the
// timing of its batches decides), and with that interval the first run fails in the walk, the drive full, with up to
// 26 MiB; 24 MiB is 1.2 times the first. About 35 s on two processors under the address sanitizer.
TEST(SmallVolumeTest, AFirstBackupFitsTheDriveOfItsVaultCacheAndAFullDriveLeavesAVaultThatOpens) {
  constexpr int kFiles = 20000;
  constexpr std::uint64_t kRoomBytes = 24ull << 20;
  LoopVolume volume(40ull << 20);
  if (!volume.Skip().empty()) {
    GTEST_SKIP() << volume.Skip();
  }
  ASSERT_TRUE(volume.Ready());
  EngineWorld world;
  const MemoryMount tree(world.mTree.Get(), 256ull << 20);
  ASSERT_EQ(tree.Error(), "");
  world.MoveVaultCache(volume.Point() / "vault");
  // No minimum: what keeps the drive from filling up is the run's own reserve.
  world.LoadConfiguration(R"("Environment": {"MinimumDiskSpaceMb": {"Backup": 0}})");
  world.mRealFreeSpaceCheck = true;
  WriteTinyFiles(world, 0, kFiles);

  ASSERT_TRUE(volume.FillBut("taken", kRoomBytes));
  const RunResult first = world.RunBackup();
  ASSERT_EQ(RunFailure(first), "") << "free " << volume.FreeBytes();
  EXPECT_EQ(
      world.OpenVault()->Value("select state from snapshots where snapshotid=" + std::to_string(first.snapshotId)),
      "1");

  // The drive fills up: a file takes all but 2 MiB of its room, and the tree grows by more than that holds. The run
  // fails, wherever it meets the shortage, and leaves no log behind.
  ASSERT_TRUE(volume.FillBut("filler", 2ull << 20));
  WriteTinyFiles(world, kFiles, 3000);
  const RunResult full = world.RunBackup();
  EXPECT_THAT(RunFailure(full), ::testing::AnyOf(::testing::StartsWith("3042 "), ::testing::StartsWith("5004 ")));
  EXPECT_LE(LeftLog(world), 0) << "free " << volume.FreeBytes();

  // The next run, on the drive as full as the last one left it, opens the vault: it gets as far as a snapshot of its
  // own, whatever then stops it.
  const RunResult next = world.RunBackup();
  EXPECT_GT(next.snapshotId, first.snapshotId) << RunFailure(next);
  EXPECT_LE(LeftLog(world), 0);

  // Once there is room again, a run completes, and the vault holds every file of the tree.
  ASSERT_TRUE(stdfs::remove(volume.Point() / "filler"));
  const RunResult roomy = world.RunBackup();
  ASSERT_EQ(RunFailure(roomy), "");
  EXPECT_EQ(world.OpenVault()->Value("select count(*) from files where lastsnapshotid=2000000000 and type=0"),
            std::to_string(CountTreeFiles(world)));
}

// One long item: while a large file is read, the uploaded bundles' rows join the walk's open batch, and no item's end
// commits it; SQLite writes those pages to the log, where no checkpoint can copy them until a commit. The walk commits
// within the item and keeps its reserve there too, so the drive never fills beyond what the close can fold back: the
// run completes or stops with 3042, leaves no log, and the next run opens the vault. Before the walk did so, a run
// with 3 MiB of room and a 256 MiB file took the drive to 0 bytes, failed, left a 3 MB log behind it, and the next
// run failed "database or disk is full" at its opening.
TEST(SmallVolumeTest, OneLongItemKeepsTheDriveOfItsVaultCacheFromFillingUp) {
  constexpr std::uint64_t kBigMiB = 256;
  LoopVolume volume(40ull << 20);
  if (!volume.Skip().empty()) {
    GTEST_SKIP() << volume.Skip();
  }
  ASSERT_TRUE(volume.Ready());
  EngineWorld world;
  const MemoryMount tree(world.mTree.Get(), (kBigMiB + 64) << 20);
  ASSERT_EQ(tree.Error(), "");
  world.MoveVaultCache(volume.Point() / "vault");
  world.LoadConfiguration(R"("Environment": {"MinimumDiskSpaceMb": {"Backup": 0}})");
  world.mRealFreeSpaceCheck = true;
  WriteTinyFiles(world, 0, 2000);
  ASSERT_EQ(RunFailure(world.RunBackup()), "");

  WriteTinyFiles(world, 2000, 200);
  {
    std::ofstream out(world.mTree / "big.bin", std::ios::binary);
    for (std::uint32_t i = 0; i < kBigMiB / 16; ++i) {
      const std::string chunk = NoiseBytes(16u << 20, 1000 + i);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  ASSERT_TRUE(volume.FillBut("filler", 3ull << 20));
  const RunResult second = world.RunBackup();
  EXPECT_THAT(RunFailure(second), ::testing::AnyOf(::testing::Eq(""), ::testing::StartsWith("3042 ")));
  EXPECT_LE(LeftLog(world), 0) << RunFailure(second) << "; free " << volume.FreeBytes();

  const RunResult next = world.RunBackup();
  EXPECT_GT(next.snapshotId, second.snapshotId) << RunFailure(next);
  EXPECT_LE(LeftLog(world), 0);

  ASSERT_TRUE(stdfs::remove(volume.Point() / "filler"));
  ASSERT_EQ(RunFailure(world.RunBackup()), "");
  EXPECT_EQ(world.OpenVault()->Value("select count(*) from files where lastsnapshotid=2000000000 and type=0"),
            std::to_string(CountTreeFiles(world)));
}

}  // namespace
}  // namespace zel
