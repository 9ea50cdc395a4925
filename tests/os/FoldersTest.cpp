#include "os/Accounts.h"
#include "os/Environment.Impl.h"
#include "os/Environment.h"
#include "os/Registry.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zel {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

constexpr const char* kAgent = "stowagent";

// Every folder the layer may touch lies in a fresh temporary tree: the registry store, the all-users root
// (absent, so that it must be made with its parents) and the per-user data folder.
class FoldersTest : public ::testing::Test {
 protected:
  FoldersTest()
      : mRegistry(regstore::kRootVariable, std::nullopt),
        mCommon(windows::kCommonDataRootVariable, std::nullopt),
        mUserData("XDG_DATA_HOME", std::nullopt),
        mForce("ZEL_USE_COMMON_DATA", std::nullopt) {
    UseFreshRoots("start");
  }

  // New roots below mDir/tag; a new root also gives the special-folder cache a new environment.
  void UseFreshRoots(const std::string& tag) { UseRootsAt(mDir / tag); }
  void UseRootsAt(const fs::path& root) {
    mRoot = root;
    mRegistry.Set((mRoot / "registry").string());
    mCommon.Set((mRoot / "var" / "lib").string());
    mUserData.Set((mRoot / "home" / "share").string());
  }
  fs::path CommonRoot() const { return mRoot / "var" / "lib"; }
  fs::path UserRoot() const { return mRoot / "home" / "share"; }

  fs::path MakeFolder(const std::string& name) {
    const fs::path folder = mRoot / name;
    fs::create_directories(folder);
    return folder;
  }
  fs::path MakeFile(const std::string& name) {
    const fs::path file = mRoot / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    return file;
  }
  static void SetValue(const std::string& name, const std::string& value) {
    ASSERT_TRUE(CreateRegistryString(kAgentRegistryKey, name, value));
  }

  ScopedEnv mRegistry;
  ScopedEnv mCommon;
  ScopedEnv mUserData;
  ScopedEnv mForce;
  test::TempFolder mTemp{"FoldersTest"};  // after the variables: removed before they are put back
  const fs::path mDir = mTemp.Get();
  fs::path mRoot;
};

// A fresh folder under the system's temporary folder (/tmp, not TMPDIR, which the tests point into the build tree),
// mode 0755, that every account can reach: each folder above it lets others pass. Removed with what it holds.
class ReachableFolder {
 public:
  static std::optional<ReachableFolder> Make() {
    std::string pattern = "/tmp/stow-folders-test.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      Reason() = "mkdtemp under /tmp failed: " + std::string(std::strerror(errno));
      return std::nullopt;
    }
    ReachableFolder folder(pattern);
    if (::chmod(pattern.c_str(), 0755) != 0) {
      Reason() = "chmod 0755 of " + pattern + " failed: " + std::string(std::strerror(errno));
      return std::nullopt;
    }
    for (fs::path above = fs::path(pattern).parent_path();; above = above.parent_path()) {
      struct stat status {};
      if (::stat(above.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) {
        Reason() = above.string() + " does not let other accounts pass";
        return std::nullopt;
      }
      if (above == above.parent_path()) {
        break;
      }
    }
    return folder;
  }
  static std::string& Reason() {
    static std::string reason;
    return reason;
  }

  ReachableFolder(ReachableFolder&& other) noexcept : mPath(std::exchange(other.mPath, fs::path())) {}
  ReachableFolder(const ReachableFolder&) = delete;
  ReachableFolder& operator=(const ReachableFolder&) = delete;
  ReachableFolder& operator=(ReachableFolder&&) = delete;
  ~ReachableFolder() {
    if (!mPath.empty()) {
      std::error_code ignored;
      fs::remove_all(mPath, ignored);
    }
  }
  const fs::path& Get() const { return mPath; }

 private:
  explicit ReachableFolder(fs::path path) : mPath(std::move(path)) {}
  fs::path mPath;
};

bool IsOrdinaryUser() {
  return windows::IsUserAccountSid(std::to_string(::geteuid()));
}

TEST_F(FoldersTest, UserDataFolderPrecedence) {
  enum Kind { None, Folder, File, Missing, Empty };
  enum Winner { Cache, Data, Common, CommonOrUser };
  struct Row {
    const char* name;
    Kind cacheFolder;
    Kind dataFolder;
    bool forceCommon;
    Winner winner;
    const char* cacheValueName = "CacheFolder";
  };
  const std::vector<Row> rows = {
      {"cache folder wins over data folder", Folder, Folder, false, Cache},
      {"cache folder alone", Folder, None, true, Cache},
      {"cache folder is a file", File, Folder, false, Data},
      {"cache folder missing", Missing, Folder, false, Data},
      {"cache folder empty", Empty, Folder, false, Data},
      {"value names ignore case", Folder, Folder, false, Cache, "cACHEfOLDER"},
      {"data folder is a file", None, File, true, Common},
      {"both missing, common data forced", Missing, Missing, true, Common},
      {"nothing set, common data not forced", None, None, false, CommonOrUser},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UseFreshRoots(row.name);
    mForce.Set(row.forceCommon ? std::optional<std::string>("false") : std::nullopt);
    auto textFor = [&](Kind kind, const std::string& tag) -> std::optional<std::string> {
      switch (kind) {
        case Folder:
          return MakeFolder(tag).string();
        case File:
          return MakeFile(tag).string();
        case Missing:
          return (mRoot / tag).string();
        case Empty:
          return std::string();
        case None:
          break;
      }
      return std::nullopt;
    };
    const std::optional<std::string> cacheFolder = textFor(row.cacheFolder, "cache");
    const std::optional<std::string> dataFolder = textFor(row.dataFolder, "data");
    if (cacheFolder) {
      SetValue(row.cacheValueName, *cacheFolder);
    }
    if (dataFolder) {
      SetValue("DataFolder", *dataFolder);
    }

    fs::path expected;
    switch (row.winner) {
      case Cache:
        expected = *cacheFolder;
        break;
      case Data:
        expected = *dataFolder;
        break;
      case Common:
        expected = CommonRoot() / kAgent;
        break;
      case CommonOrUser:
        expected = (IsOrdinaryUser() ? UserRoot() : CommonRoot()) / kAgent;
        break;
    }
    EXPECT_EQ(Environment::GetUserDataPath(kAgent).ToString(), expected.string());
    EXPECT_TRUE(fs::is_directory(expected));
    if (row.winner == Cache || row.winner == Data) {
      // An override is used as it is: nothing is joined to it or made in it.
      EXPECT_TRUE(fs::is_empty(expected));
    }
  }
}

TEST_F(FoldersTest, AgentFolderIsMadeWithItsParentsForItsOwnerAlone) {
  mForce.Set("1");
  ASSERT_FALSE(fs::exists(mRoot / "var"));
  const Path folder = Environment::GetUserDataPath(kAgent);
  EXPECT_EQ(folder.ToString(), (CommonRoot() / kAgent).string());
  for (const fs::path& made : {mRoot / "var", CommonRoot(), CommonRoot() / kAgent}) {
    SCOPED_TRACE(made.string());
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
  EXPECT_EQ(Environment::GetCommonAppDataPath(kAgent).ToString(), folder.ToString());
  // A second call finds it.
  EXPECT_EQ(Environment::GetUserDataPath(kAgent).ToString(), folder.ToString());

  const Path log = Environment::GetLogPath(kAgent);
  EXPECT_EQ(log.ToString(), (CommonRoot() / kAgent / "log").string());
  EXPECT_TRUE(fs::is_directory(log.ToString()));
}

TEST_F(FoldersTest, AFileInTheWayIsRaised) {
  mForce.Set("1");
  MakeFile("var/lib/stowagent");
  EXPECT_THROW(Environment::GetCommonAppDataPath("stowagent/sub"), fs::filesystem_error);
  // The folder itself exists (as a file): it is returned as it is.
  EXPECT_EQ(Environment::GetCommonAppDataPath(kAgent).ToString(), (CommonRoot() / kAgent).string());
}

TEST_F(FoldersTest, WithoutANameAMissingFolderGivesTheExecutablesFolder) {
  const std::string executableFolder = Environment::GetExecutablePath().GetParent().ToString();
  ASSERT_FALSE(fs::exists(CommonRoot()));
  EXPECT_EQ(Environment::GetCommonAppDataPath("").ToString(), executableFolder);
  EXPECT_FALSE(fs::exists(CommonRoot()));
  fs::create_directories(CommonRoot());
  EXPECT_EQ(Environment::GetCommonAppDataPath("").ToString(), CommonRoot().string());
}

TEST_F(FoldersTest, DatabaseFolderOverride) {
  mForce.Set("1");
  struct Row {
    const char* name;
    bool folder;  // DatabaseFolder names a folder (else a file)
  };
  for (const Row& row : {Row{"database folder", true}, Row{"database folder is a file", false}}) {
    SCOPED_TRACE(row.name);
    UseFreshRoots(row.name);
    const fs::path database = row.folder ? MakeFolder("db") : MakeFile("db");
    SetValue("DatabaseFolder", database.string());
    const fs::path userData = CommonRoot() / kAgent;
    EXPECT_EQ(Environment::GetDatabasePath(Path(), kAgent).ToString(),
              row.folder ? database.string() : userData.string());
    // The data folder is made even when the override wins.
    EXPECT_TRUE(fs::is_directory(userData));
  }
}

// The per-user branch needs an ordinary account: as root, a child process takes one for its effective user id.
TEST_F(FoldersTest, OrdinaryUserGetsTheUserFolderUnlessCommonDataIsForced) {
  auto check = [this]() -> bool {
    mForce.Set(std::nullopt);
    const bool user = Environment::GetUserDataPath(kAgent).ToString() == (UserRoot() / kAgent).string();
    mForce.Set("false");
    const bool common = Environment::GetUserDataPath(kAgent).ToString() == (CommonRoot() / kAgent).string();
    return user && common && fs::is_directory(UserRoot() / kAgent) && fs::is_directory(CommonRoot() / kAgent);
  };
  if (IsOrdinaryUser()) {
    EXPECT_TRUE(check());
    return;
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs an ordinary account or root";
  }
  constexpr uid_t kUser = 4242;
  // The child's account must reach its folders, and the clone may lie below a folder it cannot pass (under /root,
  // or in a folder made by mktemp -d): its roots go into a folder made for it outside the clone, and the common
  // root is made for it beforehand.
  const std::optional<ReachableFolder> reachable = ReachableFolder::Make();
  if (!reachable) {
    GTEST_SKIP() << "no folder an ordinary account can reach could be made: " << ReachableFolder::Reason();
  }
  UseRootsAt(reachable->Get());
  constexpr fs::perms kPassable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
  fs::create_directories(mRoot / "home");
  fs::create_directories(CommonRoot());
  ASSERT_EQ(::chown((mRoot / "home").c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(CommonRoot().c_str(), kUser, kUser), 0);
  fs::permissions(mRoot / "var", kPassable);

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    bool ok = false;
    try {
      ok = ::seteuid(kUser) == 0 && check();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(FoldersTest, ConcurrentFirstLookupsAgree) {
  mForce.Set("1");
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        seen[i] =
            (i % 2 == 0 ? Environment::GetUserDataPath(kAgent) : Environment::GetCommonAppDataPath(kAgent)).ToString();
      } catch (const std::exception& e) {
        seen[i] = e.what();
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const std::string& text : seen) {
    EXPECT_EQ(text, (CommonRoot() / kAgent).string());
  }
}

TEST(HostFactsTest, PlatformAnswers) {
  const Environment::Impl& impl = Environment::GetImpl();
  EXPECT_EQ(Environment::GetSystemArchitecture(), "64-bit");

  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  ASSERT_FALSE(error);
  EXPECT_EQ(Environment::GetExecutablePath().ToString(), self.string());
  EXPECT_EQ(Environment::GetExecutablePath().GetLeaf(), "os_tests");

  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(Environment::GetComputerName(), host);

  errno = ENOENT;
  EXPECT_EQ(Environment::GetLastErrorCode(), static_cast<unsigned>(ENOENT));

  struct Row {
    std::optional<std::string> tmpdir;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "/tmp"}, {"", "/tmp"}, {"/var/tmp/", "/var/tmp"}, {"/x/y", "/x/y"}, {"/", "/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tmpdir.value_or("(unset)"));
    ScopedEnv tmpdir("TMPDIR", row.tmpdir);
    EXPECT_EQ(impl.GetTempPath().ToString(), row.expected);
  }
  // The facade keeps its first answer.
  const std::string kept = Environment::GetTempPath().ToString();
  ScopedEnv tmpdir("TMPDIR", "/elsewhere");
  EXPECT_EQ(Environment::GetTempPath().ToString(), kept);
}

TEST(HostFactsTest, LocalTimeOffsetInWholeHoursTowardZero) {
  struct Row {
    const char* tz;
    int hours;
  };
  // POSIX zone texts count west of Greenwich as positive: "IST-5:30" is UTC+5:30. No daylight saving in these.
  const std::vector<Row> rows = {
      {"UTC0", 0}, {"IST-5:30", 5}, {"NST3:30", -3}, {"JST-9", 9}, {"EST5", -5}, {"ACST-9:30", 9}, {"MART9:30", -9},
  };
  {
    ScopedEnv tz("TZ", std::nullopt);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.tz);
      tz.Set(row.tz);
      EXPECT_EQ(Environment::GetLocalTimeOffset(), row.hours);
    }
  }
  // The C library keeps the zone it read last: make it read the restored one.
  ::tzset();
}

}  // namespace
}  // namespace zel
