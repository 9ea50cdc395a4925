#pragma once

// Test support of the program's tests: what the code under test writes to std::cout and std::cerr, answers for
// its console prompts, and a run of a program in a child process (no shell) with its output and exit status.

#include "program/IdentitySignIn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zel::test {

// Collects std::cout and std::cerr for the life of the object.
class CapturedOutput {
 public:
  CapturedOutput() : mOut(std::cout.rdbuf(mOutText.rdbuf())), mErr(std::cerr.rdbuf(mErrText.rdbuf())) {}
  ~CapturedOutput() {
    std::cout.rdbuf(mOut);
    std::cerr.rdbuf(mErr);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::string Out() const { return mOutText.str(); }
  std::string Err() const { return mErrText.str(); }

 private:
  std::ostringstream mOutText;
  std::ostringstream mErrText;
  std::streambuf* mOut;
  std::streambuf* mErr;
};

// Answers the console prompts in order and records them ("Username: ", "Password: ", ...). An unexpected prompt
// (no answer left) fails the test and is answered as at the end of input.
class ScriptedPrompts {
 public:
  explicit ScriptedPrompts(std::vector<std::string> answers = {}) : mAnswers(answers.begin(), answers.end()) {
    SetInputPrompter([this](int mode, const std::string& prompt, std::string& answer) {
      std::lock_guard<std::mutex> lock(mMutex);
      mPrompts.push_back(prompt);
      mModes.push_back(mode);
      if (mAnswers.empty()) {
        ADD_FAILURE() << "unexpected prompt: " << prompt;
        answer.clear();
        return false;
      }
      answer = mAnswers.front();
      mAnswers.pop_front();
      return true;
    });
  }
  ~ScriptedPrompts() { SetInputPrompter({}); }
  ScriptedPrompts(const ScriptedPrompts&) = delete;
  ScriptedPrompts& operator=(const ScriptedPrompts&) = delete;

  std::vector<std::string> Prompts() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPrompts;
  }
  std::vector<int> Modes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mModes;
  }

 private:
  mutable std::mutex mMutex;
  std::deque<std::string> mAnswers;
  std::vector<std::string> mPrompts;
  std::vector<int> mModes;
};

struct ProcessResult {
  int exitCode = -1;  // -1: did not end normally
  std::string out;    // at most kMaxProcessOutput bytes kept
  std::string err;
  bool timedOut = false;  // killed at the deadline
};

// What a child may take and write before it counts as running away (a prompt asked for ever, say).
inline constexpr std::chrono::seconds kProcessDeadline{120};
inline constexpr std::size_t kMaxProcessOutput = 1 << 20;

// Runs argv in a child process with the environment of this one plus (or, for nullopt, minus) the variables
// given, input as its standard input, and waits for it. A child still running at the deadline, or that wrote more
// than kMaxProcessOutput bytes, is killed.
inline ProcessResult RunProcess(const std::vector<std::string>& argv,
                                const std::map<std::string, std::optional<std::string>>& variables = {},
                                const std::string& input = std::string()) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) {
      environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  for (const auto& [name, value] : variables) {
    if (value) {
      environment[name] = *value;
    } else {
      environment.erase(name);
    }
  }
  std::vector<std::string> environmentTexts;
  for (const auto& [name, value] : environment) {
    environmentTexts.push_back(name + "=" + value);
  }
  std::vector<char*> environmentPointers;
  for (std::string& text : environmentTexts) {
    environmentPointers.push_back(text.data());
  }
  environmentPointers.push_back(nullptr);
  std::vector<std::string> arguments = argv;
  std::vector<char*> argumentPointers;
  for (std::string& argument : arguments) {
    argumentPointers.push_back(argument.data());
  }
  argumentPointers.push_back(nullptr);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, argumentPointers[0], &actions, &attributes, argumentPointers.data(),
                                    environmentPointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv.front());
  }
  // Small inputs fit the pipe; closing it is the end of input.
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
    ADD_FAILURE() << "cannot write the child's input";
  }
  ::close(in[1]);

  ProcessResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  const auto deadline = std::chrono::steady_clock::now() + kProcessDeadline;
  bool killed = false;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!killed && (left.count() <= 0 || result.out.size() + result.err.size() > kMaxProcessOutput)) {
      ::kill(child, SIGKILL);
      killed = true;
      result.timedOut = true;
    }
    const int ready = ::poll(fds, 2, killed ? -1 : static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
    if (ready == 0) {
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        std::string& text = i == 0 ? result.out : result.err;
        if (text.size() < kMaxProcessOutput) {
          text.append(buffer, static_cast<std::size_t>(got));
        }
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string ReadFileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace zel::test
