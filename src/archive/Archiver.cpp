#include "archive/Archiver.h"

#include "foundation/Checks.h"
#include "foundation/Path.h"
#include "foundation/SafeInt.h"

#include <boost/format.hpp>

#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace {

constexpr std::uint64_t kMaxReadCount = 0x7fffffff;

// The path as messages show it: in double quotes, with a backslash before every backslash and double quote.
std::string Quoted(const std::string& path) {
  std::ostringstream text;
  text << std::quoted(path);
  return text.str();
}

struct GzipFile {
  gzFile file = nullptr;
  int descriptor = -1;
};

// A gzip handle on the file, or a null one with errno set. Writing creates or truncates the file, owner read and
// write only: the archive holds the whole vault database.
GzipFile OpenGzipFile(const std::string& path, bool forWriting) {
  const int flags = forWriting ? (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC);
  const int descriptor = ::open(path.c_str(), flags, S_IRUSR | S_IWUSR);
  if (descriptor < 0) {
    return {};
  }
  ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
  gzFile file = gzdopen(descriptor, forWriting ? "wb7" : "rb");
  if (file == nullptr) {
    const int error = errno;
    ::close(descriptor);
    errno = error;
    return {};
  }
  return {file, descriptor};
}

// gzread, except that a truncated stream fails (-1). zlib ends a deflate stream that stops early with
// Z_BUF_ERROR ("unexpected end of file") and returns 0 from then on, which would pass for the end of the data.
int ReadSome(gzFile file, void* buffer, unsigned count) {
  const int n = gzread(file, buffer, count);
  if (n == 0) {
    int errnum = Z_OK;
    gzerror(file, &errnum);
    if (errnum != Z_OK) {
      return -1;
    }
  }
  return n;
}

// zlib's gzread returns 0 without an error where the input runs out in the middle of the deflate stream just as the
// buffer it inflates into fills (the caller's, for a large read, or its own, for a small one): it never looks
// further, so a file cut at such a point, e.g. where a part ends after a whole number of buffers, would pass for a
// whole one. A reader therefore keeps the CRC-32 and the length of what it read
// (Tally) and, once gzread says the end is reached, holds them against the trailer the file ends in: the format is
// one member with nothing after it, so its last 8 bytes are the CRC-32 and the length of everything inflated.
void Tally(std::uint32_t& crc, std::uint64_t& length, const void* data, int count) {
  crc = static_cast<std::uint32_t>(crc32(crc, static_cast<const Bytef*>(data), static_cast<uInt>(count)));
  length += static_cast<std::uint64_t>(count);
}

// 1 when the file's trailer holds crc and length, or when the file was read as it stands (no gzip magic: no
// trailer); 0 when it does not; -1 with errno set when the file cannot be read.
int TrailerHolds(gzFile file, int descriptor, std::uint32_t crc, std::uint64_t length) {
  if (gzdirect(file) != 0) {
    return 1;
  }
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    return -1;
  }
  // The smallest member: a 10-byte header, an empty final block and the trailer.
  if (status.st_size < 20) {
    return 0;
  }
  unsigned char trailer[8];
  const ssize_t n = ::pread(descriptor, trailer, sizeof(trailer), status.st_size - 8);
  if (n < 0) {
    return -1;
  }
  if (n != static_cast<ssize_t>(sizeof(trailer))) {
    return 0;
  }
  const auto word = [&trailer](int at) {
    return static_cast<std::uint32_t>(trailer[at]) | (static_cast<std::uint32_t>(trailer[at + 1]) << 8) |
           (static_cast<std::uint32_t>(trailer[at + 2]) << 16) | (static_cast<std::uint32_t>(trailer[at + 3]) << 24);
  };
  return word(0) == crc && word(4) == static_cast<std::uint32_t>(length) ? 1 : 0;
}

}  // namespace

Archiver::Archiver()
    : mArchiveFileHandle(nullptr), mFileDescriptor(-1), mMode(ArchiveMode::Closed), mIsPartOpen(false) {}

Archiver::~Archiver() {
  if (mMode != ArchiveMode::Closed) {
    Abandon();
  }
}

std::uint64_t Archiver::GetBufferSize() const {
  return kBufferSize;
}

void Archiver::OpenArchive(const Path& path, ArchiveMode::Type mode) {
  ZEL_ASSERT(ArchiveMode::Closed != mode);
  OpenNewArchiveHelper(path, mode);

  const GzipFile opened = OpenGzipFile(mArchivePath, mode != ArchiveMode::Read);
  if (opened.file == nullptr) {
    const int error = errno;
    ZEL_THROW(ExCode::OpenFailed, boost::format("Failed to open archive %1%: %2% (%|3$d|)") % Quoted(mArchivePath) %
                                      std::strerror(error) % error);
  }
  mArchiveFileHandle = opened.file;
  mFileDescriptor = opened.descriptor;
  mMode = mode;
  mReadCrc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
  mReadLength = 0;
}

void Archiver::OpenNewArchiveHelper(const Path& path, ArchiveMode::Type mode) {
  ZEL_ASSERT(this->mMode == ArchiveMode::Closed);
  ZEL_ASSERT(!mIsPartOpen);
  mArchivePath = path.ToString();
}

void Archiver::OpenPart() {
  OpenPartHelper();
  mIsPartOpen = true;
}

void Archiver::OpenPartHelper() const {
  ZEL_ASSERT(mMode == ArchiveMode::Write);
  ZEL_ASSERT(!mIsPartOpen);
  ZEL_ASSERT(mArchiveFileHandle != NULL);
}

void Archiver::Write(const void* data, std::uint64_t count) {
  WriteHelper();
  const int length = SafeInt<std::uint64_t>(count);
  if (gzwrite(mArchiveFileHandle, data, static_cast<unsigned>(length)) != length) {
    const int error = errno;
    ZEL_THROW(ExCode::OutputFailed,
              boost::format("Failed to write data to the ouput file while compressing %s: %s (%d)") %
                  Quoted(mArchivePath) % std::strerror(error) % error);
  }
}

void Archiver::WriteHelper() const {
  ZEL_ASSERT(mMode == ArchiveMode::Write);
  ZEL_ASSERT(mIsPartOpen);
  ZEL_ASSERT(mArchiveFileHandle != NULL);
}

void Archiver::ClosePart() {
  ClosePartHelper();
  const int result = gzflush(mArchiveFileHandle, Z_FULL_FLUSH);
  if (result != Z_OK) {
    ZEL_THROW(ExCode::OutputFailed,
              boost::format("Failed to close part while compressing %s: %d") % Quoted(mArchivePath) % result);
  }
  mIsPartOpen = false;
}

void Archiver::ClosePartHelper() const {
  ZEL_ASSERT(mMode == ArchiveMode::Write);
  ZEL_ASSERT(mIsPartOpen);
  ZEL_ASSERT(mArchiveFileHandle != NULL);
}

void Archiver::CloseArchive() {
  CloseArchiveHelper();
  if (mMode == ArchiveMode::Closed) {
    ZEL_ASSERT(!mArchiveFileHandle);
    return;
  }
  ZEL_ASSERT(NULL != mArchiveFileHandle);

  const bool wasWriting = mMode == ArchiveMode::Write;
  const int result = gzclose(std::exchange(mArchiveFileHandle, nullptr));
  const int error = errno;
  // Closed before any check below can throw. A part whose close failed above ends with the archive.
  mFileDescriptor = -1;
  mMode = ArchiveMode::Closed;
  mIsPartOpen = false;

  if (result != Z_OK) {
    ZEL_THROW(ExCode::OutputFailed, boost::format("Failed to finalize compressed archive %s: %s (%d,%d)") %
                                        Quoted(mArchivePath) % std::strerror(error) % error % result);
  }
  if (wasWriting) {
    VerifyArchive();
  }
}

void Archiver::CloseArchiveHelper() {
  try {
    if (mIsPartOpen) {
      ZEL_ASSERT(mMode == ArchiveMode::Write);
      ClosePart();
    }
  }
  ZEL_CATCH_AND_LOG()
}

void Archiver::Verify(const Path& path) {
  VerifyFile(path.ToString());
}

void Archiver::VerifyArchive() const {
  VerifyFile(mArchivePath);
}

void Archiver::VerifyFile(const std::string& path) {
  const GzipFile opened = OpenGzipFile(path, false);
  if (opened.file == nullptr) {
    ZEL_THROW(ExCode::OutputFailed, std::string("Failed to open newly created archive"));
  }
  // The bytes are dropped: reading to the end is what checks the trailer's CRC-32 and length.
  std::array<unsigned char, kBufferSize> buffer{};
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
  std::uint64_t length = 0;
  int n = 0;
  do {
    n = ReadSome(opened.file, buffer.data(), buffer.size());
    if (n > 0) {
      Tally(crc, length, buffer.data(), n);
    }
  } while (n > 0);
  if (n == 0) {
    // Cut where zlib's buffer filled (see Tally: "Bad message"), or the file cannot be read any more (its errno).
    const int holds = TrailerHolds(opened.file, opened.descriptor, crc, length);
    if (holds != 1) {
      errno = holds == 0 ? EBADMSG : errno;
      n = -1;
    }
  }
  const int error = errno;
  gzclose(opened.file);
  if (n < 0) {
    ZEL_THROW(ExCode::ArchiveUnreadable,
              boost::format("Failed to verify newly created archive %s: %s (errno %d gz %d)") % Quoted(path) %
                  std::strerror(error) % error % n);
  }
}

std::uint64_t Archiver::Read(void* buffer, std::uint64_t count) {
  if (mArchiveFileHandle == nullptr) {
    ZEL_THROW(ExCode::InvalidArchiveHandle, std::string("Invalid zip file handle"));
  }
  if (count > kMaxReadCount) {
    ZEL_THROW(ExCode::ReadFailed, std::string("Number of bytes requested to be read is too large for gzread"));
  }
  int n = ReadSome(mArchiveFileHandle, buffer, static_cast<unsigned>(count));
  if (n > 0) {
    Tally(mReadCrc, mReadLength, buffer, n);
  } else if (n == 0 && count > 0) {
    const int holds = TrailerHolds(mArchiveFileHandle, mFileDescriptor, mReadCrc, mReadLength);
    if (holds < 0) {
      const int error = errno;
      ZEL_THROW(ExCode::ReadFailed, boost::format("Failed to read the local file of archive %s: %s (%d, %d)") %
                                        Quoted(mArchivePath) % std::strerror(error) % error % Z_ERRNO);
    }
    if (holds == 0) {
      ZEL_THROW(ExCode::ArchiveUnreadable,
                boost::format("Failed to read archive %s: %s (%d, %d)") % Quoted(mArchivePath) %
                    "unexpected end of file (the trailer does not hold what was read)" % 0 % Z_BUF_ERROR);
    }
  }
  if (n < 0) {
    const int error = errno;
    int errnum = Z_OK;
    const char* text = gzerror(mArchiveFileHandle, &errnum);
    // An unreadable archive lets a caller fall back to an older one. A failure to read the local file, or to get
    // memory, says nothing of the archive's bytes.
    if (errnum == Z_ERRNO || errnum == Z_MEM_ERROR) {
      ZEL_THROW(ExCode::ReadFailed, boost::format("Failed to read the local file of archive %s: %s (%d, %d)") %
                                        Quoted(mArchivePath) % (text != nullptr ? text : "") % error % errnum);
    }
    ZEL_THROW(ExCode::ArchiveUnreadable, boost::format("Failed to read archive %s: %s (%d, %d)") %
                                             Quoted(mArchivePath) % (text != nullptr ? text : "") % error % errnum);
  }
  return static_cast<std::uint64_t>(n);
}

void Archiver::Abandon() noexcept {
  const bool wasWriting = mMode == ArchiveMode::Write;
  bool trailerDropped = false;
  if (wasWriting) {
    // gzclose would finish the deflate stream and append a valid trailer to whatever parts made it out, so that
    // a partial archive would read as complete. What it still has to write goes to /dev/null instead.
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink >= 0) {
      trailerDropped = ::dup3(sink, mFileDescriptor, O_CLOEXEC) >= 0;
      ::close(sink);
    }
  }
  gzclose(std::exchange(mArchiveFileHandle, nullptr));
  if (wasWriting && !trailerDropped) {
    ::unlink(mArchivePath.c_str());
  }
  mFileDescriptor = -1;
  mMode = ArchiveMode::Closed;
  mIsPartOpen = false;
  try {
    if (!wasWriting) {
      ZEL_LOG_WARN("Archiver destroyed with its archive open; closed it {path=" << mArchivePath << "}");
    } else if (trailerDropped) {
      ZEL_LOG_WARN("Archiver destroyed while writing; closed the archive without its trailer {path=" << mArchivePath
                                                                                                     << "}");
    } else {
      ZEL_LOG_WARN("Archiver destroyed while writing; the incomplete archive is removed {path=" << mArchivePath << "}");
    }
  } catch (...) {
    // Nothing can be reported from a destructor.
  }
}

}  // namespace zel
