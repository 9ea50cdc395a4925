#include "os/ConsolePrompt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace zel {
namespace {

// A bound on how long the test waits for output that must come; it never paces the test.
constexpr int kOutputTimeoutMs = 10000;

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    ASSERT_GT(written, 0) << std::strerror(errno);
    done += static_cast<std::size_t>(written);
  }
}

// Reads from fd until the text read so far ends with expected (returned whole), or fails after the bound.
std::string ReadUntil(int fd, const std::string& expected) {
  std::string got;
  while (got.size() < expected.size() || got.compare(got.size() - expected.size(), expected.size(), expected) != 0) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, kOutputTimeoutMs) != 1) {
      ADD_FAILURE() << "timed out; so far: " << got;
      return got;
    }
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) {
      ADD_FAILURE() << "end of output; so far: " << got;
      return got;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// A pseudo-terminal in its default mode; the slave side is the prompt's terminal, the master side the keyboard
// and the screen.
class Pty {
 public:
  Pty() {
    EXPECT_EQ(::openpty(&mMaster, &mSlave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(::tcgetattr(mSlave, &mOriginal), 0);
  }
  ~Pty() {
    ::close(mMaster);
    ::close(mSlave);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int Master() const { return mMaster; }
  int Slave() const { return mSlave; }

  termios Current() const {
    termios now{};
    EXPECT_EQ(::tcgetattr(mSlave, &now), 0);
    return now;
  }

  void ExpectOriginalMode() const {
    const termios now = Current();
    EXPECT_EQ(now.c_lflag, mOriginal.c_lflag);
    EXPECT_EQ(now.c_iflag, mOriginal.c_iflag);
    EXPECT_EQ(now.c_cc[VMIN], mOriginal.c_cc[VMIN]);
    EXPECT_EQ(now.c_cc[VTIME], mOriginal.c_cc[VTIME]);
  }

  // Runs the prompt on the slave side while the test types keys once the question has appeared; returns the
  // answer and leaves what the screen showed after the question in screen.
  std::string Answer(int mode, const std::string& prompt, const std::string& keys, const std::string& screenEnd,
                     std::string& screen) {
    std::string answer;
    std::thread user([&] { PromptForInput(mode, prompt, answer, mSlave, mSlave); });
    const std::string question = ReadUntil(mMaster, prompt);
    WriteAll(mMaster, keys);
    user.join();
    screen = screenEnd.empty() ? std::string() : ReadUntil(mMaster, screenEnd);
    EXPECT_EQ(question, prompt);
    return answer;
  }

 private:
  int mMaster = -1;
  int mSlave = -1;
  termios mOriginal{};
};

TEST(ConsolePromptTest, HiddenInputAtATerminal) {
  struct Row {
    std::string name;
    std::string keys;
    std::string answer;
    std::string screen;  // what the terminal shows after the question (its output turns "\n" into "\r\n")
  };
  const std::vector<Row> rows = {
      {"backspace then carriage return", "abc\b\r", "ab", "***\b \b\r\n"},
      {"delete then line feed", "abc\x7f\n", "ab", "***\b \b\r\n"},
      {"erasing with nothing typed erases nothing", "\x7fxy\r", "xy", "**\r\n"},
      {"empty answer", "\r", "", "\r\n"},
      {"blanks are kept", " p w \r", " p w ", "*****\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pty pty;
    std::string screen;
    EXPECT_EQ(pty.Answer(PromptMode::Hidden, "Password: ", row.keys, row.screen, screen), row.answer);
    EXPECT_EQ(screen, row.screen);
    pty.ExpectOriginalMode();
  }
}

TEST(ConsolePromptTest, HiddenInputStopsAtTheLimit) {
  Pty pty;
  std::string screen;
  const std::string answer =
      pty.Answer(PromptMode::Hidden, "Passcode: ", std::string(kMaxPromptAnswer + 6, 'k'), "", screen);
  EXPECT_EQ(answer, std::string(kMaxPromptAnswer, 'k'));
  EXPECT_EQ(ReadUntil(pty.Master(), std::string(kMaxPromptAnswer, '*')), std::string(kMaxPromptAnswer, '*'));
  pty.ExpectOriginalMode();
}

TEST(ConsolePromptTest, EchoedInputAtATerminal) {
  Pty pty;
  std::string screen;
  // The terminal itself echoes and edits the line.
  EXPECT_EQ(pty.Answer(PromptMode::Echoed, "User name: ", "bob\n", "bob\r\n", screen), "bob");
  EXPECT_EQ(screen, "bob\r\n");
  pty.ExpectOriginalMode();
  // An answer longer than the limit is cut at it.
  EXPECT_EQ(pty.Answer(PromptMode::Echoed, "Again: ", std::string(kMaxPromptAnswer + 6, 'u') + "\n", "", screen),
            std::string(kMaxPromptAnswer, 'u'));
}

TEST(ConsolePromptTest, TerminalModeIsRestoredWhenAnExceptionPasses) {
  Pty pty;
  try {
    ScopedTerminalMode mode(pty.Slave(), false, false);
    ASSERT_TRUE(mode.IsActive());
    const termios inside = pty.Current();
    EXPECT_EQ(inside.c_lflag & (ECHO | ICANON), 0u);
    EXPECT_EQ(inside.c_cc[VMIN], 1);
    throw std::runtime_error("registration aborted");
  } catch (const std::runtime_error&) {
  }
  pty.ExpectOriginalMode();

  // A descriptor that is no terminal is left alone.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  EXPECT_FALSE(ScopedTerminalMode(pipeEnds[0], false, false).IsActive());
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

TEST(ConsolePromptTest, RedirectedInputGivesOneLinePerQuestion) {
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  WriteAll(input[1], "first line\nsecret\r\n\nlast without end");
  ::close(input[1]);

  struct Row {
    int mode;
    std::string prompt;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {PromptMode::Echoed, "User name: ", "first line"},
      {PromptMode::Hidden, "Password: ", "secret"},
      {PromptMode::Echoed, "Continue? ", ""},
      {PromptMode::Echoed, "Region: ", "last without end"},
      {PromptMode::Hidden, "More: ", ""},
  };
  std::string prompts;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prompt);
    std::string answer = "stale";
    PromptForInput(row.mode, row.prompt, answer, input[0], output[1]);
    EXPECT_EQ(answer, row.answer);
    prompts += row.prompt;
  }
  ::close(output[1]);
  // Nothing but the questions reaches the screen: no "*" and no line ends.
  EXPECT_EQ(ReadUntil(output[0], prompts), prompts);
  ::close(input[0]);
  ::close(output[0]);
}

}  // namespace
}  // namespace zel
