#pragma once

// zel::http::GenericTextUploader<T>: the upload source of a text body (T is zel::CleanString or std::string). It
// copies the text once into a locked, read-only buffer that is wiped when the uploader goes, and hands it out chunk
// by chunk; a restart seeks back by what it has handed out since it was built or last restarted, so a retried
// request sends the whole text again. Used by one transfer on one thread.

#include "foundation/Checks.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "foundation/RawMemoryStream.h"
#include "fs/StreamFunctor.h"

#include <cstdint>

namespace zel::http {

template <typename T>
class GenericTextUploader : public StreamFunctor {
 public:
  explicit GenericTextUploader(const T& text)
      : mTextBuffer(text.data(), text.size(), true, MemoryBuffer::kDefaultMaxCapacity, true),
        mTextStream(mTextBuffer) {}

  // Supplies as many bytes as the chunk has room for; 0 once the text is exhausted. The chunk must be the client's
  // zel::RawMemoryStream (9001 otherwise).
  bool operator()(BinaryStream& chunk, const Headers& headers, bool rewind) override {
    if (rewind) {
      mTextStream.Seek(-static_cast<std::int64_t>(mBytesSupplied), SeekOrigin::Current);
      mBytesSupplied = 0;
    }
    auto* buffer = dynamic_cast<RawMemoryStream*>(&chunk);
    ZEL_ASSERT_NOT_NULL(buffer);
    mBytesSupplied += mTextStream.Read(chunk, buffer->GetBytesRemaining());
    return true;
  }

  BinaryStream* GetSourceStream() override { return &mTextStream; }

 private:
  MemoryBuffer mTextBuffer;
  MemoryStream mTextStream;
  std::uint64_t mBytesSupplied = 0;
};

}  // namespace zel::http
