#pragma once

// zel::SegmentSource: the upload source of one segment of a segmented object: exactly size bytes of a seekable
// stream from start. Every attempt of the upload (the first and each one the HTTP client repeats) begins by seeking
// the stream to start, so a repeated segment sends its own bytes again, never those of a neighbour.
//
// The stream is borrowed and must stay unused by others during the upload. Errors: a stream that ends before the
// segment does fails with 3017; the stream's own errors pass through (the HTTP client ends the upload with them).
// One transfer, one thread.

#include "fs/StreamFunctor.h"

#include <cstdint>

namespace zel {

class SegmentSource : public StreamFunctor {
 public:
  SegmentSource(BinaryStream& stream, std::uint64_t start, std::uint64_t size);
  ~SegmentSource() override;

  // chunk must be the client's zel::RawMemoryStream (9001 otherwise). Fills it with at most what is left of the
  // segment and returns true.
  bool operator()(BinaryStream& chunk, const Headers& headers, bool restart) override;
  BinaryStream* GetSourceStream() override;

  std::uint64_t GetBytesSupplied() const { return mSupplied; }

 private:
  BinaryStream& mStream;
  const std::uint64_t mStart;
  const std::uint64_t mSize;
  std::uint64_t mSupplied = 0;  // in the current attempt
  bool mPositioned = false;
};

}  // namespace zel
