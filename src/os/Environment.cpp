#include "os/Environment.h"

#include "foundation/Checks.h"
#include "foundation/CriticalSection.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/ProcessStream.h"
#include "foundation/StringHelpers.h"
#include "os/Environment.Impl.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/thread/exceptions.hpp>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace zel {
namespace detail {

// Defined by the platform file (Environment.Impl.Linux.cpp): the running host's name, version and kernel text.
// Never throws; a host whose facts cannot be read gets default texts and a logged warning.
void ReadHostOsNameAndVersion(std::string& name, std::string& version, std::string& kernel);

// Runs a fixed command line through the command interpreter and returns at most 512 bytes of its output,
// trimmed, when it exits with 0; an empty text otherwise. Logs its failures; never throws.
std::string RunPosixCmd(const std::string& command);

// Empties the OS name cache, for tests that need a first fill.
void ResetOsNameCache();

}  // namespace detail

namespace {

// The one OS name triple. The type of the first successful fill decides its content; a fill that throws leaves
// it empty, so the next call tries again.
struct OsNameCache {
  CriticalSection lock;
  std::string name;     // guarded by lock; empty until filled
  std::string version;  // guarded by lock
  std::string kernel;   // guarded by lock
};

OsNameCache& GetOsNameCache() {
  static OsNameCache cache;
  return cache;
}

// Set while the facade has put the C runtime into a UTF-8 locale.
std::atomic<bool> gCrtLocaleUtf8{false};

constexpr const char* kSearchPathVariable = "PATH";
#if defined(_WIN32)
constexpr char kSearchPathDelimiter = ';';
#else
constexpr char kSearchPathDelimiter = ':';
#endif

struct OsRow {
  Os::Type os;
  const char* name;
  const char* version;
};

constexpr OsRow kOsRows[] = {
    {Os::MacOsX104, "Mac OS X", "10.4"},
    {Os::MacOsX105, "Mac OS X", "10.5"},
    {Os::MacOsX106, "Mac OS X", "10.6"},
    {Os::WindowsXp, "Windows XP", "5.1"},
    {Os::WindowsServer2003, "Windows Server 2003", "5.2"},
    {Os::WindowsVista, "Windows Vista", "6.0"},
    {Os::WindowsServer2008, "Windows Server 2008", "6.0"},
    {Os::WindowsServer2008R2, "Windows Server 2008 R2", "6.1"},
    {Os::Windows7, "Windows 7", "6.1"},
    {Os::WindowsServer2012, "Windows Server 2012", "6.2"},
    {Os::Windows8, "Windows 8", "6.2"},
};

const OsRow* FindOsRow(Os::Type os) {
  for (const OsRow& row : kOsRows) {
    if (row.os == os) {
      return &row;
    }
  }
  return nullptr;
}

// The three fillers write only into the cache they are given, and only after the last step that can throw.
void Linux_CacheOsNameAndVersion(OsNameCache& cache) {
  detail::ReadHostOsNameAndVersion(cache.name, cache.version, cache.kernel);
}

void MacOsX_CacheOsNameAndVersion(OsNameCache& cache, Os::Type os) {
  const OsRow* row = FindOsRow(os);
  cache.name = row->name;
  cache.version = row->version;
}

void Windows_CacheOsNameAndVersion(OsNameCache& cache, Os::Type os) {
  cache.kernel.clear();
  const OsRow* row = Os::IsWindows(os) ? FindOsRow(os) : nullptr;
  if (row == nullptr) {
    ZEL_THROW(ExCode::NotSupported, "");
  }
  cache.name = row->name;
  cache.version = row->version;
}

void CacheOsNameAndVersion(OsNameCache& cache, Os::Type os) {
  if (Os::IsLinux(os)) {
    Linux_CacheOsNameAndVersion(cache);
  } else if (Os::IsMacOsX(os)) {
    MacOsX_CacheOsNameAndVersion(cache, os);
  } else {
    Windows_CacheOsNameAndVersion(cache, os);
  }
  ZEL_LOG_TRACE("OS detected: " << cache.name << " (" << cache.version << " kernel: " << cache.kernel << ")");
}

// Windows names stand alone; the others are followed by their version. A Linux host without a version (a
// rolling distribution) gets its name alone rather than a trailing blank.
std::string JoinOsName(Os::Type os, const std::string& name, const std::string& version) {
  if (Os::IsWindows(os) || version.empty()) {
    return name;
  }
  return name + " " + version;
}

bool ExistsAt(const Path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path.ToString(), error));
}

std::string CurrentCrtLocaleName() {
  const char* name = std::setlocale(LC_ALL, nullptr);
  return name == nullptr ? std::string() : std::string(name);
}

}  // namespace

namespace detail {

void ResetOsNameCache() {
  OsNameCache& cache = GetOsNameCache();
  CriticalSection::ScopedLock lock(cache.lock);
  cache.name.clear();
  cache.version.clear();
  cache.kernel.clear();
}

std::string RunPosixCmd(const std::string& command) {
  try {
    ProcessStream stream(ProcessStreamMode::Read);
    stream.Execute(command);
    MemoryBuffer output(MemoryBuffer::kInlineCapacity, MemoryBuffer::kDefaultMaxCapacity, true);
    // One read of at most the buffer's first size: the commands this serves answer with one short line.
    const std::uint64_t got = stream.Read(output, MemoryBuffer::kInlineCapacity);
    std::string text = output.ToString(got, 0);
    if (stream.Close() != 0) {
      return std::string();
    }
    boost::algorithm::trim(text);
    return text;
  } catch (const Exception& e) {
    ZEL_LOG_ERROR("exception: "
                  << "Unable to execute command: " << command << ": " << e.GetDescription());
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_WARN("interrupted");
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("exception: "
                  << "Unable to execute command: " << command << ": " << e.what());
  }
  return std::string();
}

}  // namespace detail

Environment::Impl& Environment::GetImpl() {
  static Impl impl;
  return impl;
}

Os::Type Environment::GetOs() {
  // The foundation keeps the one cache: paths are made below this library and must see the same type.
  return GetRunningOs();
}

void Environment::GetOsNameAndVersion(Os::Type os, std::string& name, std::string& version, std::string& kernel) {
  OsNameCache& cache = GetOsNameCache();
  // Fill and copy under one lock: a reader never sees a half-written triple, and two first callers fill once.
  CriticalSection::ScopedLock lock(cache.lock);
  if (cache.name.empty()) {
    OsNameCache fresh;
    CacheOsNameAndVersion(fresh, os);
    cache.name = fresh.name;
    cache.version = fresh.version;
    cache.kernel = fresh.kernel;
  }
  name = cache.name;
  version = cache.version;
  kernel = cache.kernel;
}

void Environment::GetOsNameAndVersion(std::string& name, std::string& version, std::string& kernel) {
  GetOsNameAndVersion(GetOs(), name, version, kernel);
}

std::string Environment::GetOsName(Os::Type os) {
  std::string name;
  std::string version;
  std::string kernel;
  GetOsNameAndVersion(os, name, version, kernel);
  return JoinOsName(os, name, version);
}

std::string Environment::GetOsDescription(Os::Type os) {
  std::string name;
  std::string version;
  std::string kernel;
  GetOsNameAndVersion(os, name, version, kernel);
  std::string description = JoinOsName(os, name, version);
  if (!kernel.empty()) {
    description += " (" + kernel + ")";
  }
  return description;
}

Path Environment::Which(const Path& search) {
  if (search.HasRoot()) {
    return ExistsAt(search) ? search : Path();
  }

  std::vector<Path> folders;
  if (const char* value = std::getenv(kSearchPathVariable)) {
    std::vector<std::string> pieces;
    string::Split(value, kSearchPathDelimiter, pieces, false);
    for (const std::string& piece : pieces) {
      if (!piece.empty()) {
        folders.emplace_back(piece);
      }
    }
  }
  for (const Path& folder : folders) {
    Path candidate = folder / search;
    if (ExistsAt(candidate)) {
      return candidate;
    }
  }
  return Path();
}

bool Environment::SetCrtLocaleUtf8() {
  if (gCrtLocaleUtf8) {
    return true;
  }
  const std::string current = CurrentCrtLocaleName();
  const std::string suffix = "utf8";
  if (current.size() >= suffix.size() && current.compare(current.size() - suffix.size(), suffix.size(), suffix) == 0) {
    gCrtLocaleUtf8 = true;
  } else {
    // Minimal Debian installations carry only the C locale's UTF-8 form, so it is tried last.
    for (const char* candidate : {"en_US.utf8", "en_GB.utf8", "C.UTF-8"}) {
      if (std::setlocale(LC_ALL, candidate) != nullptr) {
        gCrtLocaleUtf8 = true;
        break;
      }
    }
  }
  return gCrtLocaleUtf8;
}

void Environment::ResetCrtLocale() {
  if (gCrtLocaleUtf8) {
    if (std::setlocale(LC_ALL, "C") == nullptr) {
      ZEL_LOG_WARN("setlocale failed");
    }
    gCrtLocaleUtf8 = false;
  }
}

bool Environment::IsCrtLocaleUtf8() {
  if (gCrtLocaleUtf8) {
    return true;
  }
  const char* current = std::setlocale(LC_ALL, nullptr);
  constexpr int kSanityMax = 1024;
  for (const char* accepted : {"en_US.UTF-8", "en_US.utf8", "C.UTF-8", "C.utf8"}) {
    if (string::SafeStrEqual(current, accepted, kSanityMax)) {
      return true;
    }
  }
  return false;
}

}  // namespace zel
