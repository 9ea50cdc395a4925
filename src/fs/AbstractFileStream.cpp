/*
 * Ties a file reference and its file system to the capability flags that go to BinaryStream.
 */
#include "fs/AbstractFileStream.h"

#include "fs/AbstractFs.h"

#include <utility>

namespace zel {

AbstractFileStream::AbstractFileStream(AbstractFileRefPtr ref, boost::shared_ptr<AbstractFs> fs, bool canRead,
                                       bool canWrite, bool canSeek)
    : BinaryStream(canRead, canWrite, canSeek), mFileRef(std::move(ref)), mFs(std::move(fs)) {}

AbstractFileStream::AbstractFileStream(bool canRead, bool canWrite, bool canSeek)
    : BinaryStream(canRead, canWrite, canSeek) {}

AbstractFileStream::~AbstractFileStream() {
  // A derived destructor has already run, so its closing still found both pointers set.
  mFs.reset();
  mFileRef.reset();
}

}  // namespace zel
