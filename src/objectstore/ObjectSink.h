#pragma once

// zel::ObjectSink: stands between the HTTP client and the caller's sink for one object download, so that the
// caller receives exactly the bytes it asked for, once, whatever the store answers:
//   - a 206 answer's "Content-Range" says where its body starts; a 200 answer to a ranged request carries the
//     whole object, of which only the range is passed on;
//   - a repeated attempt (the client retried after a dropped connection) starts the body over: the bytes already
//     passed on are skipped instead of sent again, so the caller's sink never has to seek back (a decrypting
//     stream cannot); a repeated attempt that answers another entity tag than the first fails (5002), as the
//     object changed in between;
//   - optionally the MD5 of what was passed on, for content the store cannot check itself.
// The caller's sink never sees a restart. It is borrowed and must outlive the transfer.
//
// Errors: a "Content-Range" that cannot be read, or a body that starts after the first byte still wanted: 5007;
// the caller's sink's own errors pass through. The HTTP client ends the transfer with a sink's refusal at once,
// with its exception; the sink also keeps the first zel::Exception that passed through it, so that the caller
// throws that one whatever the client reports.
// One transfer, one thread.

#include "foundation/Exception.h"
#include "fs/StreamFunctor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zel {

class Digest;

class ObjectSink : public StreamFunctor {
 public:
  // offset and length as the request asked (length 0: the whole object, offset unused).
  ObjectSink(StreamFunctor& sink, std::uint64_t offset, std::uint64_t length, bool digest);
  ~ObjectSink() override;

  bool operator()(BinaryStream& chunk, const Headers& headers, bool restart) override;

  std::uint64_t GetBytesDelivered() const { return mDelivered; }
  // Lower-case hexadecimal MD5 of the bytes passed on; 9001 unless made with digest.
  std::string GetMd5();
  // The first zel::Exception that left operator(), its own or the caller's sink's.
  const std::optional<Exception>& GetFailure() const { return mFailure; }

 private:
  void BeginAttempt(const Headers& headers);
  bool Pass(BinaryStream& chunk, const Headers& headers, bool restart);

  StreamFunctor& mSink;
  const std::uint64_t mFirst;  // the first byte wanted
  const std::uint64_t mEnd;    // one past the last byte wanted (the largest value: to the end)
  std::uint64_t mDelivered = 0;
  std::uint64_t mPosition = 0;  // position in the object of the next byte of the current attempt's body
  bool mStarted = false;
  std::string mEntityTag;  // of the first attempt
  std::unique_ptr<Digest> mDigest;
  std::vector<unsigned char> mScratch;  // a part of a chunk, when only a part is passed on
  std::optional<Exception> mFailure;
};

}  // namespace zel
