#include "foundation/Log.h"

#include "foundation/LogBackend.h"
#include "foundation/OutsideInputBounds.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/level.h>
#include <log4cxx/spi/location/locationinfo.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace zel {
namespace detail {

// One of the agent's loggers and the log4cxx logger it stands for; never destroyed.
struct LoggerBackend {
  explicit LoggerBackend(log4cxx::LoggerPtr logger) : target(std::move(logger)), front(*this) {}

  static const LoggerBackend& Of(const Logger& logger) { return *logger.mBackend; }

  const log4cxx::LoggerPtr target;
  Logger front;
};

constinit std::atomic<Logger*> gProgramLogger{nullptr};

}  // namespace detail

namespace {

// Every logger ever handed out, by the log4cxx logger behind it. Holding the log4cxx logger keeps its address
// from being reused, so the key stays unique.
class LoggerRegistry {
 public:
  Logger* Wrap(const log4cxx::LoggerPtr& logger) {
    if (!logger) {
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    std::unique_ptr<detail::LoggerBackend>& backend = mBackends[logger.get()];
    if (!backend) {
      backend = std::make_unique<detail::LoggerBackend>(logger);
    }
    return &backend->front;
  }

 private:
  std::mutex mMutex;
  std::map<const log4cxx::Logger*, std::unique_ptr<detail::LoggerBackend>> mBackends;  // guarded by mMutex
};

LoggerRegistry& Registry() {
  // Never destroyed: loggers are used from static destructors too.
  static LoggerRegistry* const registry = new LoggerRegistry();
  return *registry;
}

log4cxx::LevelPtr ToLog4cxx(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return log4cxx::Level::getTrace();
    case LogLevel::Debug:
      return log4cxx::Level::getDebug();
    case LogLevel::Info:
      return log4cxx::Level::getInfo();
    case LogLevel::Warn:
      return log4cxx::Level::getWarn();
    case LogLevel::Error:
      return log4cxx::Level::getError();
    case LogLevel::Fatal:
      break;
  }
  return log4cxx::Level::getFatal();
}

}  // namespace

namespace detail {

Logger* StartLogging() {
  static Logger* const started = [] {
    // Silence until a configuration is applied: log4cxx's console default, with the root level OFF.
    log4cxx::BasicConfigurator::configure();
    const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    root->setLevel(log4cxx::Level::getOff());
    Logger* logger = WrapLogger(root);
    gProgramLogger.store(logger, std::memory_order_release);
    return logger;
  }();
  Logger* current = gProgramLogger.load(std::memory_order_acquire);
  return current != nullptr ? current : started;
}

}  // namespace detail

namespace {
// Runs the start-up step while static objects are constructed, before main; code that logs from another static
// initialiser earlier than this reaches it through GetProgramLogger all the same.
const bool gStartupDone = (detail::StartLogging(), true);
}  // namespace

bool Logger::IsEnabledFor(LogLevel level) const noexcept {
  // log4cxx's own tests: a cached threshold first, the hierarchy's only when that passes.
  const log4cxx::LoggerPtr& target = mBackend->target;
  switch (level) {
    case LogLevel::Trace:
      return log4cxx::Logger::isTraceEnabledFor(target);
    case LogLevel::Debug:
      return log4cxx::Logger::isDebugEnabledFor(target);
    case LogLevel::Info:
      return log4cxx::Logger::isInfoEnabledFor(target);
    case LogLevel::Warn:
      return log4cxx::Logger::isWarnEnabledFor(target);
    case LogLevel::Error:
      return log4cxx::Logger::isErrorEnabledFor(target);
    case LogLevel::Fatal:
      return log4cxx::Logger::isFatalEnabledFor(target);
  }
  return false;
}

void Logger::Write(LogLevel level, const std::string& message, const char* file, const char* function, int line) const {
  const log4cxx::spi::LocationInfo location(file, log4cxx::spi::LocationInfo::calcShortFileName(file), function, line);
  mBackend->target->forcedLog(ToLog4cxx(level), message, location);
}

std::string Logger::GetName() const {
  return mBackend->target->getName();
}

void SetProgramLogger(LoggerPtr logger) {
  // The start-up step first, so that it cannot rebind the program logger after this call.
  detail::StartLogging();
  if (logger != nullptr) {
    detail::gProgramLogger.store(logger, std::memory_order_release);
  }
}

LoggerPtr GetNamedLogger(const std::string& name) {
  return Registry().Wrap(log4cxx::Logger::getLogger(name));
}

LoggerPtr WrapLogger(const log4cxx::LoggerPtr& logger) {
  return Registry().Wrap(logger);
}

const log4cxx::LoggerPtr& Log4cxxLogger(LoggerPtr logger) {
  return detail::LoggerBackend::Of(*logger).target;
}

namespace detail {

LogStream::LogStream() : mStream(new LogExcerpt(kMaxLogLineBytes)) {}

LogStream::~LogStream() {
  delete mStream;
}

std::ostream& LogStream::Stream() noexcept {
  return *mStream;
}

std::string LogStream::Text() const {
  return mStream->Text();
}

}  // namespace detail
}  // namespace zel
