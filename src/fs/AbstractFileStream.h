#pragma once

// zel::AbstractFileStream: an open file of any file system as a zel::BinaryStream, so that the stream machinery
// (compression, encryption, digests, HTTP uploads) runs over files. It holds the open reference and the file
// system that opened it, and keeps that file system alive; it implements no stream operation itself (each is the
// zel::BinaryStream default, 9012): zel::LocalFileStream and the object store's file stream do.
//
// The base closes nothing: an implementation that owns the open file closes it in its own destructor.
// Not copyable; one thread at a time.

#include "foundation/BinaryStream.h"
#include "fs/AbstractFileRef.h"

#include <boost/shared_ptr.hpp>

namespace zel {

class AbstractFs;

class AbstractFileStream : public BinaryStream {
 public:
  AbstractFileStream(AbstractFileRefPtr ref, boost::shared_ptr<AbstractFs> fs, bool canRead, bool canWrite,
                     bool canSeek);
  // Releases the file system, then the reference.
  ~AbstractFileStream() override;

  const AbstractFileRefPtr& GetFileRef() const { return mFileRef; }
  const boost::shared_ptr<AbstractFs>& GetFs() const { return mFs; }

 protected:
  // Neither reference nor file system yet: for a stream that opens its own file.
  AbstractFileStream(bool canRead, bool canWrite, bool canSeek);

  AbstractFileRefPtr mFileRef;
  boost::shared_ptr<AbstractFs> mFs;
};

}  // namespace zel
