#include "program/LoggingStandUp.h"

#include "agent/AgentLogging.h"
#include "foundation/Checks.h"
#include "foundation/LogSetup.h"
#include "foundation/WholeFile.h"
#include "os/Environment.h"
#include "os/IpAddresses.h"
#include "program/ProgramHelpers.h"
#include "services/AccountServices.h"
#include "services/BuildInfo.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/thread/exceptions.hpp>

#include <iostream>
#include <mutex>
#include <thread>

namespace zel {
namespace {

constexpr char kConfigurationFileName[] = "log4cxx.xml";
constexpr char kLogFileName[] = "stowagent.log";
constexpr char kLogFilePlaceholder[] = "logging-file-name-here";

// The built-in configuration is this declaration and file appender, then a root. Records are written by the thread
// that logs them: Debian 12's log4cxx 1.0 keeps with each record a reference to its thread's name, which lives in
// that thread's storage, so an asynchronous appender that formats a record after its thread ended reads freed memory
// (the agent crashed at stop, when the pool's workers end). The log-upload task recognises the agent's log files and
// records by this file name and this time stamp form.
constexpr char kFileAppender[] =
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
    "  </appender>\n";
// Today's root: records go straight to the file appender.
constexpr char kRootOnFile[] =
    "  <root>\n"
    "    <level value=\"DEBUG\"/>\n"
    "    <appender-ref ref=\"FILE\"/>\n"
    "  </root>\n"
    "</log4j:configuration>\n";
// The root of earlier versions, through an asynchronous appender (see above): a file the agent wrote with it crashes
// the agent at stop, so it is replaced like one whose path went in unescaped.
constexpr char kEarlierRootOnAsync[] =
    "  <appender name=\"ASYNC\" class=\"org.apache.log4j.AsyncAppender\">\n"
    "    <appender-ref ref=\"FILE\"/>\n"
    "  </appender>\n"
    "  <root>\n"
    "    <level value=\"DEBUG\"/>\n"
    "    <appender-ref ref=\"ASYNC\"/>\n"
    "  </root>\n"
    "</log4j:configuration>\n";

// The built-in configuration with the given root, for the log file.
std::string BuiltInConfiguration(const char* root, const std::string& logFile) {
  return boost::algorithm::replace_all_copy(std::string(kFileAppender) + root, kLogFilePlaceholder, logFile);
}

// Whether the file holds a configuration that this program wrote in an earlier version for this log file: one of
// the built-in texts with the path as it stood (unescaped) or escaped. Any other text is the operator's.
bool IsEarlierBuiltInConfiguration(const std::string& existing, const std::string& logFile,
                                   const std::string& escapedLogFile) {
  for (const char* root : {kRootOnFile, kEarlierRootOnAsync}) {
    for (const std::string* path : {&logFile, &escapedLogFile}) {
      if (existing == BuiltInConfiguration(root, *path)) {
        return true;
      }
    }
  }
  return false;
}

std::mutex gLock;
Path gConfigurationDirectory;  // guarded by gLock; set by the first stand-up

Path ConfigurationDirectory() {
  std::lock_guard<std::mutex> lock(gLock);
  return gConfigurationDirectory;
}

// Puts the saved level back however the banner ends.
class ScopedLevel {
 public:
  explicit ScopedLevel(int code) : mSaved(AgentLogging::SaveLogLevel()) { AgentLogging::SetLogLevel(code); }
  ~ScopedLevel() { AgentLogging::RestoreLogLevel(mSaved); }
  ScopedLevel(const ScopedLevel&) = delete;
  ScopedLevel& operator=(const ScopedLevel&) = delete;

 private:
  const ProgramLogLevel mSaved;
};

}  // namespace

bool LoggingStandUp::StandUpLogging(Path configurationDirectory, Path logDirectory) {
  try {
    Path mConfigurationDirectory;
    {
      std::lock_guard<std::mutex> lock(gLock);
      if (gConfigurationDirectory.IsEmpty()) {
        gConfigurationDirectory = configurationDirectory;
      }
      mConfigurationDirectory = gConfigurationDirectory;
    }
    ZEL_ASSERT(!mConfigurationDirectory.IsEmpty());

    const Path configurationFile = GetConfigurationFile();
    const std::string logFile = (logDirectory / kLogFileName).GetText();
    const std::string builtIn = GetDefaultConfiguration(logFile);
    if (!PathExists(configurationFile)) {
      // Not overwriting: a file that appeared meanwhile is the operator's. A failed write shows as the logging
      // library's own complaint about the missing file.
      WriteWholeFile(builtIn, configurationFile, false);
    } else {
      std::string existing;
      if (ReadWholeFile(configurationFile, existing) && existing != builtIn &&
          IsEarlierBuiltInConfiguration(existing, logFile, EscapeXmlAttribute(logFile))) {
        // Written by an earlier version of this program, and broken (a path that XML cannot hold) or unsafe (the
        // asynchronous appender): replaced atomically by today's.
        WriteWholeFile(builtIn, configurationFile, true);
      }
    }
    ConfigureLoggingFromXml(configurationFile);
    LogBanner(logDirectory.GetText());
    return true;
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: Could not initialize logging: " << e.what() << std::endl;
  }
  return false;
}

Path LoggingStandUp::GetConfigurationFile() {
  const Path directory = ConfigurationDirectory();
  return directory.IsEmpty() ? Path() : directory / kConfigurationFileName;
}

std::string LoggingStandUp::GetDefaultConfiguration(const std::string& logFile) {
  return BuiltInConfiguration(kRootOnFile, EscapeXmlAttribute(logFile));
}

std::string LoggingStandUp::EscapeXmlAttribute(const std::string& logFile) {
  // The path goes into an XML attribute: a folder named with "&", "<" or a quote must not break the document (the
  // agent would start without a log).
  std::string escaped;
  for (const char c : logFile) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

LoggingStandUp::BannerFacts LoggingStandUp::GatherBannerFacts(const std::string& logDirectory) {
  BannerFacts facts;
  const Os::Type os = Environment::GetOs();
  std::string kernel;
  Environment::GetOsNameAndVersion(os, facts.osName, facts.osVersion, kernel);
  facts.versionText = build::AgentVersion();
  facts.buildDate = build::BuildDate();
  facts.buildHash = build::BuildHash();
  IpAddresses addresses;
  Environment::ListIpAddresses(addresses);
  facts.ipv4 = addresses.mIpv4Addresses;
  facts.ipv6 = addresses.mIpv6Addresses;
  const std::string sid = Environment::GetCurrentUserSid();
  if (!sid.empty()) {
    facts.userName = Environment::GetAccountNameFromSid(sid, false);
  }
  facts.freeBytes = Environment::GetFreeDiskSpace(Path(logDirectory));
  facts.processorCount = std::thread::hardware_concurrency();
  facts.serverId = Environment::GetXenstoreName();
  facts.region = Environment::GetXenstoreRegion();
  facts.osDescription = Environment::GetOsDescription(os);
  facts.architecture = Environment::GetSystemArchitecture();
  facts.computerName = Environment::GetComputerName();
  facts.executablePath = Environment::GetExecutablePath().GetText();
  facts.localTimeOffset = Environment::GetLocalTimeOffset();
  return facts;
}

std::vector<std::string> LoggingStandUp::BannerLines(const BannerFacts& facts) {
  const std::string rule(40, '=');
  std::string addresses;
  for (const std::string& address : facts.ipv4) {
    addresses += address + " ";
  }
  for (const std::string& address : facts.ipv6) {
    addresses += address + " ";
  }
  boost::algorithm::trim(addresses);

  std::vector<std::string> lines;
  lines.push_back(rule);
  lines.push_back("Build: " + facts.buildDate + " " + build::BuildKindTag());
  lines.push_back("Revision: " + facts.versionText);
  lines.push_back("RevHash: " + facts.buildHash);
  lines.push_back("OS: " + facts.osDescription);
  lines.push_back("Local Time Offset: " + std::to_string(facts.localTimeOffset));
  lines.push_back("Architecture: " + facts.architecture);
  lines.push_back("Server ID: " + facts.serverId);
  lines.push_back("Server Name: " + facts.computerName);
  if (facts.processorCount != 0) {
    lines.push_back("Cores: " + std::to_string(facts.processorCount));
  }
  lines.push_back("App Path: " + facts.executablePath);
  lines.push_back("DB Free Space: " + std::to_string(facts.freeBytes));
  if (!facts.userName.empty()) {
    lines.push_back("User Name: " + facts.userName);
  }
  if (!addresses.empty()) {
    lines.push_back("IP Addresses: " + addresses);
  }
  lines.push_back("Data Center: " + facts.region);
  lines.push_back(rule);
  return lines;
}

void LoggingStandUp::LogBanner(std::string logDirectory) {
  BannerFacts facts;
  {
    // At INFO whatever the configuration says; the configured level (even one without a code) comes back after.
    const ScopedLevel info(AgentLogging::kInfo);
    facts = GatherBannerFacts(logDirectory);
    for (const std::string& line : BannerLines(facts)) {
      ZEL_LOG_INFO(line);
    }
  }
  std::string machineName = facts.computerName;
  std::string architecture = facts.architecture + " " + build::BuildKindTag();
  std::string osName = facts.osName;
  std::string osVersion = facts.osVersion;
  std::string version = facts.versionText;
  std::string buildDate = facts.buildDate;
  std::string buildHash = facts.buildHash;
  std::string offset = std::to_string(facts.localTimeOffset);
  AccountServices::GetCommonHeaders(machineName, architecture, osName, osVersion, version, buildDate, buildHash,
                                    offset);
}

void LoggingStandUp::ResetForTests() {
  std::lock_guard<std::mutex> lock(gLock);
  gConfigurationDirectory = Path();
}

}  // namespace zel
