/*
 * Feeds one fixed window of a seekable stream to an upload, one buffer at a time. The first call
 * and each restart seek to the window's start and reset the count, which then bounds every read.
 */
#include "objectstore/SegmentSource.h"

#include "foundation/Checks.h"
#include "foundation/RawMemoryStream.h"
#include "foundation/SafeInt.h"

#include <boost/format.hpp>

#include <algorithm>

namespace zel {

SegmentSource::SegmentSource(BinaryStream& stream, std::uint64_t start, std::uint64_t size)
    : mStream(stream), mStart(start), mSize(size) {}

SegmentSource::~SegmentSource() = default;

bool SegmentSource::operator()(BinaryStream& chunk, const Headers&, bool restart) {
  if (restart || !mPositioned) {
    mStream.Seek(SafeInt<std::int64_t>(mStart), SeekOrigin::Begin);
    mSupplied = 0;
    mPositioned = true;
  }
  auto* buffer = dynamic_cast<RawMemoryStream*>(&chunk);
  ZEL_ASSERT_NOT_NULL(buffer);
  // Cannot underflow, because mSupplied grows by what a read capped at the remainder returned.
  // With size 100 and 90 supplied, a 64-byte buffer is given at most 10.
  const std::uint64_t want = std::min(buffer->GetBytesRemaining(), mSize - mSupplied);
  if (want != 0) {
    const std::uint64_t got = mStream.Read(chunk, want);
    // A short read is accepted and the next call continues from there; only a read of nothing
    // means the stream ended early.
    if (got == 0) {
      ZEL_THROW(ExCode::ReadFailed, boost::format("The source ended inside a segment {start=%1%, size=%2%, "
                                                  "supplied=%3%}") %
                                        mStart % mSize % mSupplied);
    }
    mSupplied += got;
  }
  return true;
}

BinaryStream* SegmentSource::GetSourceStream() {
  return &mStream;
}

}  // namespace zel
