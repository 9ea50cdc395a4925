/*
 * Checks how logging is set up and silenced, using real log4cxx configurations that write into a
 * temporary folder. Table tests first cover the recognition of log file names and of lines that
 * open a record. The fixture tests then apply a configuration, log through the program logger,
 * read the files back and verify that a reset stops all output. Logging state is shared by the
 * whole process, which is why the fixture resets it after a test.
 */
#include "foundation/Log.h"
#include "foundation/LogBackend.h"
#include "foundation/LogSetup.h"
#include "foundation/Path.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zel {
namespace {

namespace fs = boost::filesystem;

TEST(LogFileRecognitionTest, AgentLogFiles) {
  struct Row {
    std::string path;
    PathStyle::Type style;
    bool expected;
  };
  // Rotation numbers 1, 9, 10 and 12 are accepted, 0 and 13 are not. The name is matched in the
  // last path component, with case, and the row with X and Y shows that the separators may be
  // other characters.
  const std::vector<Row> rows = {
      {"/var/log/stowagent/stowagent.log", PathStyle::Unix, true},
      {"/log/stowagent.log.1", PathStyle::Unix, true},
      {"/log/stowagent.log.9", PathStyle::Unix, true},
      {"/log/stowagent.log.10", PathStyle::Unix, true},
      {"C:\\data\\log\\stowagent.log.12", PathStyle::Windows, true},
      {"/log/stowagentXlogY5", PathStyle::Unix, true},
      {"/log/stowagent.log.13", PathStyle::Unix, false},
      {"/log/stowagent.log.0", PathStyle::Unix, false},
      {"/log/stowagent.log.1.bak", PathStyle::Unix, false},
      {"/log/other.log", PathStyle::Unix, false},
      {"/log/Stowagent.log", PathStyle::Unix, false},
      {"/stowagent.log/other", PathStyle::Unix, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(IsAgentLogFile(Path(row.path, row.style)), row.expected);
  }
}

TEST(LogFileRecognitionTest, RecordOpenings) {
  const std::string rest = "T1234|INFO |root|zel::Agent::Start(42) STAGE: starting";
  struct Row {
    std::string line;
    bool expected;
  };
  // The opening alone decides, up to and including the bar after the seconds; what follows is
  // free. Fields are range-checked, so second 60, month 13, day 32 and the year 2100 are refused.
  const std::vector<Row> rows = {
      {"[2014-03-07 09:05:59|" + rest, true},
      {"[2014-03-07 09:05:59|", true},
      {"[2000-12-31 23:59:00|x", true},
      {"    at the continuation of a multi-line message", false},
      {"", false},
      {"[2100-03-07 09:05:59|" + rest, false},
      {"[2014-03-07 09:05:60|" + rest, false},
      {"[2014-13-07 09:05:59|" + rest, false},
      {"[2014-03-32 09:05:59|" + rest, false},
      {"[2014-03-07 09:05:59]" + rest, false},
      {" [2014-03-07 09:05:59|" + rest, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(IsAgentLogLine(row.line), row.expected);
  }
}

// Each test leaves logging silent again, as the other tests of this process expect it.
class LogSetupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The reset comes first, while the folder still exists, because the appenders of a test may
    // have files in it.
    ResetLogging();
    mTemp.Remove();
  }

  static std::string ReadText(const std::string& path) {
    // Binary mode keeps line ends as written. A file that cannot be opened reads as empty text.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Logs through the program logger and through a named logger at every level.
  static void LogEverywhere(const std::string& text) {
    ZEL_LOG_TRACE(text);
    ZEL_LOG_DEBUG(text);
    ZEL_LOG_FATAL(text);
    LOG4CXX_FATAL(Log4cxxLogger(GetNamedLogger("Http")), text);
  }

  static void ExpectSilent() {
    log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    // Silence is judged at the root: the program logger must be the root logger, and the root's
    // level must be off.
    EXPECT_EQ(Log4cxxLogger(GetProgramLogger()), root);
    EXPECT_EQ(root->getLevel(), log4cxx::Level::getOff());
  }

  // Members are initialised in declaration order and the two paths below are derived from this
  // folder, so the order must stay.
  test::TempFolder mTemp{"LogSetupTest"};
  const fs::path mFolder{mTemp.Get().string()};
  const std::string mLog{(mFolder / "stowagent.log").string()};
};

TEST_F(LogSetupTest, XmlConfigurationLogsUntilReset) {
  // The named logger has a level and an appender of its own: a reset must silence it as well.
  const std::string httpLog = (mFolder / "http.log").string();
  // Additivity is false so that records of Http stay out of the root's file and the two files can
  // be compared separately.
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">
  <appender name="File" class="org.apache.log4j.FileAppender">
    <param name="File" value=")" +
                          mLog + R"("/>
    <layout class="org.apache.log4j.PatternLayout"><param name="ConversionPattern" value="%p|%c|%m%n"/></layout>
  </appender>
  <appender name="HttpFile" class="org.apache.log4j.FileAppender">
    <param name="File" value=")" +
                          httpLog + R"("/>
    <layout class="org.apache.log4j.PatternLayout"><param name="ConversionPattern" value="%p|%c|%m%n"/></layout>
  </appender>
  <logger name="Http" additivity="false"><level value="TRACE"/><appender-ref ref="HttpFile"/></logger>
  <root><level value="DEBUG"/><appender-ref ref="File"/></root>
</log4j:configuration>
)";
  // Nothing here creates the conf folder or the file; applying the text has to leave both in
  // place, because the last part of the test configures from that file.
  const Path configuration((mFolder / "conf" / "log4cxx.xml").string());
  ConfigureLoggingFromXmlText(xml, configuration);
  EXPECT_TRUE(fs::exists(configuration.GetText()));
  EXPECT_EQ(Log4cxxLogger(GetProgramLogger()), log4cxx::Logger::getRootLogger());

  // The root's DEBUG level drops the trace record, so two of the three program records arrive.
  LogEverywhere("before");
  EXPECT_EQ(ReadText(mLog), "DEBUG|root|before\nFATAL|root|before\n");
  EXPECT_EQ(ReadText(httpLog), "FATAL|Http|before\n");

  ResetLogging();
  ExpectSilent();
  LogEverywhere("after");
  EXPECT_EQ(ReadText(mLog), "DEBUG|root|before\nFATAL|root|before\n");
  EXPECT_EQ(ReadText(httpLog), "FATAL|Http|before\n");

  // A configuration may be applied again after a reset.
  ConfigureLoggingFromXml(configuration);
  ZEL_LOG_INFO("again");
  // The new line follows the old ones because the appender adds to an existing file.
  EXPECT_EQ(ReadText(mLog), "DEBUG|root|before\nFATAL|root|before\nINFO|root|again\n");
}

TEST_F(LogSetupTest, PropertiesConfigurationBindsTheRootLogger) {
  const std::string properties =
      "log4j.rootLogger=INFO, File\n"
      "log4j.appender.File=org.apache.log4j.FileAppender\n"
      "log4j.appender.File.File=" +
      mLog +
      "\n"
      "log4j.appender.File.layout=org.apache.log4j.PatternLayout\n"
      "log4j.appender.File.layout.ConversionPattern=%p|%m%n\n";
  const std::string file = (mFolder / "log4cxx.properties").string();
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(file) << properties;
  // The program logger is moved off the root first; otherwise the check after configuring would
  // pass without any rebinding.
  SetProgramLogger(GetNamedLogger("zel"));

  ConfigureLoggingFromProperties(Path(file));
  EXPECT_EQ(Log4cxxLogger(GetProgramLogger()), log4cxx::Logger::getRootLogger());
  ZEL_LOG_DEBUG("below the level");
  ZEL_LOG_WARN("logged");
  EXPECT_EQ(ReadText(mLog), "WARN|logged\n");

  ResetLogging();
  ExpectSilent();
  ZEL_LOG_FATAL("after");
  EXPECT_EQ(ReadText(mLog), "WARN|logged\n");
}

}  // namespace
}  // namespace zel
