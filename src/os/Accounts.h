#pragma once

// Questions about the account the agent runs as, under the names of the Windows account helpers whose roles they
// play on this host. A "SID" here is the decimal text of a user id ("0" for root, "1000", ...).
//
// Only what the agent calls exists: logon, impersonation and user hives are not part of this host's layer.
//
// None of them throws on an operating-system failure: each reports it through its result as stated. No state of
// their own; callable from any thread. The folder lookups read the process environment, which only the program
// entry (before any thread starts) and tests change.

#include <string>

namespace zel::windows {

// Shell folder numbers of the folders the agent asks for.
namespace SpecialFolder {
enum Type : int {
  AppData = 26,        // the user's roaming application data
  LocalAppData = 28,   // the user's local application data
  InternetCache = 32,  // the user's cache
  CommonAppData = 35,  // the all-users application data
  WindowsFolder = 36,  // the system's own folder; none on this host
};
}  // namespace SpecialFolder

// Environment variables that move the folders, for tests and unprivileged runs.
inline constexpr const char* kCommonDataRootVariable = "STOWAGENT_COMMON_DATA_ROOT";

// Always false: this host never belongs to a Windows domain.
bool IsDomainMember();

// The effective user id of the process as decimal text. Never empty.
std::string GetCurrentUserSid();

// The login name of the user id in sid. False, with name untouched, when sid is not a plain decimal user id or
// no account has that id.
bool GetAccountName(const std::string& sid, std::string& name);

// True for an ordinary user account: a user id of 1000 or more. False for system accounts and for a text that is
// not a user id.
bool IsUserAccountSid(const std::string& sid);

// The folder of the process's account for a shell folder number; empty when there is none or it cannot be told.
//   AppData, LocalAppData  $XDG_DATA_HOME when absolute, else the home folder's ".local/share"
//   InternetCache          $XDG_CACHE_HOME when absolute, else the home folder's ".cache"
//   CommonAppData          $STOWAGENT_COMMON_DATA_ROOT when set and not empty, else "/var/lib"
//   anything else          empty
// The home folder is $HOME when absolute, else the account's entry in the user database. The folder may not
// exist.
std::string GetSpecialFolderPath(int folder);

// The environment that decides GetSpecialFolderPath, as one text: answers kept by a cache stay valid while this
// text is the same.
std::string GetSpecialFolderEnvironment();

}  // namespace zel::windows
