/*
 * Turns stream calls into ranged reads and whole-object writes on the shared file system, around a
 * cursor and a size taken once at construction. The PerformRead overloads clip the count with
 * Bounded and meet in ReadAtCursor, which fetches at the cursor and then advances it through
 * PerformSeek. PerformSeek is where the cursor is assigned, and it refuses a position beyond the
 * size, so the subtraction in Bounded cannot wrap. Writes bypass the cursor: both overloads wrap
 * the caller's bytes in a memory stream and pass offset 0.
 */
#include "objectstore/NimbaraFileStream.h"

#include "foundation/Checks.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "foundation/RawMemoryStream.h"
#include "fs/AbstractFs.h"
#include "fs/FileStat.h"

#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <limits>

namespace zel {
namespace {

// A seek check with the text of its condition, computed without overflow.
#define ZEL_SEEK_CHECK(ok, text)                                                                                    \
  do {                                                                                                              \
    if (!(ok)) {                                                                                                    \
      ::zel::detail::FailCheck(zelLogger(), "Assert failed! " text, text, __FILE__, __PRETTY_FUNCTION__, __LINE__); \
    }                                                                                                               \
  } while (0)

// The magnitude of a negative offset, INT64_MIN included.
std::uint64_t Magnitude(std::int64_t offset) {
  // Unsigned subtraction wraps modulo 2^64, so -5 gives 5 and INT64_MIN gives 2^63; negating the
  // signed value first would overflow for INT64_MIN.
  return std::uint64_t{0} - static_cast<std::uint64_t>(offset);
}

}  // namespace

NimbaraFileStream::NimbaraFileStream(AbstractFileRefPtr ref, boost::shared_ptr<AbstractFs> fs)
    : AbstractFileStream(std::move(ref), std::move(fs), true, true, true) {
  try {
    mFileSize = GetLength();
  } catch (const Exception& e) {
    ZEL_LOG_DEBUG("construction exception " << e.GetFullDescription());
  } catch (const boost::thread_interrupted&) {
    // An interruption must end the construction rather than pass for an unknown size.
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_DEBUG("construction exception " << e.what());
  }
}

NimbaraFileStream::~NimbaraFileStream() {
  // An exception leaving a destructor would end the process, so it stops here; the interruption
  // has its own handler because boost::thread_interrupted is not a std::exception.
  try {
    mFs->Close(mFileRef);
  } catch (const Exception& e) {
    ZEL_LOG_WARN("Closing an object-store stream failed\n" << e.GetFullDescription() << "\n");
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
  } catch (const std::exception& e) {
    ZEL_LOG_WARN("Closing an object-store stream failed: " << e.what());
  }
}

std::uint64_t NimbaraFileStream::GetLength() {
  FileStat stat;
  return mFs->Stat(mFileRef, stat) ? stat.mSize : 0;
}

std::uint64_t NimbaraFileStream::Bounded(std::uint64_t count) const {
  // With a size of 100 and the cursor at 90, a count of 50 becomes 10; at the end it becomes 0.
  return std::min(count, mFileSize - mCursor);
}

std::uint64_t NimbaraFileStream::ReadAtCursor(BinaryStream& sink, std::uint64_t n) {
  const std::uint64_t read = mFs->Read(mFileRef, sink, n, mCursor);
  // Moves by what arrived, not by n, so after a short read the next one continues at the first
  // byte not delivered.
  PerformSeek(static_cast<std::int64_t>(read), SeekOrigin::Current);
  return read;
}

std::uint64_t NimbaraFileStream::PerformRead(void* buffer, std::uint64_t bufferSize, std::uint64_t offset,
                                             std::uint64_t count) {
  const std::uint64_t n = Bounded(count);
  if (n == 0) {
    return 0;  // for the store a count of 0 would mean the whole object
  }
  MemoryBuffer temporary(n, kMaxTransfer, true);
  MemoryStream sink(temporary);
  const std::uint64_t read = ReadAtCursor(sink, n);
  temporary.Read(buffer, bufferSize, offset, 0, read);
  return read;
}

std::uint64_t NimbaraFileStream::PerformRead(BinaryStream& destination, std::uint64_t count) {
  const std::uint64_t n = Bounded(count);
  return n == 0 ? 0 : ReadAtCursor(destination, n);
}

std::uint64_t NimbaraFileStream::PerformRead(MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) {
  const std::uint64_t n = Bounded(count);
  if (n == 0) {
    return 0;
  }
  MemoryStream sink(buffer, offset);
  sink.Seek(static_cast<std::int64_t>(offset), SeekOrigin::Begin);
  return ReadAtCursor(sink, n);
}

void NimbaraFileStream::PerformWrite(const void* buffer, std::uint64_t bufferSize, std::uint64_t offset,
                                     std::uint64_t count) {
  ZEL_ASSERT_LE(count, bufferSize);
  // The subtraction cannot wrap because count was checked first: for a buffer of 10 and a count of
  // 4, offset 6 passes and 7 fails.
  ZEL_ASSERT_LE(offset, bufferSize - count);
  RawMemoryStream source(static_cast<const unsigned char*>(buffer) + offset, count);
  mFs->Write(mFileRef, source, 0);
}

void NimbaraFileStream::PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) {
  // The stream ends at offset + count and is read from offset, so count bytes go up: offset 4 and
  // count 10 give an end of 14.
  MemoryStream source(buffer, SafeInt<std::uint64_t>(offset) + count);
  source.Seek(static_cast<std::int64_t>(offset), SeekOrigin::Begin);
  mFs->Write(mFileRef, source, 0);
}

void NimbaraFileStream::PerformSeek(std::int64_t offset, SeekOrigin::Type origin) {
  std::uint64_t seek_position = 0;
  switch (origin) {
    case SeekOrigin::Begin:
      ZEL_SEEK_CHECK(0 <= offset, "0 <= offset");
      seek_position = static_cast<std::uint64_t>(offset);
      break;
    case SeekOrigin::Current:
      if (offset < 0) {
        ZEL_SEEK_CHECK(Magnitude(offset) <= mCursor, "(uint64_t)-offset <= mCursor");
        seek_position = mCursor - Magnitude(offset);
      } else {
        // Checked by subtraction because the sum itself could wrap and then pass the size check
        // below.
        ZEL_SEEK_CHECK(mCursor <= std::numeric_limits<std::size_t>::max() - static_cast<std::uint64_t>(offset),
                       "mCursor <= std::numeric_limits<size_t>::max() - (uint64_t)offset");
        seek_position = mCursor + static_cast<std::uint64_t>(offset);
      }
      break;
    case SeekOrigin::End:
      ZEL_SEEK_CHECK(offset <= 0, "offset <= 0");
      ZEL_SEEK_CHECK(Magnitude(offset) <= mFileSize, "(uint64_t)-offset <= mFileSize");
      // Size 100 and offset -30 give 70; offset 0 gives the end itself, a valid position from
      // which reads return 0.
      seek_position = mFileSize - Magnitude(offset);
      break;
    default:
      ZEL_THROW(ExCode::NotSupported, std::string());
  }
  ZEL_SEEK_CHECK(seek_position <= mFileSize, "seek_position <= mFileSize");
  mCursor = seek_position;
}

bool NimbaraFileStream::PerformHasMoreData() const {
  return mCursor < mFileSize;
}

std::uint64_t NimbaraFileStream::PerformGetPosition() const {
  return mCursor;
}

}  // namespace zel
