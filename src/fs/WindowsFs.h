#pragma once

// zel::WindowsFs: the file system of the local host. The name is the one every engine, job and command knows
// the local file system by; on Linux it is the Linux local file system, a small layer over POSIX calls
// (WindowsFs.Files.Linux.cpp, WindowsFs.Listings.Linux.cpp). There is no other name for it.
//
// Opening (Open). Read modes never create a file and never open anything but a regular file; writing never
// follows a link:
//   Read           open(O_RDONLY | O_NONBLOCK | O_CLOEXEC), follows links
//   ReadForBackup  as Read with O_NOFOLLOW: a link is refused (3015), never followed
//   Write          unlink the path (a failure is not looked at), then create with O_CREAT | O_EXCL | O_NOFOLLOW:
//                  a fresh, empty file, or 3015 when anything (a link, a folder, a file that could not be
//                  removed) is still there
//   ReadWrite      open(O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC): created when missing
// A mode that opens an existing entry requires a regular file (a FIFO, device, socket or folder is refused with
// 3015, never read) and then clears O_NONBLOCK. A missing file in a read mode is 3014, every other failure 3015
// "GetLastError(<system text>) Cannot open file "<path>"", logged at ERROR. Any other mode: 9012, nothing
// touched. New files get mode 0666 less the umask.
//
// Status (Stat). From statx without following links (lstat where statx is missing): size, mode (st_mode, type
// bits included), owner, group, modification time and, where the file system records it, the birth time as the
// creation time (never the inode change time). A link is flagged with its target (readlink); it counts as a
// directory when its target is one (stat through it), so a dangling link is a file link. What Stat fills is
// exactly what the metadata JSON of this host carries (mode, uid, gid, times; never the Windows attribute word),
// with the presence flags a read back of that JSON gives: a time of 0 is absent. A path that cannot be seen
// gives false, never an exception; a thread interruption passes on.
//
// Listings (ListDirectory, GetNumItemsInDirectory): opendir/readdir; "." and ".." never appear; at a mount point
// (a "drive root") entries on the protected-path lists are left out. The empty path lists the drives: one folder
// record per mount point of a disk file system (os/Drives.h) that can be opened. A directory that cannot be
// opened is 3002; a read error in the middle of a listing (told from the end by errno) is 3030, never a short
// listing.
//
// Capabilities: the mode, owner and group bits instead of the Windows attribute word (kCapabilities).
//
// Not here yet: the operations that change the file system (rename, delete, copy, folders, links, attributes and
// times, folder probes) are the portable zel::LocalFs versions (Boost.Filesystem errors) or refuse with 9012 until
// they get their own Linux versions; name checks and encodings refuse with 9012 likewise.
//
// Threads: no lock; no operation changes the object after construction. A reference carries one descriptor with
// one position and is used by one caller at a time. Read, Write and the listings pass an interruption point of
// the worker thread per chunk or entry, and release their handles on the way out. Logs through the logger
// "Windows".

#include "foundation/Log.h"
#include "fs/LocalFs.h"

#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

class WindowsFs : public LocalFs {
 public:
  // Capability bits: 0xC08B with the POSIX mode, owner and group (0x0070) in place of the Windows attribute
  // word (0x0008); records carry the attribute mask 0x1BE7.
  static constexpr std::uint64_t kCapabilities = 0xC0F3;

  // The descriptor of an open file, widened to 64 bits; the path is the absolute path it was opened on.
  struct WindowsFileRef : public AbstractFileRef {
    using AbstractFileRef::AbstractFileRef;
  };

  explicit WindowsFs(const Path& workingDirectory);
  ~WindowsFs() override;

  using LocalFs::GetFileSize;
  using LocalFs::GetFileSystemLabel;
  using LocalFs::ReadAll;
  using LocalFs::SetAttributes;
  using LocalFs::Stat;
  using LocalFs::Write;
  using LocalFs::WriteAll;

  // 9012.
  void SetWorkingDate(std::int64_t date) override;
  void GetVersions(std::vector<std::int64_t>& versions) override;

  // The label of the volume that holds the path: the name under /dev/disk/by-label of the device the mount table
  // gives for it; empty when it has none. 9016 "GetVolumeInformation failed with %1% (%2%)" when the path cannot
  // be seen.
  std::string GetFileSystemLabel(const Path& path) override;
  // statvfs on the path itself: total bytes, and used = total less what an unprivileged user may still use.
  // 9016 when it fails.
  void StatFs(const Path& path, FileSystemStat& out) override;
  // Stat of the reference's path through the virtual Stat by path; for an open reference the size is that of the
  // open file (a file opened through a link has the size of the file, not of the link).
  bool Stat(AbstractFileRefPtr ref, FileStat& out) override;
  // See above. Also sets the encrypted flag from the side file (IsEncrypted: its 5007 passes through) and the
  // side-file flag for entries that are no directory.
  bool Stat(const Path& path, FileStat& out) override;
  std::uint64_t GetNumItemsInDirectory(const Path& path) override;
  // Empties the vector first. A zel::Exception is logged at WARN and leaves with a 9014 frame.
  void ListDirectory(const Path& path, std::vector<FileStat>& out) override;
  std::uint64_t GetCapabilities() override;
  // The size of the file a path names (through a link, the size of its target): 3014 with the system's text when
  // it cannot be seen. The form by reference gives the size of the open file.
  std::uint64_t GetFileSize(AbstractFileRefPtr ref) override;
  std::uint64_t GetFileSize(const Path& path) override;

  // Pending the Linux change operations: 9012.
  void SetAttributes(const Path& path, BasicFileAttributes attributes) override;
  // The form by reference forwards to the form by path, which has no implementation (9011).
  void SetAttributes(AbstractFileRefPtr ref, const FileStat& stat, unsigned int mask) override;
  void SetAttributes(const Path& path, const FileStat& stat, unsigned int mask) override;
  // Junctions cannot be made on Linux: 9012.
  void CreateJunction(const Path& link, const Path& target) override;
  // No implementation (9011); link targets come with Stat and ListDirectory.
  std::string GetLinkTarget(const Path& path) override;
  // Extended attributes have no implementation: 9011.
  std::vector<std::string> ListExtendedAttributes(const Path& path) override;
  void SetExtendedAttributes(const Path& path, const std::string& name, const std::string& value) override;
  std::string GetExtendedAttributes(const Path& path, const std::string& name) override;
  bool ExistsExtendedAttribute(const Path& path, const std::string& name) override;
  void RemoveExtendedAttributes(const Path& path, const std::string& name) override;
  // Pending the Linux name checks and encodings: 9012.
  bool IsValidName(const std::string& name) override;
  void ConvertInvalidCharacters(Path& path) override;
  void ConvertInvalidCharacters(std::string& name) override;
  virtual void EncodeInvalidCharacters(std::string& text, const std::string& characters);
  // Pending the Linux change operations: 9012.
  bool IsFolderAccessible(const Path& path) override;

  // A new reference that is not open; path and mode are not looked at.
  AbstractFileRefPtr CreateFileRef(const Path& path, AccessMode::Type mode) override;
  AbstractFileRefPtr Open(const Path& path, AccessMode::Type mode) override;
  // At most 4 KiB per system read, through one wiped buffer per call. An explicit offset seeks first (64-bit):
  // 9016 "SEEK failed with %2% (%1%)"; a failed read 9016 "READ failed with %2% (%1%)". A failure leaves the
  // descriptor open; the caller still closes it.
  std::uint64_t Read(AbstractFileRefPtr ref, BinaryStream& destination, std::uint64_t count,
                     std::uint64_t offset) override;
  // Up to 1 MiB per chunk from the source; each chunk is written whole (short writes are continued). A failed
  // write (a full disk: ENOSPC) is 9016 "WRITE failed with %2% (%1%)" after an ERROR line. Nothing is buffered
  // here: the data has reached the kernel when Write returns.
  void Write(AbstractFileRefPtr ref, BinaryStream& source, std::uint64_t offset) override;
  // Nothing to do: this class keeps no buffer.
  void Flush(AbstractFileRefPtr ref) override;
  // Closes the descriptor and marks the reference not open, so a second Close cannot close a descriptor number
  // that has been handed out again: it fails with 3008 "could not close %1%" like any failed close.
  void Close(AbstractFileRefPtr ref) override;

  // The drive records (for the empty path), and one folder's entries (records only when fill is set); both
  // return or append as ListDirectory describes.
  void ListDrivesHelper(std::vector<FileStat>& out);
  std::uint64_t ListDirectoryHelper(const Path& path, std::vector<FileStat>& out, bool fill);

 protected:
  // The next entry of an open listing, as readdir: null at the end or on an error, told apart by errno, which
  // the caller sets to 0 first. A seam for tests that inject read errors.
  virtual struct dirent* NextDirectoryEntry(DIR* directory);

  const LoggerPtr& zelLogger() const { return mLogger; }

 private:
  LoggerPtr mLogger;
};

}  // namespace zel
