#include "archive/FileCompression.h"

#include "archive/Archiver.h"
#include "crypto/CipherContext.h"
#include "crypto/DecryptingStream.h"
#include "crypto/FileEncryptor.h"
#include "foundation/BinaryStream.h"
#include "foundation/Checks.h"
#include "foundation/CleanAllocator.h"
#include "foundation/CleanString.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/Path.h"
#include "foundation/Processors.h"
#include "fs/AbstractFileStream.h"
#include "fs/LocalFileStream.h"

#include <boost/format.hpp>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace {

constexpr std::uint64_t kPieceSize = Archiver::kBufferSize;

// The memory level of the encrypted archives' deflate streams.
constexpr int kMemoryLevel = 9;

std::function<void()>& HelperStartHook() {
  static std::function<void()> hook;
  return hook;
}

std::function<void(const Path&)>& ArchiveWrittenHook() {
  static std::function<void(const Path&)> hook;
  return hook;
}

void ArchiveWritten(const Path& archive) {
  if (ArchiveWrittenHook()) {
    ArchiveWrittenHook()(archive);
  }
}

Path OutputPath(const AbstractFileStream& input) {
  ZEL_ASSERT_NOT_NULL(input.GetFileRef());
  return input.GetFileRef()->GetPath() + std::string(".gz");
}

// Unpacking reads in larger pieces: the pieces above are the archive's own, these only the copy's.
constexpr std::uint64_t kUnpackPieceSize = 256 * 1024;

MemoryBuffer PieceBuffer() {
  return MemoryBuffer(kPieceSize, MemoryBuffer::kDefaultMaxCapacity, true);
}

// The archives' level: that of zel::Archiver's gzip files.
constexpr int kArchiveLevel = 7;
constexpr int kArchiveMemoryLevel = 8;
// Pieces one task compresses in a row (one raw deflate stream, a full flush after each piece), and tasks at most
// per round: a round holds at most kMaxTasks * kPiecesPerTask pieces of input and their output in memory.
constexpr std::uint64_t kPiecesPerTask = 64;
constexpr unsigned kMaxTasks = 8;

// Ends a deflate stream that is left by an exception.
struct DeflateGuard {
  z_stream* stream;
  ~DeflateGuard() {
    if (stream != nullptr) {
      deflateEnd(stream);
    }
  }
};

// The compressed form of a run of pieces: raw deflate data that continues the stream of the runs before it.
struct CompressedRun {
  // The database compressed, not yet encrypted: wiped when it goes, as every buffer of its text is.
  std::vector<unsigned char, CleanAllocator<unsigned char>> bytes;
  uLong crc = 0;
  int result = Z_OK;  // the first failing zlib result, or Z_OK
  const char* message = "";
  std::exception_ptr error;
};

// Compresses size bytes at data as pieces of kPieceSize, each ended by a full flush (so that it inflates without
// the pieces before it), the last one by finish when finishLast is set. A full flush leaves the stream byte-aligned
// with no reference behind it, so runs compressed apart and put end to end are one deflate stream, byte for byte
// what one stream over all the pieces in turn would give the reader.
void DeflateRun(const unsigned char* data, std::size_t size, int level, int memoryLevel, bool finishLast,
                CompressedRun& run) noexcept {
  try {
    run.crc = crc32(0L, data, static_cast<uInt>(size));
    z_stream stream{};
    run.result = deflateInit2(&stream, level, Z_DEFLATED, -15, memoryLevel, Z_DEFAULT_STRATEGY);
    if (run.result != Z_OK) {
      run.message = "deflateInit2() failed";
      return;
    }
    DeflateGuard guard{&stream};
    const std::size_t pieces = std::max<std::size_t>(1, (size + kPieceSize - 1) / kPieceSize);
    // Room for every piece's worst case, its flush marker and the final block.
    run.bytes.resize(deflateBound(&stream, static_cast<uLong>(size)) + pieces * 16 + 64);
    stream.next_out = run.bytes.data();
    stream.avail_out = static_cast<uInt>(run.bytes.size());
    for (std::size_t piece = 0; piece < pieces; ++piece) {
      const std::size_t offset = piece * kPieceSize;
      const std::size_t count = std::min<std::size_t>(kPieceSize, size - offset);
      const int flush = (finishLast && piece + 1 == pieces) ? Z_FINISH : Z_FULL_FLUSH;
      stream.next_in = const_cast<unsigned char*>(data + offset);
      stream.avail_in = static_cast<uInt>(count);
      const int result = deflate(&stream, flush);
      if ((result != Z_OK && !(flush == Z_FINISH && result == Z_STREAM_END)) || stream.avail_in != 0) {
        run.result = result == Z_OK ? Z_BUF_ERROR : result;
        run.message = "deflate() failed";
        return;
      }
    }
    run.bytes.resize(run.bytes.size() - stream.avail_out);
  } catch (...) {
    run.error = std::current_exception();
  }
}

// Where each run of a gzip stream lies in it and what it must inflate to: a run starts byte-aligned with nothing
// before it to refer to, so each one can be checked on its own, and all of them at once.
struct GzipLayout {
  struct Run {
    std::uint64_t offset = 0;  // in the stream
    std::uint64_t size = 0;    // compressed
    std::uint64_t length = 0;  // inflated
    uLong crc = 0;             // of the inflated bytes
  };
  std::vector<unsigned char> header;
  std::vector<Run> runs;
  // The last run holds the stream's final block (a stream written with finishLast): it inflates to the end of
  // the stream, and the tail is the trailer alone.
  bool lastRunEnds = false;
  // What follows the last run: the empty final block unless the last run ends the stream, then the trailer.
  std::vector<unsigned char> tail;
};

// Threads joined however the scope that started them ends.
struct JoiningThreads {
  std::vector<std::thread> threads;
  ~JoiningThreads() {
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
};

// Starts a helper thread running work, or runs work on this thread when no thread can be had (a limit on
// processes, no memory).
template <typename Work>
void StartHelper(std::vector<std::thread>& helpers, Work&& work) {
  try {
    if (HelperStartHook()) {
      HelperStartHook()();
    }
    helpers.emplace_back(work);
  } catch (...) {
    work();
  }
}

unsigned HelperCount() {
  return std::clamp(UsableProcessorCount(), 1u, kMaxTasks);
}

// Writes a gzip stream (RFC 1952: one member, no optional fields, operating system Unix) of everything input
// yields to write(data, size), in order: the input is read a round at a time and its pieces compressed on several
// threads, each piece ended by a full flush as zel::Archiver ends its parts. With finishLast the last piece ends
// the deflate stream (a stream over no input: an empty final block); otherwise an empty final block follows it.
template <typename Write>
void WriteGzipInParallel(AbstractFileStream& input, int level, int memoryLevel, bool finishLast, Write&& write,
                         GzipLayout* layout = nullptr) {
  const int effectiveLevel = level == Z_DEFAULT_COMPRESSION ? 6 : level;
  const unsigned char extraFlags = effectiveLevel == 9 ? 2 : (effectiveLevel == 1 ? 4 : 0);
  const unsigned char header[10] = {0x1f, 0x8b, Z_DEFLATED, 0, 0, 0, 0, 0, extraFlags, 3};
  write(header, sizeof(header));
  std::uint64_t written = sizeof(header);
  if (layout != nullptr) {
    layout->header.assign(std::begin(header), std::end(header));
  }

  const unsigned tasks = HelperCount();
  const std::uint64_t taskBytes = kPiecesPerTask * kPieceSize;
  const std::uint64_t roundBytes = tasks * taskBytes;
  // Two rounds: the next one is read while the one before it is compressed.
  MemoryBuffer first(roundBytes, MemoryBuffer::kDefaultMaxCapacity, true);
  MemoryBuffer second(roundBytes, MemoryBuffer::kDefaultMaxCapacity, true);
  MemoryBuffer* current = &first;
  MemoryBuffer* next = &second;
  bool ended = false;
  // Fills a round with what input yields, a run's worth at a time; sets ended once it has nothing more.
  const auto fill = [&input, &ended, roundBytes, taskBytes](MemoryBuffer& round) {
    std::uint64_t filled = 0;
    while (filled < roundBytes) {
      if (!input.HasMoreData()) {
        ended = true;
        break;
      }
      const std::uint64_t count = input.Read(round, filled, std::min(taskBytes, roundBytes - filled));
      if (count == 0) {
        // A stream that yields nothing more has ended, whatever it says.
        ended = true;
        break;
      }
      filled += count;
    }
    // An input that ends exactly with a full round ends here too: its last piece then ends the stream as any other
    // input's does, whatever the number of threads (which sets the size of a round) on this machine.
    if (!ended && !input.HasMoreData()) {
      ended = true;
    }
    return filled;
  };

  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t total = 0;
  bool finished = false;
  std::uint64_t filled = fill(*current);
  while (filled > 0) {
    const bool lastRound = ended;
    const unsigned used = static_cast<unsigned>((filled + taskBytes - 1) / taskBytes);
    std::vector<CompressedRun> runs(used);
    const unsigned char* data = current->RawDataConst(filled, 0);
    std::uint64_t nextFilled = 0;
    {
      JoiningThreads helpers;
      helpers.threads.reserve(used);
      for (unsigned t = 0; t < used; ++t) {
        const std::uint64_t offset = t * taskBytes;
        const bool last = lastRound && t + 1 == used;
        StartHelper(helpers.threads, [=, &runs] {
          DeflateRun(data + offset, std::min(taskBytes, filled - offset), level, memoryLevel, finishLast && last,
                     runs[t]);
        });
      }
      if (!lastRound) {
        nextFilled = fill(*next);
      }
    }
    for (unsigned t = 0; t < used; ++t) {
      const CompressedRun& run = runs[t];
      if (run.error) {
        std::rethrow_exception(run.error);
      }
      if (run.result != Z_OK) {
        ZEL_THROW(ExCode::CompressionFailed, boost::format("%1%: (%2%)") % run.message % run.result);
      }
      write(run.bytes.data(), run.bytes.size());
      const std::uint64_t length = std::min(taskBytes, filled - t * taskBytes);
      if (layout != nullptr) {
        layout->runs.push_back({written, run.bytes.size(), length, run.crc});
      }
      written += run.bytes.size();
      crc = crc32_combine(crc, run.crc, static_cast<z_off_t>(length));
      total += length;
    }
    finished = finishLast && lastRound;
    std::swap(current, next);
    filled = nextFilled;
  }
  if (layout != nullptr) {
    layout->lastRunEnds = finished;
  }
  if (!finished) {
    // The empty final block: what finishing a stream that has nothing more to compress writes.
    const unsigned char finalBlock[2] = {0x03, 0x00};
    write(finalBlock, sizeof(finalBlock));
    if (layout != nullptr) {
      layout->tail.assign(std::begin(finalBlock), std::end(finalBlock));
    }
  }
  unsigned char trailer[8];
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>((crc >> (8 * i)) & 0xff);
    trailer[4 + i] = static_cast<unsigned char>((total >> (8 * i)) & 0xff);
  }
  write(trailer, sizeof(trailer));
  if (layout != nullptr) {
    layout->tail.insert(layout->tail.end(), std::begin(trailer), std::end(trailer));
  }
}

// The compressed database as it is read back: wiped when it goes, as every buffer of its text is.
using CleanBytes = std::vector<unsigned char, CleanAllocator<unsigned char>>;

[[noreturn]] void FailVerification(const std::string& path, const std::string& reason) {
  ZEL_THROW(ExCode::ArchiveUnreadable,
            boost::format("Failed to verify newly created archive \"%1%\": %2%") % path % reason);
}

// Why run, whose compressed bytes lie at compressed, does not inflate alone to exactly its bytes (the CRC-32 of
// what was compressed), or an empty text. A run starts byte-aligned with nothing before it to refer to; it must end
// where a block ends, byte-aligned and outside the stream's last block, unless it is the run that ends the stream
// (endsStream), which must end the stream with its last byte.
std::string CheckRun(const unsigned char* compressed, const GzipLayout::Run& run, bool endsStream,
                     CleanBytes& inflated) {
  // One byte more than the run holds, so that a run that inflates to more shows it.
  inflated.resize(run.length + 1);
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) {
    return "inflateInit2() failed";
  }
  stream.next_in = const_cast<unsigned char*>(compressed);
  stream.avail_in = static_cast<uInt>(run.size);
  stream.next_out = inflated.data();
  stream.avail_out = static_cast<uInt>(inflated.size());
  const int result = inflate(&stream, Z_SYNC_FLUSH);
  const std::uint64_t produced = inflated.size() - stream.avail_out;
  const uInt left = stream.avail_in;
  // 128: at a block boundary; 64: within the last block; 63: bits left over.
  const int position = stream.data_type & (63 | 64 | 128);
  const char* message = stream.msg;
  inflateEnd(&stream);
  std::string reason;
  if (endsStream) {
    if (result != Z_STREAM_END || left != 0) {
      reason = result == Z_STREAM_END ? "bytes after the end of the deflate stream"
                                      : (message != nullptr ? message : "the last run does not end the stream");
    }
  } else if (result != Z_OK || left != 0 || position != 128) {
    reason = result == Z_STREAM_END ? "a final block before the end"
                                    : (message != nullptr ? message : "a run does not inflate whole");
  }
  if (reason.empty() &&
      (produced != run.length || crc32(0L, inflated.data(), static_cast<uInt>(produced)) != run.crc)) {
    reason = "a run does not inflate to the bytes compressed";
  }
  return reason;
}

// Checks the layout's runs [first, end) with CheckRun on several threads at once; bytes(run, scratch, reason)
// gives a run's compressed bytes, or sets why it has none. The reason of the first failing run, as a reader in one
// pass would meet it, or an empty text.
template <typename Bytes>
std::string CheckRunsInParallel(const GzipLayout& layout, std::size_t first, std::size_t end, Bytes&& bytes) {
  std::vector<std::string> problems(end - first);
  std::atomic<std::size_t> next{first};
  std::atomic<bool> unchecked{false};
  const auto work = [&]() noexcept {
    try {
      CleanBytes scratch;
      CleanBytes inflated;
      for (std::size_t index = next++; index < end; index = next++) {
        const GzipLayout::Run& run = layout.runs[index];
        std::string& reason = problems[index - first];
        const unsigned char* compressed = bytes(run, scratch, reason);
        if (reason.empty()) {
          reason = CheckRun(compressed, run, layout.lastRunEnds && index + 1 == layout.runs.size(), inflated);
        }
      }
    } catch (...) {
      // No memory for the buffers: the runs this thread took are left unchecked, so nothing passes.
      unchecked = true;
    }
  };
  {
    JoiningThreads helpers;
    const std::size_t helperCount = std::min<std::size_t>(HelperCount(), end - first);
    for (std::size_t t = 1; t < helperCount; ++t) {
      StartHelper(helpers.threads, work);
    }
    work();
  }
  for (const std::string& reason : problems) {
    if (!reason.empty()) {
      return reason;
    }
  }
  return unchecked ? "no memory to read it back" : std::string();
}

// Reads a plain archive back whole from the disk, as a reader would, but its runs on several threads at once:
// each run must inflate alone to exactly its bytes, with no final block in it, between the header and the tail
// (final block and trailer) written. Runs that inflate alone from byte-aligned starts, put end to end, are what one
// inflate of the whole stream reads, so this checks no less than reading it in one pass. Fails with 3040 when the
// file cannot be opened and 3012 when it does not read back.
void VerifyArchiveInParallel(const Path& archive, const GzipLayout& layout) {
  const std::string path = archive.ToString();
  const auto fail = [&path](const std::string& reason) { FailVerification(path, reason); };
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    ZEL_THROW(ExCode::OutputFailed, std::string("Failed to open newly created archive"));
  }
  struct Closer {
    int descriptor;
    ~Closer() { ::close(descriptor); }
  } closer{descriptor};

  // Exactly count bytes at offset, or an empty text saying why not.
  const auto readAt = [descriptor](CleanBytes& into, std::uint64_t offset, std::uint64_t count) -> std::string {
    into.resize(count);
    std::uint64_t done = 0;
    while (done < count) {
      const ssize_t n = ::pread(descriptor, into.data() + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return std::strerror(errno);
      }
      if (n == 0) {
        return "it ends early";
      }
      done += static_cast<std::uint64_t>(n);
    }
    return std::string();
  };
  const auto sameBytes = [](const CleanBytes& read, const std::vector<unsigned char>& expected) {
    return std::equal(read.begin(), read.end(), expected.begin(), expected.end());
  };

  const std::uint64_t bodyEnd =
      layout.runs.empty() ? layout.header.size() : layout.runs.back().offset + layout.runs.back().size;
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) {
    fail(std::strerror(errno));
  }
  if (static_cast<std::uint64_t>(info.st_size) != bodyEnd + layout.tail.size()) {
    fail("its size is not the size written");
  }
  CleanBytes edge;
  std::string problem = readAt(edge, 0, layout.header.size());
  if (problem.empty() && !sameBytes(edge, layout.header)) {
    problem = "its header is not the one written";
  }
  if (problem.empty()) {
    problem = readAt(edge, bodyEnd, layout.tail.size());
  }
  if (problem.empty() && !sameBytes(edge, layout.tail)) {
    problem = "its final block or trailer is not the one written";
  }
  if (problem.empty()) {
    problem = CheckRunsInParallel(layout, 0, layout.runs.size(),
                                  [&readAt](const GzipLayout::Run& run, CleanBytes& scratch, std::string& reason) {
                                    reason = readAt(scratch, run.offset, run.size);
                                    return scratch.data();
                                  });
  }
  if (!problem.empty()) {
    fail(problem);
  }
}

// Takes the plaintext of an encrypted archive as the decrypting stream hands it on and checks it as the plain
// archive's read-back does (the header and tail written, each run inflated alone), a batch of runs at a time on
// several threads, so that only a batch of the stream is held at once. The first problem is kept for Finish, not
// thrown at once: the decrypting stream's integrity trailer, checked at its end, speaks first for damage on the
// disk, as it does for any reader of the archive.
class GzipLayoutCheckStream : public BinaryStream {
 public:
  GzipLayoutCheckStream(std::string path, const GzipLayout& layout)
      : BinaryStream(false, true, false), mPath(std::move(path)), mLayout(layout) {
    const std::uint64_t bodyEnd =
        layout.runs.empty() ? layout.header.size() : layout.runs.back().offset + layout.runs.back().size;
    mTotal = bodyEnd + layout.tail.size();
  }

  // Fails (3012) unless the whole stream has arrived and read back.
  void Finish() {
    if (mProblem.empty() && mReceived != mTotal) {
      mProblem = "it ends early";
    }
    Drain();
    if (mProblem.empty() && !Holds(mLayout.tail)) {
      mProblem = "its final block or trailer is not the one written";
    }
    if (!mProblem.empty()) {
      FailVerification(mPath, mProblem);
    }
  }

 protected:
  void PerformWrite(const void* buffer, std::uint64_t /*bufferSize*/, std::uint64_t offset,
                    std::uint64_t count) override {
    Append(static_cast<const unsigned char*>(buffer) + offset, count);
  }
  void PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override {
    Append(buffer.RawDataConst(count, offset), count);
  }

 private:
  // Runs checked together: enough to keep every helper busy for a while, few enough to hold.
  static std::size_t BatchSize() { return 4 * HelperCount(); }

  void Append(const unsigned char* data, std::uint64_t count) {
    if (!mProblem.empty()) {
      return;
    }
    if (count > mTotal - mReceived) {
      mProblem = "bytes after the end of the gzip stream";
      return;
    }
    mPending.insert(mPending.end(), data, data + count);
    mReceived += count;
    Drain();
  }

  // The held bytes start with expected.
  bool Holds(const std::vector<unsigned char>& expected) const {
    return mPending.size() >= expected.size() && std::equal(expected.begin(), expected.end(), mPending.begin());
  }

  void Consume(std::uint64_t count) {
    mPending.erase(mPending.begin(), mPending.begin() + static_cast<std::ptrdiff_t>(count));
    mPendingOffset += count;
  }

  // Checks the header once it is held, then each batch of runs held whole (a shorter one once the rest has
  // arrived), dropping what was checked.
  void Drain() {
    if (!mProblem.empty()) {
      return;
    }
    if (!mHeaderChecked) {
      if (mPending.size() < mLayout.header.size()) {
        return;
      }
      if (!Holds(mLayout.header)) {
        mProblem = "its header is not the one written";
        return;
      }
      mHeaderChecked = true;
      Consume(mLayout.header.size());
    }
    const std::vector<GzipLayout::Run>& runs = mLayout.runs;
    while (mNextRun < runs.size()) {
      const std::uint64_t held = mPendingOffset + mPending.size();
      std::size_t end = mNextRun;
      while (end < runs.size() && end - mNextRun < BatchSize() && runs[end].offset + runs[end].size <= held) {
        ++end;
      }
      if (end == mNextRun || (end < runs.size() && end - mNextRun < BatchSize())) {
        return;
      }
      mProblem =
          CheckRunsInParallel(mLayout, mNextRun, end, [this](const GzipLayout::Run& run, CleanBytes&, std::string&) {
            return mPending.data() + (run.offset - mPendingOffset);
          });
      if (!mProblem.empty()) {
        return;
      }
      Consume(runs[end - 1].offset + runs[end - 1].size - mPendingOffset);
      mNextRun = end;
    }
  }

  const std::string mPath;
  const GzipLayout& mLayout;
  std::uint64_t mTotal = 0;
  std::uint64_t mReceived = 0;
  // The stream's bytes from mPendingOffset on that are not checked yet.
  CleanBytes mPending;
  std::uint64_t mPendingOffset = 0;
  bool mHeaderChecked = false;
  std::size_t mNextRun = 0;
  std::string mProblem;
};

// Reads an encrypted archive back whole as the readers of archives do, through the decrypting stream (which checks
// the integrity trailer), and checks the gzip stream it yields against the layout written: what was written to the
// disk must come back.
void VerifyEncryptedArchive(const Path& archive, const CleanString& password, const GzipLayout& layout) {
  LocalFileStream file(archive, AccessMode::Read);
  const std::uint64_t size = file.GetLength();
  GzipLayoutCheckStream gzip(archive.ToString(), layout);
  DecryptionStream decrypt(size, password, gzip);
  MemoryBuffer piece(kUnpackPieceSize, MemoryBuffer::kDefaultMaxCapacity, true);
  while (file.HasMoreData()) {
    const std::uint64_t count = file.Read(piece, 0, kUnpackPieceSize);
    if (count == 0) {
      break;
    }
    decrypt.Write(piece, 0, count);
  }
  if (!decrypt.IsComplete()) {
    FailVerification(archive.ToString(), "it ends early");
  }
  gzip.Finish();
}

// The archive's file, created or truncated (owner read and write only: it holds the whole vault database).
class ArchiveOutput {
 public:
  explicit ArchiveOutput(const Path& path) : mPath(path.ToString()) {
    mDescriptor = ::open(mPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (mDescriptor < 0) {
      const int error = errno;
      ZEL_THROW(ExCode::OpenFailed,
                boost::format("Failed to open archive \"%1%\": %2% (%|3$d|)") % mPath % std::strerror(error) % error);
    }
  }
  ~ArchiveOutput() {
    if (mDescriptor >= 0) {
      ::close(mDescriptor);
    }
  }
  ArchiveOutput(const ArchiveOutput&) = delete;
  ArchiveOutput& operator=(const ArchiveOutput&) = delete;

  void Write(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(mDescriptor, data, size);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        Fail(written < 0 ? errno : ENOSPC);
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }

  void Close() {
    const int result = ::close(std::exchange(mDescriptor, -1));
    if (result != 0) {
      Fail(errno);
    }
  }

 private:
  [[noreturn]] void Fail(int error) const {
    ZEL_THROW(ExCode::OutputFailed,
              boost::format("Failed to write data to the ouput file while compressing \"%s\": %s (%d)") % mPath %
                  std::strerror(error) % error);
  }

  std::string mPath;
  int mDescriptor = -1;
};

}  // namespace

Path CompressFile(AbstractFileStream& input) {
  ZEL_TRACE();
  const Path output = OutputPath(input);
  ArchiveOutput file(output);
  GzipLayout layout;
  WriteGzipInParallel(
      input, kArchiveLevel, kArchiveMemoryLevel, false,
      [&file](const unsigned char* data, std::size_t size) { file.Write(data, size); }, &layout);
  file.Close();
  ArchiveWritten(output);
  VerifyArchiveInParallel(output, layout);
  return output;
}

Path CompressAndEncryptFile(AbstractFileStream& input, CipherContext& cipher, const CleanString& password) {
  ZEL_TRACE();
  ZEL_ASSERT(cipher.CalculatesHmac());
  const Path output = OutputPath(input);
  MemoryBuffer outBuffer = PieceBuffer();
  Encryptor encryptor(cipher);
  encryptor.Open(output);
  GzipLayout layout;
  WriteGzipInParallel(
      input, Z_DEFAULT_COMPRESSION, kMemoryLevel, true,
      [&encryptor, &outBuffer](const unsigned char* data, std::size_t size) {
        while (size > 0) {
          const std::uint64_t count = std::min<std::uint64_t>(size, kPieceSize);
          outBuffer.Unlock();
          outBuffer.Write(data, count, 0, 0, count);
          encryptor.Write(outBuffer, count);
          data += count;
          size -= count;
        }
      },
      &layout);
  encryptor.Close();
  ArchiveWritten(output);
  VerifyEncryptedArchive(output, password, layout);
  return output;
}

void DecompressFile(const Path& archive, AbstractFileStream& output) {
  ZEL_TRACE();
  Archiver archiver;
  MemoryBuffer buffer(kUnpackPieceSize, MemoryBuffer::kDefaultMaxCapacity, true);
  archiver.OpenArchive(archive, ArchiveMode::Read);
  ZEL_LOG_DEBUG("Opened archived DB for decompression: " << archive);
  for (;;) {
    const std::uint64_t count = archiver.Read(buffer.RawData(kUnpackPieceSize, 0), kUnpackPieceSize);
    if (count == 0) {
      break;
    }
    output.Write(buffer, 0, count);
    ZEL_LOG_TRACE("Decompressed " << count << " bytes");
  }
  archiver.CloseArchive();
}

namespace detail {

void SetHelperStartHook(std::function<void()> hook) {
  HelperStartHook() = std::move(hook);
}

void SetArchiveWrittenHook(std::function<void(const Path&)> hook) {
  ArchiveWrittenHook() = std::move(hook);
}

}  // namespace detail

Path CompressFile(const Path& file) {
  LocalFileStream input(file, AccessMode::Read);
  return CompressFile(input);
}

Path CompressAndEncryptFile(const Path& file, CipherContext& cipher, const CleanString& password) {
  LocalFileStream input(file, AccessMode::Read);
  return CompressAndEncryptFile(input, cipher, password);
}

void DecompressFile(const Path& archive, const Path& destination) {
  LocalFileStream output(destination, AccessMode::Write);
  DecompressFile(archive, output);
}

}  // namespace zel
