#pragma once

// zel::Encryptor, the file encryptor: writes one file that is a single item of the encrypted-data format
// (EncryptedData.h) whose plaintext is the concatenation of every chunk given to Write, in order. The header goes
// out on Open, each chunk is encrypted and appended on Write, the trailer (when the context calculates an HMAC)
// goes out on Close. The vault-database archiving compresses a file chunk by chunk through one of these.
//
// Ownership: the cipher context is borrowed (one context per file) and must outlive the encryptor. The encryptor
// owns the file handle and a clean staging buffer that holds at most one encrypted chunk.
//
// Calling order: Open, any number of Write calls, Close. States: closed -> open (Open succeeded, header written)
// -> closed (Close). A failed Open leaves it closed; a failed Write, or a failed trailer write in Close, leaves the
// file open; a failed close of the file leaves it closed.
//
// Errors (zel::Exception): 3015 (OpenFailed) "Failed to open file for encryption %s: %s (%d)"; 3040
// (OutputFailed) "Failed to write to the encryption file %s: %s (%d)" and "Failed to close the encryption file %s:
// %s (%d)", with the path quoted ("C:\\x\\y.gz" for C:\x\y.gz), the C library's error text and number. Open on an
// open encryptor, Write and Close on a closed one fail the check "!IsOpen()" / "IsOpen()" (9001). Errors of the
// encryption steps propagate unchanged.
//
// Destruction never throws: an encryptor destroyed while its file is still open (a failure on the way) closes the
// file without its trailer and logs a warning; the file is then incomplete and fails its integrity check when read.
//
// Threads: one thread at a time.

#include "foundation/MemoryBuffer.h"

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

namespace zel {

class CipherContext;
class Path;

class Encryptor : private boost::noncopyable {
 public:
  explicit Encryptor(CipherContext& context);
  // The same; asserts that context is not null.
  explicit Encryptor(CipherContext* context);
  ~Encryptor();

  // Creates or truncates the file and writes the header.
  void Open(const Path& path);
  // Encrypts the first count bytes of data and appends them.
  void Write(const MemoryBuffer& data, std::uint64_t count);
  // Appends the trailer and closes the file.
  void Close();
  bool IsOpen() const { return mFile != nullptr; }

 private:
  // Appends the staged bytes (the locked part of mCipherBuffer) to the file, then unlocks the buffer.
  void WriteCipherToFile();

  std::FILE* mFile;
  CipherContext& mCipherContext;
  std::string mPath;  // UTF-8, for messages
  MemoryBuffer mCipherBuffer;
};

}  // namespace zel
