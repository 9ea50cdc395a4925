#include "archive/FileCompression.h"

#include "archive/Archiver.h"
#include "crypto/CipherContext.h"
#include "crypto/FileEncryptor.h"
#include "foundation/Checks.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/Path.h"
#include "fs/AbstractFileStream.h"
#include "fs/LocalFileStream.h"

#include <boost/format.hpp>

#include <zlib.h>

#include <cstdint>
#include <string>

namespace zel {
namespace {

constexpr std::uint64_t kPieceSize = Archiver::kBufferSize;

// The deflate parameters of the encrypted archives: gzip wrapper (15 window bits + 16), memory level 9.
constexpr int kGzipWindowBits = 31;
constexpr int kMemoryLevel = 9;

Path OutputPath(const AbstractFileStream& input) {
  ZEL_ASSERT_NOT_NULL(input.GetFileRef());
  return input.GetFileRef()->GetPath() + std::string(".gz");
}

MemoryBuffer PieceBuffer() {
  return MemoryBuffer(kPieceSize, MemoryBuffer::kDefaultMaxCapacity, true);
}

const char* StreamMessage(const z_stream& stream) {
  return stream.msg != nullptr ? stream.msg : "";
}

// Ends a deflate stream that is left by an exception.
struct DeflateGuard {
  z_stream* stream;
  ~DeflateGuard() {
    if (stream != nullptr) {
      deflateEnd(stream);
    }
  }
};

}  // namespace

Path CompressFile(AbstractFileStream& input) {
  ZEL_TRACE();
  const Path output = OutputPath(input);
  Archiver archiver;
  archiver.OpenArchive(output, ArchiveMode::Write);
  MemoryBuffer buffer = PieceBuffer();
  while (input.HasMoreData()) {
    const std::uint64_t count = input.Read(buffer, 0, kPieceSize);
    if (count == 0) {
      // A stream that yields nothing more has ended, whatever it says; looping on would add empty parts forever.
      break;
    }
    archiver.OpenPart();
    archiver.Write(buffer.RawDataConst(count), count);
    archiver.ClosePart();
  }
  archiver.CloseArchive();
  return output;
}

Path CompressAndEncryptFile(AbstractFileStream& input, CipherContext& cipher) {
  ZEL_TRACE();
  ZEL_ASSERT(cipher.CalculatesHmac());
  const Path output = OutputPath(input);
  MemoryBuffer inBuffer = PieceBuffer();
  MemoryBuffer outBuffer = PieceBuffer();
  Encryptor encryptor(cipher);

  z_stream stream{};
  const int initResult =
      deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY);
  if (initResult != Z_OK) {
    ZEL_THROW(ExCode::CompressionFailed,
              boost::format("deflateInit2() failed: %1% (%2%)") % StreamMessage(stream) % initResult);
  }
  DeflateGuard guard{&stream};

  encryptor.Open(output);
  int flush = Z_NO_FLUSH;
  do {
    const std::uint64_t count = input.Read(inBuffer, 0, kPieceSize);
    // As in CompressFile, a read of nothing ends the input.
    flush = (count > 0 && input.HasMoreData()) ? Z_FULL_FLUSH : Z_FINISH;
    stream.next_in = inBuffer.RawData(kPieceSize, 0);
    stream.avail_in = static_cast<uInt>(count);
    do {
      stream.next_out = outBuffer.RawData(kPieceSize, 0);
      stream.avail_out = static_cast<uInt>(kPieceSize);
      const int result = deflate(&stream, flush);
      if (result != Z_OK && !(flush == Z_FINISH && result == Z_STREAM_END)) {
        ZEL_THROW(ExCode::CompressionFailed,
                  boost::format("deflate() failed: %1% (%2%)") % StreamMessage(stream) % result);
      }
      const std::uint64_t produced = kPieceSize - stream.avail_out;
      if (produced > 0) {
        encryptor.Write(outBuffer, produced);
      }
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);

  guard.stream = nullptr;
  const int endResult = deflateEnd(&stream);
  if (endResult != Z_OK) {
    ZEL_THROW(ExCode::CompressionFailed,
              boost::format("deflateEnd() failed: %1% (%2%)") % StreamMessage(stream) % endResult);
  }
  encryptor.Close();
  return output;
}

void DecompressFile(const Path& archive, AbstractFileStream& output) {
  ZEL_TRACE();
  Archiver archiver;
  MemoryBuffer buffer = PieceBuffer();
  archiver.OpenArchive(archive, ArchiveMode::Read);
  ZEL_LOG_DEBUG("Opened archived DB for decompression: " << archive);
  for (;;) {
    const std::uint64_t count = archiver.Read(buffer.RawData(kPieceSize, 0), kPieceSize);
    if (count == 0) {
      break;
    }
    output.Write(buffer, 0, count);
    ZEL_LOG_TRACE("Decompressed " << count << " bytes");
  }
  archiver.CloseArchive();
}

Path CompressFile(const Path& file) {
  LocalFileStream input(file, AccessMode::Read);
  return CompressFile(input);
}

Path CompressAndEncryptFile(const Path& file, CipherContext& cipher) {
  LocalFileStream input(file, AccessMode::Read);
  return CompressAndEncryptFile(input, cipher);
}

void DecompressFile(const Path& archive, const Path& destination) {
  LocalFileStream output(destination, AccessMode::Write);
  DecompressFile(archive, output);
}

}  // namespace zel
