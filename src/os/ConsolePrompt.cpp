#include "os/ConsolePrompt.h"

#include <cstdio>
#include <iostream>

#include <unistd.h>

namespace zel {
namespace {

constexpr char kBackspace = 8;
constexpr char kLineFeed = 10;
constexpr char kCarriageReturn = 13;
constexpr char kDelete = 127;

}  // namespace

namespace detail {

bool CollectTypedAnswer(int mode, const std::function<bool(char&)>& readKey,
                        const std::function<void(const std::string&)>& write, std::string& answer) {
  std::string typed;
  bool anyKey = false;
  while (typed.size() < kMaxPromptAnswer) {
    char key = 0;
    if (!readKey(key)) {
      break;
    }
    anyKey = true;
    if (mode == PromptMode::Hidden && (key == kCarriageReturn || key == kLineFeed)) {
      // The terminal echoes nothing in this mode, so the line end the user pressed is drawn here.
      write("\n");
      break;
    }
    if (mode != PromptMode::Hidden && key == kLineFeed) {
      break;
    }
    if (key == kBackspace || key == kDelete) {
      if (!typed.empty()) {
        typed.pop_back();
        write("\b \b");
      }
      continue;
    }
    typed += key;
    if (mode == PromptMode::Hidden) {
      write("*");
    }
  }
  answer = typed;
  return anyKey;
}

}  // namespace detail

bool PromptForInput(int mode, const std::string& prompt, std::string& answer) {
  // Text the program wrote through the C and C++ streams must reach the screen before the question.
  std::cout.flush();
  std::fflush(stdout);
  return PromptForInput(mode, prompt, answer, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace zel
