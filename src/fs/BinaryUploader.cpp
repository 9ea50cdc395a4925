/*
 * Copies source bytes into the HTTP client's buffer and counts them, so that a restart knows how
 * far to rewind the source.
 */
#include "fs/BinaryUploader.h"

#include "foundation/Checks.h"
#include "foundation/RawMemoryStream.h"
#include "foundation/SafeInt.h"

namespace zel {
namespace http {

BinaryUploader::BinaryUploader(BinaryStream& source) : mSource(source), mBytesSupplied(0) {}

BinaryUploader::~BinaryUploader() = default;

bool BinaryUploader::operator()(BinaryStream& chunk, const Headers&, bool restart) {
  if (restart) {
    if (mSource.CanSeek()) {
      // The rewind is relative: a source handed over at offset 100 with 50 bytes supplied returns
      // to 100, not to 0.
      mSource.Seek(-SafeInt<std::int64_t>(mBytesSupplied), SeekOrigin::Current);
    } else {
      mSource.Reset();
    }
    mBytesSupplied = 0;
  }
  auto* buffer = dynamic_cast<RawMemoryStream*>(&chunk);
  ZEL_ASSERT_NOT_NULL(buffer);
  const std::uint64_t room = buffer->GetBytesRemaining();
  // A full chunk leaves both source and count as they are.
  if (room != 0) {
    mBytesSupplied = SafeInt<std::uint64_t>(mBytesSupplied) + mSource.Read(chunk, room);
  }
  return true;
}

BinaryStream* BinaryUploader::GetSourceStream() {
  return &mSource;
}

}  // namespace http
}  // namespace zel
