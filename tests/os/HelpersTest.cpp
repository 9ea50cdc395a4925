/*
 * Runs the process, thread, error, descriptor and time helpers against the live system instead of
 * fakes. Scripts are written to a temporary folder, run as real child processes, and judged by the
 * returned code, the file they leave behind and the captured log lines. Nice values and signal
 * masks belong to a thread, so those tests either work on short-lived threads or put the old state
 * back before checking the result. Most cases sit in tables whose row name is traced into a
 * failure.
 */
#include "os/Helpers.h"

#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
namespace bpt = boost::posix_time;
using test::LogCapture;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteScript(const fs::path& path, const std::string& body, fs::perms perms) {
  // The unnamed stream closes the file at the end of this statement. Linux refuses to execute a
  // file that is still open for writing, so it must not stay open until the script runs.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, perms);
}

TEST(HelpersTest, ExecuteScriptResults) {
  TempFolder dir("HelpersTest");
  const fs::path notExecutable = dir.Get() / "plain.sh";
  // Without an execute bit the start fails with EACCES, even when the tests run as root.
  WriteScript(notExecutable, "exit 0\n", fs::perms::owner_read | fs::perms::owner_write);
  struct Row {
    const char* name;
    std::string commandLine;
    int result;
  };
  // Results of 0 and above come from a child: its exit code, or 128 plus the signal number, so
  // SIGTERM (15) gives 143. Negative results mean that nothing ran: -1639 for a command line
  // without a usable program or with an open quote, otherwise the negated errno, such as -2 for
  // ENOENT. A wholly empty line counts as success, unlike one with only blanks.
  const std::vector<Row> rows = {
      {"empty", "", 0},
      {"white space only", " \t ", -1639},
      {"empty program", "\"\" -x", -1639},
      {"unterminated quote", "sh -c \"exit 1", -1639},
      {"success found in PATH", "true", 0},
      {"exit code, double quotes", "/bin/sh -c \"exit 7\"", 7},
      {"exit code, single quotes, blanks around", "  sh -c 'exit 3'  ", 3},
      {"killed by a signal", "sh -c 'kill -TERM $$'", 128 + SIGTERM},
      {"program missing", "/nonexistent/program arg", -ENOENT},
      {"program missing from PATH", "no-such-program-here", -ENOENT},
      {"not executable", notExecutable.string(), -EACCES},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ExecuteScript(row.commandLine), row.result);
  }
}

TEST(HelpersTest, ExecuteScriptPassesArgumentsWithoutAShell) {
  TempFolder dir("HelpersTest");
  const fs::path out = dir.Get() / "out.txt";
  const fs::path script = dir.Get() / "args.sh";
  // The script ends each argument with a bar, which makes inner blanks and empty arguments
  // visible, then adds its working directory. Exit code 9 shows that it ran to its end.
  WriteScript(
      script,
      "for a in \"$@\"; do printf '%s|' \"$a\"; done > '" + out.string() + "'\npwd >> '" + out.string() + "'\nexit 9\n",
      fs::perms::owner_all);
  // Relative to the caller's folder: still found, although the child starts in the script's folder.
  const std::string program = fs::relative(script, fs::current_path()).string();
  // A slash in the name keeps the program out of the PATH search; without one this would test
  // another way of finding it.
  ASSERT_NE(program.find('/'), std::string::npos);
  // Seven arguments: quotes group words and vanish, while the variable, the star and the backticks
  // must arrive as typed because no shell expands them.
  const std::string params = "\"a  b\" 'c;d' $HOME * `id` \"it's\" ''";

  LogCapture capture;
  EXPECT_EQ(ExecuteScript(program + "   " + params + " "), 9);
  // The two bars after "it's" are the empty last argument. The folder is compared in canonical
  // form because the temporary folder may be reached through a symbolic link.
  EXPECT_EQ(ReadFile(out), "a  b|c;d|$HOME|*|`id`|it's||" + fs::canonical(dir.Get()).string() + "\n");
  const auto debug = capture.Messages("DEBUG");
  // The log shows the program joined to the caller's folder, with any ".." left in, and the
  // parameters with their quotes but without the surrounding blanks.
  const std::string ran = (fs::current_path() / program).string();
  EXPECT_NE(std::find(debug.begin(), debug.end(), "executing: " + ran + " with params: " + params), debug.end());

  EXPECT_EQ(ExecuteScript("true"), 0);
  const auto later = capture.Messages("DEBUG");
  EXPECT_EQ(later.back(), "executing: true with params: <null>");
}

TEST(HelpersTest, ExecuteScriptChildStartsWithSignalsUnblocked) {
  // The agent blocks its signals for a sigwait thread; a child that inherited the mask would survive this kill.
  sigset_t term;
  sigset_t old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  // If the child kept the mask, the signal would stay pending and the script would go on to return
  // 0.
  const int result = ExecuteScript("sh -c 'kill -TERM $$; exit 0'");
  // Restored before the check, so that later tests do not run with SIGTERM blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(result, 128 + SIGTERM);
}

TEST(HelpersTest, ThreadPriorityOfTheCallingThreadOnly) {
  // A nice value of -1 looks like the error return of getpriority, so only an errno cleared
  // beforehand can tell them apart.
  errno = 0;
  const int mainNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  ASSERT_EQ(errno, 0);
  // The table holds absolute nice values that assume a start from 0.
  if (mainNice != 0) {
    GTEST_SKIP() << "the test runs at nice " << mainNice;
  }
  bool mayRaise = false;
  // Tries a raise on a throwaway thread. On Linux a nice value set by thread id applies to that
  // thread alone, so the main thread keeps its own.
  std::thread([&] { mayRaise = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), mainNice - 1) == 0; }).join();

  struct Row {
    const char* name;
    ThreadPriority::Type set;
    ThreadPriority::Type expected;
    int nice;
    bool needsPrivilege;  // a lower nice value than the thread has
  };
  // In order, on one fresh thread (nice 0): raising needs CAP_SYS_NICE, lowering never does.
  const std::vector<Row> rows = {
      {"high", ThreadPriority::High, ThreadPriority::High, -5, true},
      {"other value counts as normal", static_cast<ThreadPriority::Type>(7), ThreadPriority::Normal, 0, false},
      {"background", ThreadPriority::Background, ThreadPriority::Background, 10, false},
      {"normal again", ThreadPriority::Normal, ThreadPriority::Normal, 0, true},
  };
  // The rows depend on each other: "normal again" goes from nice 10 to 0, which is a raise, while
  // the row for value 7 starts at -5 or 0 and needs no privilege.
  std::thread([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const ThreadPriority::Type before = GetCurrentThreadPriority();
      // The setter reports success even when the system refuses the raise; only the unchanged
      // priority shows the refusal.
      EXPECT_TRUE(SetCurrentThreadPriority(row.set));
      if (row.needsPrivilege && !mayRaise) {
        EXPECT_EQ(GetCurrentThreadPriority(), before);
        continue;
      }
      EXPECT_EQ(GetCurrentThreadPriority(), row.expected);
      EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), row.nice);
    }
  }).join();
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), mainNice);
}

TEST(HelpersTest, ErrorMessages) {
  const std::vector<std::pair<int, std::string>> rows = {
      {0, "Success"},
      {ENOENT, "No such file or directory"},
      {EWOULDBLOCK, "Resource temporarily unavailable"},
      {99999, "Unknown Error"},
      {-1, "Unknown Error"},
  };
  for (const auto& [code, text] : rows) {
    SCOPED_TRACE(code);
    EXPECT_EQ(windows::GetErrorMessage(code), text);
  }
  errno = EBADF;
  EXPECT_EQ(windows::GetLastErrorMessage(), "Bad file descriptor");
}

TEST(HelpersTest, ScopedHandleClosesOnce) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    windows::ScopedHandle handle(fd);
    EXPECT_TRUE(handle.IsValid());
    EXPECT_EQ(handle.Get(), fd);
  }
  errno = 0;
  // Asking for the flags of a closed descriptor fails with EBADF, which proves that the destructor
  // closed it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  windows::ScopedHandle handle(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  handle.Close();
  EXPECT_FALSE(handle.IsValid());
  // A second Close must do nothing, since the number could by then belong to another open file.
  handle.Close();
  EXPECT_EQ(handle.Get(), windows::ScopedHandle::kInvalidHandle);
  EXPECT_FALSE(windows::ScopedHandle().IsValid());
}

TEST(HelpersTest, FileTimesRoundTripOverTheFull64BitRange) {
  struct Row {
    const char* name;
    std::int64_t seconds;
    std::uint64_t ticks;
  };
  // Ticks are 100 ns units counted from 1601: ticks = (seconds + 11,644,473,600) * 10,000,000. For
  // -1 that gives 11,644,473,599 * 10,000,000.
  const std::vector<Row> rows = {
      {"1970", 0, 116'444'736'000'000'000},
      {"one second before 1970", -1, 116'444'735'990'000'000},
      {"1601, the origin", -11'644'473'600, 0},
      // Past the 32-bit second counter: no truncation.
      {"2038 overflow of 32 bits", 2'147'483'648, 137'919'572'480'000'000},
      {"2100", 4'102'444'800, 157'469'184'000'000'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts at 1 so that the 1601 row, whose answer is 0, proves that the output was written.
    windows::FileTime fileTime = 1;
    windows::UnixTimeToFileTime(row.seconds, fileTime);
    EXPECT_EQ(fileTime, row.ticks);
    EXPECT_EQ(windows::FileTimeToUnixTime(row.ticks), row.seconds);
  }
  // Ticks inside a second truncate toward zero, on both sides of 1970.
  EXPECT_EQ(windows::FileTimeToUnixTime(116'444'736'000'000'000 + 9'999'999), 0);
  // Rounding down would give -1 here and -2 on the next line.
  EXPECT_EQ(windows::FileTimeToUnixTime(116'444'736'000'000'000 - 1), 0);
  EXPECT_EQ(windows::FileTimeToUnixTime(116'444'736'000'000'000 - 10'000'001), -1);

  windows::FileTime fileTime = 0;
  // The 900 ms are dropped: the result equals the whole-second value of the "2100" row.
  windows::PtimeToFileTime(bpt::ptime(boost::gregorian::date(2100, 1, 1), bpt::milliseconds(900)), fileTime);
  EXPECT_EQ(fileTime, 157'469'184'000'000'000u);
  windows::PtimeToFileTime(bpt::ptime(boost::gregorian::date(1970, 1, 1)), fileTime);
  EXPECT_EQ(fileTime, 116'444'736'000'000'000u);
}

}  // namespace
}  // namespace zel
