/*
 * Exercises the facade that answers questions about the running system: its type and name,
 * programs found on PATH, command output and the C library's locale. Much of this is process-wide
 * state, namely a cached name triple, environment variables and the locale, so the fixtures reset
 * or restore it around their tests. The cache keeps its first successful fill, which is why the
 * name tests empty it before they ask for another type. Parsing and command running are reached
 * through functions declared here by hand, whose signatures must match their definitions.
 */
#include "foundation/Exception.h"
#include "foundation/Path.h"
#include "foundation/WholeFile.h"
#include "os/Environment.Impl.h"
#include "os/Environment.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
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
#include <sys/utsname.h>
#include <unistd.h>

namespace zel {
namespace detail {
// Test seams of os/Environment.cpp and os/Environment.Impl.Linux.cpp.
void ResetOsNameCache();
// Returns false when the text names no system; the name passed in then keeps its old value.
bool ParseOsRelease(const std::string& text, std::string& name, std::string& version);
std::string RunPosixCmd(const std::string& command);
}  // namespace detail

namespace {

namespace fs = std::filesystem;

TEST(EnvironmentTest, DetectsLinuxAndAgreesWithTheFoundationCache) {
  EXPECT_EQ(Environment::GetOs(), Os::Linux);
  EXPECT_EQ(Environment::GetOs(), GetRunningOs());
  EXPECT_EQ(Environment::GetImpl().GetOs(), Os::Linux);
  // Compares addresses: repeated calls must hand out the same object, not equal copies.
  EXPECT_EQ(&Environment::GetImpl(), &Environment::GetImpl());
  // Paths are made below this library; their default style must follow the facade's answer.
  EXPECT_EQ(Path().GetStyle(), GetPathStyleForOs(Environment::GetOs()));
  EXPECT_EQ(Path().GetStyle(), PathStyle::Unix);
}

TEST(EnvironmentTest, PlatformConstants) {
  const Environment::Impl& impl = Environment::GetImpl();
  EXPECT_EQ(impl.GetLineEnding(), "\n");
  EXPECT_EQ(impl.GetPathSeparatorText(), "/");
  EXPECT_EQ(impl.GetPathSeparatorChar(), '/');
  // The constant used at compile time and the answer given at run time must not drift apart.
  EXPECT_EQ(impl.GetPathSeparatorChar(), PATH_SEPARATOR_CHAR);
}

TEST(EnvironmentTest, OsPredicates) {
  // The type is kept as a plain number so that the table can also hold 0, the mark of an empty
  // cache. Unix covers the Linux and Mac rows; 8 and 13 are Windows types outside the XP/2003
  // pair.
  struct Row {
    int os;
    bool isLinux, isMac, isUnix, isWindows, isXpOr2003;
  };
  // 0 (the empty cache) and 1 (unknown) satisfy none.
  const std::vector<Row> rows = {
      {0, false, false, false, false, false}, {1, false, false, false, false, false},
      {2, true, false, true, false, false},   {3, false, true, true, false, false},
      {5, false, true, true, false, false},   {6, false, false, false, true, true},
      {7, false, false, false, true, true},   {8, false, false, false, true, false},
      {13, false, false, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.os);
    const auto os = static_cast<Os::Type>(row.os);
    EXPECT_EQ(Os::IsLinux(os), row.isLinux);
    EXPECT_EQ(Os::IsMacOsX(os), row.isMac);
    EXPECT_EQ(Os::IsUnix(os), row.isUnix);
    EXPECT_EQ(Os::IsWindows(os), row.isWindows);
    EXPECT_EQ(Os::IsWindowsXpOr2003(os), row.isXpOr2003);
  }
}

using test::ScopedEnv;

// Every test here starts and ends with an empty OS name cache, so the type it passes first decides.
class OsNameTest : public ::testing::Test {
 protected:
  OsNameTest() { detail::ResetOsNameCache(); }
  ~OsNameTest() override { detail::ResetOsNameCache(); }
};

// The kernel text the facade should report: system name and release of the running kernel, joined
// by one blank.
std::string HostKernelText() {
  struct utsname names {};
  EXPECT_EQ(::uname(&names), 0);
  return std::string(names.sysname) + " " + names.release;
}

TEST_F(OsNameTest, NameAndDescriptionOfEachTypeWithAnEmptyCache) {
  struct Row {
    Os::Type os;
    std::string name;
    std::string description;
  };
  // No row has a kernel text, so name and description are equal. The Mac rows join name and
  // version, "Mac OS X" and "10.4", while the Windows rows show the name without its version
  // number.
  const std::vector<Row> rows = {
      {Os::Windows7, "Windows 7", "Windows 7"},
      {Os::WindowsXp, "Windows XP", "Windows XP"},
      {Os::WindowsServer2008R2, "Windows Server 2008 R2", "Windows Server 2008 R2"},
      {Os::Windows8, "Windows 8", "Windows 8"},
      {Os::MacOsX104, "Mac OS X 10.4", "Mac OS X 10.4"},
      {Os::MacOsX106, "Mac OS X 10.6", "Mac OS X 10.6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.os);
    // Without this the first row's triple would answer for every later row. The second reset below
    // makes the description fill the cache by itself instead of reusing what the name call left.
    detail::ResetOsNameCache();
    EXPECT_EQ(Environment::GetOsName(row.os), row.name);
    detail::ResetOsNameCache();
    EXPECT_EQ(Environment::GetOsDescription(row.os), row.description);
  }
}

// Host values differ between machines, so the expectation is built from the same file with the
// same parser. What is tested is the way from that file through the cache to the joined texts; the
// parser has its own table below.
TEST_F(OsNameTest, LinuxRowComesFromTheHost) {
  std::string text;
  ASSERT_TRUE(ReadWholeFile(Path("/etc/os-release"), text));
  std::string expectedName;
  std::string expectedVersion;
  ASSERT_TRUE(detail::ParseOsRelease(text, expectedName, expectedVersion));

  std::string name;
  std::string version;
  std::string kernel;
  Environment::GetOsNameAndVersion(name, version, kernel);
  EXPECT_EQ(name, expectedName);
  EXPECT_EQ(version, expectedVersion);
  EXPECT_EQ(kernel, HostKernelText());
  // A system without a version gets no trailing blank.
  const std::string osName = expectedVersion.empty() ? expectedName : expectedName + " " + expectedVersion;
  EXPECT_EQ(Environment::GetOsName(Os::Linux), osName);
  EXPECT_EQ(Environment::GetOsDescription(Os::Linux), osName + " (" + HostKernelText() + ")");
}

TEST_F(OsNameTest, FirstTypeDecidesAndAFailedFillIsRetried) {
  std::string name = "untouched";
  std::string version;
  std::string kernel;
  // The second round shows that the failure was not cached: the same call throws again instead of
  // returning an empty triple.
  for (int attempt = 0; attempt < 2; ++attempt) {
    test::ExpectError([&] { Environment::GetOsNameAndVersion(Os::Unknown, name, version, kernel); },
                      ExCode::NotSupported, "");
  }
  EXPECT_EQ(name, "untouched");

  Environment::GetOsNameAndVersion(Os::Windows7, name, version, kernel);
  // Asks for another type on a filled cache; the type is ignored and the Windows 7 triple comes
  // back.
  Environment::GetOsNameAndVersion(Os::WindowsVista, name, version, kernel);
  EXPECT_EQ(std::tie(name, version, kernel), std::make_tuple("Windows 7", "6.1", ""));
  // The triple stays; only the joining follows the type asked for.
  EXPECT_EQ(Environment::GetOsName(Os::MacOsX106), "Windows 7 6.1");
  // Linux and Mac types join name and version, so the cached "Windows 7" and "6.1" become "Windows
  // 7 6.1"; asked for as a Windows type, the name would stand alone.
  EXPECT_EQ(Environment::GetOsName(Os::Linux), "Windows 7 6.1");
}

// Half of the threads ask for one type and half for another, so a second fill or a torn read would
// show up as differing texts.
TEST_F(OsNameTest, ConcurrentFirstCallsFillOnce) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Holds each thread until all eight have arrived, so that the first calls overlap as closely
      // as possible.
      start.arrive_and_wait();
      std::string name;
      std::string version;
      std::string kernel;
      Environment::GetOsNameAndVersion(i % 2 == 0 ? Os::Windows7 : Os::MacOsX105, name, version, kernel);
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed; the texts are read after the joins.
      seen[i] = name + "|" + version + "|" + kernel;
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Either type may win the race, but the triple must be whole: "Windows 7" with "10.5" would be a
  // mix of two fills.
  ASSERT_TRUE(seen[0] == "Windows 7|6.1|" || seen[0] == "Mac OS X|10.5|") << seen[0];
  for (const std::string& text : seen) {
    EXPECT_EQ(text, seen[0]);
  }
}

TEST(OsReleaseTest, ParsesTheAssignmentsThatNameTheSystem) {
  struct Row {
    const char* name;
    std::string text;
    bool found;
    std::string osName;
    std::string version;
  };
  // Without VERSION_ID the pretty name replaces the plain one. A bad line costs only itself: the
  // VERSION_ID with text after its closing quote is dropped, which leaves "Good" with an empty
  // version. Dropping the escape character still leaves its printable rest, "[31m". The binary row
  // passes its length of 6 because the text starts with a zero byte and would otherwise be taken
  // as empty.
  const std::vector<Row> rows = {
      {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", true,
       "Debian GNU/Linux", "12"},
      {"bare values, CRLF, comments", "# made by hand\r\n\r\n  NAME=Fedora Linux\r\nVERSION_ID=39\r\n", true,
       "Fedora Linux", "39"},
      {"no version: the pretty name", "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux (rolling)\"\nBUILD_ID=rolling",
       true, "Arch Linux (rolling)", ""},
      {"name alone", "NAME=Gentoo\n", true, "Gentoo", ""},
      {"quotes and escapes", "NAME=\"My \\\"Distro\\\" \\\\ \\$x\"\nVERSION_ID='1.0'\n", true, "My \"Distro\" \\ $x",
       "1.0"},
      {"malformed lines are skipped",
       "garbage line\nNAME=\"unterminated\nname=lower\n=x\nNAME=Good\nVERSION_ID=\"2\" trailing\n", true, "Good", ""},
      {"control characters dropped", std::string("NAME=\"Evil\x01\x1b[31m\"\nVERSION_ID=1\x7f\n"), true, "Evil[31m",
       "1"},
      {"empty file", "", false, "", ""},
      {"comments only", "# NAME=x\n\n", false, "", ""},
      {"binary", std::string("\x00\xff\xfe=\x01\n", 6), false, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Preset so that a found system must overwrite both values, even with an empty version, and a
    // failed parse can be seen to leave the name alone.
    std::string name = "before";
    std::string version = "before";
    EXPECT_EQ(detail::ParseOsRelease(row.text, name, version), row.found);
    if (row.found) {
      EXPECT_EQ(name, row.osName);
      EXPECT_EQ(version, row.version);
    } else {
      EXPECT_EQ(name, "before");
    }
  }
}

class TempDirTest : public ::testing::Test {
 protected:
  // The stream creates the file without execute permission, so the lookups below show that a match
  // needs only to exist.
  void Touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
  }
  // Must stay declared before mDir, whose initializer reads it.
  test::TempFolder mTemp{"EnvironmentTest"};
  const fs::path mDir = mTemp.Get();
};

using WhichTest = TempDirTest;

TEST_F(WhichTest, SearchesPathFoldersInOrderSkippingEmptyPieces) {
  const fs::path first = mDir / "first";
  const fs::path second = mDir / "second";
  const fs::path third = mDir / "third";
  fs::create_directories(first);
  Touch(second / "tool.sh");
  Touch(third / "tool.sh");
  Touch(third / "other");
  // The first folder exists but is empty, so the search has to go on. Empty pieces stand at the
  // start, in the middle and at the end; by shell custom they would mean the current folder, here
  // they are skipped.
  ScopedEnv path("PATH", ":" + first.string() + "::" + second.string() + ":" + third.string() + ":");

  EXPECT_EQ(Environment::Which(Path("tool.sh")).ToString(), (second / "tool.sh").string());
  EXPECT_EQ(Environment::Which(Path("other")).ToString(), (third / "other").string());
  // Names are matched whole: "tool" does not find tool.sh.
  EXPECT_TRUE(Environment::Which(Path("tool")).IsEmpty());
  // A full path is checked where it points and not searched for on PATH.
  EXPECT_EQ(Environment::Which(Path((third / "other").string())).ToString(), (third / "other").string());
  EXPECT_TRUE(Environment::Which(Path((mDir / "missing").string())).IsEmpty());

  ScopedEnv noPath("PATH", std::nullopt);
  EXPECT_TRUE(Environment::Which(Path("tool.sh")).IsEmpty());
}

TEST(RunPosixCmdTest, TrimmedOutputOnSuccessOnly) {
  EXPECT_EQ(detail::RunPosixCmd("printf '  hello world \\n\\n'"), "hello world");
  // Output written before a failing exit is discarded, not returned in part.
  EXPECT_EQ(detail::RunPosixCmd("echo partial; exit 3"), "");
  // One read takes at most the buffer's first 512 bytes.
  EXPECT_EQ(detail::RunPosixCmd("head -c 600 /dev/zero | tr '\\0' x"), std::string(512, 'x'));
}

// The C locale is process-wide: each test puts back what it found.
class CrtLocaleTest : public ::testing::Test {
 protected:
  // The C library may overwrite the returned text on a later setlocale call, so it is copied at
  // once.
  CrtLocaleTest() : mSaved(std::setlocale(LC_ALL, nullptr)) {}
  ~CrtLocaleTest() override {
    // Comes first because it clears the facade's flag and may itself switch the locale; the saved
    // locale must be set last to win.
    Environment::ResetCrtLocale();
    std::setlocale(LC_ALL, mSaved.c_str());
  }
  static std::string Current() { return std::setlocale(LC_ALL, nullptr); }
  std::string mSaved;
};

TEST_F(CrtLocaleTest, SetResetAndTheFlag) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  Environment::ResetCrtLocale();  // nothing was set: nothing changes
  EXPECT_EQ(Current(), "C");
  EXPECT_FALSE(Environment::IsCrtLocaleUtf8());

  // Debian's minimal installation has only C.UTF-8, the last candidate.
  ASSERT_TRUE(Environment::SetCrtLocaleUtf8());
  EXPECT_TRUE(Environment::IsCrtLocaleUtf8());
  const std::string chosen = Current();
  EXPECT_TRUE(chosen == "en_US.utf8" || chosen == "en_GB.utf8" || chosen == "C.UTF-8") << chosen;
  // A repeated call must not take the UTF-8 locale for the one to go back to: the reset below
  // still has to return to "C".
  EXPECT_TRUE(Environment::SetCrtLocaleUtf8());
  EXPECT_EQ(Current(), chosen);

  Environment::ResetCrtLocale();
  EXPECT_EQ(Current(), "C");
  EXPECT_FALSE(Environment::IsCrtLocaleUtf8());
}

// The check reads the current locale's name as well as the flag, and accepts both spellings,
// "UTF-8" and "utf8".
TEST_F(CrtLocaleTest, ALocaleAlreadyInUtf8CountsWithoutTheFlag) {
  struct Row {
    const char* locale;
    bool utf8;
  };
  for (const Row& row : {Row{"C.UTF-8", true}, Row{"C.utf8", true}, Row{"C", false}, Row{"POSIX", false}}) {
    SCOPED_TRACE(row.locale);
    ASSERT_NE(std::setlocale(LC_ALL, row.locale), nullptr);
    EXPECT_EQ(Environment::IsCrtLocaleUtf8(), row.utf8);
  }
  // A name ending in "utf8" is kept as it is and only sets the flag.
  ASSERT_NE(std::setlocale(LC_ALL, "C.utf8"), nullptr);
  EXPECT_TRUE(Environment::SetCrtLocaleUtf8());
  EXPECT_EQ(Current(), "C.utf8");
}

}  // namespace
}  // namespace zel
