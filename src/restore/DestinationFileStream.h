#pragma once

// zel::DestinationFileStream: a new file of any file system as a write-only zel::BinaryStream, so that a restored
// file's blocks go through a digest straight into the destination. It opens the path for writing through the file
// system (a fresh file: whatever had the name is replaced, a link there is never followed) and writes each piece
// where the last one ended. The file is made its owner's alone (AccessMode::WritePrivate): what it holds is no one
// else's until ApplyOwnerAndMode gives it the owner and mode it is to have. Close reports a failed close; the
// destructor closes a file still open and only logs.
//
// Errors: those of the file system's Open, Write and Close. Not copyable; one thread at a time.

#include "foundation/BinaryStream.h"
#include "fs/AbstractFileRef.h"

#include <cstdint>

namespace zel {

class AbstractFs;
class BasicFileAttributes;
class Path;

class DestinationFileStream : public BinaryStream {
 public:
  DestinationFileStream(AbstractFs& fs, const Path& path);
  // A file of the file system already open for writing (the stream closes it).
  DestinationFileStream(AbstractFs& fs, AbstractFileRefPtr opened);
  ~DestinationFileStream() override;

  // Bytes written so far.
  std::uint64_t GetLength() override { return mWritten; }
  // Puts the content written on the disk (the file system's Flush): before a file takes a name that held
  // another, so that a crash cannot leave the name empty with the old content gone.
  void Sync();
  // The recorded owner and mode (or, without a recorded mode, a new file's) set on the open file (the file
  // system's SetAttributes by reference), so that they hold before the file takes its name.
  void ApplyOwnerAndMode(const BasicFileAttributes& attributes);
  // The recorded modification time set on the open file, once nothing more is written; false when the file system
  // could not (it is then set by path).
  bool ApplyModificationTime(const BasicFileAttributes& attributes);
  void Close();

 protected:
  void PerformWrite(const void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count) override;
  void PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override;

 private:
  AbstractFs& mFs;
  AbstractFileRefPtr mRef;
  std::uint64_t mWritten;
};

}  // namespace zel
