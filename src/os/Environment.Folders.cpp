#include "os/Environment.h"

#include "foundation/Checks.h"
#include "foundation/CriticalSection.h"
#include "os/Environment.Impl.h"

namespace zel {
namespace {

// The facts the facade keeps once fetched. Filled by whichever thread asks first; the lock keeps two first
// callers from writing the same string at once. An empty value means "not fetched yet".
struct FolderFactCache {
  CriticalSection lock;
  std::string architecture;  // guarded by lock
  Path tempPath;             // guarded by lock
  Path executablePath;       // guarded by lock
};

FolderFactCache& GetFolderFactCache() {
  static FolderFactCache cache;
  return cache;
}

}  // namespace

std::string Environment::GetSystemArchitecture() {
  FolderFactCache& cache = GetFolderFactCache();
  CriticalSection::ScopedLock lock(cache.lock);
  if (cache.architecture.empty()) {
    cache.architecture = GetImpl().GetSystemArchitecture();
    ZEL_LOG_TRACE("OS architecture detected: " << cache.architecture);
  }
  return cache.architecture;
}

Path Environment::GetTempPath() {
  FolderFactCache& cache = GetFolderFactCache();
  CriticalSection::ScopedLock lock(cache.lock);
  if (cache.tempPath.IsEmpty()) {
    cache.tempPath = GetImpl().GetTempPath();
  }
  return cache.tempPath;
}

Path Environment::GetExecutablePath() {
  FolderFactCache& cache = GetFolderFactCache();
  CriticalSection::ScopedLock lock(cache.lock);
  if (cache.executablePath.IsEmpty()) {
    cache.executablePath = GetImpl().GetExecutablePath();
  }
  return cache.executablePath;
}

unsigned Environment::GetLastErrorCode() {
  return GetImpl().GetLastErrorCode();
}

Path Environment::GetUserDataPath(const std::string& name) {
  return GetImpl().GetUserDataPath(name);
}

Path Environment::GetDatabasePath(const Path& base, const std::string& name) {
  return GetImpl().GetDatabasePath(base, name);
}

Path Environment::GetLogPath(const std::string& name) {
  return GetImpl().GetLogPath(name);
}

Path Environment::GetCommonAppDataPath(const std::string& name) {
  return GetImpl().GetCommonAppDataPath(name);
}

int Environment::GetLocalTimeOffset() {
  return GetImpl().GetLocalTimeOffset();
}

std::string Environment::GetComputerName() {
  return GetImpl().GetComputerName();
}

std::string Environment::GetCurrentUserSid() {
  return GetImpl().GetCurrentUserSid();
}

std::string Environment::GetAccountNameFromSid(const std::string& sid, bool withDomain) {
  return GetImpl().GetAccountNameFromSid(sid, withDomain);
}

}  // namespace zel
