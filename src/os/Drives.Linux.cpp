/*
 * Turns the kernel's mount table into a list of mount points filtered by drive type. The text of
 * the table is split into lines and fields, each usable line becomes an entry, and the entry's
 * file-system name is looked up in fixed sets to get its type. Reading, parsing and filtering are
 * separate steps, so a table from elsewhere can take the place of the host's. The lookup sets are
 * built on first use and only read afterwards.
 */
#include "os/Drives.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace zel {
namespace {

// The table escapes blank, tab, line end and backslash as a backslash and three octal digits.
std::string DecodeField(const std::string& field) {
  std::string decoded;
  decoded.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three more characters must follow the backslash; a shorter or non-octal sequence is copied
    // as it stands. For "\040" the digits "040" read in base 8 give 32, a blank, and i skips past
    // them.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        decoded += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    decoded += field[i];
  }
  return decoded;
}

bool ParseDevice(const std::string& text, unsigned int& major, unsigned int& minor) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    return false;
  }
  const auto digitsOnly = [](const std::string& s) {
    // Nine digits at most keep the value below 2^32, so stoul cannot throw and the cast loses
    // nothing.
    return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string majorText = text.substr(0, colon);
  const std::string minorText = text.substr(colon + 1);
  if (!digitsOnly(majorText) || !digitsOnly(minorText)) {
    return false;
  }
  major = static_cast<unsigned int>(std::stoul(majorText));
  minor = static_cast<unsigned int>(std::stoul(minorText));
  return true;
}

const std::set<std::string>& RemoteTypes() {
  static const std::set<std::string> types = {
      "nfs",   "nfs4",       "cifs",  "smb3",       "smbfs",  "ncpfs", "afs", "ceph",    "glusterfs", "fuse.glusterfs",
      "sshfs", "fuse.sshfs", "davfs", "fuse.davfs", "lustre", "gpfs",  "9p",  "virtiofs"};
  return types;
}

const std::set<std::string>& FixedTypes() {
  static const std::set<std::string> types = {"ext2",     "ext3",    "ext4",     "xfs",  "btrfs",   "zfs",
                                              "vfat",     "msdos",   "exfat",    "ntfs", "ntfs3",   "fuseblk",
                                              "f2fs",     "jfs",     "reiserfs", "hfs",  "hfsplus", "nilfs2",
                                              "bcachefs", "overlay", "ocfs2",    "ufs",  "minix",   "apfs"};
  return types;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
  std::vector<MountEntry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string field; fields >> field;) {
      parts.push_back(field);
    }
    // id, parent id, major:minor, root, mount point, options, optional fields, "-", type, source, super options
    const auto separator = std::find(parts.begin(), parts.end(), "-");
    // The optional fields vary in number, so the type and source are found from the "-" and not by
    // a fixed index. Without a "-" the separator is the end, the last distance is 0 and the line
    // is skipped.
    if (parts.size() < 9 || separator - parts.begin() < 6 || parts.end() - separator < 3) {
      continue;
    }
    MountEntry entry;
    if (!ParseDevice(parts[2], entry.major, entry.minor)) {
      continue;
    }
    // Decoded only after the split: a blank inside a path is still escaped until here and cannot
    // break the field in two.
    entry.mountPoint = DecodeField(parts[4]);
    entry.fsType = DecodeField(*(separator + 1));
    entry.source = DecodeField(*(separator + 2));
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<MountEntry> ReadMountTable() {
  std::ifstream file("/proc/self/mountinfo");
  if (!file) {
    return {};
  }
  std::ostringstream text;
  text << file.rdbuf();
  return ParseMountInfo(text.str());
}

namespace windows {

DriveType::Type GetDriveType(const MountEntry& entry) {
  const std::string& type = entry.fsType;
  if (RemoteTypes().count(type) != 0) {
    return DriveType::Remote;
  }
  if (type == "iso9660" || type == "udf") {
    return DriveType::CdRom;
  }
  if (FixedTypes().count(type) != 0) {
    return DriveType::Fixed;
  }
  // Names match whole, so a "fuse." type missing from both sets ends here.
  return DriveType::Unknown;
}

void ListDrives(unsigned int typeMask, const std::vector<MountEntry>& table, std::vector<std::string>& drives) {
  std::set<std::string> points;
  for (const MountEntry& entry : table) {
    // The type's number itself is ANDed, not a bit per type: mask 4 takes Remote (4) and also
    // CdRom (5 & 4 = 4), while Unknown (0) passes no mask.
    if ((GetDriveType(entry) & typeMask) != 0) {
      points.insert(entry.mountPoint);
    }
  }
  // Sorting and uniqueness cover this call's points only; what drives already held stays in front,
  // unchanged.
  drives.insert(drives.end(), points.begin(), points.end());
}

void ListDrives(unsigned int typeMask, std::vector<std::string>& drives) {
  ListDrives(typeMask, ReadMountTable(), drives);
}

}  // namespace windows
}  // namespace zel
