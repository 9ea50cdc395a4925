#include "foundation/Exception.h"
#include "foundation/Path.h"
#include "os/Accounts.h"
#include "os/Environment.h"
#include "os/ProtectedPaths.h"
#include "os/Registry.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

namespace zel {
namespace {

namespace fs = std::filesystem;
using Checker = Environment::ProtectedPathChecker;

using test::ScopedEnv;

// The temporary folder is itself protected, so no tree of these tests may lie inside it, wherever the build or the
// system's temporary folder is. The whole binary gets a temporary folder of its own, base/tmp (set before any test
// asks for it, since the answer is cached), and the trees lie beside it under base.
class SeparateTempFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "os_tests.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Base() = pattern;
    fs::create_directories(Base() / "tmp");
    // Like the system's own: tests that switch to another account must still reach their folders.
    fs::permissions(Base(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(Base() / "tmp", fs::perms::all | fs::perms::sticky_bit);
    mTmpDir.emplace("TMPDIR", (Base() / "tmp").string());
  }
  void TearDown() override {
    mTmpDir.reset();
    std::error_code ignored;
    fs::remove_all(Base(), ignored);
  }
  static fs::path& Base() {
    static fs::path base;
    return base;
  }

 private:
  std::optional<ScopedEnv> mTmpDir;
};

[[maybe_unused]] const ::testing::Environment* const gSeparateTempFolder =
    ::testing::AddGlobalTestEnvironment(new SeparateTempFolder);

// Every folder the lists name lies in a fresh temporary tree: the registry store, the all-users root, the per-user
// data and cache folders, and the agent's data folder, which the "DataFolder" override fixes whatever account
// runs the test.
class ProtectedPathsTest : public ::testing::Test {
 protected:
  ProtectedPathsTest()
      : mRegistry(regstore::kRootVariable, std::nullopt),
        mCommon(windows::kCommonDataRootVariable, std::nullopt),
        mUserData("XDG_DATA_HOME", std::nullopt),
        mCache("XDG_CACHE_HOME", std::nullopt) {
    std::string pattern = (SeparateTempFolder::Base() / "ProtectedPathsTest.XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
    fs::create_directories(mDir / "registry");
    fs::create_directories(mDir / "agent");
    mRegistry.Set((mDir / "registry").string());
    mCommon.Set((mDir / "common").string());
    mUserData.Set((mDir / "data").string());
    mCache.Set((mDir / "cache").string());
    EXPECT_FALSE(Environment::GetTempPath().IsAncestorOf(Path(mDir.string())));
    EXPECT_TRUE(CreateRegistryString(kAgentRegistryKey, "DataFolder", Agent().ToString()));
    Checker::ResetLists();
  }
  ~ProtectedPathsTest() override {
    Checker::ResetLists();
    std::error_code ignored;
    fs::remove_all(mDir, ignored);
  }

  Path Common() const { return Path((mDir / "common" / "stowagent").string()); }
  Path Agent() const { return Path((mDir / "agent").string()); }
  Path Cache() const { return Path((mDir / "cache").string()); }

  fs::path mDir;
  ScopedEnv mRegistry;
  ScopedEnv mCommon;
  ScopedEnv mUserData;
  ScopedEnv mCache;
};

std::vector<std::string> Texts(const std::vector<Path>& paths) {
  std::vector<std::string> texts;
  for (const Path& path : paths) {
    texts.push_back(path.ToString());
  }
  return texts;
}

TEST_F(ProtectedPathsTest, NothingIsProtectedBeforeTheFirstRebuild) {
  for (const char* path : {"/swapfile", "/proc", "/proc/kcore", "/sys/kernel"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(Environment::IsProtectedPath(Path(path)));
  }
  EXPECT_FALSE(Environment::IsProtectedPath(Agent() / "bootstrap.json"));
}

TEST_F(ProtectedPathsTest, ListsInTheHostStyleWithTheAgentsAndTheSystemsFolders) {
  test::LogCapture capture;
  Checker checker;
  const auto lists = Checker::GetLists();
  EXPECT_EQ(Texts(lists->root), (std::vector<std::string>{"swapfile", "swap.img"}));
  EXPECT_TRUE(lists->prefix.empty());
  EXPECT_TRUE(lists->global.empty());
  EXPECT_TRUE(lists->systemFileSystems);
  // The database folder is the data folder here, so it is not added again; the system folder has no counterpart
  // on this host and is left out instead of standing as an empty entry. After the agent's folders come the
  // host's, then mount points of kernel file systems elsewhere (none on most hosts).
  const std::vector<std::string> expected = {Common().ToString(),
                                             Environment::GetTempPath().ToString(),
                                             Agent().ToString(),
                                             Cache().ToString(),
                                             "/proc",
                                             "/sys",
                                             "/dev",
                                             "/run",
                                             (mDir / "registry").string()};
  const std::vector<std::string> fullpath = Texts(lists->fullpath);
  ASSERT_GE(fullpath.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(fullpath.begin(), fullpath.begin() + expected.size()), expected);
  for (const auto* list : {&lists->root, &lists->prefix, &lists->global, &lists->fullpath}) {
    for (const Path& entry : *list) {
      EXPECT_EQ(entry.GetStyle(), PathStyle::Unix);
    }
  }

  const auto warnings = capture.Messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "blacklist sizes >> root: 2 prefix: 0 global: 0 fullpath: " + std::to_string(fullpath.size()));
  const auto traces = capture.Messages("TRACE");
  EXPECT_NE(std::find(traces.begin(), traces.end(), "added path " + Agent().ToString()), traces.end());
  EXPECT_NE(std::find(traces.begin(), traces.end(), "added path /proc"), traces.end());
}

TEST_F(ProtectedPathsTest, FirstMatchingRuleDecidesAndNamesItself) {
  Environment::UpdateProtectedList();
  const std::string temp = Environment::GetTempPath().ToString();
  const std::string registry = (mDir / "registry").string();
  struct Row {
    Path path;
    bool isProtected;
    std::string because;  // the DEBUG line after the path; empty when unprotected
  };
  const std::vector<Row> rows = {
      {Path("/swapfile"), true, " is protected because it is a blacklisted root name"},
      {Path("/swap.img"), true, " is protected because it is a blacklisted root name"},
      {Path("/data/swapfile"), false, ""},
      // Names compare in the host's style: case-sensitively here.
      {Path("/SWAPFILE"), false, ""},
      // A backup of "/" keeps the kernels and boot loader, and the names of Windows' own files are plain files.
      {Path("/boot"), false, ""},
      {Path("/pagefile.sys"), false, ""},
      {Path("/home/u/desktop.ini"), false, ""},
      {Path("/home/u/ntuser.dat"), false, ""},
      {Path("/proc"), true, " is protected because it is a blacklisted folder"},
      {Path("/proc/kcore"), true, " is protected because it is under a blacklisted folder /proc"},
      {Path("/sys/kernel"), true, " is protected because it is under a blacklisted folder /sys"},
      {Path("/dev/zero"), true, " is protected because it is under a blacklisted folder /dev"},
      {Path("/run/lock"), true, " is protected because it is under a blacklisted folder /run"},
      {Path("/run/lock/"), true, " is protected because it is under a blacklisted folder /run"},
      {Path("/devices"), false, ""},  // only whole components count
      {Path(registry + "/hklm.software.ferrow.orlent.json"), true,
       " is protected because it is under a blacklisted folder " + registry},
      {Path(temp), true, " is protected because it is a blacklisted folder"},
      {Path(temp + "/a/b.txt"), true, " is protected because it is under a blacklisted folder " + temp},
      {Agent(), true, " is protected because it is a blacklisted folder"},
      {Agent() / "bootstrap.json", true,
       " is protected because it is under a blacklisted folder " + Agent().ToString()},
      {Common() / "x", true, " is protected because it is under a blacklisted folder " + Common().ToString()},
      {Cache() / "thumbnails" / "a.png", true,
       " is protected because it is under a blacklisted folder " + Cache().ToString()},
      {Path(Agent().ToString() + "-other/file"), false, ""},
      {Path("/"), false, ""},
      {Path("relative/swapfile"), false, ""},
      // A path of another style is checked without failing.
      {Path("C:\\swapfile", PathStyle::Windows), true, " is protected because it is a blacklisted root name"},
      {Path("C:\\Users\\u\\file.txt", PathStyle::Windows), false, ""},
      {Path("/bucket/obj", PathStyle::Storage), false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.ToString());
    test::LogCapture capture;
    EXPECT_EQ(Environment::IsProtectedPath(row.path), row.isProtected);
    const auto debug = capture.Messages("DEBUG");
    if (row.isProtected) {
      EXPECT_EQ(debug, std::vector<std::string>{row.path.ToString() + row.because});
    } else {
      EXPECT_TRUE(debug.empty());
      const auto traces = capture.Messages("TRACE");
      ASSERT_FALSE(traces.empty());
      EXPECT_EQ(traces.back(), row.path.ToString() + " evaded all identity scrutiny on the \"unwanted\" lists");
    }
  }
}

// The kernel's own file systems are told by statfs, wherever they are mounted and whatever the lists hold.
TEST_F(ProtectedPathsTest, KernelFileSystemsAreProtectedWhereverMounted) {
  const std::pair<const char*, const char*> rows[] = {
      {"/proc/self", "proc"},   {"/proc/kcore", "proc"}, {"/proc/version", "proc"},
      {"/sys/kernel", "sysfs"}, {"/dev/pts", "devpts"},  {"/dev/shm", ""},
  };
  for (const auto& [path, type] : rows) {
    SCOPED_TRACE(path);
    if (std::filesystem::exists(std::filesystem::symlink_status(path))) {
      EXPECT_EQ(Checker::GetSystemFileSystem(Path(path)), type);
    }
  }
  std::ofstream(mDir / "plain") << "x";
  std::filesystem::create_directory_symlink("/proc", mDir / "to-proc");
  for (const Path& path : {Path((mDir / "plain").string()), Path((mDir / "to-proc").string()),
                           Path((mDir / "missing").string()), Path("relative"), Path("C:\\x", PathStyle::Windows)}) {
    SCOPED_TRACE(path.ToString());
    EXPECT_EQ(Checker::GetSystemFileSystem(path), "");
  }
  // With the device of the very entry told of (a link's own, not its target's), or 0 when it cannot be seen.
  struct stat plain {};
  struct stat proc {};
  ASSERT_EQ(::lstat((mDir / "plain").c_str(), &plain), 0);
  ASSERT_EQ(::lstat("/proc/version", &proc), 0);
  const std::tuple<Path, std::string, std::uint64_t> devices[] = {
      {Path((mDir / "plain").string()), "", plain.st_dev},
      {Path((mDir / "to-proc").string()), "", plain.st_dev},
      {Path("/proc/version"), "proc", proc.st_dev},
      {Path((mDir / "missing").string()), "", 0},
      {Path("relative"), "", 0},
  };
  for (const auto& [path, type, device] : devices) {
    SCOPED_TRACE(path.ToString());
    std::uint64_t told = 12345;
    EXPECT_EQ(Checker::GetSystemFileSystem(path, told), type);
    EXPECT_EQ(told, device);
  }

  // Lists that name none of it: the kernel's file system alone protects what lies on it, and only in a set of
  // lists that asks for that.
  EXPECT_FALSE(Environment::IsProtectedPath(Path((mDir / "to-proc").string())));
  auto lists = std::make_shared<Checker::Lists>();
  lists->systemFileSystems = true;
  Checker::UseLists(lists);
  {
    test::LogCapture capture;
    EXPECT_TRUE(Environment::IsProtectedPath(Path("/proc/version")));
    EXPECT_EQ(capture.Messages("DEBUG"),
              std::vector<std::string>{"/proc/version is protected because it lies on the system file system proc"});
  }
  // For a path its caller knows to lie on an ordinary file system, the kernel is not asked: the lists alone answer.
  EXPECT_FALSE(Checker::IsProtectedOnOrdinaryFileSystem(Path("/proc/version")));
  auto swap = std::make_shared<Checker::Lists>(*lists);
  swap->root.emplace_back("swapfile");
  Checker::UseLists(swap);
  EXPECT_TRUE(Checker::IsProtectedOnOrdinaryFileSystem(Path("/swapfile")));
  EXPECT_FALSE(Environment::IsProtectedPath(Path((mDir / "to-proc").string())));  // a link is not followed
  EXPECT_FALSE(Environment::IsProtectedPath(Path((mDir / "plain").string())));
  lists = std::make_shared<Checker::Lists>();
  Checker::UseLists(lists);
  EXPECT_FALSE(Environment::IsProtectedPath(Path("/proc/version")));
}

TEST_F(ProtectedPathsTest, DatabaseFolderIsAddedOnlyOutsideTheDataFolder) {
  struct Row {
    std::string name;
    fs::path database;
    bool listed;
    Path reportedUnder;
  };
  const std::vector<Row> rows = {
      {"inside", mDir / "agent" / "vault", false, Agent()},
      {"outside", mDir / "vault", true, Path((mDir / "vault").string())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directories(row.database);
    ASSERT_TRUE(CreateRegistryString(kAgentRegistryKey, "DatabaseFolder", row.database.string()));
    Environment::UpdateProtectedList();
    const auto lists = Checker::GetLists();
    const std::vector<std::string> folders = Texts(lists->fullpath);
    EXPECT_EQ(std::count(folders.begin(), folders.end(), row.database.string()), row.listed ? 1 : 0);
    const Path file = Path(row.database.string()) / "vault.db";
    test::LogCapture capture;
    EXPECT_TRUE(Environment::IsProtectedPath(file));
    EXPECT_EQ(capture.Messages("DEBUG"),
              std::vector<std::string>{file.ToString() + " is protected because it is under a blacklisted folder " +
                                       row.reportedUnder.ToString()});
  }
}

TEST_F(ProtectedPathsTest, FailedRebuildKeepsTheListsInForce) {
  Environment::UpdateProtectedList();
  const auto before = Checker::GetLists();

  // The all-users root lies below a plain file, so the agent's folder in it cannot be made.
  std::ofstream(mDir / "blocker") << "x";
  mCommon.Set((mDir / "blocker" / "common").string());
  EXPECT_THROW(Environment::UpdateProtectedList(), std::exception);

  EXPECT_EQ(Checker::GetLists(), before);
  EXPECT_TRUE(Environment::IsProtectedPath(Agent() / "bootstrap.json"));
  EXPECT_TRUE(Environment::IsProtectedPath(Path("/swapfile")));
}

// Walks check paths while browse commands rebuild the lists: every check must see a whole set of lists.
TEST_F(ProtectedPathsTest, ChecksStayCorrectWhileListsAreRebuilt) {
  Environment::UpdateProtectedList();
  const std::vector<std::pair<Path, bool>> cases = {
      {Path("/swapfile"), true}, {Path("/proc/kcore"), true},         {Agent() / "cache" / "x.db", true},
      {Path("/dev/zero"), true}, {Path("/home/u/report.txt"), false}, {Path("/srv/swapfile"), false},
  };
  constexpr int kReaders = 4;
  constexpr int kRebuilds = 200;
  std::latch start(kReaders + 1);
  std::atomic<bool> rebuilding{true};
  std::atomic<int> wrong{0};
  std::atomic<int> checks{0};

  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      start.arrive_and_wait();
      // At least one round after the last rebuild, however the threads are scheduled.
      bool more = true;
      while (more) {
        more = rebuilding.load();
        for (const auto& [path, expected] : cases) {
          if (Environment::IsProtectedPath(path) != expected) {
            ++wrong;
          }
          ++checks;
        }
      }
    });
  }
  start.arrive_and_wait();
  for (int i = 0; i < kRebuilds; ++i) {
    Environment::UpdateProtectedList();
  }
  rebuilding = false;
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(checks.load(), kReaders * static_cast<int>(cases.size()));
}

}  // namespace
}  // namespace zel
