/*
 * Passes stream reads and writes on to the file system that opened the file, wrapping the caller's
 * memory in a short-lived stream where the other side is not a stream already. Both constructors
 * end in SetFileRef, which refuses a null reference and fits the capabilities to the access mode.
 * Transfers ask for kCurrentPosition, so each one carries on from where the last transfer or seek
 * left the file.
 */
#include "fs/LocalFileStream.h"

#include "foundation/Checks.h"
#include "foundation/MemoryStream.h"
#include "foundation/RawMemoryStream.h"
#include "foundation/SafeInt.h"
#include "fs/WindowsFs.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <utility>

namespace zel {

LocalFileStream::LocalFileStream(const Path& path, AccessMode::Type mode) : AbstractFileStream(true, true, true) {
  // mFs comes first because it opens the file here and closes it in the destructor. If Open
  // throws, the destructor does not run, and no reference is held yet.
  mFs = boost::make_shared<WindowsFs>(Path(boost::filesystem::current_path()));
  SetFileRef(mFs->Open(path, mode));
}

LocalFileStream::LocalFileStream(AbstractFileRefPtr ref, boost::shared_ptr<AbstractFs> fs)
    : AbstractFileStream(ref, std::move(fs), true, true, true) {
  SetFileRef(std::move(ref));
}

LocalFileStream::~LocalFileStream() {
  if (!mFs || !mFileRef) {
    return;
  }
  // A destructor can pass nothing on: the close runs without interruption and a failure is only logged.
  boost::this_thread::disable_interruption noInterruption;
  // boost::thread_interrupted does not derive from std::exception, so the handlers below would not
  // stop it, and an exception leaving a destructor ends the process. That is why interruption is
  // switched off before Close runs.
  try {
    mFs->Close(mFileRef);
  } catch (const Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
  } catch (const std::exception& e) {
    ZEL_LOG_WARN("Closing a file stream failed: " << e.what());
  }
}

void LocalFileStream::SetFileRef(AbstractFileRefPtr ref) {
  ZEL_ASSERT_NOT_NULL(ref.get());
  bool canRead = false;
  bool canWrite = false;
  // The cast to int lets the switch test 4, which has no enumerator. A mode not listed here can
  // neither read nor write, only seek.
  switch (static_cast<int>(ref->GetAccessMode())) {
    case AccessMode::Read:
    case AccessMode::ReadForBackup:
      canRead = true;
      break;
    case AccessMode::Write:
    case AccessMode::WritePrivate:
    case 4:  // no mode of AccessMode, refused by every Open; a write mode to whoever builds such a reference
      canWrite = true;
      break;
    case AccessMode::ReadWrite:
      canRead = true;
      canWrite = true;
      break;
    default:
      break;
  }
  SetCapabilities(canRead, canWrite, true);
  mFileRef = std::move(ref);
}

std::uint64_t LocalFileStream::GetLength() {
  FileStat stat;
  return mFs->Stat(mFileRef, stat) ? stat.mSize : 0;
}

std::uint64_t LocalFileStream::PerformRead(void* buffer, std::uint64_t bufferSize, std::uint64_t offset,
                                           std::uint64_t count) {
  // The order matters: once offset is known to fit, the subtraction below cannot wrap, whereas
  // offset + count could. With a buffer of 100 and an offset of 60, a count of 40 passes and 41
  // does not.
  ZEL_ASSERT_LE(offset, bufferSize);
  ZEL_ASSERT_LE(count, bufferSize - offset);
  // Straight into the caller's memory: the bounds are checked above, before the file moves.
  RawMemoryStream target(static_cast<unsigned char*>(buffer) + offset, count, 0);
  return mFs->Read(mFileRef, target, count, AbstractFs::kCurrentPosition);
}

std::uint64_t LocalFileStream::PerformRead(BinaryStream& destination, std::uint64_t count) {
  return mFs->Read(mFileRef, destination, count, AbstractFs::kCurrentPosition);
}

std::uint64_t LocalFileStream::PerformRead(MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) {
  MemoryStream target(buffer, offset);
  // Moves target to offset so that the bytes read land there and not at the start of the buffer.
  target.Seek(SafeInt<std::int64_t>(offset), SeekOrigin::Begin);
  return mFs->Read(mFileRef, target, count, AbstractFs::kCurrentPosition);
}

void LocalFileStream::PerformWrite(const void* buffer, std::uint64_t bufferSize, std::uint64_t offset,
                                   std::uint64_t count) {
  ZEL_ASSERT_LE(offset, bufferSize);
  ZEL_ASSERT_LE(count, bufferSize - offset);
  // Write is given no count, so the length of source is what limits it to count bytes.
  RawMemoryStream source(static_cast<const unsigned char*>(buffer) + offset, count);
  mFs->Write(mFileRef, source, AbstractFs::kCurrentPosition);
}

void LocalFileStream::PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) {
  // The stream ends at offset + count, which bounds the write: offset 4 and count 10 give a length
  // of 14, and after the seek to 4 there are 10 bytes left.
  MemoryStream source(buffer, SafeInt<std::uint64_t>(offset) + count);
  source.Seek(SafeInt<std::int64_t>(offset), SeekOrigin::Begin);
  mFs->Write(mFileRef, source, AbstractFs::kCurrentPosition);
}

}  // namespace zel
