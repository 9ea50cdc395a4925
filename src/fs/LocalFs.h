#pragma once

// zel::LocalFs: the local-disk layer between zel::AbstractFs and the platform's file system (zel::WindowsFs). It is
// abstract: status, open, read, write, flush, close, attributes, names, labels and capabilities are the
// subclass's. On those primitives it builds the three whole-file transfers, which carry the master-key decryption
// of local files and the metadata side file; and it defines portable directory operations over Boost.Filesystem,
// which a subclass uses until it replaces them.
//
// Metadata side file: a data file may have a side file named by the data file's path text with ".meta.json"
// appended (a.bin -> a.bin.meta.json) holding one JSON object; the data file counts as encrypted exactly when the
// side file exists, can be read and holds "Encrypted": true. The writer emits {"Encrypted":true} (compact); a
// reader accepts any object (other members ignored, a missing "Encrypted" means plain). An encrypted data file
// holds the encrypted-data format under the text of the volume master key.
//
// Paths: every operation but CreateSymlink resolves its paths against the working directory (zel::Absolute).
// Errors of Boost.Filesystem (filesystem_error, a standard exception) reach the caller unchanged unless an
// operation says otherwise.
//
// Threads: no lock of its own. The transfers and the directory iterations are interruption points of the worker
// thread (before each transfer, at each entry); a failed transfer closes its reference with interruption
// disabled, so the file is closed even while the task is being cancelled.

#include "fs/AbstractFs.h"

#include <boost/enable_shared_from_this.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel {

class LocalFs : public AbstractFs, public boost::enable_shared_from_this<LocalFs> {
 public:
  static constexpr const char* kMetadataSuffix = ".meta.json";

  explicit LocalFs(const Path& workingDirectory);
  ~LocalFs() override;

  using AbstractFs::GetFileSize;
  using AbstractFs::ReadAll;
  using AbstractFs::WriteAll;

  // Entries directly inside a directory, side files and subdirectories included; 0 when the path does not exist.
  // 3034 "Not a directory. {path=%s}" for a file; 3002 "Inaccessible path {path=%1%}. %2%" when the iteration
  // fails.
  std::uint64_t GetNumItemsInDirectory(const Path& path) override;
  // Appends (the vector is not cleared) one record per entry, filled by the virtual Stat; side files and entries
  // that Stat cannot see are left out. 3003 "No such directory. {path=%s}", 3034 "File exists where directory
  // expected. {path=%s}", 3002 "Could not list directory. " and the text of any other standard exception; a
  // zel::Exception leaves with a 9014 frame.
  void ListDirectory(const Path& path, std::vector<FileStat>& out) override;
  void Rename(const Path& from, const Path& to) override;
  // Removes a file or a link (a missing path is no error), then its side file.
  void Delete(const Path& path) override;
  // Fails when the target exists.
  void Copy(const Path& from, const Path& to) override;
  // Asserts a reference ("ref != NULL"), then the size of its path.
  std::uint64_t GetFileSize(AbstractFileRefPtr ref) override;
  std::uint64_t GetFileSize(const Path& path) override;
  // One level; an existing directory is no error.
  void MakeDir(const Path& path) override;
  void RemoveDir(const Path& path, bool recursive) override;
  void CreateLocalHardLink(const Path& link, const Path& existing) override;
  // The paths are used as given (not resolved); the directory flag is not used.
  void CreateSymlink(const Path& link, const Path& target, bool directory) override;

  // The whole file into the stream: opened for reading, its size from the virtual Stat of the open reference,
  // decrypted with the master key when its side file marks it encrypted. Codes: 3014 (the resolved path) when
  // the file cannot be seen after opening; 5003 "Missing decryption key" for an encrypted file without a valid
  // master key; 5002 when an encrypted file ends before its announced size; 3017 for any other standard
  // exception; a zel::Exception gains a 9014 frame.
  void ReadAll(const Path& path, BinaryStream& destination) override;
  // Replaces the file with everything the stream yields (missing parent folders are made first). The bytes are
  // written as they come: encrypt says they already are in the encrypted-data format under the master key, and
  // the side file {"Encrypted":true} records that, replacing any earlier one; without it any side file is
  // removed, so the file reads back as plain.
  // The file appears whole or not at all, and durably: the bytes go to a temporary name beside it
  // (".<name>.<random>.partial"), are synced, the side file is settled, and only then the temporary is renamed
  // over the name and the folder synced. When the call returns, a crash no longer loses the file, so a record
  // that points at it may be committed. A failure leaves the old file and its side file as they were (unless
  // it comes between the side file and the rename) and removes the temporary; 3032 for a standard exception,
  // 3020 when the rename fails, 3018 when a sync fails, a 9014 frame on a zel::Exception.
  void WriteAll(const Path& path, BinaryStream& source, bool encrypt) override;
  // Copies a file of another file system to a local file (through zel::LocalFileStream, so no parent folder is
  // made); a side file of the destination is removed afterwards, since the copy is plain.
  void WriteAll(AbstractFs& sourceFs, Path sourcePath, const Path& destination) override;

  // Whether a leaf name has exactly the form of a whole-file write's temporary: "." + 1 to 64 bytes + "." + 16
  // lowercase hexadecimal digits + ".partial".
  static bool IsWriteTemporaryName(const std::string& name);
  // A temporary whose last change is older than this is stale: a write in progress changes its temporary with
  // every block, so only a write that was killed leaves one this old.
  static constexpr int kStaleTemporaryHours = 24;
  // Removes, from the folder (not below it), the stale temporaries that killed whole-file writes left: regular
  // files (not links) of exactly that form. Nothing else is touched. The number removed; a missing folder has
  // none. Never throws but std::bad_alloc: a failed look or removal is logged at WARN and passed over.
  std::size_t RemoveStaleTemporaries(const Path& folder) const;

  // pathconf(_PC_NAME_MAX) of the folder; kDefaultNameLimit when the file system gives no limit or the folder
  // cannot be asked.
  std::size_t GetNameLimit(const Path& folder) override;
  // fsync of the folder (3018 when it fails; a file system that cannot sync a folder is passed over).
  void SyncDirectory(const Path& folder) override;

  // Boost.Filesystem's is_directory (false for a missing path).
  virtual bool IsDir(const Path& path);
  // True only when the path does not exist; false when it exists or when its status
  // cannot be read (a lack of permission, an I/O error): "could not look" is never "not there".
  bool IsMissing(const Path& path) const;

  // The largest side file read; the agent's own are a few tens of bytes.
  static constexpr std::size_t kMaxMetadataSize = 4096;

  // Whether the side file of the path marks it encrypted. A side file that cannot be read, that is no regular file
  // (a link, or a FIFO or device of that name, which is never waited on) or that is larger than kMaxMetadataSize
  // counts as none; one
  // that is not JSON throws 5007 "Metadata could not be parsed", one that is no object or whose "Encrypted" is
  // no boolean throws 5007 with the library's text.
  bool IsEncrypted(Path path) const;
  // Writes the side file (atomically, mode 0600, missing folders made); 3006 "Metadata filename in use" when
  // one exists or it cannot be written.
  void WriteMetadata(const Path& path, bool encrypted) const;
  // The path with ".meta.json" appended to its text.
  static Path GetMetadataPath(const Path& path);
  // The path's text ends with ".meta.json" (case-sensitive).
  static bool IsMetadataFile(const Path& path);
  // Deletes the side file of the path, through the virtual Delete, when it exists.
  void DeleteMetadata(const Path& path);

 private:
  // The platform's part of the whole-file write (LocalFs.<platform>.cpp), on absolute paths.
  // A free name beside the file for its temporary.
  static Path TemporaryBeside(const Path& file);
  // The file's bytes on the disk (3018 when the sync fails).
  static void SyncFile(const Path& file);
  // The folder's entries on the disk (3018 when the sync fails; a file system that cannot sync a folder is
  // passed over).
  static void SyncFolder(const Path& folder);
  // Renames over an existing file in one step (3020 when it fails).
  static void ReplaceFile(const Path& from, const Path& to);
};

}  // namespace zel
