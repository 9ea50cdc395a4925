#pragma once

// Small process, thread, error-text and file-time helpers that the rest of the agent calls instead of the
// operating system itself. Functions in zel are general; those in zel::windows keep the names of the Windows
// helpers whose roles they play on this host (error texts, a self-closing handle, Windows file times, which
// stored records keep).
//
// None of them throws on an operating-system failure: each reports it through its result as stated. No shared
// state; callable from any thread (the thread-priority functions act on the calling thread only).

#include "foundation/StringHelpers.h"

#include <cstdint>
#include <string>
#include <thread>

namespace boost::posix_time {
class ptime;
}  // namespace boost::posix_time

namespace zel {

// Sets the calling thread's scheduling priority through its nice value: Background 10, Normal 0, High -5; any
// other value counts as Normal. Always returns true: a refused change (a lower nice value than the thread has
// needs CAP_SYS_NICE or RLIMIT_NICE) leaves the thread as it was.
bool SetCurrentThreadPriority(ThreadPriority::Type priority);
// Moves the calling thread to the processor's idle class: it runs only where no other thread wants a processor, and
// any other thread that becomes ready takes the processor from it at once; for work done ahead that nobody waits for
// yet. There is no way back without privilege: only for threads that keep that work to the end. true when the class
// was taken; false when it was refused, and the thread then runs at the lowest nice value, 19, where that is
// allowed.
bool SetCurrentThreadIdle();
// Moves a thread of this process back to the normal scheduling class, its nice value unchanged; true when it was
// allowed (leaving the idle class needs privilege) or the thread was in it already.
bool SetThreadNormal(std::thread& thread);
// The calling thread's nice value read back: negative High, 0 Normal, positive Background; Normal when it
// cannot be read.
ThreadPriority::Type GetCurrentThreadPriority();

// Runs a program with its parameters and waits for it, without a time-out. The command line is split into
// arguments, never given to a shell: white space separates them, and double or single quotes group text that
// holds white space (the quotes are removed; there are no escapes). The first argument is the program: with a
// "/" it is a path (made absolute, and its folder becomes the child's working directory); without one it is
// looked up in PATH and the child keeps the caller's working directory. The child reads /dev/null, shares the
// caller's standard output and error, and starts with every signal unblocked and at its default action.
// Logs "executing: <program> with params: <parameters or <null>>" at DEBUG. Returns:
//   0                  an empty command line
//   -1639              no program (only white space, an empty or unterminated quote)
//   -errno             the program could not be started (-2: not found, -13: not executable, ...)
//   0                  the exit code could not be determined (logged at INFO)
//   the exit code      otherwise; a program killed by a signal gives 128 + the signal number
int ExecuteScript(const std::string& commandLine);

namespace windows {

// The result ExecuteScript gives for a command line without a program (Windows' ERROR_INVALID_COMMAND_LINE).
constexpr int kInvalidCommandLine = 1639;

// The system's text for an errno value; "Unknown Error" for a value the system has no text for.
std::string GetErrorMessage(int errorCode);
// The text of the calling thread's current errno.
std::string GetLastErrorMessage();

// Owns one file descriptor and closes it when destroyed. Not copyable. Never throws.
class ScopedHandle {
 public:
  static constexpr int kInvalidHandle = -1;

  explicit ScopedHandle(int handle = kInvalidHandle) noexcept : mHandle(handle) {}
  ~ScopedHandle() { Close(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  int Get() const noexcept { return mHandle; }
  bool IsValid() const noexcept { return mHandle != kInvalidHandle; }
  // Closes the descriptor unless it is invalid and makes it invalid; a second close does nothing. A failing
  // close has still released the descriptor on Linux, so it is not retried.
  void Close() noexcept;

 private:
  int mHandle;
};

// A Windows file time: 100-nanosecond ticks since 1601-01-01 00:00:00 UTC, as one 64-bit value.
using FileTime = std::uint64_t;
constexpr std::uint64_t kFileTimeTicksPerSecond = 10'000'000;
// Ticks from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kFileTimeUnixEpoch = 116'444'736'000'000'000;

// ticks = seconds * 10,000,000 + 116,444,736,000,000,000 over the full 64-bit second count (no 2038 limit).
// The arithmetic wraps modulo 2^64 instead of overflowing; in range are the seconds whose file time fits 64 bits
// (about 29,000 years either side of 1601).
constexpr void UnixTimeToFileTime(std::int64_t unixTime, FileTime& fileTime) {
  fileTime = static_cast<std::uint64_t>(unixTime) * kFileTimeTicksPerSecond + kFileTimeUnixEpoch;
}
// The whole seconds of the UTC time (zel::ToTimeT, truncated toward zero) as a file time.
void PtimeToFileTime(const boost::posix_time::ptime& time, FileTime& fileTime);
// (ticks - 116,444,736,000,000,000) / 10,000,000 in signed 64-bit arithmetic, truncating toward zero.
constexpr std::int64_t FileTimeToUnixTime(FileTime fileTime) {
  return static_cast<std::int64_t>(fileTime - kFileTimeUnixEpoch) / static_cast<std::int64_t>(kFileTimeTicksPerSecond);
}

}  // namespace windows
}  // namespace zel
