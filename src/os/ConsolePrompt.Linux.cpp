#include "os/ConsolePrompt.h"

#include <cerrno>

#include <termios.h>
#include <unistd.h>

namespace zel {
namespace {

// Writes everything, resuming after signals; a screen that cannot be written to does not stop the answer.
void WriteAll(int output, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(output, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    done += static_cast<std::size_t>(written);
  }
}

// One byte; false at the end of input or on a read error.
bool ReadByte(int input, char& byte) {
  for (;;) {
    const ssize_t got = ::read(input, &byte, 1);
    if (got == 1) {
      return true;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return false;
  }
}

// One line, read byte by byte so that the next line stays for the next question. ended: the input ended before
// anything of the line came.
std::string ReadLine(int input, bool& ended) {
  std::string line;
  char byte = 0;
  bool any = false;
  while (ReadByte(input, byte)) {
    any = true;
    if (byte == '\n') {
      break;
    }
    line += byte;
  }
  ended = !any;
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

}  // namespace

ScopedTerminalMode::ScopedTerminalMode(int terminal, bool echo, bool lineInput) : mTerminal(terminal) {
  auto saved = std::make_unique<termios>();
  if (::tcgetattr(terminal, saved.get()) != 0) {
    return;
  }
  termios changed = *saved;
  if (echo) {
    changed.c_lflag |= ECHO;
  } else {
    changed.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  }
  if (lineInput) {
    changed.c_lflag |= ICANON;
  } else {
    changed.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    // One key at a time, waiting as long as it takes.
    changed.c_cc[VMIN] = 1;
    changed.c_cc[VTIME] = 0;
  }
  if (::tcsetattr(terminal, TCSANOW, &changed) != 0) {
    return;
  }
  mSaved = std::move(saved);
}

ScopedTerminalMode::~ScopedTerminalMode() {
  if (mSaved != nullptr) {
    while (::tcsetattr(mTerminal, TCSANOW, mSaved.get()) != 0 && errno == EINTR) {
    }
  }
}

bool PromptForInput(int mode, const std::string& prompt, std::string& answer, int input, int output) {
  if (::isatty(input) != 1) {
    WriteAll(output, prompt);
    bool ended = false;
    answer = ReadLine(input, ended);
    return !ended;
  }

  // Echoed answers keep the terminal as it is: it echoes and edits the line itself. Hidden answers are read key by
  // key without echo; the mode is set before the question appears, so nothing typed after it is ever echoed.
  std::unique_ptr<ScopedTerminalMode> hidden;
  if (mode == PromptMode::Hidden) {
    hidden = std::make_unique<ScopedTerminalMode>(input, false, false);
  }
  WriteAll(output, prompt);
  return detail::CollectTypedAnswer(
      mode, [input](char& key) { return ReadByte(input, key); },
      [output](const std::string& text) { WriteAll(output, text); }, answer);
}

}  // namespace zel
