#pragma once

// zel::AbstractFs: the one interface through which engines, jobs and commands touch files: the local disk
// (zel::WindowsFs over zel::LocalFs), the view of a volume shadow copy, and the object store. Callers never know
// which implementation they hold.
//
// Calling orders:
//   - streaming: Open -> any number of Read / Write / Flush / GetFileSize(ref) / Stat(ref) -> Close. A reference
//     is not closed by its destructor; callers close it. CreateFileRef gives a reference that is not open.
//   - whole file: ReadAll / WriteAll open, transfer and close by themselves. The stream forms are the primitives;
//     the text, buffer and MD5 forms are built on them here.
//   - metadata: Stat and ListDirectory fill zel::FileStat records; SetAttributes(path, attributes) applies the
//     portable metadata a backup recorded.
//   - relative paths are resolved against the working directory (zel::Absolute) by the implementations; the
//     base resolves only in MakeDirs.
//
// Errors: every failure throws zel::Exception. Operations the base refuses ("unsupported" below) throw 9012 with
// an empty message and the qualified operation name as the frame's location and function. The base's own codes:
// 3014 "File not found" and 3035 "Attempt to get an MD5 for a directory" (GetMd5Attr), 5002 on an MD5 mismatch,
// 9001 when a whole file exceeds the buffer it is read into. Nothing is cleaned up on failure: a partly made
// directory chain, a file written before an MD5 mismatch and bytes already passed to a stream stay.
//
// Ownership and threads: file systems are shared through reference-counted pointers (a job, its engine, its
// upload tasks hold one object) and live as long as their last holder. One object is used from several threads
// at once; the base takes no lock and shares nothing between calls but the master key and the working directory,
// which are only read after set-up (SetMasterKey happens before any encrypting operation). Thread safety of the
// primitives is each implementation's.

#include "crypto/MasterKey.h"
#include "foundation/Path.h"
#include "fs/AbstractFileRef.h"
#include "fs/AccessMode.h"
#include "fs/FileStat.h"
#include "fs/FileSystemStat.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel {

class BinaryStream;
class MemoryBuffer;

class AbstractFs {
 public:
  // The offset of Read and Write that means "from the current position, no seek".
  static constexpr std::uint64_t kCurrentPosition = ~std::uint64_t{0};
  // The largest whole file the text and buffer forms of ReadAll and WriteAll hold: 200 MiB.
  static constexpr std::uint64_t kMaxWholeFileSize = 200ull * 1024 * 1024;

  // An empty (invalid) master key and a copy of the working directory.
  explicit AbstractFs(const Path& workingDirectory);
  AbstractFs(const AbstractFs&) = delete;
  AbstractFs& operator=(const AbstractFs&) = delete;
  virtual ~AbstractFs();

  // Versioning, integrity and transactions: no file system of this system has them (unsupported).
  virtual void RemoveExpiredVersions();
  virtual void CheckIntegrity();
  virtual void AutoRepair();
  virtual void Optimize();
  // Lower-case hexadecimal MD5 of a file's content: the record's stored MD5 when it has exactly 32 characters
  // (nothing is read), otherwise the digest of the whole file, or 9012 when storedOnly is set. 3014 for a missing
  // path, 3035 for a directory; digest failures get a 9014 frame.
  virtual std::string GetMd5Attr(const Path& path, bool storedOnly);
  virtual void BeginTransaction();
  virtual void RollbackTransaction();
  virtual void CommitTransaction();
  // The point in time a versioning file system shows (seconds since 1970), and the versions it keeps.
  virtual void SetWorkingDate(std::int64_t date);
  virtual void GetVersions(std::vector<std::int64_t>& versions);

  // The label of the file system as a whole: GetFileSystemLabel(Path()).
  virtual std::string GetFileSystemLabel();
  // The label of the volume or store that holds the path.
  virtual std::string GetFileSystemLabel(const Path& path) = 0;
  // The sizes of the volume or store that holds the path.
  virtual void StatFs(const Path& path, FileSystemStat& out) = 0;
  // As Stat(path) for the path of an open reference.
  virtual bool Stat(AbstractFileRefPtr ref, FileStat& out) = 0;
  // False when nothing exists at the path (nothing thrown); otherwise fills the record and returns true.
  virtual bool Stat(const Path& path, FileStat& out) = 0;
  virtual std::uint64_t GetNumItemsInDirectory(const Path& path) = 0;
  // One record per entry of a directory.
  virtual void ListDirectory(const Path& path, std::vector<FileStat>& out) = 0;
  // The constant mask of the attributes the file system keeps (FileStat.h).
  virtual std::uint64_t GetCapabilities() = 0;

  // Applies portable metadata to an existing entry (restore). Unsupported in the base.
  virtual void SetAttributes(const Path& path, BasicFileAttributes attributes);
  virtual void SetAttributes(AbstractFileRefPtr ref, const FileStat& stat, unsigned int mask) = 0;
  virtual void SetAttributes(const Path& path, const FileStat& stat, unsigned int mask) = 0;
  // The local file system never replaces a target: a taken name fails as anything else does (3020); RenameAt tells
  // it apart.
  virtual void Rename(const Path& from, const Path& to) = 0;
  // Removes a file or a link.
  virtual void Delete(const Path& path) = 0;
  virtual void Copy(const Path& from, const Path& to) = 0;
  virtual std::uint64_t GetFileSize(AbstractFileRefPtr ref) = 0;
  // Stat's size; 0 when nothing exists.
  virtual std::uint64_t GetFileSize(const Path& path);
  // One directory whose parent exists.
  virtual void MakeDir(const Path& path) = 0;
  // A directory and every missing ancestor, top-most first; an existing path creates nothing. A level that
  // another writer made meanwhile is taken as made; other errors of MakeDir propagate unchanged and leave what
  // was made.
  virtual void MakeDirs(const Path& path);
  // With recursive set, the contents first.
  virtual void RemoveDir(const Path& path, bool recursive) = 0;
  // The longest name, in bytes, that an entry of the folder can have: kDefaultNameLimit unless the file system
  // knows its own.
  static constexpr std::size_t kDefaultNameLimit = 255;
  virtual std::size_t GetNameLimit(const Path& folder);
  // Puts the folder's entries (names made, renamed or removed) on the disk, as Flush does for a file's content.
  // Nothing to do in the base: a store without folders on a disk has no such entries.
  virtual void SyncDirectory(const Path& folder);
  virtual void CreateLocalHardLink(const Path& link, const Path& target) = 0;
  // Links and their targets: unsupported in the base.
  virtual void CreateSymlink(const Path& link, const Path& target, bool directory);
  virtual void CreateJunction(const Path& link, const Path& target);
  virtual std::string GetLinkTarget(const Path& path);
  // Stat's symbolic-link flag; false when nothing exists.
  virtual bool IsSymlink(const Path& path);

  // Descriptor-relative forms, for a walk that must not be led elsewhere once it has checked its way down: a folder
  // held open (a descriptor of OpenFolder or OpenFolderAt, given back with CloseFolder) and an entry of it named by
  // the leaf of a path, whose whole text serves messages only. A local file system acts on the held folder itself,
  // so that a link put in the place of one of its ancestors afterwards is never passed. The base holds no
  // descriptors: its folders are kNoFolder and each form acts on the path as the path forms do.
  static constexpr int kNoFolder = -1;
  // The folder at the path, links followed (the caller has judged them).
  virtual int OpenFolder(const Path& path);
  // The entry of the held folder as a folder; a link there is followed only with follow set. 3034 when the entry
  // is no folder (or a link, without follow), 3015 for any other failure.
  virtual int OpenFolderAt(int folder, const Path& path, bool follow);
  // The folder that the relative path (names separated by "/", none of them empty, "." or "..") names below the held
  // folder, reached in one step without passing a link at any level, not even its last: kNoFolder, nothing thrown,
  // when the path passes a link, a level is missing or no folder, or the file system cannot walk a path so in one
  // step (the base; a kernel without such a walk). The caller then walks level by level.
  virtual int OpenFolderPassingNoLink(int folder, const std::string& relative) noexcept;
  // The folder the held folder lies in (its ".."; the top level's is itself; the path: the held folder's, for
  // messages). 3015 when it cannot be opened.
  virtual int OpenParentFolder(int folder, const Path& path);
  // The text of the link that is the entry of the held folder (never what it names). 3030 when the entry is no
  // link, 3015 for any other failure.
  virtual std::string ReadLinkAt(int folder, const Path& path);
  // Whether the held folder has no entries. 3002 when it cannot be listed.
  virtual bool IsFolderEmpty(int folder, const Path& path);
  // Never throws; kNoFolder is no descriptor.
  virtual void CloseFolder(int folder) noexcept;
  // A second descriptor of the held folder, to keep it after the first is closed; kNoFolder on the base. 3015 when
  // none can be had.
  virtual int DuplicateFolder(int folder);
  // As Stat, for the entry itself (never what a link there names); no side file is read.
  virtual bool StatAt(int folder, const Path& path, FileStat& out);
  // The held folder's own status (the path: the one it was opened on).
  virtual bool StatFolder(int folder, const Path& path, FileStat& out);
  // As OpenFolderAt without follow, for a walk that looks at an entry only when it is no folder: the entry opened
  // when it is a folder (never a link), else kNoFolder, nothing thrown (a link, anything but a folder, nothing there,
  // any failure to open it, a name that is no plain name; the base, always): the caller then looks at it (StatAt).
  virtual int OpenFolderIfFolderAt(int folder, const Path& path) noexcept;
  // Whether the entry (through a link there, with follow) is the held folder other; false when it cannot be told
  // (IsFolderAt with other's identity).
  bool IsSameFolderAt(int folder, const Path& path, bool follow, int other);
  // A held folder's identity, which stays what it is as long as the folder is held: read once, it serves
  // IsFolderAt in place of IsSameFolderAt. Not known on the base.
  struct FolderIdentity {
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };
  virtual FolderIdentity IdentifyFolder(int folder);
  // StatFolder and IdentifyFolder of the held folder from one status; false (identity not known) as StatFolder.
  virtual bool StatAndIdentifyFolder(int folder, const Path& path, FileStat& out, FolderIdentity& identity);
  // As IsSameFolderAt, against a held folder's identity; false when it cannot be told.
  virtual bool IsFolderAt(int folder, const Path& path, bool follow, const FolderIdentity& identity);
  // Sets the modification time of a file open for writing (the access time stays); false, after an ERROR line, when
  // it could not be set, and on the base, which sets times by path only.
  virtual bool SetModificationTime(AbstractFileRefPtr ref, std::int64_t mtime);
  // As Open in the write modes: a fresh file made exclusively, never through a link.
  virtual AbstractFileRefPtr OpenAt(int folder, const Path& path, AccessMode::Type mode);
  // As OpenAt, but an entry under the name stays where it is: null when the name is taken. Unsupported in the base:
  // only a file system that makes a file exclusively in one step has it (a look and then an open would replace an
  // entry made between the two).
  virtual AbstractFileRefPtr CreateAt(int folder, const Path& path, AccessMode::Type mode);
  // As Rename, both names in the held folder. The local file system gives 3006 here for a taken name, so that a
  // caller tells it from any other failure (3020).
  virtual void RenameAt(int folder, const Path& from, const Path& to);
  // Removes a file or a link, and nothing beside it (no side file). 3014 when nothing is there, 3035 for a folder.
  virtual void DeleteAt(int folder, const Path& path);
  // Removes an empty folder (3003).
  virtual void RemoveDirAt(int folder, const Path& path);
  // One folder of the mode (less the umask); 3001 as MakeDir.
  virtual void MakeDirAt(int folder, const Path& path, std::uint32_t mode);
  virtual void CreateSymlinkAt(int folder, const Path& link, const Path& target, bool directory);
  // As SetAttributes(path, attributes), on the entry itself (a link gets its own owner and time, whatever it names).
  virtual void SetAttributesAt(int folder, const Path& path, const BasicFileAttributes& attributes);
  // As SetAttributesAt, on a link just made: anything but a link under its name is refused (AccessDenied).
  virtual void SetLinkAttributesAt(int folder, const Path& link, const BasicFileAttributes& attributes);
  // The recorded owner and group, then the recorded permission bits, of the held folder itself (the path: the one it
  // was opened on, for messages); nothing of what the attributes do not record. 3018 when either cannot be set: the
  // mode is left as it is when the owner cannot be given, since it was recorded for that owner.
  virtual void SetFolderOwnerAndMode(int folder, const Path& path, const BasicFileAttributes& attributes);
  // The status and identity of the held folder's entry when it is a folder (never through a link), read without opening
  // the folder, so that one whose mode denies the caller reading it (d-wx------) is told too; false when nothing, or no
  // folder, is there. The base: Stat by path, identity not known.
  virtual bool StatFolderEntryAt(int folder, const Path& path, FileStat& out, FolderIdentity& identity);
  // As SetFolderOwnerAndMode for the held folder's entry, a folder, reached by a reference that needs no right on the
  // folder itself (never through a link), so that a folder whose mode denies the caller reading it is given them too.
  // With expected known the entry must be that folder: 3020 otherwise, nothing changed. 3034 when the entry is no
  // folder (a link included); 3018 as SetFolderOwnerAndMode. The base: SetFolderOwnerAndMode by path.
  virtual void SetFolderEntryOwnerAndMode(int folder, const Path& path, const BasicFileAttributes& attributes,
                                          const FolderIdentity& expected);
  // Marks on folders that outlive the process: an extended attribute of the given name and value, which the name's
  // namespace decides who may set (Linux: "trusted." only a process with CAP_SYS_ADMIN). The base keeps none.
  enum class FolderMark { Absent, Present, Unknown };
  // All three act on the held folder itself.
  // Sets the mark; false, nothing thrown, when the file system keeps no such attributes, the value is too large for
  // it or the caller may not set it.
  virtual bool SetFolderMark(int folder, const std::string& name, const std::string& value);
  // The mark and its value: Unknown when it cannot be read (a file system without such attributes, a name the
  // caller may not read).
  virtual FolderMark GetFolderMark(int folder, const std::string& name, std::string& value);
  // Removes the mark; nothing when the folder carries none or cannot carry one. 3018 when the mark is there and
  // stays.
  virtual void RemoveFolderMark(int folder, const Path& path, const std::string& name);
  // As SyncDirectory, for the held folder.
  virtual void SyncHeldFolder(int folder, const Path& path);
  // Puts everything written to the held folder's file system on the disk at once: every file of it, this process's
  // and others', in one pass with one flush of the device (far cheaper than a sync per file when many small files
  // were written), and reports a write of it lost since the folder was opened (whichever file it was). Only where
  // SyncsWholeFileSystemAt says so: the base holds no folders and throws 9012.
  virtual void SyncFileSystemAt(int folder, const Path& path);
  // Whether SyncFileSystemAt does for the held folder's file system all that a sync of each file would: a local
  // disk file system the kernel syncs itself and whose lost writes it reports. False on the base.
  virtual bool SyncsWholeFileSystemAt(int folder);
  // Syncs one entry of the held folder (a regular file or a folder, opened again for it, never through a link).
  virtual void SyncEntryAt(int folder, const Path& path);
  // The room left on the held folder's file system: the bytes a user without privileges may still fill, and its
  // inodes (total and free; both 0 where the file system does not count them).
  struct VolumeSpace {
    std::uint64_t freeBytes = 0;
    std::uint64_t totalInodes = 0;
    std::uint64_t freeInodes = 0;
  };
  // VolumeSpace of the held folder's file system in one query; false on the base, which holds no folders (the path
  // forms answer there). 9016 when it cannot be read.
  virtual bool GetVolumeSpaceAt(int /*folder*/, const Path& /*path*/, VolumeSpace& /*out*/) { return false; }

  virtual std::vector<std::string> ListExtendedAttributes(const Path& path) = 0;
  virtual void SetExtendedAttributes(const Path& path, const std::string& name, const std::string& value) = 0;
  virtual std::string GetExtendedAttributes(const Path& path, const std::string& name) = 0;
  virtual bool ExistsExtendedAttribute(const Path& path, const std::string& name) = 0;
  virtual void RemoveExtendedAttributes(const Path& path, const std::string& name) = 0;
  // Whether a name can be stored without change.
  virtual bool IsValidName(const std::string& name) = 0;

  // A new reference that is not yet open.
  virtual AbstractFileRefPtr CreateFileRef(const Path& path, AccessMode::Type mode) = 0;
  virtual AbstractFileRefPtr Open(const Path& path, AccessMode::Type mode) = 0;
  // Reads up to count bytes of the open file into destination, from offset, or from the current position when
  // offset is kCurrentPosition. Returns the bytes read; fewer than count means the end of the file was reached.
  virtual std::uint64_t Read(AbstractFileRefPtr ref, BinaryStream& destination, std::uint64_t count,
                             std::uint64_t offset) = 0;
  // The whole file as text or into a buffer, at most 200 MiB (text) or the buffer's maximum (9001 before any
  // byte is read); the buffer ends locked to the file's length.
  virtual void ReadAll(const Path& path, std::string& out);
  virtual void ReadAll(const Path& path, MemoryBuffer& out);
  // The whole content into a stream, decrypted when the file system stores the file encrypted.
  virtual void ReadAll(const Path& path, BinaryStream& destination) = 0;
  // As above, then the MD5 of what was streamed must equal expectedMd5 exactly (lower case): 5002 otherwise,
  // after destination has received every byte.
  virtual void ReadAll(const Path& path, BinaryStream& destination, const std::string& expectedMd5);
  // Writes the rest of source into the open file, from offset or from the current position.
  virtual void Write(AbstractFileRefPtr ref, BinaryStream& source, std::uint64_t offset) = 0;
  virtual void WriteAll(const Path& path, const std::string& text);
  // Creates or replaces a whole file from source. encrypt says that the bytes are the encrypted-data format
  // under the volume master key, so that ReadAll decrypts them again.
  virtual void WriteAll(const Path& path, BinaryStream& source, bool encrypt) = 0;
  // As above without encryption; then the MD5 of what was streamed must equal md5 exactly: 5002 otherwise, with
  // the file left complete in place.
  virtual void WriteAll(const Path& path, BinaryStream& source, const std::string& md5);
  // Copies a file of another file system into this one.
  virtual void WriteAll(AbstractFs& sourceFs, Path sourcePath, const Path& destination) = 0;
  // Pushes buffered data of an open file to its store.
  virtual void Flush(AbstractFileRefPtr ref) = 0;
  virtual void Close(AbstractFileRefPtr ref) = 0;
  // Rewrite a path or a name in place so that it can be stored.
  virtual void ConvertInvalidCharacters(Path& path) = 0;
  virtual void ConvertInvalidCharacters(std::string& name) = 0;
  // Whether a directory can be listed. Unsupported in the base.
  virtual bool IsFolderAccessible(const Path& path);
  // "application/x-directory" when directory is set, else "application/x-file"; the path is not looked at.
  virtual std::string GetMimeType(const Path& path, bool directory);

  // Stat into a fresh record; its result.
  bool Exists(const Path& path);
  // Delete when Exists, and true; otherwise false and nothing else.
  bool DeleteIfExists(const Path& path);
  // Stat's directory flag; false when nothing exists.
  bool IsDirectory(const Path& path);
  // Writes the text's bytes through the virtual Write.
  void Write(AbstractFileRefPtr ref, const std::string& data, std::uint64_t offset);
  // A literal MD5 must not pick the bool overload.
  void WriteAll(const Path& path, BinaryStream& source, const char* md5) { WriteAll(path, source, std::string(md5)); }

  // The style of the working directory, in which callers build their storage paths.
  PathStyle::Type GetPathStyle() const;
  const Path& GetWorkingDirectory() const { return mWorkingDirectory; }
  void SetMasterKey(const MasterKey& key);
  // The volume master key (invalid until SetMasterKey); archives of an encrypted volume are made under it.
  const MasterKey& GetMasterKey() const { return mMasterKey; }
  // Every bit of the mask is a capability of this file system.
  bool HasCapabilities(std::uint64_t mask);
  // ToAttributeMask(GetCapabilities()).
  std::uint32_t GetAttributeMask();
  static std::uint32_t ToAttributeMask(std::uint64_t capabilities);

 protected:
  MasterKey mMasterKey;
  const Path mWorkingDirectory;
};

using AbstractFsPtr = boost::shared_ptr<AbstractFs>;

}  // namespace zel
