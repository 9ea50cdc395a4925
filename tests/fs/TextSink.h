#pragma once

// A stream that collects what is written into it, read back as text. For the test thread only.

#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "fs/AbstractFs.h"

#include <string>

namespace zel::test {

// Everything a stream read gives, as text.
class TextSink {
 public:
  TextSink() : mBuffer(512, AbstractFs::kMaxWholeFileSize, false), mStream(mBuffer) {}
  MemoryStream& Stream() { return mStream; }
  std::string Text() {
    mStream.Seek(0, SeekOrigin::Begin);
    return mBuffer.ToString(mStream.GetLength(), 0);
  }

 private:
  MemoryBuffer mBuffer;
  MemoryStream mStream;
};

}  // namespace zel::test
