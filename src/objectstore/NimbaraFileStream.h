#pragma once

// zel::NimbaraFileStream: an open object of the object-store file system as a seekable zel::BinaryStream. Reads
// fetch just the byte range asked for (never past the size the object had when the stream was made); each write
// replaces the stored object with the bytes of that one call, leaving the position and the size as they were. The
// engines use the file system's whole-object operations; this stream serves code that needs a stream over an
// object.
//
// Owns nothing but its position: the reference and the file system are shared (zel::AbstractFileStream), and
// destroying the stream closes the reference through the file system (a reference opened for writing that wrote
// nothing leaves an empty object); errors of that close are logged, never thrown.
//
// Errors: those of the file system's Read, Write and Close pass through; a seek outside [0, size] fails its check
// (9001) and leaves the position; one read into raw memory moves at most 200 MiB (9001 beyond). One thread at a
// time.

#include "fs/AbstractFileStream.h"

#include <cstdint>

namespace zel {

class NimbaraFileStream : public AbstractFileStream {
 public:
  static constexpr std::uint64_t kMaxTransfer = 0xC800000;  // 200 MiB through a temporary buffer

  // The size is taken once, here; when it cannot be had (logged at DEBUG as "construction exception"), it is 0 and
  // the stream can only be written.
  NimbaraFileStream(AbstractFileRefPtr ref, boost::shared_ptr<AbstractFs> fs);
  ~NimbaraFileStream() override;

  // The object's size now (0 when it does not exist): asks the store every time.
  std::uint64_t GetLength() override;

 protected:
  std::uint64_t PerformRead(void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count) override;
  std::uint64_t PerformRead(BinaryStream& destination, std::uint64_t count) override;
  std::uint64_t PerformRead(MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override;
  void PerformWrite(const void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count) override;
  void PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override;
  void PerformSeek(std::int64_t offset, SeekOrigin::Type origin) override;
  bool PerformHasMoreData() const override;
  std::uint64_t PerformGetPosition() const override;

 private:
  // What a read of count may fetch from the cursor.
  std::uint64_t Bounded(std::uint64_t count) const;
  // Reads n bytes at the cursor into sink and moves the cursor by what came.
  std::uint64_t ReadAtCursor(BinaryStream& sink, std::uint64_t n);

  std::uint64_t mFileSize = 0;
  std::uint64_t mCursor = 0;  // always at most mFileSize
};

}  // namespace zel
