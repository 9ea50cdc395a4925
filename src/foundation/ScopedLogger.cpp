#include "foundation/ScopedLogger.h"

#include <log4cxx/spi/location/locationinfo.h>

#include <string>
#include <utility>

namespace zel {

namespace {
const std::string kEntering = "=====> ENTERING ";
const std::string kExiting = "=====> EXITING ";
const std::string kClosing = " <=====";
}  // namespace

ScopedLogger::ScopedLogger(const char* prefix, const char* function, const char* signature, const char* file,
                           std::int32_t line, LoggerPtr logger)
    : mFunction(function),
      mSignature(signature),
      mFile(file),
      mLine(line),
      mLogger(std::move(logger)),
      mStart(std::chrono::steady_clock::now()) {
  try {
    mName = prefix == nullptr ? std::string(function) : std::string(prefix) + " in " + function;
    LogEntering();
  } catch (...) {
    // Tracing must never change what the traced function does.
  }
}

ScopedLogger::~ScopedLogger() {
  try {
    LogExiting();
  } catch (...) {
  }
}

void ScopedLogger::LogEntering() {
  if (mLogger && mLogger->isTraceEnabled()) {
    log4cxx::spi::LocationInfo location(mFile, log4cxx::spi::LocationInfo::calcShortFileName(mFile), mSignature, mLine);
    mLogger->forcedLog(log4cxx::Level::getTrace(), kEntering + mName + kClosing, location);
  }
}

void ScopedLogger::LogExiting() {
  if (mLogger && mLogger->isTraceEnabled()) {
    mEnd = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(mEnd - mStart).count();
    log4cxx::spi::LocationInfo location(mFile, log4cxx::spi::LocationInfo::calcShortFileName(mFile), mFunction, mLine);
    mLogger->forcedLog(log4cxx::Level::getTrace(),
                       kExiting + mName + kClosing + " duration (milliseconds): " + std::to_string(elapsed),
                       location);
  }
}

}  // namespace zel
