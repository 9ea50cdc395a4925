// The logging stand-up: the built-in configuration, written only when missing; an operator's file applied as it
// stands; the banner at the head of the log whatever the configured level; the level codes.

#include "ProgramTestSupport.h"
#include "agent/AgentLogging.h"
#include "foundation/Log.h"
#include "foundation/LogSetup.h"
#include "foundation/Path.h"
#include "program/LoggingStandUp.h"
#include "services/AccountServices.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/algorithm/string/replace.hpp>
#include <boost/regex.hpp>

#include <filesystem>
#include <sstream>
#include <thread>

namespace zel::test {
namespace {

namespace fs = std::filesystem;

const std::string kBuiltIn =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE log4j:configuration SYSTEM \"log4j.dtd\">\n"
    "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
    "  <appender name=\"FILE\" class=\"org.apache.log4j.RollingFileAppender\">\n"
    "    <param name=\"File\" value=\"logging-file-name-here\"/>\n"
    "    <param name=\"MaxFileSize\" value=\"500MB\"/>\n"
    "    <param name=\"MaxBackupIndex\" value=\"10\"/>\n"
    "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
    "      <param name=\"ConversionPattern\" value=\"[%d{yyyy-MM-dd HH:mm:ss}{GMT+0}|T%t|%-5p|%c|%C::%M(%L)] %m%n\"/>\n"
    "    </layout>\n"
    "  </appender>\n"
    "  <root>\n"
    "    <level value=\"DEBUG\"/>\n"
    "    <appender-ref ref=\"FILE\"/>\n"
    "  </root>\n"
    "</log4j:configuration>\n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The message part of a line of the built-in layout.
std::string MessageOf(const std::string& line) {
  const auto end = line.find("] ");
  return end == std::string::npos ? line : line.substr(end + 2);
}

class LoggingStandUpTest : public ::testing::Test {
 protected:
  LoggingStandUpTest() : mFolder("program-logging") {
    LoggingStandUp::ResetForTests();
    AccountServices::ResetProcessState();
  }
  ~LoggingStandUpTest() override {
    // Closes the appenders and silences logging again.
    ResetLogging();
    LoggingStandUp::ResetForTests();
    AccountServices::ResetProcessState();
  }

  Path Dir(const char* name) const {
    fs::create_directories(mFolder.Get() / name);
    return Path((mFolder.Get() / name).string());
  }

  TempFolder mFolder;
};

TEST_F(LoggingStandUpTest, BuiltInConfigurationIsWrittenWhenMissingAndOpensWithTheBanner) {
  EXPECT_EQ(LoggingStandUp::GetDefaultConfiguration("logging-file-name-here"), kBuiltIn);
  EXPECT_EQ(kBuiltIn.size(), 665u);

  const Path config = Dir("config");
  const Path logs = Dir("log");
  ASSERT_TRUE(LoggingStandUp::StandUpLogging(config, logs));
  const std::string logFile = (mFolder.Get() / "log" / "stowagent.log").string();
  EXPECT_EQ(ReadFileText(mFolder.Get() / "config" / "log4cxx.xml"),
            boost::algorithm::replace_all_copy(kBuiltIn, "logging-file-name-here", logFile));
  EXPECT_EQ(LoggingStandUp::GetConfigurationFile().GetText(), (mFolder.Get() / "config" / "log4cxx.xml").string());
  EXPECT_EQ(AgentLogging::GetLogLevel(), 4);  // DEBUG
  ResetLogging();

  const std::vector<std::string> lines = Lines(ReadFileText(logFile));
  const std::vector<std::string> banner =
      LoggingStandUp::BannerLines(LoggingStandUp::GatherBannerFacts((mFolder.Get() / "log").string()));
  ASSERT_GE(lines.size(), banner.size());
  static const boost::regex layout(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\|T\S+\|INFO \|root\|.*LoggingStandUp::LogBanner\(\d+\)\] .*)");
  for (std::size_t i = 0; i < banner.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(boost::regex_match(lines[i], layout));
    // The free space may have moved between the two looks.
    if (banner[i].rfind("DB Free Space: ", 0) == 0) {
      EXPECT_EQ(MessageOf(lines[i]).rfind("DB Free Space: ", 0), 0u);
    } else {
      EXPECT_EQ(MessageOf(lines[i]), banner[i]);
    }
  }
  EXPECT_TRUE(IsAgentLogLine(lines[0]));
}

// A log folder whose name holds XML's special characters still gets its log, under exactly that name.
TEST_F(LoggingStandUpTest, ALogFolderWithXmlSpecialCharactersGetsItsLog) {
  EXPECT_NE(LoggingStandUp::GetDefaultConfiguration(R"(/a&b/<c>/"d"/'e')")
                .find(R"(<param name="File" value="/a&amp;b/&lt;c&gt;/&quot;d&quot;/&apos;e&apos;"/>)"),
            std::string::npos);
  const Path logs = Dir(R"(logs & "more" <here> 'x')");
  ASSERT_TRUE(LoggingStandUp::StandUpLogging(Dir("config"), logs));
  ZEL_LOG_INFO("a line after the banner");
  ResetLogging();
  const fs::path logFile = mFolder.Get() / R"(logs & "more" <here> 'x')" / "stowagent.log";
  ASSERT_TRUE(fs::exists(logFile));
  EXPECT_NE(ReadFileText(logFile).find("a line after the banner"), std::string::npos);
}

// A file the agent wrote itself in an earlier version (its path unescaped, or with the asynchronous appender that
// crashed the agent at stop) is replaced by today's built-in configuration; any other file stays the operator's.
TEST_F(LoggingStandUpTest, AnEarlierBuiltInConfigurationIsRewritten) {
  const std::string asyncForm = boost::algorithm::replace_all_copy(
      boost::algorithm::replace_all_copy(kBuiltIn, "    <appender-ref ref=\"FILE\"/>\n  </root>",
                                         "    <appender-ref ref=\"ASYNC\"/>\n  </root>"),
      "  </appender>\n  <root>",
      "  </appender>\n  <appender name=\"ASYNC\" class=\"org.apache.log4j.AsyncAppender\">\n"
      "    <appender-ref ref=\"FILE\"/>\n  </appender>\n  <root>");
  struct Row {
    const char* name;
    const char* logFolder;
    std::string earlier;  // the built-in text the earlier version filled with the log file's path as it stands
  };
  const std::vector<Row> rows = {
      {"unescaped path", R"(logs & "more" <here>)", kBuiltIn},
      {"asynchronous appender", "logs", asyncForm},
      {"asynchronous appender and unescaped path", "logs & more", asyncForm},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoggingStandUp::ResetForTests();
    const fs::path configFolder = mFolder.Get() / "config";
    fs::remove_all(configFolder);
    const Path config = Dir("config");
    const Path logs = Dir(row.logFolder);
    const std::string logFile = (mFolder.Get() / row.logFolder / "stowagent.log").string();
    WriteFileText(configFolder / "log4cxx.xml",
                  boost::algorithm::replace_all_copy(row.earlier, "logging-file-name-here", logFile));

    ASSERT_TRUE(LoggingStandUp::StandUpLogging(config, logs));
    EXPECT_EQ(ReadFileText(configFolder / "log4cxx.xml"), LoggingStandUp::GetDefaultConfiguration(logFile));
    ZEL_LOG_INFO("a line after the banner");
    ResetLogging();
    EXPECT_NE(ReadFileText(logFile).find("a line after the banner"), std::string::npos);
  }
}

// Records of threads that end at once, as the pool's workers do when it stops: each record is complete in the log.
// (log4cxx 1.0 keeps a reference to the logging thread's name with each record; an appender that wrote them later,
// on a thread of its own, would read the ended threads' freed storage.)
TEST_F(LoggingStandUpTest, RecordsOfThreadsThatEnded) {
  ASSERT_TRUE(LoggingStandUp::StandUpLogging(Dir("config"), Dir("log")));
  // Sixteen threads at once, so that their stacks (where their names live) exceed what the C library keeps for
  // reuse and are unmapped when they end.
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i] {
      for (int line = 0; line < 200; ++line) {
        ZEL_LOG_DEBUG("short-lived thread " << i << " line " << line);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  ResetLogging();
  const std::string log = ReadFileText(mFolder.Get() / "log" / "stowagent.log");
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(log.find("short-lived thread " + std::to_string(i) + " line 199\n"), std::string::npos);
  }
}

TEST_F(LoggingStandUpTest, ExistingConfigurationIsAppliedAsItStands) {
  const Path config = Dir("config");
  const fs::path custom = mFolder.Get() / "custom.log";
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
      "  <appender name=\"F\" class=\"org.apache.log4j.FileAppender\">\n"
      "    <param name=\"File\" value=\"" +
      custom.string() +
      "\"/>\n"
      "    <layout class=\"org.apache.log4j.PatternLayout\"><param name=\"ConversionPattern\" value=\"%p %m%n\"/>"
      "</layout>\n"
      "  </appender>\n"
      "  <root><level value=\"WARN\"/><appender-ref ref=\"F\"/></root>\n"
      "</log4j:configuration>\n";
  WriteFileText(mFolder.Get() / "config" / "log4cxx.xml", xml);

  ASSERT_TRUE(LoggingStandUp::StandUpLogging(config, Dir("log")));
  EXPECT_EQ(ReadFileText(mFolder.Get() / "config" / "log4cxx.xml"), xml);
  // The banner was written at INFO; WARN is in force again.
  EXPECT_EQ(AgentLogging::GetLogLevel(), 2);
  ResetLogging();
  const std::vector<std::string> lines = Lines(ReadFileText(custom));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "INFO " + std::string(40, '='));
  EXPECT_FALSE(fs::exists(mFolder.Get() / "log" / "stowagent.log"));

  // A second stand-up keeps the first folder's configuration: nothing is written in the other one.
  const Path other = Dir("other");
  ASSERT_TRUE(LoggingStandUp::StandUpLogging(other, Dir("log")));
  EXPECT_FALSE(fs::exists(mFolder.Get() / "other" / "log4cxx.xml"));
  EXPECT_EQ(AgentLogging::GetLogLevel(), 2);
}

TEST_F(LoggingStandUpTest, LevelWithoutACodeSurvivesTheBanner) {
  const Path config = Dir("config");
  WriteFileText(mFolder.Get() / "config" / "log4cxx.xml",
                "<?xml version=\"1.0\"?>\n<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">"
                "<appender name=\"F\" class=\"org.apache.log4j.FileAppender\"><param name=\"File\" value=\"" +
                    (mFolder.Get() / "off.log").string() +
                    "\"/><layout class=\"org.apache.log4j.PatternLayout\"/></appender>"
                    "<root><level value=\"OFF\"/><appender-ref ref=\"F\"/></root></log4j:configuration>\n");
  ASSERT_TRUE(LoggingStandUp::StandUpLogging(config, Dir("log")));
  EXPECT_EQ(AgentLogging::GetLogLevel(), 7);
}

TEST_F(LoggingStandUpTest, FailureIsReportedAndTheCallerGoesOn) {
  // No configuration folder: the stand-up's check fails.
  CapturedOutput output;
  EXPECT_FALSE(LoggingStandUp::StandUpLogging(Path(), Dir("log")));
  EXPECT_EQ(output.Err().rfind("ERROR: Could not initialize logging: ", 0), 0u) << output.Err();
  EXPECT_NE(output.Err().find("!mConfigurationDirectory.IsEmpty()"), std::string::npos) << output.Err();
}

TEST(BannerLinesTest, OptionalLinesAndAddressOrder) {
  LoggingStandUp::BannerFacts facts;
  facts.buildDate = "Dec 3 2024 18:02:09";
  facts.versionText = "3.14.000001";
  facts.buildHash = std::string(40, 'a');
  facts.osDescription = "Debian GNU/Linux 12 (6.1.0)";
  facts.localTimeOffset = -5;
  facts.architecture = "64-bit";
  facts.computerName = "host-1";
  facts.processorCount = 8;
  facts.executablePath = "/usr/bin/stowagent";
  facts.freeBytes = 123456789;
  facts.userName = "root";
  facts.ipv4 = {"10.0.0.5", "192.168.1.2"};
  facts.ipv6 = {"fe80::1"};
  const std::string rule(40, '=');
  // The build kind of the tree the test runs in, told as the library tells it: by NDEBUG.
#ifdef NDEBUG
  const std::string build = "Build: Dec 3 2024 18:02:09 (RELEASE)";
#else
  const std::string build = "Build: Dec 3 2024 18:02:09 (DEBUG)";
#endif
  EXPECT_EQ(LoggingStandUp::BannerLines(facts),
            (std::vector<std::string>{rule, build, "Revision: 3.14.000001", "RevHash: " + std::string(40, 'a'),
                                      "OS: Debian GNU/Linux 12 (6.1.0)", "Local Time Offset: -5",
                                      "Architecture: 64-bit", "Server ID: ", "Server Name: host-1", "Cores: 8",
                                      "App Path: /usr/bin/stowagent", "DB Free Space: 123456789", "User Name: root",
                                      "IP Addresses: 10.0.0.5 192.168.1.2 fe80::1", "Data Center: ", rule}));

  facts.processorCount = 0;
  facts.userName.clear();
  facts.ipv4.clear();
  facts.ipv6.clear();
  const std::vector<std::string> lines = LoggingStandUp::BannerLines(facts);
  EXPECT_EQ(lines.size(), 13u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("Cores: ", 0), std::string::npos);
    EXPECT_EQ(line.rfind("User Name: ", 0), std::string::npos);
    EXPECT_EQ(line.rfind("IP Addresses: ", 0), std::string::npos);
  }
}

}  // namespace
}  // namespace zel::test
