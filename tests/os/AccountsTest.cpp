/*
 * Checks how account identifiers, account names and special folders are answered on a POSIX
 * system, where the decimal user id stands in for a SID. The account tests take their expected
 * values from the password database entry of the effective user. The folder tests set the
 * environment through scoped objects, so each row or block starts from known variables and leaves
 * none behind for the next.
 */
#include "os/Accounts.h"

#include "os/Environment.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

namespace zel {
namespace {

using test::ScopedEnv;

TEST(AccountsTest, UserAccountRuleAndSidTexts) {
  struct Row {
    const char* sid;
    bool userAccount;
  };
  // User accounts run from 1000 to 4294967294. The next number is the 32-bit form of -1, which
  // POSIX calls reserve as "no id", and 4294967296 no longer fits 32 bits. Only plain digits
  // count: a sign, a blank or a trailing letter is refused.
  const std::vector<Row> rows = {
      {"0", false},          {"999", false},
      {"1000", true},        {"65534", true},
      {"4294967294", true},  {"4294967295", false},
      {"4294967296", false}, {"", false},
      {"-1000", false},      {"+1000", false},
      {" 1000", false},      {"1000x", false},
      {"S-1-5-18", false},   {"S-1-5-21-1-2-3-1001", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sid);
    EXPECT_EQ(windows::IsUserAccountSid(row.sid), row.userAccount);
  }
}

TEST(AccountsTest, CurrentUserAndAccountNames) {
  EXPECT_FALSE(windows::IsDomainMember());
  EXPECT_EQ(Environment::GetCurrentUserSid(), std::to_string(::geteuid()));

  const struct passwd* self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  // getpwuid may return static storage that a later look-up overwrites, so the name is copied
  // before the calls below.
  const std::string selfName = self->pw_name;
  const std::string selfSid = Environment::GetCurrentUserSid();

  struct Row {
    std::string sid;
    std::string name;  // through the facade: "User" when the look-up fails
  };
  // 4000000000 is a well-formed id and fails only because no account has it; the machine running
  // the test must not define one.
  const std::vector<Row> rows = {
      {"0", "root"}, {selfSid, selfName}, {"S-1-5-18", "User"}, {"", "User"}, {"4000000000", "User"}, {"12ab", "User"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sid);
    EXPECT_EQ(Environment::GetAccountNameFromSid(row.sid, false), row.name);
    // Never a domain member: the domain never follows.
    EXPECT_EQ(Environment::GetAccountNameFromSid(row.sid, true), row.name);
  }

  // Below the facade a failure is reported by the result, and the output text keeps its earlier
  // value.
  std::string name = "untouched";
  EXPECT_FALSE(windows::GetAccountName("not a uid", name));
  EXPECT_EQ(name, "untouched");
}

TEST(AccountsTest, SpecialFoldersFollowTheEnvironment) {
  const struct passwd* self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  const std::string accountHome = self->pw_dir;

  struct Row {
    const char* name;
    int folder;
    // No value means the variable is unset; an empty text means it is set to nothing.
    std::optional<std::string> xdgData, xdgCache, home, commonRoot;
    std::string expected;
  };
  const std::optional<std::string> unset;
  // An absolute XDG path wins, then an absolute HOME, then the account's home. So "rel/data" with
  // "/h" gives "/h/.local/share", and "/h/" must not produce a double slash.
  const std::vector<Row> rows = {
      {"data from XDG", windows::SpecialFolder::LocalAppData, "/x/data", unset, "/h", unset, "/x/data"},
      {"roaming data alike", windows::SpecialFolder::AppData, "/x/data", unset, "/h", unset, "/x/data"},
      {"relative XDG ignored", windows::SpecialFolder::LocalAppData, "rel/data", unset, "/h", unset, "/h/.local/share"},
      {"data under HOME", windows::SpecialFolder::LocalAppData, unset, unset, "/h/", unset, "/h/.local/share"},
      {"HOME relative: the account's home", windows::SpecialFolder::AppData, unset, unset, "h", unset,
       accountHome + (accountHome.back() == '/' ? "" : "/") + ".local/share"},
      {"cache from XDG", windows::SpecialFolder::InternetCache, unset, "/x/cache", "/h", unset, "/x/cache"},
      {"cache under HOME", windows::SpecialFolder::InternetCache, "/x/data", unset, "/h", unset, "/h/.cache"},
      {"all users", windows::SpecialFolder::CommonAppData, unset, unset, "/h", unset, "/var/lib"},
      {"all users, empty override", windows::SpecialFolder::CommonAppData, unset, unset, "/h", "", "/var/lib"},
      {"all users, overridden", windows::SpecialFolder::CommonAppData, unset, unset, "/h", "/t/common", "/t/common"},
      {"no Windows folder", windows::SpecialFolder::WindowsFolder, unset, unset, "/h", unset, ""},
      {"unknown number", 5, "/x/data", "/x/cache", "/h", "/t/common", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All four variables are set or cleared for every row, so those of the shell running the test
    // cannot leak in.
    ScopedEnv data("XDG_DATA_HOME", row.xdgData);
    ScopedEnv cache("XDG_CACHE_HOME", row.xdgCache);
    ScopedEnv home("HOME", row.home);
    ScopedEnv common(windows::kCommonDataRootVariable, row.commonRoot);
    EXPECT_EQ(windows::GetSpecialFolderPath(row.folder), row.expected);
  }
}

TEST(AccountsTest, FolderEnvironmentTellsUnsetFromEmpty) {
  ScopedEnv common(windows::kCommonDataRootVariable, std::nullopt);
  const std::string unset = windows::GetSpecialFolderEnvironment();
  EXPECT_EQ(windows::GetSpecialFolderEnvironment(), unset);
  {
    // Unset and empty lead to the same folder, "/var/lib", yet the two texts must differ.
    ScopedEnv empty(windows::kCommonDataRootVariable, "");
    EXPECT_NE(windows::GetSpecialFolderEnvironment(), unset);
  }
  {
    ScopedEnv home("HOME", "/elsewhere");
    EXPECT_NE(windows::GetSpecialFolderEnvironment(), unset);
  }
  // With both inner scopes closed the old values are back, and so is the text.
  EXPECT_EQ(windows::GetSpecialFolderEnvironment(), unset);
}

}  // namespace
}  // namespace zel
