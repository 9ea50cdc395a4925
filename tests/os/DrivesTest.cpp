/*
 * Checks how a mount table in the kernel's mountinfo format becomes a list of drives. A fixed text
 * goes through the parser, and its entries, addressed by their position, then go to the type
 * lookup and to the drive listing. Adding or reordering lines in the text therefore shifts the
 * indexes the tests use. The last test reads the running host's own table and asks only for a root
 * entry.
 */
#include "os/Drives.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

constexpr const char* kTable =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "26 24 0:24 / /dev/shm rw,relatime - tmpfs tmpfs rw,size=24682192k\n"
    "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
    "40 28 8:17 / /media/usb\\040stick rw,nosuid shared:7 master:2 - vfat /dev/sdb1 rw\n"
    "41 28 0:50 / /mnt/share rw - nfs4 server:/export rw\n"
    "42 28 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
    "43 28 254:0 /home /home rw - ext4 /dev/vda rw\n"
    "44 28 254:0 /home /home rw - ext4 /dev/vda rw\n"
    "45 28 259:3 / /data rw - xfs /dev/nvme0n1p3 rw\n"
    "garbage line\n"
    "46 28 x:y / /bad rw - ext4 /dev/x rw\n"
    "47 28 1:2 / /short - ext4\n";

TEST(DrivesTest, ParsesTheMountTable) {
  const std::vector<MountEntry> entries = ParseMountInfo(kTable);
  // Twelve lines give nine entries: the line without fields, the one with device numbers x:y and
  // the one that ends after its file system type are dropped without failing the rest.
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries[2].mountPoint, "/");
  EXPECT_EQ(entries[2].major, 254u);
  EXPECT_EQ(entries[2].minor, 0u);
  EXPECT_EQ(entries[2].fsType, "ext4");
  EXPECT_EQ(entries[2].source, "/dev/vda");
  // The table writes a blank inside a path as the octal escape \040; the parser must decode it.
  EXPECT_EQ(entries[3].mountPoint, "/media/usb stick");
  EXPECT_EQ(entries[3].source, "/dev/sdb1");
  EXPECT_EQ(entries[4].source, "server:/export");
}

TEST(DrivesTest, DriveTypesAndMasks) {
  const std::vector<MountEntry> entries = ParseMountInfo(kTable);
  const std::pair<std::size_t, windows::DriveType::Type> rows[] = {
      {0, windows::DriveType::Unknown}, {1, windows::DriveType::Unknown}, {2, windows::DriveType::Fixed},
      {3, windows::DriveType::Fixed},   {4, windows::DriveType::Remote},  {5, windows::DriveType::CdRom},
  };
  for (const auto& [index, type] : rows) {
    EXPECT_EQ(windows::GetDriveType(entries[index]), type) << entries[index].mountPoint;
  }

  std::vector<std::string> drives{"kept"};
  windows::ListDrives(3, entries, drives);
  // The call appends, so "kept" stays in front. The new mount points come sorted, and /home,
  // mounted twice, is listed once.
  EXPECT_EQ(drives, (std::vector<std::string>{"kept", "/", "/data", "/home", "/media/cdrom", "/media/usb stick"}));

  drives.clear();
  windows::ListDrives(4, entries, drives);
  EXPECT_EQ(drives, (std::vector<std::string>{"/media/cdrom", "/mnt/share"}));
}

TEST(DrivesTest, HostTableHasTheRoot) {
  const std::vector<MountEntry> entries = ReadMountTable();
  ASSERT_FALSE(entries.empty());
  bool root = false;
  for (const MountEntry& entry : entries) {
    root = root || entry.mountPoint == "/";
  }
  EXPECT_TRUE(root);
}

}  // namespace
}  // namespace zel
