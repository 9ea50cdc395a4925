#include "foundation/Log.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/level.h>

#include <atomic>
#include <memory>

namespace zel {
namespace {

class ProgramLoggerHolder {
 public:
  ProgramLoggerHolder() : mLogger(log4cxx::Logger::getLogger("zel")) {
    // Silence until a configuration is applied: log4cxx's console default, with the root level OFF.
    log4cxx::BasicConfigurator::configure();
    LoggerPtr root = log4cxx::Logger::getRootLogger();
    root->setLevel(log4cxx::Level::getOff());
    mLogger.store(root);
  }

  LoggerPtr Get() const { return mLogger.load(); }
  void Set(const LoggerPtr& logger) { mLogger.store(logger); }

 private:
  std::atomic<LoggerPtr> mLogger;
};

ProgramLoggerHolder& Holder() {
  static ProgramLoggerHolder holder;
  return holder;
}

// Runs the start-up step while static objects are constructed, before main; code that logs from another static
// initialiser earlier than this reaches it through Holder() all the same.
const bool gStartupDone = (Holder(), true);

}  // namespace

LoggerPtr GetProgramLogger() {
  return Holder().Get();
}

void SetProgramLogger(const LoggerPtr& logger) {
  Holder().Set(logger);
}

LoggerPtr GetNamedLogger(const std::string& name) {
  return log4cxx::Logger::getLogger(name);
}

}  // namespace zel
