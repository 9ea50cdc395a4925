#pragma once

// Small files read and written whole (configuration and state files, the logging configuration, scripts, cached
// requests), and two text tests on paths.
//
// The file helpers report every failure by their result (false) and log nothing themselves (the extended-length
// conversion of the path logs it at TRACE); a caller that needs a reason logs its own. They hold no state and
// take no lock: two writers of one file are serialised by their callers. Any thread may call them.
//
// Writing is atomic: the contents go to a temporary file beside the target, which is flushed to the disk and
// then renamed over the target. A reader therefore sees the old file or the new one, never a part of the new
// one, and a crash or a full disk leaves the old file (or none) in place. Files are created with mode 0600
// because several of them hold secrets; missing parent folders are created with mode 0700. On every failure the
// temporary is removed.

#include <cstddef>
#include <functional>
#include <string>

namespace zel {

class Path;

// Empties contents, then reads every byte of the file into it, in order. True when the whole file was read (an
// empty file gives true and empty contents); false when the file cannot be opened, a read fails or the contents
// cannot grow. After false the contents hold whatever was read before the failure: use them only after true.
bool ReadWholeFile(const Path& file, std::string& contents);

// Reads a small file that someone else may have put in place (a side file in a user's folder): opened without
// following a link in its last component and without waiting (a FIFO is not waited on), used only when the
// descriptor is a regular file, and read up to maxSize bytes. True with the contents when the file is a regular
// file of at most maxSize bytes read whole; false otherwise (missing, a link, a FIFO, a device or a folder, too
// large, a failed read).
bool ReadSmallRegularFile(const Path& file, std::size_t maxSize, std::string& contents);

// Writes contents as the whole of the file. With overwrite false an existing file (of any kind, a dangling
// link included) is left untouched and the result is false, also when the file appears while this call runs.
// Missing parent folders are created first. True only when every byte reached the disk and the file took its
// name; false on any failure, in which case the file at the path is unchanged.
bool WriteWholeFile(const std::string& contents, const Path& file, bool overwrite);

// The byte-level forms behind the two helpers, for callers whose text type is not std::string (clean strings
// of secrets). ReadWholeFileChunks hands each chunk (at most 4096 bytes) to append, in file order, and wipes
// its chunk buffer before it returns; an exception from append ends the read with false. Same results as
// above.
using FileChunkSink = std::function<void(const char* data, std::size_t size)>;
bool ReadWholeFileChunks(const Path& file, const FileChunkSink& append);
bool WriteWholeFileBytes(const char* data, std::size_t size, const Path& file, bool overwrite);

// True when the UTF-8 text of path begins with that of prefix (an empty prefix begins every path). Compared
// exactly when both paths are case-sensitive, otherwise after mapping every byte to upper case with the global
// locale. A test on text, not on components: "C:\Windows2" begins with "C:\Windows".
bool PathStartsWith(const Path& path, const Path& prefix);

// True when the UTF-8 text of path ends with suffix, compared exactly (an empty suffix ends every path).
bool PathEndsWith(const Path& path, const std::string& suffix);

}  // namespace zel
