#include "foundation/WholeFile.h"

#include "foundation/FileNames.h"
#include "foundation/Path.h"
#include "foundation/SafeInt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace zel {
namespace {

constexpr std::size_t kChunkSize = 4096;
constexpr mode_t kFolderMode = 0700;
// The temporary's name adds a dot and seven characters to the leaf; a shortened leaf keeps it within NAME_MAX.
constexpr std::size_t kTempLeafMax = 200;

std::string NativeText(const Path& file) {
  return windows::FilePathToExtendedPath(file.GetText());
}

class ScopedDescriptor {
 public:
  explicit ScopedDescriptor(int fd) : mFd(fd) {}
  ~ScopedDescriptor() {
    if (mFd >= 0) {
      ::close(mFd);
    }
  }
  ScopedDescriptor(const ScopedDescriptor&) = delete;
  ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;

  int Get() const { return mFd; }
  // Closes now, so that the caller sees the error a delayed write-back may report at close.
  bool Close() {
    const int fd = mFd;
    mFd = -1;
    return ::close(fd) == 0;
  }

 private:
  int mFd;
};

// Removes the temporary file unless it was given its final name.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string name) : mName(std::move(name)) {}
  ~TemporaryFile() {
    if (!mName.empty()) {
      ::unlink(mName.c_str());
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const char* Name() const { return mName.c_str(); }
  void Release() { mName.clear(); }

 private:
  std::string mName;
};

bool IsFolder(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Creates the folder and its missing ancestors. An existing component may refuse mkdir for reasons other than
// EEXIST (no write permission in its parent), so any refusal is judged by what is there afterwards.
bool CreateFolders(const std::string& folder) {
  if (folder.empty() || IsFolder(folder)) {
    return true;
  }
  std::size_t end = folder.find('/', 1);
  for (;;) {
    const std::string part = folder.substr(0, end);
    if (part.back() != '/' && ::mkdir(part.c_str(), kFolderMode) != 0 && !IsFolder(part)) {
      return false;
    }
    if (end == std::string::npos) {
      return true;
    }
    end = folder.find('/', end + 1);
  }
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (written == 0) {
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Gives the temporary the target's name only when nothing has that name, checked by the kernel in the same
// step, so a file that appeared after the caller's check is never replaced.
bool RenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return false;
  }
  // File systems without the flag: a hard link fails the same way on an existing name.
  if (::link(from, to) != 0) {
    return false;
  }
  ::unlink(from);
  return true;
}

// Makes the new name itself durable; some file systems cannot sync a folder, which costs only durability.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

bool WriteWholeFileImpl(const char* data, std::size_t size, const Path& file, bool overwrite) {
  const std::string target = NativeText(file);
  const std::size_t slash = target.rfind('/');
  const std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
  if (leaf.empty()) {
    return false;
  }
  struct stat status;
  if (!overwrite && ::lstat(target.c_str(), &status) == 0) {
    return false;
  }
  // The folder with its trailing separator ("/" for the root), empty for the current folder.
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  if (folder.size() > 1 && !CreateFolders(folder.substr(0, folder.size() - 1))) {
    return false;
  }

  // Beside the target, so that the rename never crosses file systems. mkostemp creates it with mode 0600.
  std::string pattern = folder + "." + leaf.substr(0, kTempLeafMax) + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  ScopedDescriptor descriptor(fd);
  TemporaryFile temporary(name.data());
  if (!WriteAll(descriptor.Get(), data, size) || ::fsync(descriptor.Get()) != 0 || !descriptor.Close()) {
    return false;
  }
  const bool installed =
      overwrite ? ::rename(temporary.Name(), target.c_str()) == 0 : RenameNoReplace(temporary.Name(), target.c_str());
  if (!installed) {
    return false;
  }
  temporary.Release();
  SyncFolder(folder.empty() ? std::string(".") : folder);
  return true;
}

}  // namespace

bool ReadWholeFileChunks(const Path& file, const FileChunkSink& append) {
  try {
    const std::string native = NativeText(file);
    const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    ScopedDescriptor descriptor(fd);
    char buffer[kChunkSize];
    struct Wipe {
      char* data;
      ~Wipe() { ::explicit_bzero(data, kChunkSize); }
    } wipe{buffer};
    std::size_t total = 0;
    for (;;) {
      const ssize_t got = ::read(descriptor.Get(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      if (got == 0) {
        return true;
      }
      if (!SafeAdd(total, got, total)) {
        return false;
      }
      append(buffer, static_cast<std::size_t>(got));
    }
  } catch (const std::exception&) {
    // Growing the caller's contents failed (memory, length): the read is incomplete.
    return false;
  }
}

bool ReadSmallRegularFile(const Path& file, std::size_t maxSize, std::string& contents) {
  contents.clear();
  try {
    const std::string native = NativeText(file);
    const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
      return false;
    }
    ScopedDescriptor descriptor(fd);
    struct stat status {};
    if (::fstat(descriptor.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > maxSize) {
      return false;
    }
    // One byte more than allowed tells a file that grew after the look at its size.
    std::string read(maxSize + 1, '\0');
    std::size_t total = 0;
    while (total < read.size()) {
      const ssize_t got = ::read(descriptor.Get(), read.data() + total, read.size() - total);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      if (got == 0) {
        break;
      }
      total += static_cast<std::size_t>(got);
    }
    if (total > maxSize) {
      return false;
    }
    read.resize(total);
    contents = std::move(read);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool WriteWholeFileBytes(const char* data, std::size_t size, const Path& file, bool overwrite) {
  try {
    return WriteWholeFileImpl(data, size, file, overwrite);
  } catch (const std::exception&) {
    // Only memory for the names can run out here; the temporary is already gone.
    return false;
  }
}

}  // namespace zel
