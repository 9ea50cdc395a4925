#pragma once

// zel::NimbaraFs: the file-system interface over one container of the object store, through which every engine
// reaches a vault in storage (bundles, vault-database archives, the volume's master key).
//
// Paths and objects: the object of a path is its UTF-8 text without leading '/' (so /a/b and a/b are the same
// object, and the root is the empty name); an object name gives back the storage-style path "/" + name. The
// working directory is "/" in the storage style.
//
// Directories: the store has none. A directory is an empty marker object of type "application/directory" (MakeDir);
// the objects below a directory are those whose names begin with its name and '/'. The root has no marker and is
// always a directory. Listings have no delimiter: a directory's listing holds its whole subtree.
//
// Encryption: an object whose bytes are in the encrypted-data format under the volume master key carries the
// metadata "Encrypted" = "Y" (WriteAll with encrypt set); ReadAll decrypts it (the integrity trailer is required).
//
// Whole objects only: the store keeps no partial objects, so a streaming Write replaces the object with the bytes
// before the offset (fetched back) followed by the source's; reads take byte ranges. A reference keeps the
// position that kCurrentPosition stands for.
//
// Errors: those of the connection and the HTTP client pass through (ReadAll, WriteAll and Write add a 9014 frame);
// missing objects are no error for Stat, IsDir, GetFileSize (0), Delete and RemoveDir. Own codes: 3014 ReadAll,
// Rename or Copy of a missing object; 3003 / 3034 listing a directory that does not exist / is a file; 3040 a
// directory marker still missing after it was written; 5002 ReadAll with an MD5 the stored object does not have,
// or an encrypted object that ended early; 5003 an encrypted object without a valid master key; 9001
// WriteAll(encrypt) without a valid master key; 9012 links, junctions, name conversion, copies from another file
// system. A thread interruption passes unchanged.
//
// Threads: one object is shared by every task of a job; every operation may run at once with any other. The only
// state that changes is the history (its own mutex) and the handle counter (atomic); no lock is held during a
// request.

#include "fs/AbstractFs.h"
#include "objectstore/NimbaraFsHistory.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

struct ObjectStat;
class StorageConnection;

class NimbaraFs : public AbstractFs {
 public:
  // The content type of a directory marker.
  static constexpr const char* kDirectoryContentType = "application/directory";
  // The free space the store always shows: 500 GB.
  static constexpr std::uint64_t kReportedFreeBytes = 500000000000ull;
  static constexpr std::uint64_t kCapabilities = 0x1100;

  // Makes no request: the container's existence is the caller's to check.
  NimbaraFs(boost::shared_ptr<StorageConnection> connection, const std::string& container);
  ~NimbaraFs() override;

  std::string GetObjectName(const Path& path) const;
  Path GetPathFromObjectName(const std::string& name) const;
  // The object's path on the service: the account path, "/", the container, "/", the encoded object name.
  std::string GetObjectPath(const Path& path);

  using AbstractFs::GetFileSystemLabel;
  // "NimbaraFs", without a request.
  std::string GetFileSystemLabel(const Path& path) override;
  // Used: the container's bytes (0 when it cannot be read); total: used + kReportedFreeBytes.
  void StatFs(const Path& path, FileSystemStat& out) override;
  bool Stat(AbstractFileRefPtr ref, FileStat& out) override;
  // "/" is a directory without a request. Otherwise fills path, size, MD5 (the store's), the directory flag (a
  // marker), the encrypted flag, the attribute mask and the MIME type.
  bool Stat(const Path& path, FileStat& out) override;
  // Every object below the directory, at any depth.
  std::uint64_t GetNumItemsInDirectory(const Path& path) override;
  // Appends every object below the directory, at any depth, in name order (without metadata: the encrypted flag
  // stays false). An empty listing of a path that is no directory (nothing there, or an ordinary object) fails.
  void ListDirectory(const Path& path, std::vector<FileStat>& out) override;
  std::uint64_t GetCapabilities() override;

  // Objects have no times, modes or owners: nothing to apply.
  void SetAttributes(AbstractFileRefPtr ref, const FileStat& stat, unsigned int mask) override;
  void SetAttributes(const Path& path, const FileStat& stat, unsigned int mask) override;
  using AbstractFs::SetAttributes;
  // A copy made by the store, then the deletion of the original; a directory moves its marker only. 3014 when
  // from does not exist; renaming an object onto itself changes nothing.
  void Rename(const Path& from, const Path& to) override;
  // Deleting a missing object succeeds.
  void Delete(const Path& path) override;
  // A copy made by the store; 3014 when from does not exist.
  void Copy(const Path& from, const Path& to) override;
  std::uint64_t GetFileSize(AbstractFileRefPtr ref) override;
  using AbstractFs::GetFileSize;
  // Writes a marker for every level of the path that has no object yet (split at '/' and '\').
  void MakeDir(const Path& path) override;
  void MakeDirs(const Path& path) override;
  // The marker; with recursive, every object below it first.
  void RemoveDir(const Path& path, bool recursive) override;
  void CreateLocalHardLink(const Path& link, const Path& target) override;
  void CreateSymlink(const Path& link, const Path& target, bool directory) override;
  void CreateJunction(const Path& link, const Path& target) override;
  std::string GetLinkTarget(const Path& path) override;
  bool IsSymlink(const Path& path) override;

  std::vector<std::string> ListExtendedAttributes(const Path& path) override;
  void SetExtendedAttributes(const Path& path, const std::string& name, const std::string& value) override;
  std::string GetExtendedAttributes(const Path& path, const std::string& name) override;
  bool ExistsExtendedAttribute(const Path& path, const std::string& name) override;
  void RemoveExtendedAttributes(const Path& path, const std::string& name) override;
  bool IsValidName(const std::string& name) override;

  // A reference that is not open; nothing is sent.
  AbstractFileRefPtr CreateFileRef(const Path& path, AccessMode::Type mode) override;
  // Opening sends nothing but, for writing, makes the missing parent folders; a missing object is no error.
  AbstractFileRefPtr Open(const Path& path, AccessMode::Type mode) override;
  // count bytes (fewer at the end of the object, 0 for count 0 without a request) from offset, or from the
  // reference's position, which then advances by what was read.
  std::uint64_t Read(AbstractFileRefPtr ref, BinaryStream& destination, std::uint64_t count,
                     std::uint64_t offset) override;
  using AbstractFs::ReadAll;
  void ReadAll(const Path& path, BinaryStream& destination) override;
  // The stored object must have this MD5 (for an encrypted object: of its stored bytes): 5002 before anything is
  // downloaded when the store reports another; the download itself is conditional on it.
  void ReadAll(const Path& path, BinaryStream& destination, const std::string& expectedMd5) override;
  using AbstractFs::Write;
  // The rest of source at offset (or the reference's position): the object becomes its first offset bytes followed
  // by the source's (offset 0: the source alone). Beyond offset 0 the object and the source are joined in memory,
  // at most kMaxWholeFileSize bytes (9001 beyond). The position moves past the bytes written.
  void Write(AbstractFileRefPtr ref, BinaryStream& source, std::uint64_t offset) override;
  using AbstractFs::WriteAll;
  // Makes the missing parent folders first.
  void WriteAll(const Path& path, BinaryStream& source, bool encrypt) override;
  // No parent folders, no metadata; the store refuses a body whose MD5 differs (5002).
  void WriteAll(const Path& path, BinaryStream& source, const std::string& md5) override;
  void WriteAll(AbstractFs& sourceFs, Path sourcePath, const Path& destination) override;
  void Flush(AbstractFileRefPtr ref) override;
  // A reference opened for writing that wrote nothing leaves an empty object (opened to read and write: only when
  // there was none).
  void Close(AbstractFileRefPtr ref) override;
  void ConvertInvalidCharacters(Path& path) override;
  void ConvertInvalidCharacters(std::string& name) override;

  // True for the root and for any existing object (marker or not); remembered names need no request.
  virtual bool IsDir(const Path& path);
  // Writes the object from the rest of source only when none of that name exists (the store decides, in one step
  // with the write): true when this call created it. Makes the missing parent folders first. For objects that must
  // never be replaced by mistake, such as a volume's master key.
  bool CreateNew(const Path& path, BinaryStream& source);

  // Whether the store has the container now: one request (the container's status), false when the store answers that
  // it has none; the connection's errors pass. A reader that did not find an object tells by it whether the object
  // is missing or the whole container is (deleted, or not reached).
  bool ContainerExists();
  const std::string& GetContainer() const { return mContainer; }
  NimbaraFsHistory& GetHistory() { return mHistory; }

 private:
  // Writes the marker of one level and checks that the store shows it.
  void MakeMarker(const std::string& name);
  // Every object whose name begins with the directory's name and '/' (the whole container for the root).
  std::vector<ObjectStat> ListObjectsBelow(const Path& path);
  void Fill(const ObjectStat& object, FileStat& out);
  void MakeParentFolders(const Path& path);
  void ReadWhole(const Path& path, BinaryStream& destination, const std::string& md5);

  // Set at construction; the connection is shared and keeps no per-request state.
  const boost::shared_ptr<StorageConnection> mConnection;
  const std::string mContainer;
  // Its own mutex.
  NimbaraFsHistory mHistory;
};

}  // namespace zel
