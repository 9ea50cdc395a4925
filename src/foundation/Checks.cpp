/*
 * Turns failed checks and caught exceptions into log lines and zel::Exceptions that name the
 * function they came from. A failed check is logged, stops in an attached debugger and is then
 * thrown. The two functions for caught exceptions rethrow the current one to sort it by type, so
 * they must be called from inside a catch handler; elsewhere the bare throw ends the process.
 * Thread interruption passes through both, so that an interrupted thread can still unwind. A null
 * logger just means no log line.
 */
#include "foundation/Checks.h"

#include "foundation/OutsideInputBounds.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/exceptions.hpp>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace zel {
namespace detail {

namespace {

// Read afresh at each call, so a debugger attached later is noticed. If the file cannot be opened,
// the loop does not run and the answer is false.
bool IsDebuggerAttached() noexcept {
  // A traced process has a non-zero TracerPid in its status file.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) {
      return std::strtol(line.c_str() + std::strlen("TracerPid:"), nullptr, 10) != 0;
    }
  }
  return false;
}

// Matches whole identifiers only: "operator" is found in "X::operator==" but not in "myoperator"
// or "operators". pos must not exceed the text's size, or compare throws std::out_of_range.
bool StartsWordAt(const std::string& text, std::size_t pos, const char* word) {
  const std::size_t length = std::strlen(word);
  if (text.compare(pos, length, word) != 0) {
    return false;
  }
  const auto isIdent = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  const bool startsWord = pos == 0 || !isIdent(text[pos - 1]);
  const bool endsWord = pos + length >= text.size() || !isIdent(text[pos + length]);
  return startsWord && endsWord;
}

}  // namespace

// Cuts a full signature down to the qualified name: "void zel::BinaryStream::Reset()" gives
// "zel::BinaryStream::Reset". A null signature gives an empty string.
std::string QualifiedFunctionName(const char* signature) {
  if (signature == nullptr) {
    return std::string();
  }
  const std::string text(signature);

  // Find the parameter list: the first '(' outside template arguments, not part of an operator's name.
  std::size_t open = std::string::npos;
  // Remembered so that the backward search starts before the keyword. Otherwise the blank in
  // "zel::X::operator bool()" would count as the end of a return type and leave only "bool".
  std::size_t operatorAt = std::string::npos;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (StartsWordAt(text, i, "operator")) {
      operatorAt = i;
      i += std::strlen("operator");
      // The operator's own symbol may hold '(', '<' or '>': skip to the '(' that opens the parameters.
      if (text.compare(i, 2, "()") == 0) {
        // Steps over the call operator's own parentheses: in "X::operator()(int)" the parameter
        // list opens at the second '('.
        i += 2;
      }
      while (i < text.size() && text[i] != '(') {
        ++i;
      }
      open = i;
      break;
    }
    const char c = text[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (c == '(' && depth == 0) {
      open = i;
      break;
    }
  }
  // Text without a parameter list, such as a plain function name, is returned whole.
  if (open == std::string::npos) {
    return text;
  }

  // The name starts after the last blank outside template arguments before it (the return type ends there).
  std::size_t nameEnd = operatorAt != std::string::npos ? operatorAt : open;
  std::size_t start = 0;
  depth = 0;
  // Walking backwards, '>' opens template arguments and '<' closes them, so the blank in
  // "std::map<int, long> f()" is skipped inside the brackets. With no blank found, as for a
  // constructor, start stays 0.
  for (std::size_t i = nameEnd; i-- > 0;) {
    const char c = text[i];
    if (c == '>') {
      ++depth;
    } else if (c == '<') {
      --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
      break;
    }
  }
  return text.substr(start, open - start);
}

void ReportFailedCheck(const LoggerPtr& logger, const std::string& text, const char* file, const char* signature,
                       int line) noexcept {
  try {
    if (logger != nullptr && logger->isErrorEnabled()) {
      logger->Write(LogLevel::Error, CutForLog(text, kMaxLogLineBytes), file, signature, line);
    }
  } catch (...) {
    // The check still throws below.
  }
  // SIGTRAP ends a process that has no handler or debugger for it, so it is raised only under a
  // debugger, while the failing frames are still on the stack.
  if (IsDebuggerAttached()) {
    std::raise(SIGTRAP);
  }
}

// Never returns normally. The log line and the exception carry separate texts, and a failure while
// logging cannot replace the exception.
void FailCheck(const LoggerPtr& logger, const std::string& logText, const std::string& message, const char* file,
               const char* signature, int line) {
  ReportFailedCheck(logger, logText, file, signature, line);
  const std::string function = QualifiedFunctionName(signature);
  throw Exception(function, function, line, ExCode::AssertFailed, message);
}

namespace {

void LogIfEnabled(const LoggerPtr& logger, LogLevel level, const std::string& text, const char* file,
                  const char* signature, int line) {
  if (logger != nullptr && logger->IsEnabledFor(level)) {
    // An exception's description may quote outside content of any size: the line is bounded as ZEL_LOG_* bounds it.
    logger->Write(level, CutForLog(text, kMaxLogLineBytes), file, signature, line);
  }
}

}  // namespace

// Swallows zel and standard exceptions after logging them, so the caller's handler carries on.
// Anything else, interruption included, leaves this function again.
void LogCaughtException(const LoggerPtr& logger, const char* file, const char* signature, int line) {
  try {
    throw;
  } catch (const Exception& exception) {
    LogIfEnabled(logger, LogLevel::Warn, "\n" + exception.GetFullDescription() + "\n", file, signature, line);
  } catch (const boost::thread_interrupted&) {
    LogIfEnabled(logger, LogLevel::Debug, "Thread interrupted", file, signature, line);
    throw;
  } catch (const std::exception& exception) {
    LogIfEnabled(logger, LogLevel::Warn,
                 "std::exception in " + QualifiedFunctionName(signature) + " at " + std::to_string(line) + " (" +
                     exception.what() + ")",
                 file, signature, line);
  }
}

// Always leaves by throwing. code and message describe the frame added to a zel::Exception, while
// stdCode is used only when a standard exception is converted.
void RethrowWithContext(const LoggerPtr& logger, bool logFirst, ExCode::Type code, const std::string& message,
                        ExCode::Type stdCode, const char* file, const char* signature, int line) {
  try {
    throw;
  } catch (Exception& exception) {
    // Logged before the new frame is added, so the line shows the exception as it arrived.
    if (logFirst) {
      LogIfEnabled(logger, LogLevel::Warn, "\n" + exception.GetFullDescription() + "\n", file, signature, line);
    }
    // The exception is caught by non-const reference and rethrown with a bare throw, so the frame
    // is added to the same object that travels on.
    exception.AddStackFrame(
        boost::make_shared<StackFrameInfo>(FileName(file), QualifiedFunctionName(signature), line, code, message));
    throw;
  } catch (const boost::thread_interrupted&) {
    LogIfEnabled(logger, LogLevel::Debug, "Thread interrupted", file, signature, line);
    throw;
  } catch (const std::exception& exception) {
    const std::string function = QualifiedFunctionName(signature);
    throw Exception(function, function, line, stdCode, exception);
  }
}

}  // namespace detail
}  // namespace zel
