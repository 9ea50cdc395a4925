#include "crypto/FileEncryptor.h"

#include "crypto/CipherContext.h"
#include "crypto/EncryptedData.h"
#include "foundation/Checks.h"
#include "foundation/Path.h"

#include <boost/format.hpp>

#include <cerrno>
#include <cstring>

namespace zel {
namespace {

// The path as messages show it: in double quotes, with a backslash before every backslash and double quote.
std::string QuotedPath(const std::string& path) {
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '\\' || c == '"') {
      quoted += '\\';
    }
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

boost::format FileError(const char* pattern, const std::string& path, int error) {
  return boost::format(pattern) % QuotedPath(path) % std::strerror(error) % error;
}

CipherContext& Deref(CipherContext* context) {
  ZEL_ASSERT_NOT_NULL(context);
  return *context;
}

}  // namespace

Encryptor::Encryptor(CipherContext& context)
    : mFile(nullptr),
      mCipherContext(context),
      mCipherBuffer(MemoryBuffer::kInlineCapacity, MemoryBuffer::kDefaultMaxCapacity, true) {}

Encryptor::Encryptor(CipherContext* context) : Encryptor(Deref(context)) {}

Encryptor::~Encryptor() {
  if (!IsOpen()) {
    return;
  }
  // Only a failure on the way leaves the file open here; throwing now would end the process, so the file is
  // closed without its trailer and left for its reader to reject.
  if (std::fclose(mFile) != 0) {
    const int error = errno;
    ZEL_LOG_WARN("Encryption file closed with an error while unwinding; it is incomplete {path=" << mPath << ", errno="
                                                                                                 << error << "}");
  } else {
    ZEL_LOG_WARN("Encryption file closed while unwinding; it is incomplete {path=" << mPath << "}");
  }
  mFile = nullptr;
}

void Encryptor::Open(const Path& path) {
  ZEL_ASSERT(!IsOpen());
  const std::string text = path.ToString();
  // "e": the descriptor does not leak into processes the agent starts meanwhile.
  std::FILE* file = std::fopen(text.c_str(), "wbe");
  if (file == nullptr) {
    const int error = errno;
    ZEL_THROW(ExCode::OpenFailed, FileError("Failed to open file for encryption %s: %s (%d)", text, error));
  }
  mFile = file;
  mPath = text;
  try {
    crypto::EncryptInitialize(mCipherBuffer, mCipherContext);
    WriteCipherToFile();
  } catch (...) {
    // A failed Open leaves the encryptor closed.
    std::fclose(mFile);
    mFile = nullptr;
    throw;
  }
}

void Encryptor::Write(const MemoryBuffer& data, std::uint64_t count) {
  ZEL_ASSERT(IsOpen());
  crypto::EncryptNext(data, count, 0, mCipherBuffer, 0, mCipherContext);
  WriteCipherToFile();
}

void Encryptor::Close() {
  ZEL_ASSERT(IsOpen());
  crypto::EncryptFinalize(mCipherBuffer, 0, mCipherContext);
  WriteCipherToFile();

  const int result = std::fclose(mFile);
  const int error = errno;
  mFile = nullptr;
  if (result != 0) {
    ZEL_THROW(ExCode::OutputFailed, FileError("Failed to close the encryption file %s: %s (%d)", mPath, error));
  }
}

void Encryptor::WriteCipherToFile() {
  const std::uint64_t size = mCipherBuffer.GetLockedSize();
  std::size_t written = 0;
  int error = 0;
  if (size > 0) {
    written = std::fwrite(mCipherBuffer.RawDataConst(size), 1, size, mFile);
    error = errno;
  }
  mCipherBuffer.Unlock();
  if (written != size) {
    ZEL_THROW(ExCode::OutputFailed, FileError("Failed to write to the encryption file %s: %s (%d)", mPath, error));
  }
}

}  // namespace zel
