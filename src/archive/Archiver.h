#pragma once

// zel::Archiver: writes and reads one gzip file (RFC 1952: one member, one deflate stream) through zlib's
// gzip-file interface. The vault database travels as such a file.
//
// Writing: OpenArchive(path, Write) creates or truncates the file (mode 0600) and compresses at level 7; then any
// number of parts, each OpenPart, one or more Write, ClosePart; then CloseArchive. ClosePart ends the part with a
// full flush (a byte-aligned empty stored block, the sync marker 00 00 ff ff, and a reset compression state), so
// each part inflates without the parts before it; a reader needs no knowledge of parts. CloseArchive finishes
// the file and reads it back whole to verify it (the gzip trailer's CRC-32 and length).
//
// Reading: OpenArchive(path, Read), Read until it returns 0, CloseArchive. A file that does not begin with the
// gzip magic is read as it stands (zlib's transparent mode). A damaged or truncated archive fails Read with 3012
// (the end is accepted only where the file's trailer holds the CRC-32 and length of everything read);
// the bytes returned before the failure were good. A failure to read the local file is 3017: it says nothing of
// the archive's bytes.
//
// States: Closed -> Read, or Write (without or with an open part) -> Closed. CloseArchive closes from any state
// (an open part is closed first, and a failure of that is logged, not thrown) and does nothing when closed. One
// archiver may be opened again once closed. Wrong-state calls fail their checks with 9001 ("!mIsPartOpen",
// "mMode == ArchiveMode::Write", "mArchiveFileHandle != NULL", ...).
//
// Errors (zel::Exception; the path in every message is in double quotes with '"' and '\' escaped):
//   3015 "Failed to open archive %1%: %2% (%|3$d|)"                       the file cannot be opened
//   3040 "Failed to write data to the ouput file while compressing %s: %s (%d)"
//   3040 "Failed to close part while compressing %s: %d"                  the full flush failed
//   3040 "Failed to finalize compressed archive %s: %s (%d,%d)"           gzclose failed (closed all the same)
//   3040 "Failed to open newly created archive"                           verification could not reopen the file
//   3012 "Failed to verify newly created archive %s: %s (errno %d gz %d)" the written file does not read back
//   3031 "Invalid zip file handle"                                        Read while closed
//   3017 "Number of bytes requested to be read is too large for gzread"   Read of more than 0x7fffffff bytes
//   3012 "Failed to read archive %s: %s (%d, %d)"                         corrupt or truncated data, CRC mismatch
//   3017 "Failed to read the local file of archive %s: %s (%d, %d)"       the file's read (or memory) failed
//   9004 Write of more than 0x7fffffff bytes at once.
// Job reports recognise "Failed to read archive" with this class's name and the archive's file name: the texts
// are part of the interface, typo included. None of these is helped by a retry except a full disk.
//
// Destruction never throws. An archiver destroyed while open (a failure on the way) closes its file and logs a
// warning; a file being written is then closed without its gzip trailer, so that its readers reject it (3012)
// rather than take a prefix of the data for the whole.
//
// Threads: one thread at a time; nothing locks.

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <string>

// zlib's gzip-file state (zlib.h), kept out of this header.
struct gzFile_s;

namespace zel {

class Path;

namespace ArchiveMode {
enum Type : std::int32_t {
  Closed = 0,
  Read = 1,
  Write = 2,
};
}  // namespace ArchiveMode

class Archiver : private boost::noncopyable {
 public:
  // The chunk size of the file helpers' buffers and of the verification read.
  static constexpr std::uint64_t kBufferSize = 4096;

  Archiver();
  virtual ~Archiver();

  virtual std::uint64_t GetBufferSize() const;
  virtual void OpenArchive(const Path& path, ArchiveMode::Type mode);
  virtual void CloseArchive();
  virtual void OpenPart();
  virtual void Write(const void* data, std::uint64_t count);
  virtual void ClosePart();
  // Up to count bytes of the uncompressed data; 0 at its end.
  virtual std::uint64_t Read(void* buffer, std::uint64_t count);

  // Reads a gzip file written without an archiver to its end, as CloseArchive verifies what it wrote: 3040
  // "Failed to open newly created archive", 3012 "Failed to verify newly created archive ..." when it does not
  // read back whole (its CRC-32 and length included).
  static void Verify(const Path& path);

  ArchiveMode::Type GetMode() const { return mMode; }
  bool IsPartOpen() const { return mIsPartOpen; }

 private:
  void OpenNewArchiveHelper(const Path& path, ArchiveMode::Type mode);
  void OpenPartHelper() const;
  void WriteHelper() const;
  void ClosePartHelper() const;
  void CloseArchiveHelper();
  // Reads the file just written to its end; throws 3040 or 3012 when it does not read back.
  void VerifyArchive() const;
  static void VerifyFile(const std::string& path);
  // Closes the handle on the way out of a failure; never throws.
  void Abandon() noexcept;

  std::string mArchivePath;  // UTF-8, for the verification and for messages
  gzFile_s* mArchiveFileHandle;
  int mFileDescriptor;  // the descriptor under mArchiveFileHandle, which owns it; -1 while closed
  ArchiveMode::Type mMode;
  bool mIsPartOpen;
  // The CRC-32 and length of what Read has returned since the archive was opened, for the trailer's check.
  std::uint32_t mReadCrc = 0;
  std::uint64_t mReadLength = 0;
};

}  // namespace zel
