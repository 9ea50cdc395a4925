#pragma once

// Whole-file compression for the vault-database archives and the log upload: a file to a gzip archive, a file to
// a gzip stream inside one item of the encrypted-data format, and a gzip archive back to a file. Data moves in
// 4096-byte pieces through reused buffers; no call holds more than one piece of a file in memory.
//
// Output names: both compressors write next to their input, at the input's path with ".gz" appended, replacing a
// file already there, and return that path. The input's path is the one its open reference records.
//
// CompressFile: the archive of zel::Archiver (level 7), every 4096-byte piece of input one part (a full flush
// after it); read back whole to verify before it returns.
// CompressAndEncryptFile: the encrypted-data format (crypto/EncryptedData.h) whose plaintext is a gzip stream
// (default level, memory level 9), with a full flush after every 4096-byte piece but the last. The cipher context
// must calculate the integrity trailer (9001 "cipher.CalculatesHmac()" before anything is written): the readers
// of archives refuse an item without one. Not read back.
// DecompressFile: the uncompressed bytes of the archive written to output, in order; a file that is no gzip file
// is copied as it stands.
//
// Errors: the zel::Archiver codes (DecompressFile of a damaged or truncated archive: 3012 "Failed to read
// archive ..."; what was decompressed before the failure has reached output); 3009 "deflateInit2() failed: %1% (%2%)",
// "deflate() failed: %1% (%2%)", "deflateEnd() failed: %1% (%2%)"; failures of the streams, the encryptor and
// the buffers pass through unchanged. A failed compression leaves an output file behind that does not read back
// (a gzip file without its trailer, an encrypted item without its trailer); the next compression replaces it.
//
// Threads: one thread at a time per file.

namespace zel {

class AbstractFileStream;
class CipherContext;
class Path;

// The input stream must be readable; it is read from its current position to its end.
Path CompressFile(AbstractFileStream& input);
Path CompressAndEncryptFile(AbstractFileStream& input, CipherContext& cipher);
// The output stream must be writable.
void DecompressFile(const Path& archive, AbstractFileStream& output);

// The same by path, over a zel::LocalFileStream: a relative path is taken from the process's current directory,
// and the archive path returned is the resolved one. DecompressFile creates destination, or replaces the file
// there, before it opens the archive. The streams are closed before these return, also on failure; errors of the
// opening (a missing input: 3014) pass through.
Path CompressFile(const Path& file);
Path CompressAndEncryptFile(const Path& file, CipherContext& cipher);
void DecompressFile(const Path& archive, const Path& destination);

}  // namespace zel
