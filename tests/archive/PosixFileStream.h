#pragma once

// Test support for the archive tests: a file as a zel::AbstractFileStream straight over a POSIX descriptor (the
// reference records the path, as a file system's would), with a fault switch that fails one read; and small file
// and zlib helpers.

#include "foundation/Exception.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/Path.h"
#include "fs/AbstractFileRef.h"
#include "fs/AbstractFileStream.h"

#include <zlib.h>
#include <boost/make_shared.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel::test {

class PosixFileStream : public AbstractFileStream {
 public:
  // Reading opens an existing file; writing creates or truncates one.
  PosixFileStream(const std::filesystem::path& path, bool forWriting)
      : AbstractFileStream(!forWriting, forWriting, true) {
    mDescriptor =
        ::open(path.c_str(), forWriting ? (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC), 0600);
    if (mDescriptor < 0) {
      throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    mFileRef = boost::make_shared<AbstractFileRef>(Path(path.string()), mDescriptor,
                                                   forWriting ? AccessMode::Write : AccessMode::Read);
  }
  ~PosixFileStream() override { ::close(mDescriptor); }

  // The read with this index (0 first) throws zel::Exception 3017 "injected read failure"; -1: none.
  int failingRead = -1;

 protected:
  std::uint64_t PerformRead(MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override {
    if (mReads++ == failingRead) {
      throw Exception("test", "test", 0, ExCode::ReadFailed, std::string("injected read failure"));
    }
    const ssize_t n = ::read(mDescriptor, buffer.RawData(count, offset), count);
    if (n < 0) {
      throw std::system_error(errno, std::generic_category(), "read");
    }
    return static_cast<std::uint64_t>(n);
  }
  void PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override {
    const unsigned char* data = buffer.RawDataConst(count, offset);
    while (count > 0) {
      const ssize_t n = ::write(mDescriptor, data, count);
      if (n <= 0) {
        throw std::system_error(errno, std::generic_category(), "write");
      }
      data += n;
      count -= static_cast<std::uint64_t>(n);
    }
  }
  bool PerformHasMoreData() const override {
    struct stat status {};
    ::fstat(mDescriptor, &status);
    return ::lseek(mDescriptor, 0, SEEK_CUR) < status.st_size;
  }

 private:
  int mDescriptor = -1;
  int mReads = 0;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  // In large pieces: a character at a time through a stream iterator, as the tests are built, costs seconds for the
  // archives of a few MiB read here.
  std::string bytes;
  char piece[1 << 16];
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    bytes.append(piece, static_cast<std::size_t>(in.gcount()));
  }
  return bytes;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

// Deterministic bytes that deflate only a little, so that each part's output is large.
inline std::string NoisyBytes(std::size_t size, std::uint32_t seed = 12345) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// Inflates data with zlib's own reader (window bits 31: a gzip member; -15: a raw deflate stream, which may
// end without a final block). Throws std::runtime_error on a zlib error.
inline std::string Inflate(const std::string& data, int windowBits) {
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK) {
    throw std::runtime_error("inflateInit2");
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[4096];
  int result = Z_OK;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  } while (result == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0));
  const bool consumed = stream.avail_in == 0;
  inflateEnd(&stream);
  // A gzip member must be complete; a raw piece must have been taken whole without error.
  const bool ok = windowBits > 0 ? result == Z_STREAM_END
                                 : consumed && (result == Z_OK || result == Z_BUF_ERROR || result == Z_STREAM_END);
  if (!ok) {
    throw std::runtime_error("inflate " + std::to_string(result));
  }
  return out;
}

}  // namespace zel::test
