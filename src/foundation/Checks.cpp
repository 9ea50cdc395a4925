#include "foundation/Checks.h"

#include <csignal>
#include <cstring>
#include <fstream>

namespace zel {
namespace detail {

namespace {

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

std::string QualifiedFunctionName(const char* signature) {
  if (signature == nullptr) {
    return std::string();
  }
  const std::string text(signature);

  // Find the parameter list: the first '(' outside template arguments, not part of an operator's name.
  std::size_t open = std::string::npos;
  std::size_t operatorAt = std::string::npos;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (StartsWordAt(text, i, "operator")) {
      operatorAt = i;
      i += std::strlen("operator");
      // The operator's own symbol may hold '(', '<' or '>': skip to the '(' that opens the parameters.
      if (text.compare(i, 2, "()") == 0) {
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
  if (open == std::string::npos) {
    return text;
  }

  // The name starts after the last blank outside template arguments before it (the return type ends there).
  std::size_t nameEnd = operatorAt != std::string::npos ? operatorAt : open;
  std::size_t start = 0;
  depth = 0;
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
    if (logger && logger->isErrorEnabled()) {
      log4cxx::spi::LocationInfo location(file, log4cxx::spi::LocationInfo::calcShortFileName(file), signature, line);
      logger->forcedLog(log4cxx::Level::getError(), text, location);
    }
  } catch (...) {
    // The check still throws below.
  }
  if (IsDebuggerAttached()) {
    std::raise(SIGTRAP);
  }
}

void FailCheck(const LoggerPtr& logger, const std::string& logText, const std::string& message, const char* file,
               const char* signature, int line) {
  ReportFailedCheck(logger, logText, file, signature, line);
  const std::string function = QualifiedFunctionName(signature);
  throw Exception(function, function, line, ExCode::AssertFailed, message);
}

}  // namespace detail
}  // namespace zel
