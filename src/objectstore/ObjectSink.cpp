/*
 * Tracks two positions in the object: where the current attempt's body stands, and how far the
 * caller's sink has been served. Each chunk enters through operator(), and Pass cuts out the part
 * that lies between the next wanted byte and the end of the range before handing it on. A restart
 * moves only the first position, through BeginAttempt, so repeated bytes fall below the wanted one
 * and are dropped. The digest sees only bytes that are passed on.
 */
#include "objectstore/ObjectSink.h"

#include "crypto/Digest.h"
#include "foundation/Checks.h"
#include "foundation/RawMemoryStream.h"
#include "foundation/SafeInt.h"
#include "objectstore/ConnectionHelpers.h"
#include "objectstore/StorageNames.h"

#include <boost/format.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <limits>

namespace zel {

using objectstore::detail::EntityTag;
using objectstore::detail::FindHeader;
using objectstore::detail::HasHeader;
using objectstore::detail::Unquote;

namespace {

constexpr int kSinkMd5Nid = 4;  // OpenSSL's NID_md5

const boost::regex& ContentRangePattern() {
  static const boost::regex pattern("\\A\\s*bytes\\s+(\\d{1,20})-(\\d{1,20})/(\\d{1,20}|\\*)\\s*\\z",
                                    boost::regex::perl | boost::regex::icase);
  return pattern;
}

// One past the last wanted byte: offset 100 and length 50 give 150. Length 0 yields the largest
// value, so the std::min in Pass then never shortens a chunk. SafeInt refuses a sum beyond 64 bits
// instead of letting it wrap to a small end.
std::uint64_t EndOf(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return SafeInt<std::uint64_t>(offset) + length;
}

}  // namespace

ObjectSink::ObjectSink(StreamFunctor& sink, std::uint64_t offset, std::uint64_t length, bool digest)
    : mSink(sink), mFirst(length == 0 ? 0 : offset), mEnd(EndOf(offset, length)) {
  if (digest) {
    mDigest = std::make_unique<Digest>(kSinkMd5Nid);
  }
}

ObjectSink::~ObjectSink() = default;

void ObjectSink::BeginAttempt(const Headers& headers) {
  std::uint64_t start = 0;
  if (HasHeader(headers, "Content-Range")) {
    const std::string range = FindHeader(headers, "Content-Range");
    boost::smatch match;
    if (!boost::regex_match(range, match, ContentRangePattern())) {
      ZEL_THROW(ExCode::MalformedData,
                boost::format("Unreadable Content-Range {value=%s}") % StorageNames::Printable(range));
    }
    try {
      // The pattern admits 20 digits, and some 20-digit numbers exceed 64 bits, so std::stoull can
      // still throw here; that becomes the same error as an unreadable header.
      start = std::stoull(match[1].str());
    } catch (const std::out_of_range&) {
      ZEL_THROW(ExCode::MalformedData,
                boost::format("Unreadable Content-Range {value=%s}") % StorageNames::Printable(range));
    }
  }
  const std::string tag = Unquote(EntityTag(headers));
  // Tags are compared only when both attempts carried one. The remembered tag is that of the first
  // attempt, even if empty, and later attempts never replace it.
  if (mStarted && !mEntityTag.empty() && !tag.empty() && tag != mEntityTag) {
    ZEL_THROW(ExCode::IntegrityCheck, boost::format("The object changed while it was downloaded {first_etag=%s, "
                                                    "etag=%s}") %
                                          mEntityTag % StorageNames::Printable(tag));
  }
  if (!mStarted) {
    mEntityTag = tag;
  }
  mStarted = true;
  mPosition = start;
}

bool ObjectSink::operator()(BinaryStream& chunk, const Headers& headers, bool restart) {
  try {
    return Pass(chunk, headers, restart);
  } catch (const Exception& e) {
    // Only the first exception is kept; the bare throw passes on the original object with its own
    // type.
    if (!mFailure) {
      mFailure = e;
    }
    throw;
  }
}

bool ObjectSink::Pass(BinaryStream& chunk, const Headers& headers, bool restart) {
  if (restart || !mStarted) {
    BeginAttempt(headers);
  }
  const std::uint64_t size = chunk.GetLength();
  const std::uint64_t chunkStart = mPosition;
  const std::uint64_t chunkEnd = SafeInt<std::uint64_t>(chunkStart) + size;
  // Advanced before the early returns below, since skipped bytes also count towards the position
  // in the body.
  mPosition = chunkEnd;
  const std::uint64_t wanted = SafeInt<std::uint64_t>(mFirst) + mDelivered;
  // A gap cannot be filled from later chunks, so it ends the transfer rather than handing the
  // caller bytes from the wrong place.
  if (chunkStart > wanted) {
    ZEL_THROW(ExCode::MalformedData,
              boost::format("The store answered from byte %1% where byte %2% was wanted") % chunkStart % wanted);
  }
  if (chunkEnd <= wanted) {
    return true;  // all of it was passed on in an earlier attempt
  }
  // Both bounds are relative to the chunk. With offset 100 and length 50, a 120-byte chunk at
  // position 0 gives from 100 and to 120, so 20 bytes go on and the next wanted byte is 120.
  const std::uint64_t from = wanted - chunkStart;
  const std::uint64_t to = std::min(chunkEnd, mEnd) - chunkStart;
  if (to <= from) {
    return true;  // past the end of the range
  }
  const std::uint64_t count = to - from;
  bool result = false;
  // A chunk wanted whole is forwarded without copying. With a digest the bytes are needed in
  // memory, so even a whole chunk goes through the scratch buffer.
  if (from == 0 && count == size && !mDigest) {
    result = mSink(chunk, headers, false);
  } else {
    mScratch.resize(count);
    chunk.Seek(SafeInt<std::int64_t>(from), SeekOrigin::Begin);
    const std::uint64_t read = chunk.Read(mScratch.data(), count, 0, count);
    ZEL_ASSERT_EQ(read, count);
    if (mDigest) {
      mDigest->Update(mScratch.data(), count);
    }
    RawMemoryStream part(mScratch.data(), count);
    result = mSink(part, headers, false);
  }
  mDelivered += count;
  return result;
}

std::string ObjectSink::GetMd5() {
  ZEL_ASSERT(mDigest != nullptr);
  return mDigest->ToHex();
}

}  // namespace zel
