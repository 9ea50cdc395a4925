#include "os/Environment.h"

#include "foundation/Checks.h"
#include "foundation/CriticalSection.h"
#include "os/Accounts.h"
#include "os/Environment.Impl.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCommonDataVariable = "ZEL_USE_COMMON_DATA";
constexpr const char* kCacheFolderValue = "CacheFolder";
constexpr const char* kDataFolderValue = "DataFolder";
constexpr const char* kDatabaseFolderValue = "DatabaseFolder";
constexpr const char* kLogFolderName = "log";
constexpr const char* kDefaultComputerName = "linux-computer";
constexpr const char* kDefaultAccountName = "User";
constexpr const char* kDefaultTempFolder = "/tmp";
// What the executable's path falls back to when the system cannot tell.
constexpr const char* kDefaultExecutablePath = "/";
// The agent's folders hold its registration and keys: they are made for their owner alone.
constexpr mode_t kFolderMode = 0700;
// A host name is at most 64 bytes on Linux; the buffer leaves room for longer ones elsewhere.
constexpr std::size_t kHostNameBuffer = 513;

// Special folders by shell folder number, valid for one state of the environment that decides them (tests move
// the folders through it; the agent never changes it after start-up). Several threads ask at once: the map is
// read and filled under the lock, and replaced whole when the environment changes.
struct SpecialFolderCache {
  CriticalSection lock;
  std::string environment;      // guarded by lock
  std::map<int, Path> folders;  // guarded by lock
};

SpecialFolderCache& GetSpecialFolderCache() {
  static SpecialFolderCache cache;
  return cache;
}

// Registry value names compare without regard to case, as the registry does.
std::string FindValue(const std::map<std::string, std::string>& values, const char* name) {
  for (const auto& [key, value] : values) {
    if (::strcasecmp(key.c_str(), name) == 0) {
      return value;
    }
  }
  return std::string();
}

// A registry override counts only when it names an existing directory; anything else is passed over silently.
bool IsExistingDirectory(const std::string& folder) {
  std::error_code error;
  return !folder.empty() && fs::is_directory(folder, error);
}

// mkdir of every missing folder down to folder, each made for its owner alone. A folder another thread or
// process made meanwhile is fine; a file in the way or a refused mkdir throws std::filesystem::filesystem_error.
void CreateFolderWithParents(const fs::path& folder) {
  if (folder.empty() || fs::is_directory(folder)) {
    return;
  }
  const fs::path parent = folder.parent_path();
  if (parent != folder) {
    CreateFolderWithParents(parent);
  }
  if (::mkdir(folder.c_str(), kFolderMode) != 0) {
    const int error = errno;
    if (error != EEXIST || !fs::is_directory(folder)) {
      throw fs::filesystem_error("Cannot create folder", folder,
                                 std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category()));
    }
  }
}

bool ForceCommonData() {
  const bool present = std::getenv(kCommonDataVariable) != nullptr;
  ZEL_LOG_TRACE("forcing common data: " << (present ? "true" : "false"));
  return present;
}

Path GetExecutableFolder() {
  return Environment::GetExecutablePath().GetParent();
}

// The special folder joined with name: made when missing and a name was given; without a name a missing folder
// gives the executable's folder.
Path GetSpecialFolderPath(const std::string& name, int folderNumber) {
  Path folder;
  {
    SpecialFolderCache& cache = GetSpecialFolderCache();
    CriticalSection::ScopedLock lock(cache.lock);
    std::string environment = windows::GetSpecialFolderEnvironment();
    if (environment != cache.environment) {
      cache.folders = std::map<int, Path>();
      cache.environment = std::move(environment);
    }
    auto found = cache.folders.find(folderNumber);
    if (found == cache.folders.end()) {
      const std::string text = windows::GetSpecialFolderPath(folderNumber);
      found = cache.folders.emplace(folderNumber, text.empty() ? GetExecutableFolder() : Path(text)).first;
    }
    folder = found->second;
  }

  Path result = folder;
  if (!name.empty()) {
    result /= name.c_str();
  }
  if (fs::exists(result.ToString())) {
    return result;
  }
  if (!name.empty()) {
    CreateFolderWithParents(result.ToString());
    return result;
  }
  return GetExecutableFolder();
}

}  // namespace

std::string Environment::Impl::GetSystemArchitecture() const {
  return sizeof(void*) == 8 ? "64-bit" : "32-bit";
}

Path Environment::Impl::GetTempPath() const {
  const char* value = std::getenv("TMPDIR");
  std::string folder = value != nullptr && value[0] != '\0' ? value : kDefaultTempFolder;
  if (folder.size() > 1 && folder.back() == '/') {
    folder.pop_back();
  }
  return Path(folder);
}

Path Environment::Impl::GetExecutablePath() const {
  std::error_code error;
  const fs::path target = fs::read_symlink("/proc/self/exe", error);
  if (error || target.empty()) {
    return Path(kDefaultExecutablePath);
  }
  return Path(target.string());
}

unsigned Environment::Impl::GetLastErrorCode() const {
  return static_cast<unsigned>(errno);
}

Path Environment::Impl::GetUserDataPath(const std::string& name) const {
  const std::map<std::string, std::string> values = Environment::GetAgentRegistryStrings();
  for (const char* override : {kCacheFolderValue, kDataFolderValue}) {
    const std::string folder = FindValue(values, override);
    if (IsExistingDirectory(folder)) {
      return Path(folder);
    }
  }

  int folderNumber = windows::SpecialFolder::CommonAppData;
  if (windows::IsUserAccountSid(GetCurrentUserSid()) && !ForceCommonData()) {
    ZEL_LOG_TRACE("using local app data");
    folderNumber = Environment::GetOs() < Os::WindowsVista ? windows::SpecialFolder::AppData
                                                           : windows::SpecialFolder::LocalAppData;
  } else {
    ZEL_LOG_TRACE("using common data");
  }
  return GetSpecialFolderPath(name, folderNumber);
}

Path Environment::Impl::GetDatabasePath(const Path& base, const std::string& name) const {
  // Through the facade, so that the data folder is made even when the override wins.
  const Path userData = Environment::GetUserDataPath(name);
  const std::string folder = FindValue(Environment::GetAgentRegistryStrings(), kDatabaseFolderValue);
  return IsExistingDirectory(folder) ? Path(folder) : userData;
}

Path Environment::Impl::GetLogPath(const std::string& name) const {
  const Path folder = GetUserDataPath(name) / kLogFolderName;
  CreateFolderWithParents(folder.ToString());
  return folder;
}

Path Environment::Impl::GetCommonAppDataPath(const std::string& name) const {
  return GetSpecialFolderPath(name, windows::SpecialFolder::CommonAppData);
}

int Environment::Impl::GetLocalTimeOffset() const {
  // mktime reads TZ itself; localtime_r need not, so a changed TZ is taken up here first.
  ::tzset();
  const std::time_t now = std::time(nullptr);
  struct tm utcParts {};
  struct tm localParts {};
  ::gmtime_r(&now, &utcParts);
  ::localtime_r(&now, &localParts);
  // Both breakdowns are read back as local time, so their difference is the zone's offset (its standard offset
  // while daylight saving is in effect: the UTC breakdown carries no daylight-saving flag).
  const std::time_t utc = std::mktime(&utcParts);
  const std::time_t local = std::mktime(&localParts);
  const long long delta = static_cast<long long>(local) - static_cast<long long>(utc);
  const int hours = static_cast<int>(delta / 3600);
  ZEL_LOG_DEBUG("UTC " << utc << " local " << local << " delta " << delta << " hours " << hours);
  return hours;
}

std::string Environment::Impl::GetComputerName() const {
  char name[kHostNameBuffer] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') {
    return kDefaultComputerName;
  }
  return name;
}

std::string Environment::Impl::GetCurrentUserSid() const {
  return windows::GetCurrentUserSid();
}

std::string Environment::Impl::GetAccountNameFromSid(const std::string& sid, bool withDomain) const {
  // withDomain adds the domain on a domain member only, and this host never is one (windows::IsDomainMember).
  std::string name = kDefaultAccountName;
  windows::GetAccountName(sid, name);
  return name;
}

}  // namespace zel
