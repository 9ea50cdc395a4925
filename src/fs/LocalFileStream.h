#pragma once

// zel::LocalFileStream: one local file as a zel::BinaryStream, for code written against streams (vault-database
// transfers, restored files, the block cache, the log upload, copies from another file system). It does no file
// input or output of its own: every operation goes through the file system that opened the file, on its
// reference. The stream is open from construction to destruction: the constructor opens (or is given) the file,
// the destructor closes it.
//
// Capabilities follow the access mode: Read and ReadForBackup read, Write writes, ReadWrite does both; every
// mode seeks. The position is the descriptor's own: reads and writes move it, Seek sets it, Reset rewinds it.
//
// Errors: those of the file system's Open, Stat, Read, Write and Close pass through; seeks and positions that
// fail are 3032 "error seeking in file" / "error checking position in file". A read into, or write from, raw
// memory must fit the caller's buffer (9001) and is checked before the file is touched. A failed close in the
// destructor is logged, not thrown.
//
// Threads: one at a time. Each stream has its own descriptor, so streams on different files, or several
// reading streams on one file, share nothing.

#include "fs/AbstractFileStream.h"
#include "fs/AccessMode.h"

#include <cstdint>

namespace zel {

class Path;

class LocalFileStream : public AbstractFileStream {
 public:
  // Opens the path through a file system of its own (a zel::WindowsFs whose working directory is the process's
  // current directory, so a relative path is taken from there), which lives as long as the stream.
  LocalFileStream(const Path& path, AccessMode::Type mode);
  // Wraps a reference that fs has opened; the stream closes it.
  LocalFileStream(AbstractFileRefPtr ref, boost::shared_ptr<AbstractFs> fs);
  ~LocalFileStream() override;

  // The size of the open file now (0 when its status cannot be read).
  std::uint64_t GetLength() override;

 protected:
  std::uint64_t PerformRead(void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count) override;
  std::uint64_t PerformRead(BinaryStream& destination, std::uint64_t count) override;
  std::uint64_t PerformRead(MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override;
  void PerformWrite(const void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count) override;
  // Writes count bytes of the buffer from offset.
  void PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override;
  void PerformSeek(std::int64_t offset, SeekOrigin::Type origin) override;
  // The position is before the end of the file.
  bool PerformHasMoreData() const override;
  std::uint64_t PerformGetPosition() const override;

 private:
  // Stores the reference and sets the capabilities from its access mode.
  void SetFileRef(AbstractFileRefPtr ref);
  int GetDescriptor() const;
};

}  // namespace zel
