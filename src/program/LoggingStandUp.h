#pragma once

// zel::LoggingStandUp: brings logging from its silent start into the agent's configuration, once per process,
// before anything else of the agent runs. The configuration file is "log4cxx.xml" in the configuration folder;
// when it is missing the built-in configuration is written there first (everything from DEBUG up to a rolling
// "stowagent.log" in the log folder, 500 MB per file and 10 backups, written by the thread that logs), and an
// existing file is applied as it stands, never changed, unless it is a built-in configuration an earlier version
// wrote for the same log file (its path unescaped, or with an asynchronous appender): that one is replaced by
// today's. Then the start banner (host and build facts) opens the log, written at INFO whatever level is
// configured; the configured level is in force again afterwards.
//
// The first stand-up fixes the configuration folder for the process; later ones keep using it.
//
// The level codes of the program logger are zel::AgentLogging's (agent/AgentLogging.h).
//
// Threads: StandUpLogging runs once on the main thread before any other thread of the agent exists.

#include "foundation/Path.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

class IpAddresses;

class LoggingStandUp {
 public:
  LoggingStandUp() = delete;

  // The facts of the start banner.
  struct BannerFacts {
    std::string buildDate;
    std::string versionText;  // major.minor.build
    std::string buildHash;
    std::string osName;
    std::string osVersion;
    std::string osDescription;
    int localTimeOffset = 0;  // whole hours
    std::string architecture;
    std::string serverId;
    std::string computerName;
    unsigned processorCount = 0;
    std::string executablePath;
    std::uint64_t freeBytes = 0;
    std::string userName;
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    std::string region;
  };

  // True when the configuration was applied and the banner written. Any failure is reported on standard error as
  // "ERROR: Could not initialize logging: " and its text, and the result is false; nothing is rolled back.
  static bool StandUpLogging(Path configurationDirectory, Path logDirectory);

  // The configuration folder's "log4cxx.xml" (empty before the first stand-up).
  static Path GetConfigurationFile();

  // The built-in document (16 lines) with every "logging-file-name-here" replaced by logFile, escaped for an XML
  // attribute ("&", "<", ">", '"' and "'" as entities).
  static std::string GetDefaultConfiguration(const std::string& logFile);
  // The text with "&", "<", ">", '"' and "'" as XML entities.
  static std::string EscapeXmlAttribute(const std::string& logFile);

  // Writes the start banner; the free-space line is about the folder's volume.
  static void LogBanner(std::string logDirectory);

  // The facts of this host and build; the free space is that of logDirectory's volume (9016 when it cannot be
  // told). Host lookups that fail leave their fact empty.
  static BannerFacts GatherBannerFacts(const std::string& logDirectory);
  // The banner's lines, in order; the cores, user-name and address lines only when they have a value.
  static std::vector<std::string> BannerLines(const BannerFacts& facts);

  // Forgets the configuration folder. For tests.
  static void ResetForTests();
};

}  // namespace zel
