#pragma once

// Helpers of the local file-system tests: a fixture tree in a temporary folder, raw file helpers that bypass
// the code under test, the portable listing variant, a fault-injecting local file system, and a folder below which
// a restore in place follows links.

#include "foundation/Checks.h"
#include "fs/WindowsFs.h"
#include "support/TestSupport.h"

#include <boost/make_shared.hpp>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel::test {

// The local file system with the portable directory operations of zel::LocalFs in place of its own listings.
class PortableListingFs : public WindowsFs {
 public:
  using WindowsFs::WindowsFs;
  std::uint64_t GetNumItemsInDirectory(const Path& path) override { return LocalFs::GetNumItemsInDirectory(path); }
  void ListDirectory(const Path& path, std::vector<FileStat>& out) override { LocalFs::ListDirectory(path, out); }
};

// The local file system with faults on demand: an Open that fails like a refused permission, the Nth Write
// that fails like a full disk, a listing whose read fails after N entries; and a count of every Close.
class FaultInjectingFs : public WindowsFs {
 public:
  using WindowsFs::WindowsFs;
  using WindowsFs::Write;

  std::string refuseOpen;     // a path text whose Open fails with 3015 (EACCES)
  int failWriteAt = 0;        // 1: the first Write fails with 9016 (ENOSPC); 0: never
  int failListingAfter = -1;  // entries a listing yields before its read fails with EIO; -1: never
  // Counted on whatever thread writes or closes.
  std::atomic<int> closes{0};
  std::atomic<int> writes{0};

  AbstractFileRefPtr Open(const Path& path, AccessMode::Type mode) override {
    if (!refuseOpen.empty() && Absolute(path, GetWorkingDirectory()).ToString() == refuseOpen) {
      ZEL_THROW(ExCode::OpenFailed, "GetLastError(Permission denied) Cannot open file \"" + refuseOpen + "\"");
    }
    return WindowsFs::Open(path, mode);
  }
  void Write(AbstractFileRefPtr ref, BinaryStream& source, std::uint64_t offset) override {
    if (++writes == failWriteAt) {
      ZEL_THROW(ExCode::OsCallFailed, "WRITE failed with No space left on device (28)");
    }
    WindowsFs::Write(ref, source, offset);
  }
  void Close(AbstractFileRefPtr ref) override {
    ++closes;
    WindowsFs::Close(ref);
  }

 protected:
  struct dirent* NextDirectoryEntry(DIR* directory) override {
    if (failListingAfter >= 0 && mListed++ >= failListingAfter) {
      errno = EIO;
      return nullptr;
    }
    return WindowsFs::NextDirectoryEntry(directory);
  }

 private:
  int mListed = 0;
};

inline void WriteRaw(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The whole file ("" when it cannot be read), read in large pieces: a character at a time through a stream iterator,
// as the tests are built, costs seconds for a few MiB.
inline std::string ReadRaw(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  char piece[1 << 16];
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    bytes.append(piece, static_cast<std::size_t>(in.gcount()));
  }
  return bytes;
}

// Whether every folder from "/" down to the path (links resolved) is root's or this process's user's and neither its
// group nor others may write to it: where a restore follows a link of theirs. A clone in /tmp, say, is not.
inline bool OnlyRootOrTheUserCanWriteDownTo(const std::filesystem::path& path) {
  std::filesystem::path walked;
  for (const std::filesystem::path& part : std::filesystem::canonical(path)) {
    walked /= part;
    struct stat status {};
    if (::stat(walked.c_str(), &status) != 0 || (status.st_uid != 0 && status.st_uid != ::geteuid()) ||
        (status.st_mode & 022) != 0) {
      return false;
    }
  }
  return true;
}

// Why FolderOnlyRootOrTheUserCanWrite gave none.
inline constexpr const char* kNoFolderOnlyRootOrTheUserCanWrite =
    "not root, and the temporary folder lies where others may write: no link there is followed";

// A new folder of the test's own below which a restore in place may follow links (OnlyRootOrTheUserCanWriteDownTo),
// so that the tests of those links run wherever the clone and the temporary folder lie, /tmp included. Run as root:
// a folder at the top of the file system, root's with mode 0755 (std::system_error when it cannot be made or does not
// qualify: the test fails, it never skips); those a killed test left (named after a process that is gone) are
// removed first. Run as another user: a folder in the temporary folder where that qualifies, else null. Removed with
// all its contents when the object goes, however the test ends.
inline std::unique_ptr<TempFolder> FolderOnlyRootOrTheUserCanWrite(const std::string& prefix) {
  namespace stdfs = std::filesystem;
  if (::geteuid() != 0) {
    if (!OnlyRootOrTheUserCanWriteDownTo(stdfs::temp_directory_path())) {
      return nullptr;
    }
    return std::make_unique<TempFolder>(prefix);
  }
  const std::string mark = "stowagent-test-";
  std::error_code ignored;
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator("/", ignored)) {
    // "<mark><pid>-<prefix>.XXXXXX"
    const std::string name = entry.path().filename().string();
    const std::size_t end = name.rfind(mark, 0) == 0 ? name.find('-', mark.size()) : std::string::npos;
    if (end == std::string::npos || end == mark.size() || end - mark.size() > 9 ||
        name.find_first_not_of("0123456789", mark.size()) != end) {
      continue;
    }
    const pid_t owner = static_cast<pid_t>(std::stol(name.substr(mark.size(), end - mark.size())));
    if (::kill(owner, 0) != 0 && errno == ESRCH && !entry.is_symlink(ignored) && entry.is_directory(ignored)) {
      stdfs::remove_all(entry.path(), ignored);
    }
  }
  auto folder = std::make_unique<TempFolder>(mark + std::to_string(::getpid()) + "-" + prefix, "/");
  if (::chmod(folder->Get().c_str(), 0755) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod " + folder->Get().string());
  }
  if (!OnlyRootOrTheUserCanWriteDownTo(folder->Get())) {
    throw std::system_error(EPERM, std::generic_category(), "others may write above " + folder->Get().string());
  }
  return folder;
}

// The number of descriptors the process holds (to see that nothing was left open).
inline std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

}  // namespace zel::test
