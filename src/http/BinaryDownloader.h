#pragma once

// zel::http::BinaryDownloader: the download sink that writes an HTTP response body into a caller's stream, chunk by
// chunk as it arrives. When the client starts the body over (a retried request) it first seeks its stream back by
// the bytes it has written since it was built or last restarted, or resets a stream that cannot seek, so the stream
// ends with the bytes of the last attempt only. The stream is borrowed and must outlive the transfer. Failures of
// the stream's seek, reset or write pass to the client, which ends the request with them. One transfer, one thread.

#include "fs/StreamFunctor.h"

#include <cstdint>

namespace zel::http {

class BinaryDownloader : public StreamFunctor {
 public:
  explicit BinaryDownloader(BinaryStream& sink);

  // Copies the whole chunk into the sink and returns true; the headers are not looked at.
  bool operator()(BinaryStream& chunk, const Headers& headers, bool restart) override;

  std::uint64_t GetBytesWritten() const { return mBytesWritten; }

 private:
  BinaryStream& mSink;
  std::uint64_t mBytesWritten = 0;  // since construction or the last restart
};

}  // namespace zel::http
