/*
 * Stands in for a disk so that a test can lay out a tree, run code against it and see which calls
 * were made. The working overrides turn a path into a key, note the call and then act on the map;
 * the note comes before any fault, so failed calls show up too. Stat and ListDirectory describe an
 * entry through the same helper and therefore agree. Parents are neither created nor required, so
 * a test that wants a folder listed must add that folder itself.
 */
#pragma once

// A small in-memory zel::AbstractFs for the tests of the base class and of walks: entries in a map keyed by
// absolute path text (a folder lists the entries whose parent it is, in key order), every call recorded in order,
// faults on demand, and whatever those tests do not reach throwing 9011. Not a full file system; for the test
// thread only.

#include "foundation/BinaryStream.h"
#include "foundation/Checks.h"
#include "foundation/MemoryBuffer.h"
#include "fs/AbstractFs.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zel::test {

// An override hides the base class's other overloads of the same name; the using declarations keep
// those callable on this type.
class MemoryFs : public AbstractFs {
 public:
  // A default entry is an empty plain file. The flags are independent, so a test can combine them,
  // for example a directory that is also a junction.
  struct Entry {
    bool directory = false;
    std::string data;
    std::string md5;
    // Unset means the size of data; a set value of 0 is reported as 0.
    std::optional<std::uint64_t> reportedSize;  // what Stat says instead of the data's size
    bool symlink = false;
    bool junction = false;
    bool unlistable = false;  // ListDirectory throws 3002
    bool unreadable = false;  // Stat throws 5007, as for a damaged side file
  };

  explicit MemoryFs(const Path& workingDirectory = Path("/work")) : AbstractFs(workingDirectory) {}

  using AbstractFs::GetFileSize;
  using AbstractFs::GetFileSystemLabel;
  using AbstractFs::ReadAll;
  using AbstractFs::SetAttributes;
  using AbstractFs::Stat;
  using AbstractFs::Write;
  using AbstractFs::WriteAll;

  // Keys must be spelled as Key() gives them, or lookups miss the entry.
  std::map<std::string, Entry> entries;
  std::vector<std::string> calls;
  std::uint64_t capabilities = 0;

  // Resolves a relative path against the working directory, so "a" and "/work/a" reach the same
  // entry by default.
  std::string Key(const Path& path) const { return Absolute(path, mWorkingDirectory).ToString(); }

  std::string GetFileSystemLabel(const Path& path) override {
    // Notes the path as it was passed, not its key, unlike the other calls.
    calls.push_back("GetFileSystemLabel " + path.ToString());
    return "label";
  }
  bool Stat(const Path& path, FileStat& out) override {
    calls.push_back("Stat " + Key(path));
    const auto it = entries.find(Key(path));
    if (it == entries.end()) {
      // A missing entry is an ordinary answer, not an error, and out stays untouched.
      return false;
    }
    if (it->second.unreadable) {
      ZEL_THROW(ExCode::MalformedData, "Metadata could not be parsed");
    }
    Fill(it->first, it->second, out);
    return true;
  }
  void ListDirectory(const Path& path, std::vector<FileStat>& out) override {
    calls.push_back("ListDirectory " + Key(path));
    // Earlier contents are dropped even when the call then throws.
    out.clear();
    const auto folder = entries.find(Key(path));
    if (folder == entries.end() || !folder->second.directory || folder->second.unlistable) {
      ZEL_THROW(ExCode::ListDirFailed, "Directory inaccessible: " + Key(path));
    }
    for (const auto& [key, entry] : entries) {
      // Takes direct children only: "/work/a/b" is not listed for "/work". The first test keeps a
      // folder from ever listing itself. Entries marked unreadable are still listed, since only
      // Stat looks at that flag.
      if (key != folder->first && Path(key).GetParent() == Path(folder->first)) {
        FileStat stat;
        Fill(key, entry, stat);
        out.push_back(stat);
      }
    }
  }
  void MakeDir(const Path& path) override {
    calls.push_back("MakeDir " + Key(path));
    // Creates the entry or marks an existing one as a directory; repeating the call is no error.
    entries[Key(path)].directory = true;
  }
  void Delete(const Path& path) override {
    calls.push_back("Delete " + Key(path));
    // Removes this one entry; those below it stay in the map, and a missing key is ignored.
    entries.erase(Key(path));
  }
  void ReadAll(const Path& path, BinaryStream& destination) override {
    calls.push_back("ReadAll " + Key(path));
    // A missing path ends in std::out_of_range from at(), not in an error of the file system.
    const std::string& data = entries.at(Key(path)).data;
    destination.Write(data.data(), data.size(), 0, data.size());
  }
  void WriteAll(const Path& path, BinaryStream& source, bool encrypt) override {
    calls.push_back("WriteAll " + Key(path) + (encrypt ? " encrypted" : ""));
    // Only the data is replaced: an existing entry keeps its flags, md5 and reportedSize.
    std::string& data = entries[Key(path)].data;
    data.clear();
    MemoryBuffer chunk(4096, 4096, false);
    while (source.HasMoreData()) {
      const std::uint64_t n = source.Read(chunk, 0, 4096);
      // Ends the loop for a source that claims more data but yields none.
      if (n == 0) {
        break;
      }
      // Each piece overwrites the chunk from 0, so only the n bytes just read are taken; a short
      // last piece would otherwise drag along bytes of the one before.
      data += chunk.ToString(n, 0);
    }
  }
  std::uint64_t GetCapabilities() override { return capabilities; }

  // Not reached by the base class.
  void StatFs(const Path&, FileSystemStat&) override { Unused(); }
  bool Stat(AbstractFileRefPtr, FileStat&) override { Unused(); }
  std::uint64_t GetNumItemsInDirectory(const Path&) override { Unused(); }
  void SetAttributes(AbstractFileRefPtr, const FileStat&, unsigned int) override { Unused(); }
  void SetAttributes(const Path&, const FileStat&, unsigned int) override { Unused(); }
  void Rename(const Path&, const Path&) override { Unused(); }
  void Copy(const Path&, const Path&) override { Unused(); }
  std::uint64_t GetFileSize(AbstractFileRefPtr) override { Unused(); }
  void RemoveDir(const Path&, bool) override { Unused(); }
  void CreateLocalHardLink(const Path&, const Path&) override { Unused(); }
  std::vector<std::string> ListExtendedAttributes(const Path&) override { Unused(); }
  void SetExtendedAttributes(const Path&, const std::string&, const std::string&) override { Unused(); }
  std::string GetExtendedAttributes(const Path&, const std::string&) override { Unused(); }
  bool ExistsExtendedAttribute(const Path&, const std::string&) override { Unused(); }
  void RemoveExtendedAttributes(const Path&, const std::string&) override { Unused(); }
  bool IsValidName(const std::string&) override { Unused(); }
  AbstractFileRefPtr CreateFileRef(const Path&, AccessMode::Type) override { Unused(); }
  AbstractFileRefPtr Open(const Path&, AccessMode::Type) override { Unused(); }
  std::uint64_t Read(AbstractFileRefPtr, BinaryStream&, std::uint64_t, std::uint64_t) override { Unused(); }
  void Write(AbstractFileRefPtr, BinaryStream&, std::uint64_t) override { Unused(); }
  void WriteAll(AbstractFs&, Path, const Path&) override { Unused(); }
  void Flush(AbstractFileRefPtr) override { Unused(); }
  void Close(AbstractFileRefPtr) override { Unused(); }
  void ConvertInvalidCharacters(Path&) override { Unused(); }
  void ConvertInvalidCharacters(std::string&) override { Unused(); }

 private:
  static void Fill(const std::string& key, const Entry& entry, FileStat& out) {
    out.mPath = key;
    out.mIsDirectory = entry.directory;
    out.mIsSymlink = entry.symlink;
    out.mIsJunction = entry.junction;
    out.mMd5 = entry.md5;
    out.mSize = entry.reportedSize.value_or(entry.data.size());
    out.UpdateMimeType();
  }
  // Being noreturn, it lets the overrides above that have a result do without a return statement.
  [[noreturn]] static void Unused() { ZEL_THROW(ExCode::NotImplemented, std::string("not in MemoryFs")); }
};

}  // namespace zel::test
