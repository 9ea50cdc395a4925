/*
 * Writes the entry and exit lines of a traced call and measures the time between them. Enter fills
 * the guard's state, and Exit uses that state and frees the name.
 */
#include "foundation/ScopedLogger.h"

#include "foundation/OutsideInputBounds.h"

#include <chrono>
#include <memory>
#include <string>

namespace zel {

namespace {

// A steady clock, so setting the system time does not distort durations.
std::int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The prefix may carry outside content (a task's name holds the identifier a request gave): cut as such.
std::string TracedName(const char* prefix, const char* function) {
  return prefix == nullptr ? std::string(function) : CutForLog(prefix) + " in " + function;
}

}  // namespace

void ScopedLogger::Enter(const char* prefix, const char* function, const char* signature, const char* file,
                         std::int32_t line, LoggerPtr logger) noexcept {
  try {
    auto name = std::make_unique<std::string>(TracedName(prefix, function));
    mFunction = function;
    mSignature = signature;
    mFile = file;
    mLine = line;
    mStartNanoseconds = NowNanoseconds();
    logger->Write(LogLevel::Trace, "=====> ENTERING " + *name + " <=====", file, signature, line);
    // Ownership passes to the guard only after the write succeeded; mLogger, set last, is what
    // makes the destructor call Exit.
    mName = name.release();
    mLogger = logger;
  } catch (...) {
    // Tracing must never change what the traced function does.
  }
}

void ScopedLogger::Exit() noexcept {
  // Taken over before the level test, so the early return frees the name too.
  const std::unique_ptr<std::string> name(mName);
  try {
    if (!mLogger->isTraceEnabled()) {
      return;
    }
    // Whole milliseconds, cut off: 2,999,999 ns print as 2.
    const std::int64_t elapsed = (NowNanoseconds() - mStartNanoseconds) / 1000000;
    mLogger->Write(LogLevel::Trace,
                   "=====> EXITING " + *name + " <===== duration (milliseconds): " + std::to_string(elapsed), mFile,
                   mFunction, mLine);
  } catch (...) {
  }
}

}  // namespace zel
