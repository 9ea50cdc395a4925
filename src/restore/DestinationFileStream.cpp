/*
 * Passes the bytes of a stream on to one open file reference, through the file system that owns
 * it. Each write wraps the caller's memory in a read stream and appends it at the file's current
 * position. Attribute calls, Sync and writes need the reference still open, so they come before
 * Close.
 */
#include "restore/DestinationFileStream.h"

#include "foundation/Checks.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/RawMemoryStream.h"
#include "fs/AbstractFs.h"
#include "fs/BasicFileAttributes.h"
#include "fs/FileStat.h"

#include <boost/thread/thread.hpp>

#include <utility>

namespace zel {

DestinationFileStream::DestinationFileStream(AbstractFs& fs, const Path& path)
    : BinaryStream(false, true, false), mFs(fs), mRef(fs.Open(path, AccessMode::WritePrivate)), mWritten(0) {}

DestinationFileStream::DestinationFileStream(AbstractFs& fs, AbstractFileRefPtr opened)
    : BinaryStream(false, true, false), mFs(fs), mRef(std::move(opened)), mWritten(0) {
  ZEL_ASSERT(mRef && mRef->IsOpen());
}

DestinationFileStream::~DestinationFileStream() {
  if (!mRef || !mRef->IsOpen()) {
    return;
  }
  // An interruption pending on this thread could otherwise throw from inside the close and leave
  // the file open.
  boost::this_thread::disable_interruption noInterruption;
  try {
    mFs.Close(mRef);
  }
  ZEL_CATCH_AND_LOG()
}

void DestinationFileStream::Sync() {
  ZEL_ASSERT(mRef && mRef->IsOpen());
  mFs.Flush(mRef);
}

void DestinationFileStream::ApplyOwnerAndMode(const BasicFileAttributes& attributes) {
  ZEL_ASSERT(mRef && mRef->IsOpen());
  FileStat stat;
  stat.mAttributes = attributes;
  mFs.SetAttributes(mRef, stat, mFs.GetAttributeMask());
}

bool DestinationFileStream::ApplyModificationTime(const BasicFileAttributes& attributes) {
  ZEL_ASSERT(mRef && mRef->IsOpen());
  return mFs.SetModificationTime(mRef, attributes.mMtime);
}

void DestinationFileStream::Close() {
  if (mRef && mRef->IsOpen()) {
    mFs.Close(mRef);
  }
}

void DestinationFileStream::PerformWrite(const void* buffer, std::uint64_t bufferSize, std::uint64_t offset,
                                         std::uint64_t count) {
  // Subtracting avoids the wrap that offset + count could have: with a size of 100 and offset 60,
  // a count of 40 passes and 41 fails.
  ZEL_ASSERT(offset <= bufferSize && count <= bufferSize - offset);
  if (count == 0) {
    return;
  }
  RawMemoryStream source(static_cast<const unsigned char*>(buffer) + offset, count);
  mFs.Write(mRef, source, AbstractFs::kCurrentPosition);
  // Counted only after the write returned, so a write that throws adds nothing to the length.
  mWritten += count;
}

void DestinationFileStream::PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) {
  if (count == 0) {
    return;
  }
  RawMemoryStream source(buffer.RawDataConst(count, offset), count);
  mFs.Write(mRef, source, AbstractFs::kCurrentPosition);
  mWritten += count;
}

}  // namespace zel
