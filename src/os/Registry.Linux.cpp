#include "os/Registry.h"

#include "foundation/Checks.h"
#include "foundation/OutsideInputBounds.h"
#include "foundation/Unicode.h"
#include "os/Helpers.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace regstore {
namespace {

using windows::RootKey;
namespace RegError = windows::RegError;
namespace RegType = windows::RegType;
using Json = nlohmann::json;

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;
constexpr std::size_t kMaxFileSize = 1024 * 1024;
// The longest suffix (".json", ".lock") must still fit NAME_MAX.
constexpr std::size_t kMaxStem = 250;
constexpr std::uint64_t kMaxDword = 0xFFFFFFFFu;

// The files of one key, all in the store's folder.
struct KeyFiles {
  std::string folder;
  std::string data;   // the values
  std::string lock;   // flocked by writers; never removed, so every writer locks the same file
  std::string temp;   // the next contents, renamed over data
  std::string aside;  // a damaged data file, kept for inspection
};

long ToRegError(int error) {
  switch (error) {
    case 0:
      return RegError::Success;
    case ENOENT:
      return RegError::FileNotFound;
    case ENOTDIR:
      return RegError::PathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return RegError::AccessDenied;
    case ENOSPC:
    case EDQUOT:
      return RegError::DiskFull;
    case ENAMETOOLONG:
      return RegError::FileNameTooLong;
    default:
      return RegError::RegistryIoFailed;
  }
}

// The one place where errno becomes a registry code. The callers' WARN lines carry only the code, so the
// system's reason goes to the log here.
long SystemFailure(const char* action, const std::string& file, int error) {
  ZEL_LOG_DEBUG("Registry store: cannot " << action << " {file=" << file << ", errno=" << error
                                          << ", reason=" << windows::GetErrorMessage(error) << "}");
  return ToRegError(error);
}

bool IsKeyCharacter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Every byte that could change what the file name means ('/', '.', '%', NUL, non-ASCII) is escaped, and '.'
// separates the components, so distinct key paths (but for ASCII case) give distinct names inside the folder.
long KeyStem(RootKey root, const std::string& subkey, std::string& stem) {
  static constexpr char kHex[] = "0123456789abcdef";
  stem = root == RootKey::LocalMachine ? "hklm" : "hku";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = subkey.find('\\', start);
    const std::string component = subkey.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (component.empty() || component == "." || component == ".." ||
        component.find_first_of(std::string("/\0", 2)) != std::string::npos) {
      ZEL_LOG_DEBUG("Registry store: key path refused {key=" << subkey << "}");
      return RegError::BadPathName;
    }
    stem += '.';
    for (const char byte : component) {
      unsigned char c = static_cast<unsigned char>(byte);
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<unsigned char>(c - 'A' + 'a');
      }
      if (IsKeyCharacter(c)) {
        stem += static_cast<char>(c);
      } else {
        stem += '%';
        stem += kHex[c >> 4];
        stem += kHex[c & 0x0F];
      }
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  if (stem.size() > kMaxStem) {
    ZEL_LOG_DEBUG("Registry store: key path too long for a file name {key=" << subkey << "}");
    return RegError::FileNameTooLong;
  }
  return RegError::Success;
}

long LocateKey(RootKey root, const std::string& subkey, KeyFiles& files) {
  std::string stem;
  const long code = KeyStem(root, subkey, stem);
  if (code != RegError::Success) {
    return code;
  }
  files.folder = GetRootFolder();
  const std::string base = files.folder + "/" + stem;
  files.data = base + ".json";
  files.lock = base + ".lock";
  files.temp = base + ".tmp";
  files.aside = base + ".bad";
  return RegError::Success;
}

bool IsFolder(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Makes the folder and its missing ancestors. An existing ancestor may refuse mkdir for reasons other than
// EEXIST (no write permission in its parent), so a refusal counts only when no folder is there afterwards.
long MakeFolders(const std::string& folder) {
  if (IsFolder(folder)) {
    return RegError::Success;
  }
  std::size_t end = folder.find('/', 1);
  for (;;) {
    const std::string part = folder.substr(0, end);
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), kFolderMode) != 0) {
      const int error = errno;
      if (!IsFolder(part)) {
        return SystemFailure("make the folder", part, error);
      }
    }
    if (end == std::string::npos) {
      return RegError::Success;
    }
    end = folder.find('/', end + 1);
  }
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : mFd(fd) {}
  ~Descriptor() {
    if (mFd >= 0) {
      ::close(mFd);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Get() const { return mFd; }
  bool IsValid() const { return mFd >= 0; }
  // A delayed write-back may report its error only at close.
  bool Close() {
    const int fd = mFd;
    mFd = -1;
    return ::close(fd) == 0 || errno == EINTR;
  }

 private:
  int mFd;
};

int OpenRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// An exclusive flock on the key's lock file for this object's lifetime. flock, not fcntl: fcntl locks belong to
// the process, so two threads of one process would not exclude each other.
class KeyLock {
 public:
  long Acquire(const std::string& path) {
    mFile = std::make_unique<Descriptor>(OpenRetrying(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (!mFile->IsValid()) {
      return SystemFailure("open the lock file", path, errno);
    }
    int rc;
    do {
      rc = ::flock(mFile->Get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? RegError::Success : SystemFailure("lock", path, errno);
  }

 private:
  std::unique_ptr<Descriptor> mFile;  // closing it releases the lock
};

// FileNotFound when there is no file; tooLarge is set (and text left empty) when the file is over the limit.
long ReadKeyFile(const std::string& path, std::string& text, bool& tooLarge) {
  text.clear();
  tooLarge = false;
  // The folder is the store's own; a link in it was not made by the store and is not followed.
  Descriptor file(OpenRetrying(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.IsValid()) {
    return errno == ENOENT ? RegError::FileNotFound : SystemFailure("open the key file", path, errno);
  }
  struct stat status;
  if (::fstat(file.Get(), &status) != 0) {
    return SystemFailure("examine the key file", path, errno);
  }
  if (!S_ISREG(status.st_mode)) {
    return SystemFailure("read the key file, not a regular file,", path, EINVAL);
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return SystemFailure("read the key file", path, errno);
    }
    if (got == 0) {
      return RegError::Success;
    }
    if (text.size() + static_cast<std::size_t>(got) > kMaxFileSize) {
      text.clear();
      tooLarge = true;
      return RegError::Success;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// The key's values as a JSON object. A damaged file gives an empty object, damaged set and a WARN line.
long LoadDocument(const KeyFiles& files, Json& document, bool& damaged) {
  document = Json::object();
  damaged = false;
  std::string text;
  bool tooLarge = false;
  const long code = ReadKeyFile(files.data, text, tooLarge);
  if (code != RegError::Success) {
    return code;
  }
  std::string reason;
  const std::size_t depth = tooLarge ? 0 : MeasureJsonDepth(text);
  if (tooLarge) {
    reason = "larger than 1 MiB";
  } else if (depth > kMaxJsonDepth) {
    // Writing the key back would recurse once per level.
    reason = "nested " + std::to_string(depth) + " levels deep, more than " + std::to_string(kMaxJsonDepth);
  } else {
    try {
      Json parsed = Json::parse(text);
      if (parsed.is_object()) {
        document = std::move(parsed);
        return RegError::Success;
      }
      reason = "not a JSON object";
    } catch (const Json::exception& e) {
      reason = e.what();
    }
  }
  damaged = true;
  ZEL_LOG_WARN("Registry key file is damaged and reads as empty {file=" << files.data << ", reason=" << reason << "}");
  return RegError::Success;
}

// Written whole beside the key file and renamed over it, under the key's lock: readers see the old file or the
// new one, and a crash leaves at most the temporary behind.
long WriteDocument(const KeyFiles& files, const Json& document) {
  const std::string text = document.dump(2) + "\n";
  // Only a writer that died under the lock leaves a temporary; nobody else can be writing it now.
  if (::unlink(files.temp.c_str()) != 0 && errno != ENOENT) {
    return SystemFailure("remove the old temporary", files.temp, errno);
  }
  Descriptor file(OpenRetrying(files.temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (!file.IsValid()) {
    return SystemFailure("create the temporary", files.temp, errno);
  }
  const char* data = text.data();
  std::size_t left = text.size();
  int error = 0;
  while (left > 0 && error == 0) {
    const ssize_t written = ::write(file.Get(), data, left);
    if (written < 0) {
      if (errno != EINTR) {
        error = errno;
      }
    } else if (written == 0) {
      error = EIO;
    } else {
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  if (error == 0 && ::fsync(file.Get()) != 0) {
    error = errno;
  }
  if (error == 0 && !file.Close()) {
    error = errno;
  }
  if (error == 0 && ::rename(files.temp.c_str(), files.data.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(files.temp.c_str());
    return SystemFailure("write the key file", files.data, error);
  }
  // The new name itself must survive a crash; a folder that cannot be synced costs only that.
  Descriptor folder(OpenRetrying(files.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.IsValid()) {
    ::fsync(folder.Get());
  }
  return RegError::Success;
}

// Value names compare as Windows compares them, without regard to letter case. A name holding a zero byte
// (only a hand-edited file has one) compares exactly, since the comparison would stop at the zero.
bool SameName(const std::string& a, const std::string& b) {
  if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) {
    return a == b;
  }
  return unicode::Compare(a, b, false) == 0;
}

// The name of the value that counts for name: the first in byte order that differs from it at most in case.
Json::iterator FindValue(Json& document, const std::string& name) {
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (SameName(it.key(), name)) {
      return it;
    }
  }
  return document.end();
}

// The read-modify-write of one key under its lock; change edits the document and returns a code.
template <typename Change>
long UpdateKey(RootKey root, const std::string& subkey, bool create, Change change) {
  KeyFiles files;
  long code = LocateKey(root, subkey, files);
  if (code != RegError::Success) {
    return code;
  }
  if (create && (code = MakeFolders(files.folder)) != RegError::Success) {
    return code;
  }
  KeyLock lock;
  if ((code = lock.Acquire(files.lock)) != RegError::Success) {
    return code;
  }
  Json document;
  bool damaged = false;
  code = LoadDocument(files, document, damaged);
  if (code == RegError::FileNotFound && create) {
    code = RegError::Success;
  }
  if (code != RegError::Success) {
    return code;
  }
  if ((code = change(document)) != RegError::Success) {
    return code;
  }
  if (damaged) {
    // Replacing the damaged file would destroy what an administrator may still want to repair.
    if (::rename(files.data.c_str(), files.aside.c_str()) != 0) {
      return SystemFailure("set the damaged key file aside", files.data, errno);
    }
    ZEL_LOG_WARN("Registry key file set aside before it is rewritten {file=" << files.data << ", aside=" << files.aside
                                                                             << "}");
  }
  return WriteDocument(files, document);
}

}  // namespace

std::string GetRootFolder() {
  const char* folder = std::getenv(kRootVariable);
  return folder != nullptr && *folder != '\0' ? std::string(folder) : std::string(kDefaultRoot);
}

long OpenKey(RootKey root, const std::string& subkey, bool create) {
  try {
    KeyFiles files;
    long code = LocateKey(root, subkey, files);
    if (code != RegError::Success) {
      return code;
    }
    struct stat status;
    if (::lstat(files.data.c_str(), &status) == 0) {
      return S_ISREG(status.st_mode) ? RegError::Success
                                     : SystemFailure("open the key file, not a regular file,", files.data, EINVAL);
    }
    if (errno != ENOENT) {
      return SystemFailure("look up the key file", files.data, errno);
    }
    if (!create) {
      return RegError::FileNotFound;
    }
    // Made under the lock, so that a writer that made the key meanwhile keeps its values.
    return UpdateKey(root, subkey, true, [](Json&) { return RegError::Success; });
  } catch (const Json::exception& e) {
    ZEL_LOG_DEBUG("Registry store: JSON failure {key=" << subkey << ", reason=" << e.what() << "}");
    return RegError::RegistryIoFailed;
  }
}

long ReadValues(RootKey root, const std::string& subkey, std::vector<Value>& values) {
  values.clear();
  try {
    KeyFiles files;
    long code = LocateKey(root, subkey, files);
    if (code != RegError::Success) {
      return code;
    }
    Json document;
    bool damaged = false;
    if ((code = LoadDocument(files, document, damaged)) != RegError::Success) {
      return code;
    }
    std::vector<std::string> names;
    for (auto it = document.begin(); it != document.end(); ++it) {
      const std::string& name = it.key();
      bool repeated = false;
      for (const std::string& earlier : names) {
        repeated = repeated || SameName(earlier, name);
      }
      if (repeated) {
        ZEL_LOG_WARN("Registry value name repeats another in a different letter case and is ignored {file="
                     << files.data << ", name=" << name << "}");
        continue;
      }
      names.push_back(name);
      if (it->is_string()) {
        values.push_back(Value{name, RegType::String, it->get<std::string>(), 0});
      } else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= kMaxDword) {
        values.push_back(
            Value{name, RegType::Dword, std::string(), static_cast<std::uint32_t>(it->get<std::uint64_t>())});
      }
    }
    return RegError::Success;
  } catch (const Json::exception& e) {
    ZEL_LOG_DEBUG("Registry store: JSON failure {key=" << subkey << ", reason=" << e.what() << "}");
    values.clear();
    return RegError::RegistryIoFailed;
  }
}

long SetValue(RootKey root, const std::string& subkey, const Value& value) {
  if (value.type != RegType::String && value.type != RegType::Dword) {
    return RegError::InvalidParameter;
  }
  // JSON holds UTF-8 only; anything else would fail the write half-way or be altered silently.
  if (!unicode::IsValidUtf8(value.name) || value.name.find('\0') != std::string::npos ||
      (value.type == RegType::String && !unicode::IsValidUtf8(value.text))) {
    ZEL_LOG_DEBUG("Registry store: value refused, not valid UTF-8 {key=" << subkey << "}");
    return RegError::InvalidParameter;
  }
  try {
    return UpdateKey(root, subkey, true, [&value](Json& document) {
      const auto found = FindValue(document, value.name);
      const std::string name = found == document.end() ? value.name : found.key();
      if (value.type == RegType::String) {
        document[name] = value.text;
      } else {
        document[name] = value.number;
      }
      return RegError::Success;
    });
  } catch (const Json::exception& e) {
    ZEL_LOG_DEBUG("Registry store: JSON failure {key=" << subkey << ", reason=" << e.what() << "}");
    return RegError::RegistryIoFailed;
  }
}

long DeleteValue(RootKey root, const std::string& subkey, const std::string& name) {
  try {
    return UpdateKey(root, subkey, false, [&name](Json& document) {
      const auto found = FindValue(document, name);
      if (found == document.end()) {
        return RegError::FileNotFound;
      }
      document.erase(found);
      return RegError::Success;
    });
  } catch (const Json::exception& e) {
    ZEL_LOG_DEBUG("Registry store: JSON failure {key=" << subkey << ", reason=" << e.what() << "}");
    return RegError::RegistryIoFailed;
  }
}

}  // namespace regstore
}  // namespace zel
