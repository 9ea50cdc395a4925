#pragma once

// zel::WindowsFs: the file system of the local host. The name is the one every engine, job and command knows
// the local file system by; on Linux it is the Linux local file system, a small layer over POSIX calls:
// WindowsFs.Linux.cpp (files, status, volumes, listings), WindowsFs.Changes.Linux.cpp (attributes and times,
// rename, delete, copy, folders, links, folder probes); name checks and encodings are portable
// (WindowsFs.Names.cpp).
//
// Opening (Open). Read modes never create a file and never open anything but a regular file; writing never
// follows a link:
//   Read           open(O_RDONLY | O_NONBLOCK | O_CLOEXEC), follows links
//   ReadForBackup  as Read with O_NOFOLLOW: a link is refused (3015), never followed
//   Write          unlink the path (a failure is not looked at), then create with O_CREAT | O_EXCL | O_NOFOLLOW:
//                  a fresh, empty file, or 3015 when anything (a link, a folder, a file that could not be
//                  removed) is still there
//   WritePrivate   as Write, the new file made with mode 0600 whatever the umask (content that is no one else's
//                  until its owner and mode are set)
//   ReadWrite      open(O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC): created when missing
// A mode that opens an existing entry requires a regular file (a FIFO, device, socket or folder is refused with
// 3015, never read) and then clears O_NONBLOCK. A missing file in a read mode is 3014, every other failure 3015
// "GetLastError(<system text>) Cannot open file "<path>"", logged at ERROR. Any other mode: 9012, nothing
// touched. New files get mode 0666 less the umask.
//
// Status (Stat). From statx without following links (lstat where statx is missing): size, mode (st_mode, type
// bits included), owner, group, modification time and, where the file system records it, the birth time as the
// creation time (never the inode change time); the change stamp (FileChangeStamp) with the inode number where the
// file system keeps it stable and, where its type tells that it keeps coarse times (FAT, exFAT, FUSE), their step.
// A link is flagged with its target (readlink); it counts as a directory when its target is one (stat through it),
// so a dangling link is a file link. What Stat fills is exactly what the metadata JSON of this host carries (mode,
// uid, gid, times; never the Windows attribute word), with the presence flags a read back of that JSON gives: a
// time of 0 is absent. A path that cannot be seen gives false, never an exception; a thread interruption passes on.
//
// Listings (ListDirectory, GetNumItemsInDirectory): opendir/readdir; "." and ".." never appear; at a mount point
// (a "drive root") entries on the protected-path lists are left out. The empty path lists the drives: one folder
// record per mount point of a disk file system (os/Drives.h) that can be opened. A directory that cannot be
// opened is 3002; a read error in the middle of a listing (told from the end by errno) is 3030, never a short
// listing.
//
// Changes. Paths are resolved against the working directory (IsFolderAccessible excepted); nothing is retried,
// and only Copy's source and the folder tests (IsDir, IsFolderAccessible) follow a link at the end of a path:
//   SetAttributes  owner (lchown), mode (chmod without following a link) and the modification time
//                  (utimensat, no follow) of what a backup recorded; the Windows attribute word counts only for
//                  its read-only bit (the write bits are cleared) and only when no mode was recorded. The creation
//                  time cannot be set on Linux. What cannot be set is logged, never thrown; a directory gets no
//                  time. Interruptions pass on.
//   Rename         within one file system, never replacing: renameat2(RENAME_NOREPLACE), or where the file system
//                  lacks it a hard link and an unlink (folders: a test that the target is free, then rename).
//                  3020 with the system text, a taken name included; the held-folder form (RenameAt) gives 3006
//                  for a taken name, so that the restore tells it from any other failure.
//   Delete         unlink; the side file goes with the file. 3014 (empty message) for a missing path, 3035 for
//                  a folder, 3013 for a link that cannot be removed, 9016 otherwise.
//   Copy           source opened as a regular file (through a link, the file it names), target created with
//                  O_EXCL | O_NOFOLLOW (never replaced, a link in its place never followed);
//                  permission bits and modification time copied; a failed copy removes its partial target.
//                  3014 / 3006 / 3010 as below.
//   MakeDir        one level (mkdir); an existing directory is 3001 like any failure.
//   RemoveDir      rmdir; with recursive, the listing first: folders recursively, everything else (files, links
//                  to files or folders) with Delete, so a link is removed and never entered. A path that is
//                  itself a link is never entered either (3003).
//   hard links     link (the link names the same file); 9016.
//   CreateSymlink  symlink storing the target text exactly as given (a relative target stays relative); 9016.
//   CreateJunction Linux has no junctions: 9012.
//   IsFolderAccessible  an opendir probe of the path as given.
//
// Capabilities: the mode, owner and group bits instead of the Windows attribute word (kCapabilities).
//
// Threads: no lock; no operation changes the object after construction. A reference carries one descriptor with
// one position and is used by one caller at a time. Read, Write, Copy and the listings pass an interruption
// point of the worker thread per chunk or entry, and release their handles on the way out. Logs through the
// logger "Windows"; Read and Write log nothing but their failures: at TRACE a line per call would cost the backup
// more than the call, and a copy of the agent's own log would write a line for every piece it read.

#include "foundation/Log.h"
#include "fs/LocalFs.h"

#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

namespace local {
// Whether a name (or a whole path) can be stored unchanged under the rules of the path style: Windows, none of
// * ? " < > |; Unix, no NUL. Never throws (malformed UTF-8 reads as U+FFFD).
bool IsValidName(const std::string& name, PathStyle::Type style = Path().GetStyle());
bool IsValidName(const std::wstring& name, PathStyle::Type style = Path().GetStyle());
}  // namespace local

class WindowsFs : public LocalFs {
 public:
  // Capability bits: 0xC08B with the POSIX mode, owner and group (0x0070) in place of the Windows attribute
  // word (0x0008); records carry the attribute mask 0x1BE7.
  static constexpr std::uint64_t kCapabilities = 0xC0F3;

  // The characters of the name rules above.
  static const std::string kWindowsInvalidCharacters;  // * ? " < > |
  static const std::string kWindowsNameCharacters;     // ? < > * | " \ / :
  static const std::string kWindowsPathCharacters;     // ? < > * | " :
  static const std::string kUnixInvalidCharacters;     // NUL
  static const std::string kUnixNameCharacters;        // / NUL
  static const std::string kUnixPathCharacters;        // NUL

  // The descriptor of an open file, widened to 64 bits; the path is the absolute path it was opened on. A path
  // that is no valid name (local::IsValidName) fails the assertion "local::IsValidName(path.GetText())" (9001).
  struct WindowsFileRef : public AbstractFileRef {
    WindowsFileRef();
    WindowsFileRef(const Path& path, std::int64_t handle, AccessMode::Type mode);
    // The logger "Windows".
    static const LoggerPtr& zelLogger();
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
  // For an open reference, the open file's own status (statx of its descriptor; a file opened through a link is the
  // file it names), whatever its path names by now, with the side-file flags of its path: true, or 9016 when the
  // descriptor's status cannot be read. For a reference that is not open, the virtual Stat of its path.
  bool Stat(AbstractFileRefPtr ref, FileStat& out) override;
  // See above. Also sets, for entries that are no directory, the encrypted flag from the side file (a side file that
  // holds no metadata JSON counts as none: in a user's folder it is the user's own file) and the side-file flag; a
  // directory has no side file and is never encrypted.
  bool Stat(const Path& path, FileStat& out) override;
  std::uint64_t GetNumItemsInDirectory(const Path& path) override;
  // Empties the vector first. A zel::Exception is logged at WARN and leaves with a 9014 frame.
  void ListDirectory(const Path& path, std::vector<FileStat>& out) override;
  std::uint64_t GetCapabilities() override;
  // The size of the file a path names (through a link, the size of its target): 3014 with the system's text when
  // it cannot be seen. The form by reference gives the size of the open file.
  std::uint64_t GetFileSize(AbstractFileRefPtr ref) override;
  std::uint64_t GetFileSize(const Path& path) override;

  // Applies what a backup recorded (see Changes above). Never throws for what cannot be set: each failure is an
  // ERROR line. A zel::Exception (a path that cannot be resolved) is logged at WARN and leaves with a 9014 frame.
  void SetAttributes(const Path& path, BasicFileAttributes attributes) override;
  // The form by reference sets the owner and the mode of the open file through its descriptor (fchown, only where
  // the open file's owner or group differs from the recorded ones; fchmod; the mask is not looked at), so that a
  // file written under a temporary name has them before it takes its name;
  // without a recorded mode, the mode a new file gets (0666 less the umask, and no write bits for Windows'
  // read-only bit). Failures are ERROR lines, as above. The form by path has no implementation (9011).
  void SetAttributes(AbstractFileRefPtr ref, const FileStat& stat, unsigned int mask) override;
  void SetAttributes(const Path& path, const FileStat& stat, unsigned int mask) override;
  // Never replaces an existing target: 3020 with the system text, a taken name included (RenameAt tells that one
  // apart: 3006).
  void Rename(const Path& from, const Path& to) override;
  // A pending interruption is raised instead. Removes a file or a link (never what a link points to), then its
  // side file. 3014 (empty message) when nothing is there, 3035 for a folder, 3013 for a link that cannot be
  // removed, 9016 for any other failure; the messages are the system's text.
  void Delete(const Path& path) override;
  // 3014 "Source file not found and can't be copied: %1%", 3006 "Destination file already exists: %1%", 3010
  // "File copy from %3% to %4% failed (%1%): %2%" (also for a source that is no regular file).
  void Copy(const Path& from, const Path& to) override;
  // 3001 "MakeDir failed for %3% with %2% (%1%)", also for an existing directory.
  void MakeDir(const Path& path) override;
  // 3003 "Directory not found or inaccessible: <path>. <system text>" when the folder cannot be removed (also a
  // non-recursive call on a folder that still holds entries). Recursive: the first failure below ends the
  // operation (a 9014 frame on a zel::Exception, 3032 for another standard exception); what was removed stays
  // removed. An entry that vanished while the folder was being emptied (a side file removed with its data file)
  // is no failure.
  void RemoveDir(const Path& path, bool recursive) override;
  // 9016 "Could not create a hard link %3% for %4% with %2% (%1%)".
  void CreateLocalHardLink(const Path& link, const Path& existing) override;
  // The link is resolved against the working directory; the target is stored as given. The directory flag plays
  // no part on Linux. 9016 "Could not create a symlink %3% for %4% with %2% (%1%)".
  void CreateSymlink(const Path& link, const Path& target, bool directory) override;
  // Junctions cannot be made on Linux: 9012.
  void CreateJunction(const Path& link, const Path& target) override;
  // No implementation (9011); link targets come with Stat and ListDirectory.
  std::string GetLinkTarget(const Path& path) override;

  // The descriptor-relative forms (AbstractFs) on the held folder's descriptor: openat with O_DIRECTORY (and
  // O_NOFOLLOW unless a link is to be followed; ".." for the parent), readlinkat, fstatat / statx without following,
  // openat with O_CREAT | O_EXCL | O_NOFOLLOW, renameat2 without replacing, unlinkat, mkdirat, symlinkat, fchownat
  // and fchmodat and utimensat without following, fchown and fchmod of the folder, fsync of the folder. Messages
  // name the path given.
  int OpenFolder(const Path& path) override;
  int OpenFolderAt(int folder, const Path& path, bool follow) override;
  int OpenFolderPassingNoLink(int folder, const std::string& relative) noexcept override;
  int OpenParentFolder(int folder, const Path& path) override;
  std::string ReadLinkAt(int folder, const Path& path) override;
  bool IsFolderEmpty(int folder, const Path& path) override;
  void CloseFolder(int folder) noexcept override;
  int DuplicateFolder(int folder) override;
  bool StatAt(int folder, const Path& path, FileStat& out) override;
  bool StatFolder(int folder, const Path& path, FileStat& out) override;
  FolderIdentity IdentifyFolder(int folder) override;
  bool StatAndIdentifyFolder(int folder, const Path& path, FileStat& out, FolderIdentity& identity) override;
  int OpenFolderIfFolderAt(int folder, const Path& path) noexcept override;
  bool IsFolderAt(int folder, const Path& path, bool follow, const FolderIdentity& identity) override;
  bool SetModificationTime(AbstractFileRefPtr ref, std::int64_t mtime) override;
  AbstractFileRefPtr OpenAt(int folder, const Path& path, AccessMode::Type mode) override;
  AbstractFileRefPtr CreateAt(int folder, const Path& path, AccessMode::Type mode) override;
  void RenameAt(int folder, const Path& from, const Path& to) override;
  void DeleteAt(int folder, const Path& path) override;
  void RemoveDirAt(int folder, const Path& path) override;
  void MakeDirAt(int folder, const Path& path, std::uint32_t mode) override;
  void CreateSymlinkAt(int folder, const Path& link, const Path& target, bool directory) override;
  void SetAttributesAt(int folder, const Path& path, const BasicFileAttributes& attributes) override;
  void SetLinkAttributesAt(int folder, const Path& link, const BasicFileAttributes& attributes) override;
  void SetFolderOwnerAndMode(int folder, const Path& path, const BasicFileAttributes& attributes) override;
  // fstatat without following; the entry taken by openat with O_PATH | O_DIRECTORY | O_NOFOLLOW, then fchownat with
  // AT_EMPTY_PATH and fchmodat2 with AT_EMPTY_PATH (the system call itself; on a kernel before 6.6, or where the flag
  // is refused, chmod of the reference's /proc/self/fd name, which names that very folder: without /proc mounted,
  // such a kernel cannot give the mode, 3018).
  bool StatFolderEntryAt(int folder, const Path& path, FileStat& out, FolderIdentity& identity) override;
  void SetFolderEntryOwnerAndMode(int folder, const Path& path, const BasicFileAttributes& attributes,
                                  const FolderIdentity& expected) override;
  // fsetxattr, fgetxattr and fremovexattr on the held folder.
  bool SetFolderMark(int folder, const std::string& name, const std::string& value) override;
  FolderMark GetFolderMark(int folder, const std::string& name, std::string& value) override;
  void RemoveFolderMark(int folder, const Path& path, const std::string& name) override;
  void SyncHeldFolder(int folder, const Path& path) override;
  void SyncFileSystemAt(int folder, const Path& path) override;
  bool SyncsWholeFileSystemAt(int folder) override;
  void SyncEntryAt(int folder, const Path& path) override;
  bool GetVolumeSpaceAt(int folder, const Path& path, VolumeSpace& out) override;
  // Extended attributes have no implementation: 9011.
  std::vector<std::string> ListExtendedAttributes(const Path& path) override;
  void SetExtendedAttributes(const Path& path, const std::string& name, const std::string& value) override;
  std::string GetExtendedAttributes(const Path& path, const std::string& name) override;
  bool ExistsExtendedAttribute(const Path& path, const std::string& name) override;
  void RemoveExtendedAttributes(const Path& path, const std::string& name) override;

  // Names (WindowsFs.Names.cpp). A name or path follows the rules of its path style (a name: the host's):
  //   Windows  a name cannot hold * ? " < > |; ConvertInvalidCharacters encodes ? < > * | " \ / : in a name and
  //            ? < > * | " : in a path (separators stay; "/" becomes "\"; a drive letter's colon stays), and a
  //            final "." of either
  //   Unix     a name cannot hold NUL; ConvertInvalidCharacters encodes "/" and NUL in a name and NUL in a path;
  //            every other byte, a final "." included, is kept, so names restore exactly as they were backed up
  // A character becomes "[" + its code in decimal + "]" ("?" -> "[63]"); there is no decoding.
  bool IsValidName(const std::string& name) override;
  // A changed path is logged at WARN ("file name: <old> altered to: <new>"), an unchanged one at TRACE ("file
  // name not altered: <path>"). 5007 "invalid drive letter" for a rooted Windows path whose second character is
  // ":" and whose first is no letter. The path keeps its style.
  void ConvertInvalidCharacters(Path& path) override;
  // As above for one name; a name that is itself a root is logged at ERROR ("Conversion for root-ish names not
  // supported. Results undefined for: ") and encoded all the same.
  void ConvertInvalidCharacters(std::string& name) override;
  // Replaces each character of the set by its encoded form, then a final "." by "[46]".
  virtual void EncodeInvalidCharacters(std::string& text, const std::string& characters);
  // An opendir probe of the path as given (not resolved against the working directory).
  bool IsFolderAccessible(const Path& path) override;
  // Whether the path is a folder, following a link (stat). A path that cannot be seen is no folder (an INFO
  // line); never throws.
  bool IsDir(const Path& path) override;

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
  // Puts what was written on the disk (fsync); 3018 "FSYNC failed ..." when the file system cannot.
  void Flush(AbstractFileRefPtr ref) override;
  // Closes the descriptor and marks the reference not open, so a second Close cannot close a descriptor number
  // that has been handed out again: it fails with 3008 "could not close %1%" like any failed close.
  void Close(AbstractFileRefPtr ref) override;

  // The drive records (for the empty path), and one folder's entries (records only when fill is set); both
  // return or append as ListDirectory describes.
  void ListDrivesHelper(std::vector<FileStat>& out);
  std::uint64_t ListDirectoryHelper(const Path& path, std::vector<FileStat>& out, bool fill);

 protected:
  // Whether an entry of a drive root is left out of its listing: it is protected (Environment::IsProtectedPath).
  virtual bool IsLeftOutOfDriveRoot(const Path& entryPath);
  // The next entry of an open listing, as readdir: null at the end or on an error, told apart by errno, which
  // the caller sets to 0 first. A seam for tests that inject read errors.
  virtual struct dirent* NextDirectoryEntry(DIR* directory);
  // fchmodat2 with AT_EMPTY_PATH on a reference (O_PATH) to an entry: the system call itself, 0 or -1 with errno. A
  // seam for tests that answer as a kernel without the call, or a filter of system calls, does.
  virtual int ChangeModeOfReferenceItself(int reference, std::uint32_t mode);

  const LoggerPtr& zelLogger() const { return mLogger; }

 private:
  // The name an entry has in its held folder (the path's leaf, one plain name); InvalidArgument otherwise.
  static std::string HeldEntryName(const Path& path);
  // OpenAt (replace: an entry in the way is removed) and CreateAt (null when the name is taken).
  AbstractFileRefPtr CreateInFolder(int folder, const Path& path, AccessMode::Type mode, bool replace);
  // Gives the entry a reference (O_PATH) holds the mode (permission bits): ChangeModeOfReferenceItself, else (see
  // SetFolderEntryOwnerAndMode) chmod of the reference's name under /proc. 0, or -1 with errno.
  int ChangeModeOfReference(int reference, std::uint32_t mode);

  LoggerPtr mLogger;
};

}  // namespace zel
