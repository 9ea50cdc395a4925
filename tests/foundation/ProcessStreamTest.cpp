/*
 * Runs real shell commands through ProcessStream and checks the bytes that pass the pipe, the exit
 * code that Close returns and the errors raised on misuse. A stream is built for one direction,
 * then goes through Execute, Read or Write, and Close, after which it can run another command. The
 * later tests look at effects on the whole process: a broken pipe's signal, descriptors leaking
 * into other children, and children left unreaped. They depend on a POSIX shell and on Linux's
 * /proc.
 */
#include "foundation/ProcessStream.h"

#include "foundation/Exception.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::ExpectError;
using test::LogCapture;
using test::TempFolder;

constexpr std::uint64_t kMax = MemoryBuffer::kDefaultMaxCapacity;

// The callers' way: one read of one buffer, lock it to what came, close and judge by the exit code.
struct RunResult {
  std::string output;
  int exitCode;
};

// Reads just once, so it suits only commands whose output fits the buffer's capacity; anything
// beyond that would stay unread. Close comes last because it ends the command and yields its exit
// code.
RunResult RunOnce(const std::string& command) {
  ProcessStream stream(ProcessStreamMode::Read);
  stream.Execute(command);
  MemoryBuffer buffer(512, kMax, true);
  const std::uint64_t bytesRead = stream.Read(buffer, buffer.GetCapacity());
  buffer.Lock(bytesRead, 0);
  const int exitCode = stream.Close();
  return {buffer.ToString(), exitCode};
}

// Gives an empty string for a file that can't be opened, so a missing file shows up as a failed
// comparison in the caller.
std::string ReadFile(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ProcessStreamTest, OutputAndExitCode) {
  struct Row {
    const char* name;
    const char* command;
    std::string output;
    int exitCode;
  };
  // A death by signal is reported as a shell would do it, 128 plus the signal number, so SIGTERM
  // (15) gives 143. The 127 comes from the shell itself when it can't find the program.
  const std::vector<Row> rows = {
      {"success", "printf 'hello\\nworld'", "hello\nworld", 0},
      {"no output", "true", "", 0},
      {"exit 3", "exit 3", "", 3},
      {"output then failure", "printf partial; exit 3", "partial", 3},
      // Killed by a signal: a failure, never 0.
      {"killed by a signal", "printf x; kill -TERM $$", "x", 128 + SIGTERM},
      {"unknown program", "/nonexistent/program 2>/dev/null", "", 127},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RunResult result = RunOnce(row.command);
    EXPECT_EQ(result.output, row.output);
    EXPECT_EQ(result.exitCode, row.exitCode);
  }
}

TEST(ProcessStreamTest, EmptyOutputReadsZeroAndLogsTheEnd) {
  LogCapture capture;
  ProcessStream stream(ProcessStreamMode::Read);
  stream.Execute("true");
  unsigned char raw[16];
  EXPECT_EQ(stream.Read(raw, sizeof raw, 0, sizeof raw), 0u);
  EXPECT_EQ(stream.Close(), 0);
  const auto debug = capture.Messages("DEBUG");
  // Looks for the message among all debug messages, so that others logged along the way don't
  // matter.
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Reached EOF in stream"), debug.end());
}

TEST(ProcessStreamTest, ReadsIntoAnotherStreamInChunksOfAtMost4096) {
  ProcessStream stream(ProcessStreamMode::Read);
  // 1,000 lines of ten bytes.
  stream.Execute("yes abcdefghi | head -n 1000");
  MemoryBuffer target(512, kMax, true);
  MemoryStream destination(target);
  std::vector<std::uint64_t> sizes;
  for (;;) {
    // Each call asks for more than a chunk. The 10,000 bytes arrive as 4096 + 4096 + 1808, and the
    // final 0 marks the end. The sizes are compared exactly, so a call has to gather a full chunk
    // even when the pipe delivers it in smaller pieces.
    const std::uint64_t moved = stream.Read(destination, 10000);
    sizes.push_back(moved);
    if (moved == 0) {
      break;
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{4096, 4096, 1808, 0}));
  EXPECT_EQ(stream.Close(), 0);
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    expected += "abcdefghi\n";
  }
  EXPECT_EQ(destination.GetBufferAsString(), expected);
}

TEST(ProcessStreamTest, ReadsAtAnOffsetAndStopsEarly) {
  ProcessStream stream(ProcessStreamMode::Read);
  // Endless output: closing the pipe early ends the command (SIGPIPE), and Close still waits for it.
  stream.Execute("yes");
  MemoryBuffer buffer(512, kMax, true);
  buffer.Write(std::string("> "));
  // Offset 2 skips the "> " already in the buffer, and 6 bytes are three lines of "y". The buffer
  // is then locked to 2 + 6 = 8.
  EXPECT_EQ(stream.Read(buffer, 2, 6), 6u);
  buffer.Lock(8, 0);
  EXPECT_EQ(buffer.ToString(), "> y\ny\ny\n");
  // SIGPIPE is 13, so this is 141, whether the shell runs yes as a child or is replaced by it.
  EXPECT_EQ(stream.Close(), 128 + SIGPIPE);
}

TEST(ProcessStreamTest, RunsOneCommandAfterAnother) {
  ProcessStream stream(ProcessStreamMode::Read);
  EXPECT_EQ(stream.Close(), 0);  // never ran
  stream.Execute("exit 4");
  {
    LogCapture capture;
    // The second Execute is refused while the first command is still open, and must not disturb
    // it: the Close below still returns the first command's 4.
    ExpectError([&] { stream.Execute("true"); }, ExCode::AssertFailed, "mPipe == NULL");
    EXPECT_EQ(capture.Messages("ERROR"), std::vector<std::string>{"Assert failed! mPipe == NULL"});
  }
  EXPECT_EQ(stream.Close(), 4);
  EXPECT_EQ(stream.Close(), 0);  // closed already
  stream.Execute("printf again");
  MemoryBuffer buffer(512, kMax, true);
  buffer.Lock(stream.Read(buffer, 64), 0);
  EXPECT_EQ(buffer.ToString(), "again");
  EXPECT_EQ(stream.Close(), 0);
}

TEST(ProcessStreamTest, CapabilitiesAndMisuse) {
  struct Row {
    const char* name;
    ProcessStreamMode::Type mode;
    std::function<void(ProcessStream&)> action;
    ExCode::Type code;
    std::string message;
  };
  const auto readBuffer = [](ProcessStream& s) {
    MemoryBuffer buffer(512, kMax, true);
    s.Read(buffer, 16);
  };
  const auto writeRaw = [](ProcessStream& s) {
    const char text[] = "x";
    s.Write(text, 1, 1);
  };
  // No row has a command running, yet reading from a write stream reports "CanRead()" and not the
  // missing pipe: the direction is checked before the pipe.
  const std::vector<Row> rows = {
      {"read from a write stream", ProcessStreamMode::Write, readBuffer, ExCode::AssertFailed, "CanRead()"},
      {"write to a read stream", ProcessStreamMode::Read, writeRaw, ExCode::AssertFailed, "CanWrite()"},
      {"read without a command", ProcessStreamMode::Read, readBuffer, ExCode::AssertFailed, "mPipe != NULL"},
      {"write without a command", ProcessStreamMode::Write, writeRaw, ExCode::AssertFailed, "mPipe != NULL"},
      {"state in the other direction", ProcessStreamMode::Read,
       [](ProcessStream& s) { s.CheckState(ProcessStreamMode::Write); }, ExCode::AssertFailed, "mode"},
      {"unknown mode", static_cast<ProcessStreamMode::Type>(7), [](ProcessStream& s) { s.Execute("true"); },
       ExCode::AssertFailed, "false"},
      {"seek", ProcessStreamMode::Read, [](ProcessStream& s) { s.Seek(0, SeekOrigin::Begin); }, ExCode::AssertFailed,
       "CanSeek()"},
      {"position", ProcessStreamMode::Read, [](ProcessStream& s) { s.GetPosition(); }, ExCode::AssertFailed,
       "CanSeek()"},
      {"length", ProcessStreamMode::Read, [](ProcessStream& s) { s.GetLength(); }, ExCode::NotSupported, ""},
      {"more data", ProcessStreamMode::Read, [](ProcessStream& s) { s.HasMoreData(); }, ExCode::NotSupported, ""},
      {"reset", ProcessStreamMode::Read, [](ProcessStream& s) { s.Reset(); }, ExCode::NotSupported, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built outside the expectation, so the constructor has to accept even the unknown mode; the
    // error is due only when the action runs.
    ProcessStream stream(row.mode);
    ExpectError([&] { row.action(stream); }, row.code, row.message);
  }

  ProcessStream reader(ProcessStreamMode::Read);
  EXPECT_TRUE(reader.CanRead());
  EXPECT_FALSE(reader.CanWrite());
  EXPECT_FALSE(reader.CanSeek());
  ProcessStream writer(ProcessStreamMode::Write);
  EXPECT_FALSE(writer.CanRead());
  EXPECT_TRUE(writer.CanWrite());
  EXPECT_FALSE(writer.CanSeek());
}

TEST(ProcessStreamTest, ModeMismatchLogsBothValues) {
  LogCapture capture;
  ProcessStream stream(ProcessStreamMode::Read);
  EXPECT_THROW(stream.CheckState(ProcessStreamMode::Write), Exception);
  // The whole list is compared word for word, so a second error line, a new wording or other
  // enumerator values would fail here.
  EXPECT_EQ(capture.Messages("ERROR"), std::vector<std::string>{"Assert failed! mode != mModewith {a = 0, b = 1}"});
}

TEST(ProcessStreamTest, WriteModeFeedsTheCommand) {
  TempFolder dir("ProcessStreamTest");
  const stdfs::path out = dir.Get() / "out.txt";
  ProcessStream stream(ProcessStreamMode::Write);
  stream.Execute("cat > '" + out.string() + "'; exit 5");
  const char raw[] = "..raw|";
  // The arguments after the data are its size, the offset and the count: skipping 2 and taking 4
  // sends "raw|". The same offset and count on "locked" below send "cked".
  stream.Write(raw, sizeof raw - 1, 2, 4);
  const MemoryBuffer locked(std::string("locked"), true, true);
  stream.Write(locked, 2, 4);
  stream << static_cast<unsigned char>('!');
  // Close must come before the file is read: cat stops only when its input ends, and Close waits
  // for the command to finish.
  EXPECT_EQ(stream.Close(), 5);
  EXPECT_EQ(ReadFile(out), "raw|cked!");
}

TEST(ProcessStreamTest, WritingToAFinishedCommandFailsWithoutEndingTheProcess) {
  ProcessStream stream(ProcessStreamMode::Write);
  // The command never reads: once it is gone the write meets a pipe without reader (EPIPE, not SIGPIPE).
  stream.Execute("exit 0");
  // One MiB is far more than a Linux pipe holds by default (64 KiB), so the write can't finish
  // into the pipe's own buffer before the command is gone. A short text could slip in and succeed.
  const std::string big(1 << 20, 'x');
  ExpectError([&] { stream.Write(big.data(), big.size(), big.size()); }, ExCode::ProcessStream, "Process stream error");
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE that was merely blocked during the write would still be pending here and could end
  // the process once unblocked.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  // The destructor flushes what is left into the same broken pipe.
}

// Pipes read as "pipe:[inode]", so the same pipe can be recognised from another process. A link
// that can't be read gives an empty string instead of an exception.
std::vector<std::string> DescriptorTargets(const std::string& folder) {
  std::vector<std::string> targets;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    std::error_code error;
    targets.push_back(stdfs::read_symlink(entry.path(), error).string());
  }
  return targets;
}

TEST(ProcessStreamTest, PipeIsNotInheritedByOtherChildren) {
  TempFolder dir("ProcessStreamTest");
  const stdfs::path listing = dir.Get() / "fds.txt";
  // Pipes the test process already holds, such as a redirected output, must not be taken for the
  // stream's own.
  const std::vector<std::string> before = DescriptorTargets("/proc/self/fd");
  ProcessStream stream(ProcessStreamMode::Write);
  stream.Execute("exec cat > /dev/null");
  std::string pipe;
  for (const std::string& target : DescriptorTargets("/proc/self/fd")) {
    if (target.rfind("pipe:", 0) == 0 && std::find(before.begin(), before.end(), target) == before.end()) {
      pipe = target;
    }
  }
  // An empty name would be found in any listing, and the check below would then wrongly report an
  // inherited pipe.
  ASSERT_FALSE(pipe.empty());
  // Another child started meanwhile: an inherited write end would keep cat from ever seeing the end of its input.
  ASSERT_EQ(std::system(("ls -l /proc/$$/fd/ > '" + listing.string() + "' 2>/dev/null; exit 0").c_str()), 0);
  const std::string inherited = ReadFile(listing);
  // The command above hides a failing ls behind "exit 0"; without an entry in the listing the next
  // check would pass for nothing.
  EXPECT_NE(inherited.find(" -> "), std::string::npos);
  EXPECT_EQ(inherited.find(pipe), std::string::npos) << inherited;
  EXPECT_EQ(stream.Close(), 0);
}

// The shell's process id, printed by the command itself, and what remains of it after the stream is gone.
TEST(ProcessStreamTest, DestructorClosesThePipeAndReapsTheCommand) {
  TempFolder dir("ProcessStreamTest");
  const stdfs::path pidFile = dir.Get() / "pid";
  struct Row {
    const char* name;
    ProcessStreamMode::Type mode;
    std::string command;
  };
  // Where the command goes on running, exec puts yes or cat in the shell's place under the same
  // process id, so the printed id names the process that the destructor has to wait for.
  const std::vector<Row> rows = {
      {"finished command", ProcessStreamMode::Read, "echo $$"},
      {"command still writing", ProcessStreamMode::Read, "echo $$; exec yes"},
      {"command still reading", ProcessStreamMode::Write, "echo $$ > '" + pidFile.string() + "'; exec cat > /dev/null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pid_t pid = 0;
    {
      ProcessStream stream(row.mode);
      stream.Execute(row.command);
      if (row.mode == ProcessStreamMode::Read) {
        MemoryBuffer buffer(512, kMax, true);
        // The 64 bytes may hold output of yes after the id; the extraction below stops at the
        // first line end.
        buffer.Lock(stream.Read(buffer, 64), 0);
        std::istringstream(buffer.ToString()) >> pid;
      }
      // Leaves the scope as an exception would: without Close.
    }
    // Read only after the destructor has waited for the command; inside the scope the shell might
    // not have written its id yet.
    if (row.mode == ProcessStreamMode::Write) {
      std::istringstream(ReadFile(pidFile)) >> pid;
    }
    // With 0, waitpid would ask about any child of the process group instead of this one.
    ASSERT_GT(pid, 0);
    int status = 0;
    errno = 0;
    // ECHILD means the child has already been waited for. A zombie would return its id here, and a
    // child still running would return 0.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

}  // namespace
}  // namespace zel
