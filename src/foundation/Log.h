#pragma once

// Logging conventions of the agent. Every record goes through log4cxx and carries the source file, the full
// function signature and the line of the statement that logs it; this header itself stays free of log4cxx
// (LogBackend.h joins the two for the few files that configure logging or talk to log4cxx directly).
//
// The logger in scope: the ZEL_LOG_* macros, the checks and the trace guard all log through zelLogger(), found
// by ordinary name lookup. The global one answers the program logger; a class (or a source file, inside an
// unnamed namespace) that keeps a named logger of its own declares a zelLogger() of its own that returns it.
//
// Budget: a line whose level is disabled costs one atomic load (the program logger's pointer; none for a
// logger kept in a member) and the level test, which reads the threshold log4cxx keeps in the logger; no lock,
// no reference count, no text. Its message expression is not evaluated. Any thread.
//
// A line holds at most kMaxLogLineBytes (OutsideInputBounds.h): the text of a longer one is cut as CutForLog cuts,
// with the count of the bytes left out, and only its first bytes are ever kept while it is written. Outside
// content (an identifier, a pattern, a server's answer) thus never makes a line longer, whoever logs it.

#include <atomic>
#include <ostream>
#include <string>

namespace zel {

class LogExcerpt;

// The levels, with log4cxx's values.
enum class LogLevel : int {
  Trace = 5000,
  Debug = 10000,
  Info = 20000,
  Warn = 30000,
  Error = 40000,
  Fatal = 50000,
};

namespace detail {
struct LoggerBackend;
}  // namespace detail

// A logger of the hierarchy. Loggers are made by GetNamedLogger (or the program-logger functions below) and live
// for the process, so a plain pointer to one stays valid everywhere, static destructors included. Thread-safe.
class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Whether a record at level would be written: log4cxx's effective level of this logger and the hierarchy's
  // threshold, as they are at the moment of the call.
  bool IsEnabledFor(LogLevel level) const noexcept;
  // The same, spelled as log4cxx spells them (code written against a log4cxx logger keeps working).
  bool isTraceEnabled() const noexcept { return IsEnabledFor(LogLevel::Trace); }
  bool isDebugEnabled() const noexcept { return IsEnabledFor(LogLevel::Debug); }
  bool isInfoEnabled() const noexcept { return IsEnabledFor(LogLevel::Info); }
  bool isWarnEnabled() const noexcept { return IsEnabledFor(LogLevel::Warn); }
  bool isErrorEnabled() const noexcept { return IsEnabledFor(LogLevel::Error); }
  bool isFatalEnabled() const noexcept { return IsEnabledFor(LogLevel::Fatal); }

  // Writes one record at level whether or not the level is enabled (callers test first). file and function
  // must outlive the record (string literals, or text kept for the process): appenders may keep them.
  void Write(LogLevel level, const std::string& message, const char* file, const char* function, int line) const;

  // The logger's name in the hierarchy ("root" for the root logger).
  std::string GetName() const;

 private:
  friend struct detail::LoggerBackend;
  explicit Logger(const detail::LoggerBackend& backend) noexcept : mBackend(&backend) {}

  const detail::LoggerBackend* mBackend;  // set at construction; owns the log4cxx logger
};

using LoggerPtr = Logger*;

namespace detail {
// The program logger; null until the start-up step has run.
extern std::atomic<Logger*> gProgramLogger;
// Runs the start-up step once (any thread, also from static initialisers) and returns the program logger.
Logger* StartLogging();
}  // namespace detail

// The process-wide program logger: the root logger, bound by the start-up step, which runs while static objects
// are constructed (or at the first use before that) and sets the root level to OFF, so that nothing is logged
// until a configuration is applied. Thread-safe: rebinding is an atomic store, so a thread that logs meanwhile
// uses the old or the new logger.
inline LoggerPtr GetProgramLogger() {
  Logger* logger = detail::gProgramLogger.load(std::memory_order_acquire);
  return logger != nullptr ? logger : detail::StartLogging();
}
// A null logger is ignored.
void SetProgramLogger(LoggerPtr logger);

// A named logger of the hierarchy ("Taskmaster", "Database", ...), the same object for every call with the name.
LoggerPtr GetNamedLogger(const std::string& name);

// True when the program logger is enabled for DEBUG; guards costly diagnostic output.
inline bool IsDebugLoggingEnabled() {
  return GetProgramLogger()->isDebugEnabled();
}

namespace detail {

// The text of one record, collected once its level is known to be enabled, cut at kMaxLogLineBytes.
class LogStream {
 public:
  LogStream();
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  std::ostream& Stream() noexcept;
  std::string Text() const;

 private:
  LogExcerpt* mStream;  // owned
};

}  // namespace detail
}  // namespace zel

// The program logger as the default logger in scope.
inline zel::LoggerPtr zelLogger() {
  return zel::GetProgramLogger();
}

#define ZEL_LOG_IMPL_(level, message)                                                       \
  do {                                                                                      \
    const ::zel::LoggerPtr zelLog_ = zelLogger();                                           \
    if (zelLog_ != nullptr && zelLog_->IsEnabledFor(level)) [[unlikely]] {                  \
      ::zel::detail::LogStream zelLogStream_;                                               \
      zelLogStream_.Stream() << message;                                                    \
      zelLog_->Write(level, zelLogStream_.Text(), __FILE__, __PRETTY_FUNCTION__, __LINE__); \
    }                                                                                       \
  } while (0)

#define ZEL_LOG_TRACE(message) ZEL_LOG_IMPL_(::zel::LogLevel::Trace, message)
#define ZEL_LOG_DEBUG(message) ZEL_LOG_IMPL_(::zel::LogLevel::Debug, message)
#define ZEL_LOG_INFO(message) ZEL_LOG_IMPL_(::zel::LogLevel::Info, message)
#define ZEL_LOG_WARN(message) ZEL_LOG_IMPL_(::zel::LogLevel::Warn, message)
#define ZEL_LOG_ERROR(message) ZEL_LOG_IMPL_(::zel::LogLevel::Error, message)
#define ZEL_LOG_FATAL(message) ZEL_LOG_IMPL_(::zel::LogLevel::Fatal, message)
