/*
 * Appends each chunk to a borrowed stream and keeps a running byte count, which is what lets a
 * restart undo the earlier attempt.
 */
#include "http/BinaryDownloader.h"

#include "foundation/BinaryStream.h"
#include "foundation/SafeInt.h"

namespace zel::http {

BinaryDownloader::BinaryDownloader(BinaryStream& sink) : mSink(sink) {}

bool BinaryDownloader::operator()(BinaryStream& chunk, const Headers& headers, bool restart) {
  if (restart) {
    if (mSink.CanSeek()) {
      // With 500 bytes counted this seeks by -500.
      mSink.Seek(-static_cast<std::int64_t>(SafeInt<std::int64_t>(mBytesWritten)), SeekOrigin::Current);
    } else {
      mSink.Reset();
    }
    mBytesWritten = 0;
  }
  SafeInt<std::uint64_t> written(mBytesWritten);
  written += chunk.Read(mSink, chunk.GetLength());
  mBytesWritten = written;
  return true;
}

}  // namespace zel::http
