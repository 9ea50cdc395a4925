#include "os/Helpers.h"

#include "foundation/Checks.h"
#include "foundation/TimeHelpers.h"

#include <boost/format.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zel {
namespace {

constexpr int kBackgroundNice = 10;
constexpr int kNormalNice = 0;
constexpr int kHighNice = -5;
constexpr int kIdleNice = 19;

bool IsBlankCharacter(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A command line cut into its arguments, and the text after the program for the log line.
struct CommandLine {
  std::vector<std::string> arguments;
  std::string parameterText;
};

// White space separates arguments; a quote (double or single) groups everything up to its partner, white space
// included, and is dropped. No argument, an empty program or an unterminated quote gives nothing.
std::optional<CommandLine> SplitCommandLine(const std::string& text) {
  CommandLine result;
  std::string current;
  bool inArgument = false;
  char quote = '\0';
  std::size_t programEnd = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != '\0') {
      if (c == quote) {
        quote = '\0';
      } else {
        current += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      inArgument = true;
    } else if (IsBlankCharacter(c)) {
      if (inArgument) {
        result.arguments.push_back(current);
        current.clear();
        inArgument = false;
        if (programEnd == std::string::npos) {
          programEnd = i;
        }
      }
    } else {
      current += c;
      inArgument = true;
    }
  }
  if (quote != '\0') {
    return std::nullopt;
  }
  if (inArgument) {
    result.arguments.push_back(current);
  }
  if (result.arguments.empty() || result.arguments.front().empty()) {
    return std::nullopt;
  }
  if (programEnd != std::string::npos) {
    std::size_t first = programEnd;
    std::size_t last = text.size();
    while (first < last && IsBlankCharacter(text[first])) {
      ++first;
    }
    while (last > first && IsBlankCharacter(text[last - 1])) {
      --last;
    }
    result.parameterText = text.substr(first, last - first);
  }
  return result;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  // A killed script must not read as success: the shell's convention, 128 + the signal number.
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return status;
}

// The spawn attributes and file actions of a script's child, released however the spawn ends.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&mActions);
    posix_spawnattr_init(&mAttributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&mActions);
    posix_spawnattr_destroy(&mAttributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or an errno value.
  int Prepare(const std::string& workingDirectory) {
    // The script runs without a console of its own: it must not read the agent's input.
    int rc = posix_spawn_file_actions_addopen(&mActions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && !workingDirectory.empty()) {
      rc = posix_spawn_file_actions_addchdir_np(&mActions, workingDirectory.c_str());
    }
    // The agent blocks its signals for a sigwait thread and may ignore some; a child must not inherit either.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (rc == 0) {
      rc = posix_spawnattr_setsigmask(&mAttributes, &none);
    }
    if (rc == 0) {
      rc = posix_spawnattr_setsigdefault(&mAttributes, &all);
    }
    if (rc == 0) {
      rc = posix_spawnattr_setflags(&mAttributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return rc;
  }

  const posix_spawn_file_actions_t* Actions() const { return &mActions; }
  const posix_spawnattr_t* Attributes() const { return &mAttributes; }

 private:
  posix_spawn_file_actions_t mActions;
  posix_spawnattr_t mAttributes;
};

}  // namespace

bool SetCurrentThreadPriority(ThreadPriority::Type priority) {
  int nice = kNormalNice;
  if (priority == ThreadPriority::Background) {
    nice = kBackgroundNice;
  } else if (priority == ThreadPriority::High) {
    nice = kHighNice;
  }
  // Linux keeps a nice value per thread: naming the thread's id changes only the calling thread.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
  return true;
}

bool SetCurrentThreadIdle() {
  sched_param parameters{};
  parameters.sched_priority = 0;
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &parameters) == 0) {
    return true;
  }
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kIdleNice);
  return false;
}

bool SetThreadNormal(std::thread& thread) {
  sched_param parameters{};
  parameters.sched_priority = 0;
  return pthread_setschedparam(thread.native_handle(), SCHED_OTHER, &parameters) == 0;
}

ThreadPriority::Type GetCurrentThreadPriority() {
  // -1 is a valid nice value: only errno tells a failure apart.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (nice == -1 && errno != 0) {
    return ThreadPriority::Normal;
  }
  if (nice < 0) {
    return ThreadPriority::High;
  }
  return nice == 0 ? ThreadPriority::Normal : ThreadPriority::Background;
}

int ExecuteScript(const std::string& commandLine) {
  if (commandLine.empty()) {
    return 0;
  }
  const std::optional<CommandLine> parsed = SplitCommandLine(commandLine);
  if (!parsed) {
    errno = EINVAL;
    return -windows::kInvalidCommandLine;
  }

  std::string program = parsed->arguments.front();
  std::string workingDirectory;
  if (program.find('/') != std::string::npos) {
    // The child starts in the program's folder, so a relative program path must not be resolved from there.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(program, error);
    if (error) {
      return -error.value();
    }
    program = absolute.string();
    workingDirectory = absolute.parent_path().string();
  }

  ZEL_LOG_DEBUG(boost::format("executing: %1% with params: %2%") % program %
                (parsed->parameterText.empty() ? std::string("<null>") : parsed->parameterText));

  std::vector<std::string> arguments = parsed->arguments;
  arguments.front() = program;
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);

  SpawnSetup setup;
  int rc = setup.Prepare(workingDirectory);
  pid_t pid = -1;
  if (rc == 0) {
    rc = posix_spawnp(&pid, program.c_str(), setup.Actions(), setup.Attributes(), argv.data(), environ);
  }
  if (rc != 0) {
    return -rc;
  }

  int status = 0;
  pid_t waited = -1;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited == -1 && errno == EINTR);
  if (waited != pid) {
    ZEL_LOG_INFO("unable to determine exit code for: " << commandLine);
    return 0;
  }
  return ExitCodeOf(status);
}

namespace windows {

std::string GetErrorMessage(int errorCode) {
  // strerror_r makes up "Unknown error N" for values it has no text for; the callers expect one fixed text.
  if (strerrordesc_np(errorCode) == nullptr) {
    return "Unknown Error";
  }
  char buffer[256];
  // The GNU form: it returns the text, which need not be in the buffer.
  return strerror_r(errorCode, buffer, sizeof buffer);
}

std::string GetLastErrorMessage() {
  return GetErrorMessage(errno);
}

void ScopedHandle::Close() noexcept {
  if (mHandle != kInvalidHandle) {
    ::close(mHandle);
    mHandle = kInvalidHandle;
  }
}

void PtimeToFileTime(const boost::posix_time::ptime& time, FileTime& fileTime) {
  UnixTimeToFileTime(static_cast<std::int64_t>(ToTimeT(time)), fileTime);
}

}  // namespace windows
}  // namespace zel
