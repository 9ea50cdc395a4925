#include "foundation/LogSetup.h"

#include "foundation/Log.h"
#include "foundation/LogBackend.h"
#include "foundation/Path.h"
#include "foundation/WholeFile.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/file.h>
#include <log4cxx/level.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/propertyconfigurator.h>
#include <log4cxx/xml/domconfigurator.h>
#include <boost/regex.hpp>

namespace zel {
namespace {

void BindProgramLoggerToRoot() {
  SetProgramLogger(WrapLogger(log4cxx::Logger::getRootLogger()));
}

const boost::regex& LogFilePattern() {
  static const boost::regex pattern("^stowagent.log(.[1-9]|.1[0-2])?", boost::regex::perl);
  return pattern;
}

const boost::regex& LogLinePattern() {
  static const boost::regex pattern(R"(^\[20\d{2}-(0\d|1[0-2])-([0-2]\d|3[01]) ([0-5]\d:){2}[0-5]\d\|.*$)",
                                    boost::regex::perl);
  return pattern;
}

}  // namespace

void ConfigureLoggingFromXml(const Path& file) {
  log4cxx::xml::DOMConfigurator::configure(file.GetText());
  BindProgramLoggerToRoot();
}

void ConfigureLoggingFromXmlText(const std::string& xml, const Path& file) {
  WriteWholeFile(xml, file, true);
  ConfigureLoggingFromXml(file);
}

void ConfigureLoggingFromProperties(const Path& file) {
  log4cxx::PropertyConfigurator::configure(log4cxx::File(file.GetText()));
  BindProgramLoggerToRoot();
}

void ResetLogging() {
  // Clearing the program logger's appenders alone would leave a named logger that the configuration gave a
  // level and appenders of its own still writing, and its records would reach the console appender below
  // through additivity. The whole hierarchy is cleared (its appenders closed) so that nothing at all is logged.
  log4cxx::LogManager::resetConfiguration();
  // OFF before the console appender arrives, so that a thread logging meanwhile prints nothing.
  log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  root->setLevel(log4cxx::Level::getOff());
  log4cxx::BasicConfigurator::configure();
  BindProgramLoggerToRoot();
}

ProgramLogLevel GetProgramLogLevel() {
  const log4cxx::LevelPtr level = Log4cxxLogger(GetProgramLogger())->getLevel();
  if (level == nullptr) {
    return std::nullopt;
  }
  return level->toInt();
}

bool SetProgramLogLevel(const ProgramLogLevel& level) {
  const log4cxx::LoggerPtr& logger = Log4cxxLogger(GetProgramLogger());
  if (!level) {
    logger->setLevel(nullptr);
    return true;
  }
  const log4cxx::LevelPtr known = log4cxx::Level::toLevel(*level, log4cxx::LevelPtr());
  if (known == nullptr || known->toInt() != *level) {
    return false;
  }
  logger->setLevel(known);
  return true;
}

bool IsAgentLogFile(const Path& path) {
  return boost::regex_match(path.GetLeaf(), LogFilePattern());
}

bool IsAgentLogLine(const std::string& line) {
  return boost::regex_match(line, LogLinePattern());
}

}  // namespace zel
