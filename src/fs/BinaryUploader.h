#pragma once

// zel::http::BinaryUploader: feeds an HTTP upload from any readable stream. Each call fills the client's chunk
// with as many source bytes as it has room for; when the client restarts the transfer, a seekable source is
// moved back by exactly the bytes supplied so far, any other source is Reset (a source that can do neither fails
// the restart with its own error, 9012 for the stream default).
//
// Ownership: the source is borrowed; the caller keeps it alive and unused by others for the whole transfer.
// Errors of the source pass unchanged to the HTTP client. One transfer, one thread at a time.

#include "fs/StreamFunctor.h"

#include <cstdint>

namespace zel {
namespace http {

class BinaryUploader : public StreamFunctor {
 public:
  explicit BinaryUploader(BinaryStream& source);
  ~BinaryUploader() override;

  // chunk must be the client's zel::RawMemoryStream (9001 otherwise). Returns true; the headers are not read.
  bool operator()(BinaryStream& chunk, const Headers& headers, bool restart) override;
  BinaryStream* GetSourceStream() override;

  // Bytes supplied since the start or the last restart.
  std::uint64_t GetBytesSupplied() const { return mBytesSupplied; }

 private:
  BinaryStream& mSource;
  std::uint64_t mBytesSupplied;
};

}  // namespace http
}  // namespace zel
