#pragma once

// Logging conventions of the agent. Every record goes through log4cxx and carries the source file, the full
// function signature and the line of the statement that logs it.
//
// The logger in scope: the ZEL_LOG_* macros, the checks and the trace guard all log through zelLogger(), found
// by ordinary name lookup. The global one answers the program logger; a class (or a source file, inside an
// unnamed namespace) that keeps a named logger of its own declares a zelLogger() of its own that returns it.

#include <log4cxx/logger.h>

#include <string>

namespace zel {

using LoggerPtr = log4cxx::LoggerPtr;

// The process-wide program logger. Until the start-up step has run it is the logger named "zel"; the start-up
// step, which runs while static objects are constructed (or at the first use before that), binds it to the root
// logger and sets the root level to OFF, so that nothing is logged until a configuration is applied.
// Thread-safe: rebinding is an atomic exchange, so a thread that logs meanwhile uses the old or the new logger.
LoggerPtr GetProgramLogger();
void SetProgramLogger(const LoggerPtr& logger);

// A named logger of the hierarchy ("Taskmaster", "Database", ...).
LoggerPtr GetNamedLogger(const std::string& name);

}  // namespace zel

// The program logger as the default logger in scope.
inline zel::LoggerPtr zelLogger() {
  return zel::GetProgramLogger();
}

#define ZEL_LOG_IMPL_(level, message)       \
  do {                                      \
    ::zel::LoggerPtr zelLog_ = zelLogger(); \
    LOG4CXX_##level(zelLog_, message);      \
  } while (0)

#define ZEL_LOG_TRACE(message) ZEL_LOG_IMPL_(TRACE, message)
#define ZEL_LOG_DEBUG(message) ZEL_LOG_IMPL_(DEBUG, message)
#define ZEL_LOG_INFO(message) ZEL_LOG_IMPL_(INFO, message)
#define ZEL_LOG_WARN(message) ZEL_LOG_IMPL_(WARN, message)
#define ZEL_LOG_ERROR(message) ZEL_LOG_IMPL_(ERROR, message)
#define ZEL_LOG_FATAL(message) ZEL_LOG_IMPL_(FATAL, message)
