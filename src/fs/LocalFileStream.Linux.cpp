// The descriptor operations of the local file stream: seek, position and end of file on the reference's
// descriptor, 64-bit.

#include "fs/LocalFileStream.h"

#include "foundation/Checks.h"

#include <sys/stat.h>
#include <unistd.h>

namespace zel {

int LocalFileStream::GetDescriptor() const {
  ZEL_ASSERT_NOT_NULL(mFileRef.get());
  return static_cast<int>(mFileRef->GetHandle());
}

void LocalFileStream::PerformSeek(std::int64_t offset, SeekOrigin::Type origin) {
  int whence = SEEK_SET;
  if (origin == SeekOrigin::Current) {
    whence = SEEK_CUR;
  } else if (origin == SeekOrigin::End) {
    whence = SEEK_END;
  }
  // Any origin other than Current or End counts from the start of the file.
  if (::lseek(GetDescriptor(), offset, whence) < 0) {
    ZEL_THROW(ExCode::StreamPosition, "error seeking in file");
  }
}

bool LocalFileStream::PerformHasMoreData() const {
  const int descriptor = GetDescriptor();
  // Moving by 0 from the current position reports the offset without changing it. A descriptor
  // that cannot seek, such as a pipe, fails here and counts as having no more data.
  const off_t position = ::lseek(descriptor, 0, SEEK_CUR);
  struct stat status {};
  if (position < 0 || ::fstat(descriptor, &status) != 0) {
    return false;
  }
  // The size is read afresh at each call, so a file that has grown has more data again.
  return position < status.st_size;
}

std::uint64_t LocalFileStream::PerformGetPosition() const {
  const off_t position = ::lseek(GetDescriptor(), 0, SEEK_CUR);
  // Tested before the cast, which would turn -1 into the largest 64-bit position.
  if (position < 0) {
    ZEL_THROW(ExCode::StreamPosition, "error checking position in file");
  }
  return static_cast<std::uint64_t>(position);
}

}  // namespace zel
