#pragma once

// Whole-file compression for the vault-database archives and the log upload: a file to a gzip archive, a file to
// a gzip stream inside one item of the encrypted-data format, and a gzip archive back to a file. The compressors
// read their input a round at a time (up to 64 pieces of 4096 bytes for each of at most 8 threads, one per
// processor) and compress the round's runs of pieces on that many threads at once, each run a raw deflate stream
// that picks up where the one before it ends (a full flush leaves nothing behind to refer to), while the calling
// thread reads the next round; the output goes out in order. DecompressFile moves pieces of 256 KiB.
//
// Output names: both compressors write next to their input, at the input's path with ".gz" appended, replacing a
// file already there, and return that path. The input's path is the one its open reference records.
//
// CompressFile: the archive zel::Archiver would write (level 7), every 4096-byte piece of input one part (a full
// flush after it), then an empty final block; read back whole from the disk to verify before it returns, its runs
// of pieces inflated on several threads at once, each alone (3012 "Failed to verify newly created archive ..." when
// it does not read back to the input, header, CRC-32 and length included; 3040 "Failed to open newly created
// archive" when it cannot be opened).
// CompressAndEncryptFile: the encrypted-data format (crypto/EncryptedData.h) whose plaintext is a gzip stream
// (default level, memory level 9), with a full flush after every 4096-byte piece but the last. The cipher context
// must calculate the integrity trailer (9001 "cipher.CalculatesHmac()" before anything is written): the readers
// of archives refuse an item without one. Read back whole before it returns through the decrypting stream with
// password (the one the cipher context was made with), as the readers of archives read it, its gzip stream checked
// as the plain archive's is (a batch of runs at a time, on several threads) as it is decrypted: a trailer that does
// not match fails with 5002 (before any fault of the gzip stream is reported), a gzip stream that does not read back
// to the input with 3012 "Failed to verify newly created archive ...".
// DecompressFile: the uncompressed bytes of the archive written to output, in order; a file that is no gzip file
// is copied as it stands.
//
// Errors: the zel::Archiver codes (DecompressFile of a damaged or truncated archive: 3012 "Failed to read
// archive ..."; what was decompressed before the failure has reached output); 3009 "deflateInit2() failed: %1% (%2%)",
// "deflate() failed: %1% (%2%)", "deflateEnd() failed: %1% (%2%)"; failures of the streams, the encryptor and
// the buffers pass through unchanged. A failed compression leaves an output file behind that does not read back
// (a gzip file without its trailer, an encrypted item without its trailer); the next compression replaces it.
//
// Threads: one thread at a time per file; the compressors start and join their helper threads within the call.

#include <functional>

namespace zel {

class AbstractFileStream;
class CipherContext;
class CleanString;
class Path;

// The input stream must be readable; it is read from its current position to its end.
Path CompressFile(AbstractFileStream& input);
Path CompressAndEncryptFile(AbstractFileStream& input, CipherContext& cipher, const CleanString& password);
// The output stream must be writable.
void DecompressFile(const Path& archive, AbstractFileStream& output);

// The same by path, over a zel::LocalFileStream: a relative path is taken from the process's current directory,
// and the archive path returned is the resolved one. DecompressFile creates destination, or replaces the file
// there, before it opens the archive. The streams are closed before these return, also on failure; errors of the
// opening (a missing input: 3014) pass through.
Path CompressFile(const Path& file);
Path CompressAndEncryptFile(const Path& file, CipherContext& cipher, const CleanString& password);
void DecompressFile(const Path& archive, const Path& destination);

namespace detail {

// Test seams, process-wide, empty by default; set and cleared by one test at a time, never while a compression runs.
// Runs before each helper thread of the compressors is started: what it throws is taken for a thread that could not
// be started (the calling thread then compresses that run itself).
void SetHelperStartHook(std::function<void()> hook);
// Runs with an archive's path once the archive is written and closed, before it is read back.
void SetArchiveWrittenHook(std::function<void(const Path&)> hook);

}  // namespace detail
}  // namespace zel
