#pragma once

// Test support: collects what is logged through log4cxx while an instance lives. Sets the root logger's own
// appenders aside, attaches a collecting one and sets the root level (ALL by default); the destructor undoes all
// three, leaving logging as silent as before. One instance at a time.

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zel::test {

struct LogRecord {
  std::string level;  // "TRACE", "DEBUG", ...
  std::string logger;
  std::string message;
  std::string file;
  std::string method;  // function signature as recorded
  int line = 0;
};

class CollectingAppender : public log4cxx::AppenderSkeleton {
 public:
  void close() override {}
  bool requiresLayout() const override { return false; }

  std::vector<LogRecord> Records() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords;
  }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
    LogRecord record;
    log4cxx::LogString level;
    event->getLevel()->toString(level);
    record.level = level;
    record.logger = event->getLoggerName();
    record.message = event->getMessage();
    const auto& location = event->getLocationInformation();
    record.file = location.getFileName();
    record.method = location.getMethodName();
    record.line = location.getLineNumber();
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.push_back(std::move(record));
  }

 private:
  std::mutex mMutex;
  std::vector<LogRecord> mRecords;
};

class LogCapture {
 public:
  explicit LogCapture(const log4cxx::LevelPtr& level = log4cxx::Level::getAll())
      : mRoot(log4cxx::Logger::getRootLogger()),
        mOldLevel(mRoot->getLevel()),
        mAppender(std::make_shared<CollectingAppender>()) {
    // The console appender of the silent start-up configuration would echo everything: set it aside.
    mSetAside = mRoot->getAllAppenders();
    mRoot->removeAllAppenders();
    mRoot->addAppender(mAppender);
    mRoot->setLevel(level);
  }
  ~LogCapture() {
    mRoot->removeAppender(mAppender);
    for (const auto& appender : mSetAside) {
      mRoot->addAppender(appender);
    }
    mRoot->setLevel(mOldLevel);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> Records() const { return mAppender->Records(); }

  // The messages logged at the given level, in order.
  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> result;
    for (const auto& record : Records()) {
      if (record.level == level) {
        result.push_back(record.message);
      }
    }
    return result;
  }

 private:
  log4cxx::LoggerPtr mRoot;
  log4cxx::LevelPtr mOldLevel;
  std::shared_ptr<CollectingAppender> mAppender;
  log4cxx::AppenderList mSetAside;
};

}  // namespace zel::test
