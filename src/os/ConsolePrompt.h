#pragma once

// The console prompt of registration: writes a question and reads the answer typed at the terminal, hidden
// (passwords, passcodes: nothing echoed, a "*" shown per character) or echoed (a user name, a yes-or-no answer).
// When standard input is not a terminal (a pipe, a file) the answer is the next line of input.
//
// Only the thread of a registration in the console uses it; nothing is shared but the descriptors given. No
// function here throws but std::bad_alloc: a terminal that cannot be read ends the answer where it stands.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

struct termios;

namespace zel {

namespace PromptMode {
enum Type : int {
  Hidden = 0,  // nothing echoed; "*" per character
  Echoed = 1,  // the terminal echoes what is typed
};
}  // namespace PromptMode

// The most characters one answer typed at a terminal holds; input stops there.
inline constexpr std::size_t kMaxPromptAnswer = 1024;

// Writes prompt to standard output without a line end and sets answer to what the user types on standard input.
// At a terminal: Enter (line feed, or carriage return in hidden mode) ends the answer; backspace (8) or delete
// (127) removes the last character and erases it on the screen with "\b \b"; at most kMaxPromptAnswer characters
// are read; end of input ends the answer. In hidden mode the terminal is put into unechoed single-key input
// for the read and restored on every way out. Otherwise: one line, without its line end ("\n" or "\r\n").
// False when the input ended (or could not be read) before anything of an answer came: there is no one to ask.
bool PromptForInput(int mode, const std::string& prompt, std::string& answer);

// The same on the given descriptors: input is read from input (byte by byte, so that nothing past the answer is
// consumed), and the prompt, the "*" marks and the erasures go to output.
bool PromptForInput(int mode, const std::string& prompt, std::string& answer, int input, int output);

namespace detail {

// The typing loop of a terminal answer, apart from the terminal itself: readKey gives the next character, or
// false at the end of input; write puts text on the screen. Stops at Enter, at the end of input or when
// kMaxPromptAnswer characters are stored. False when the input ended before any key came.
bool CollectTypedAnswer(int mode, const std::function<bool(char&)>& readKey,
                        const std::function<void(const std::string&)>& write, std::string& answer);

}  // namespace detail

// Puts a terminal into another input mode for a scope and restores the mode it had when the scope ends, also when
// an exception passes. A descriptor that is not a terminal is left alone. Belongs to one thread.
class ScopedTerminalMode {
 public:
  // echo and lineInput: whether the terminal echoes typed characters and collects them into lines; signal keys
  // and the translation of carriage return into line feed keep their settings.
  ScopedTerminalMode(int terminal, bool echo, bool lineInput);
  ~ScopedTerminalMode();

  ScopedTerminalMode(const ScopedTerminalMode&) = delete;
  ScopedTerminalMode& operator=(const ScopedTerminalMode&) = delete;

  // True when the mode was changed and will be restored.
  bool IsActive() const { return mSaved != nullptr; }

 private:
  int mTerminal;
  std::unique_ptr<termios> mSaved;  // the mode to restore; null when nothing was changed
};

}  // namespace zel
