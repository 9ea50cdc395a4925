#include "foundation/ProcessStream.h"

#include "foundation/Checks.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <pthread.h>
#include <sys/wait.h>

namespace zel {
namespace {

// The transfer buffer starts at its inline size and grows to one chunk on the first stream-to-stream read.
constexpr std::uint64_t kTransferReserve = 512;

// A write to a pipe whose reader has gone raises SIGPIPE, which would end the whole agent; the text expects an
// error result instead (as the pipes of the C runtime give elsewhere). While a guard lives, the calling thread
// keeps SIGPIPE pending rather than receiving it, so the write fails with EPIPE; the guard then discards a
// SIGPIPE that arose under it and restores the thread's mask. errno is left as the guarded call set it.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() noexcept {
    sigemptyset(&mSigpipe);
    sigaddset(&mSigpipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    mWasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &mSigpipe, &mOldMask);
  }
  ~ScopedSigpipeBlock() {
    const int savedErrno = errno;
    if (!mWasPending) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec noWait{0, 0};
        while (sigtimedwait(&mSigpipe, nullptr, &noWait) == -1 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &mOldMask, nullptr);
    errno = savedErrno;
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t mSigpipe;
  sigset_t mOldMask;
  bool mWasPending = false;
};

// The command's exit code out of a wait status. A command killed by a signal must not read as success: it gets
// the shell's convention, 128 + the signal number.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return status;
}

}  // namespace

ProcessStream::ProcessStream(ProcessStreamMode::Type mode)
    : BinaryStream(mode == ProcessStreamMode::Read, mode == ProcessStreamMode::Write, false),
      mTransferBuffer(kTransferReserve, MemoryBuffer::kDefaultMaxCapacity, true),
      mMode(mode),
      mPipe(nullptr) {}

ProcessStream::~ProcessStream() {
  // An exception between Execute and Close lands here with the command still running: closing the pipe ends
  // its input (or makes its next write fail) and waiting reaps it, so no child is left behind as a zombie.
  if (mPipe != nullptr) {
    ScopedSigpipeBlock guard;
    pclose(mPipe);
    mPipe = nullptr;
  }
}

void ProcessStream::Execute(const std::string& commandLine) {
  ZEL_ASSERT(mPipe == NULL);
  // "e" makes the pipe's descriptor close-on-exec, so that children started elsewhere in the agent do not
  // inherit it (an inherited write end would keep a Write-mode command from ever seeing the end of its input).
  const char* modeText = nullptr;
  switch (mMode) {
    case ProcessStreamMode::Write:
      modeText = "we";
      break;
    case ProcessStreamMode::Read:
      modeText = "re";
      break;
    default:
      ZEL_ASSERT(false);
  }
  mCommand = commandLine;
  mPipe = popen(mCommand.c_str(), modeText);
  if (mPipe == nullptr) {
    ZEL_THROW(ExCode::ProcessStream, "Process stream creation failed");
  }
}

int ProcessStream::Close() {
  if (mPipe == nullptr) {
    return 0;
  }
  ScopedSigpipeBlock guard;
  if (std::fflush(mPipe) != 0) {
    ZEL_THROW(ExCode::ProcessStream, "Error flushing stream");
  }
  // pclose releases the stream whatever it returns: forget it first, so that the destructor never closes it twice.
  std::FILE* pipe = mPipe;
  mPipe = nullptr;
  const int status = pclose(pipe);
  if (status == -1) {
    if (errno == ECHILD) {
      ZEL_THROW(ExCode::ProcessStream, "Error getting process exit status");
    }
    return -1;
  }
  return ExitCodeOf(status);
}

void ProcessStream::CheckState(ProcessStreamMode::Type mode) {
  ZEL_ASSERT_EQ(mode, mMode);
  ZEL_ASSERT(mPipe != NULL);
}

std::uint64_t ProcessStream::ReadFromPipe(unsigned char* destination, std::uint64_t count) {
  const std::size_t bytesRead = std::fread(destination, 1, count, mPipe);
  if (bytesRead < count) {
    if (std::feof(mPipe) != 0) {
      ZEL_LOG_DEBUG("Reached EOF in stream");
    } else if (std::ferror(mPipe) != 0) {
      ZEL_THROW(ExCode::ProcessStream, "Process stream error");
    }
  }
  return bytesRead;
}

void ProcessStream::WriteToPipe(const unsigned char* source, std::uint64_t count) {
  ScopedSigpipeBlock guard;
  const std::size_t written = std::fwrite(source, 1, count, mPipe);
  if (written < count && std::ferror(mPipe) != 0) {
    std::clearerr(mPipe);
    ZEL_THROW(ExCode::ProcessStream, "Process stream error");
  }
}

std::uint64_t ProcessStream::PerformRead(void* buffer, std::uint64_t, std::uint64_t offset, std::uint64_t count) {
  CheckState(ProcessStreamMode::Read);
  return ReadFromPipe(static_cast<unsigned char*>(buffer) + offset, count);
}

std::uint64_t ProcessStream::PerformRead(BinaryStream& destination, std::uint64_t count) {
  CheckState(ProcessStreamMode::Read);
  const std::uint64_t chunk = std::min(count, kTransferChunk);
  const std::uint64_t bytesRead = PerformRead(mTransferBuffer, 0, chunk);
  destination.Write(mTransferBuffer, 0, bytesRead);
  return bytesRead;
}

std::uint64_t ProcessStream::PerformRead(MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) {
  CheckState(ProcessStreamMode::Read);
  unsigned char* room = buffer.RawData(count, offset);
  return ReadFromPipe(room, count);
}

void ProcessStream::PerformWrite(const void* buffer, std::uint64_t, std::uint64_t offset, std::uint64_t count) {
  CheckState(ProcessStreamMode::Write);
  WriteToPipe(static_cast<const unsigned char*>(buffer) + offset, count);
}

void ProcessStream::PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) {
  CheckState(ProcessStreamMode::Write);
  WriteToPipe(buffer.RawDataConst(count, offset), count);
}

void ProcessStream::PerformReset() {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

}  // namespace zel
