#pragma once

#include "foundation/Log.h"

#include <cstdint>
#include <string>

namespace zel {

// Logs "=====> ENTERING name <=====" at TRACE when made and "=====> EXITING name <===== duration
// (milliseconds): N" when destroyed; name is the function, or prefix + " in " + function. Declared through
// ZEL_TRACE().
//
// Budget: with TRACE disabled for its logger when it is made, the guard costs the level test and nothing else
// (no text, no clock, no exit line). The exit line is written only after an entry line, and only if TRACE is
// still enabled then. function, signature and file must outlive the guard's records (literals, or text kept
// for the process, as ZEL_TRACE passes); prefix is read only while the guard is made. Never throws.
class ScopedLogger {
 public:
  ScopedLogger(const char* prefix, const char* function, const char* signature, const char* file, std::int32_t line,
               LoggerPtr logger) noexcept {
    if (logger != nullptr && logger->isTraceEnabled()) [[unlikely]] {
      Enter(prefix, function, signature, file, line, logger);
    }
  }
  ~ScopedLogger() {
    if (mLogger != nullptr) [[unlikely]] {
      Exit();
    }
  }

  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  void Enter(const char* prefix, const char* function, const char* signature, const char* file, std::int32_t line,
             LoggerPtr logger) noexcept;
  void Exit() noexcept;

  // Null unless the entry line was written; the rest is set only then.
  LoggerPtr mLogger = nullptr;
  std::string* mName;  // owned
  const char* mFunction;
  const char* mSignature;
  const char* mFile;
  std::int32_t mLine;
  std::int64_t mStartNanoseconds;
};

}  // namespace zel
