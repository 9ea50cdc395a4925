#pragma once

#include "foundation/Log.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace zel {

// Logs "=====> ENTERING name <=====" at TRACE when made and "=====> EXITING name <===== duration
// (milliseconds): N" when destroyed; name is the function, or prefix + " in " + function. Builds no text and
// reads no exit time when TRACE is disabled for its logger. Never throws. Declared through ZEL_TRACE().
class ScopedLogger {
 public:
  ScopedLogger(const char* prefix, const char* function, const char* signature, const char* file, std::int32_t line,
               LoggerPtr logger);
  ~ScopedLogger();

  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

  void LogEntering();
  void LogExiting();

 private:
  std::string mName;
  const char* mFunction;
  const char* mSignature;
  const char* mFile;
  std::int32_t mLine;
  LoggerPtr mLogger;
  std::chrono::steady_clock::time_point mStart;
  std::chrono::steady_clock::time_point mEnd{};
};

}  // namespace zel
