#include "os/Accounts.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

namespace zel::windows {
namespace {

// The first id that login.defs hands to people rather than to the system.
constexpr uid_t kFirstUserId = 1000;
// getpwuid_r asks for a buffer of unknown size; an entry larger than this is not believed.
constexpr std::size_t kMaxPasswdBuffer = 1024 * 1024;

constexpr const char* kDefaultCommonDataRoot = "/var/lib";
constexpr const char* kFolderVariables[] = {kCommonDataRootVariable, "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"};

std::optional<uid_t> ParseUserId(const std::string& sid) {
  if (sid.empty() || sid.size() > 10) {
    return std::nullopt;
  }
  unsigned long long value = 0;
  const char* end = sid.data() + sid.size();
  const auto [rest, error] = std::from_chars(sid.data(), end, value);
  // (uid_t)-1 is the "no user" marker of the system calls, never an account.
  if (error != std::errc() || rest != end || value >= std::numeric_limits<uid_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uid_t>(value);
}

// The user database entry's name and home folder.
struct Account {
  std::string name;
  std::string home;
};

std::optional<Account> LookUpAccount(uid_t uid) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
  for (; size <= kMaxPasswdBuffer; size *= 2) {
    std::vector<char> buffer(size);
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      continue;
    }
    if (error != 0 || found == nullptr) {
      return std::nullopt;
    }
    return Account{found->pw_name != nullptr ? found->pw_name : "", found->pw_dir != nullptr ? found->pw_dir : ""};
  }
  return std::nullopt;
}

// An absolute folder named by an environment variable; relative values are ignored, as the XDG rules ask.
std::string AbsoluteFromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || value[0] != '/') {
    return std::string();
  }
  return value;
}

std::string HomeFolder() {
  std::string home = AbsoluteFromEnvironment("HOME");
  if (home.empty()) {
    if (std::optional<Account> account = LookUpAccount(::geteuid())) {
      if (!account->home.empty() && account->home[0] == '/') {
        home = account->home;
      }
    }
  }
  return home;
}

// The XDG folder named by variable, else the home folder joined with the default; empty without a home.
std::string XdgFolder(const char* variable, const char* underHome) {
  std::string folder = AbsoluteFromEnvironment(variable);
  if (folder.empty()) {
    const std::string home = HomeFolder();
    if (!home.empty()) {
      folder = home + (home.back() == '/' ? "" : "/") + underHome;
    }
  }
  return folder;
}

}  // namespace

bool IsDomainMember() {
  return false;
}

std::string GetCurrentUserSid() {
  return std::to_string(::geteuid());
}

bool GetAccountName(const std::string& sid, std::string& name) {
  const std::optional<uid_t> uid = ParseUserId(sid);
  if (!uid) {
    return false;
  }
  const std::optional<Account> account = LookUpAccount(*uid);
  if (!account) {
    return false;
  }
  name = account->name;
  return true;
}

bool IsUserAccountSid(const std::string& sid) {
  const std::optional<uid_t> uid = ParseUserId(sid);
  return uid && *uid >= kFirstUserId;
}

std::string GetSpecialFolderPath(int folder) {
  switch (folder) {
    case SpecialFolder::AppData:
    case SpecialFolder::LocalAppData:
      return XdgFolder("XDG_DATA_HOME", ".local/share");
    case SpecialFolder::InternetCache:
      return XdgFolder("XDG_CACHE_HOME", ".cache");
    case SpecialFolder::CommonAppData: {
      const char* root = std::getenv(kCommonDataRootVariable);
      return root != nullptr && root[0] != '\0' ? std::string(root) : std::string(kDefaultCommonDataRoot);
    }
    default:
      return std::string();
  }
}

std::string GetSpecialFolderEnvironment() {
  std::string text;
  for (const char* variable : kFolderVariables) {
    const char* value = std::getenv(variable);
    // A marker byte keeps an unset variable apart from an empty one.
    text += value == nullptr ? std::string("\x01") : std::string("=") + value;
    text += '\0';
  }
  return text;
}

}  // namespace zel::windows
