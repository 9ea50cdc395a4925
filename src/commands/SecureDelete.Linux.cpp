/*
 * Overwrites a regular file through one descriptor, flushes it, closes it and only then unlinks
 * its name. Each step must succeed before the next one starts, so a failure throws while the file
 * still has its name. Descriptor closes the file on the exception paths, while the normal path
 * calls Close itself to see the result.
 */
#include "commands/SecureDelete.h"

#include "crypto/Random.h"
#include "foundation/Checks.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/Path.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace {

// Upper limit of the noise buffer, whatever the file size. With full writes, a file of 150,000
// bytes takes three passes: 65,536, 65,536 and 18,928 bytes.
constexpr std::uint64_t kChunkSize = 64 * 1024;

std::string SystemText(int error) {
  return std::strerror(error);
}

// Closes the descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : mFd(fd) {}
  ~Descriptor() {
    if (mFd >= 0) {
      ::close(mFd);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return mFd; }
  // The close's own result: a write error may only show here.
  int Close() {
    const int result = ::close(mFd);
    // Cleared even when close fails: Linux has released the number by then, and a second close
    // from the destructor could hit a descriptor another thread has just opened.
    mFd = -1;
    return result;
  }

 private:
  int mFd;
};

}  // namespace

void WipeAndDeleteFile(const Path& file) {
  ZEL_TRACE();
  const std::string name = file.ToString();
  // O_TRUNC is left out on purpose, as it would free the old blocks before they are overwritten.
  // O_NONBLOCK keeps the open from waiting on a FIFO without a reader, and O_NOFOLLOW refuses a
  // link as the last path component.
  Descriptor fd(::open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) {
    // Saved at once, because later calls may change errno.
    const int error = errno;
    if (error == ENOENT) {
      ZEL_THROW(ExCode::FileNotFound, boost::format("No file to wipe {path=%1%}") % name);
    }
    ZEL_THROW(ExCode::OpenFailed,
              boost::format("Cannot open the file to wipe {path=%1%, reason=%2%}") % name % SystemText(error));
  }
  struct stat status {};
  // Asks about the opened descriptor, not the name, so the check covers the very file that will be
  // written.
  if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    ZEL_THROW(ExCode::OpenFailed, boost::format("Not a regular file to wipe {path=%1%}") % name);
  }

  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > 0) {
    const std::uint64_t chunk = std::min<std::uint64_t>(size, kChunkSize);
    MemoryBuffer noise(chunk, chunk, true);
    std::uint64_t written = 0;
    while (written < size) {
      const std::uint64_t count = std::min<std::uint64_t>(size - written, chunk);
      noise.Unlock();
      crypto::GetRandomBytes(noise, count);
      const ssize_t result =
          ::pwrite(fd.Get(), noise.RawDataConst(count), static_cast<std::size_t>(count), static_cast<off_t>(written));
      if (result < 0 && errno == EINTR) {
        // Nothing was written, so the same range is tried again with fresh noise.
        continue;
      }
      // A result of zero counts as an I/O error; otherwise written would not advance and the loop
      // might never end.
      if (result <= 0) {
        const int error = result < 0 ? errno : EIO;
        ZEL_THROW(ExCode::WriteFailed,
                  boost::format("Cannot overwrite the file {path=%1%, reason=%2%}") % name % SystemText(error));
      }
      // A short write is fine: the next pass continues at the new offset with the remaining count.
      written += static_cast<std::uint64_t>(result);
    }
    // Without this the random bytes could still sit in the page cache when the file goes, and the kernel drops
    // the dirty pages of a deleted file: the disk would keep the old content.
    if (::fsync(fd.Get()) != 0) {
      ZEL_THROW(ExCode::WriteFailed,
                boost::format("Cannot flush the wiped file {path=%1%, reason=%2%}") % name % SystemText(errno));
    }
  }
  if (fd.Close() != 0) {
    ZEL_THROW(ExCode::WriteFailed,
              boost::format("Cannot close the wiped file {path=%1%, reason=%2%}") % name % SystemText(errno));
  }
  if (::unlink(name.c_str()) != 0) {
    ZEL_THROW(ExCode::DeleteFailed,
              boost::format("Cannot delete the wiped file {path=%1%, reason=%2%}") % name % SystemText(errno));
  }
}

}  // namespace zel
