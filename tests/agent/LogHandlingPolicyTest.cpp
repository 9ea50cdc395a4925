/*
 * Tests how the agent sets its log level, looks after its log files and queues log uploads, in
 * answer to events and repeated checks. The policy works on folders below a temporary one, and
 * most tests call its handlers directly over a pool that never runs; the last two use a running
 * dispatcher. The program logger's level is shared by the whole process, so tests set it before an
 * action and read it afterwards, and the fixture restores it. A policy remembers the last level
 * code and file time it saw, so the steps of some tables build on each other and their order
 * matters.
 */
#include "PolicyTestSupport.h"
#include "agent/AgentLogging.h"
#include "agent/LogHandlingPolicy.h"
#include "foundation/Log.h"
#include "foundation/LogSetup.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "tasks/Dispatcher.h"
#include "tasks/Taskmaster.h"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

boost::shared_ptr<DispatcherEvent> Event(const std::string& name, const json& payload) {
  return boost::make_shared<DispatcherEvent>(name, payload, DispatcherEvent::kSourceEndpoint, true);
}

// The program level is handled as a plain number, which lets the tables hold kLogLevelAll and
// kLogLevelOff beside the named levels.
int Level(LogLevel level) {
  return static_cast<int>(level);
}

// A policy over a holder, pools and folders of the test's own; the program logger's level and configuration are
// put back afterwards.
class LogHandlingPolicyTest : public ::testing::Test {
 protected:
  // The folders have to exist first: the configuration and log files are written straight into
  // them.
  LogHandlingPolicyTest() : mFolder("log-handling"), mIdleDispatcher(&mIdle) {
    fs::create_directories(LogFolder());
    fs::create_directories(ConfigFolder());
  }
  ~LogHandlingPolicyTest() override {
    // This body runs before the members are destroyed, so logging is reset while the temporary
    // folder with the log file still exists. The level is restored last, so that the reset cannot
    // change it again.
    ResetLogging();
    SetProgramLogLevel(mSavedLevel);
  }

  fs::path ConfigFolder() const { return mFolder.Get() / "config"; }
  fs::path LogFolder() const { return mFolder.Get() / "log"; }
  fs::path ConfigFile() const { return ConfigFolder() / "log4cxx.xml"; }
  fs::path LogFile() const { return LogFolder() / "stowagent.log"; }

  // The policy gets addresses, not objects of its own, so the pool and dispatcher passed in must
  // outlive it. The pause of zero keeps a tear-down from holding up the test.
  LogHandlingPolicy::Seams Seams(Taskmaster& pool, Dispatcher& dispatcher) {
    LogHandlingPolicy::Seams seams;
    seams.taskmaster = &pool;
    seams.dispatcher = &dispatcher;
    seams.configuration = &mHolder.Get();
    seams.teardownPause = std::chrono::milliseconds(0);
    return seams;
  }
  std::unique_ptr<LogHandlingPolicy> Make() { return Make(mIdle, mIdleDispatcher); }
  std::unique_ptr<LogHandlingPolicy> Make(Taskmaster& pool, Dispatcher& dispatcher) {
    return std::make_unique<LogHandlingPolicy>(Path(ConfigFolder().string()), Path(LogFolder().string()),
                                               Seams(pool, dispatcher));
  }

  // A configuration file that logs "<level> <message>" lines to the log file, at the given root level.
  void WriteConfig(const std::string& level, const std::string& extra = "") {
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // when the function returns. The extra text goes in just before the closing tag.
    std::ofstream(ConfigFile()) << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE log4j:configuration SYSTEM "log4j.dtd">
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">
  <appender name="FILE" class="org.apache.log4j.FileAppender">
    <param name="File" value=")" << LogFile().string()
                                << R"("/>
    <layout class="org.apache.log4j.PatternLayout">
      <param name="ConversionPattern" value="%p %m%n"/>
    </layout>
  </appender>
  <root>
    <level value=")" << level << R"("/>
    <appender-ref ref="FILE"/>
  </root>
)" << extra << "</log4j:configuration>\n";
  }

  // Read while the fixture is being made, before a test changes the level, so that the destructor
  // has the right value to put back.
  ProgramLogLevel mSavedLevel = GetProgramLogLevel();
  test::TempFolder mFolder;
  test::TestHolder mHolder;
  Taskmaster mIdle;  // never runs: queued tasks stay where they can be seen
  // Declared after mIdle, whose address it takes, so that it is destroyed first.
  Dispatcher mIdleDispatcher;
};

TEST_F(LogHandlingPolicyTest, LevelFromEachConfigurationLoad) {
  auto policy = Make();
  test::LogCapture capture;
  SetProgramLogLevel(Level(LogLevel::Info));
  struct Step {
    const char* name;
    const char* document;
    std::optional<int> setBefore;  // a level another rule set meanwhile
    int level;                     // afterwards
    const char* warn;              // the last WARN line, when one is expected
    const char* error;             // the ERROR line, when one is expected
  };
  // The first row applies DEBUG and its code is remembered. The second sets WARN from outside and
  // loads "debug" again: the code is the same, so WARN stays. "Keep" leaves WARN but remembers
  // WARN's code, which is why the next "Debug" counts as a change and applies. An unknown text or
  // a missing node leaves the level at ALL, from the row before them.
  const std::vector<Step> steps = {
      {"debug", R"({"Level": "DEBUG"})", std::nullopt, Level(LogLevel::Debug), "config trace level: debug", ""},
      {"the same code again changes nothing", R"({"Level": "debug"})", Level(LogLevel::Warn), Level(LogLevel::Warn),
       "config trace level: debug", ""},
      {"keep remembers the current code", R"({"Level": "Keep"})", std::nullopt, Level(LogLevel::Warn),
       "config trace level: keep", ""},
      {"then debug applies again", R"({"Level": "Debug"})", std::nullopt, Level(LogLevel::Debug), "", ""},
      {"all", R"({"Level": "ALL"})", std::nullopt, kLogLevelAll, "", ""},
      {"an unknown text leaves the level", R"({"Level": "Verbose"})", std::nullopt, kLogLevelAll,
       "config trace level: verbose",
       "exception: while attempting to change trace level: invalid trace level in config file (Verbose)"},
      {"no level leaves the level", R"({"Other": 1})", std::nullopt, kLogLevelAll, "",
       "exception: while attempting to change trace level: No such node (Level)"},
      {"fatal", R"({"Level": "fatal"})", std::nullopt, Level(LogLevel::Fatal), "", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    test::LoadDocument(mHolder.Get(), std::string(R"({"SystemPreferences": {"Logging": )") + step.document + "}}");
    if (step.setBefore) {
      SetProgramLogLevel(*step.setBefore);
    }
    // The capture spans all the steps, so the lines are counted before the call. Otherwise an
    // earlier step's line could pass for this one's.
    const std::size_t warnings = capture.Messages("WARN").size();
    const std::size_t errors = capture.Messages("ERROR").size();
    policy->OnConfigurationLoaded(Event("ConfigurationLoaded", json::object()));
    EXPECT_EQ(GetProgramLogLevel(), step.level);
    // An empty warning text checks nothing, whereas an empty error text below demands that no
    // ERROR line was added.
    if (*step.warn != '\0') {
      ASSERT_GT(capture.Messages("WARN").size(), warnings);
      EXPECT_EQ(capture.Messages("WARN").back(), step.warn);
    }
    if (*step.error != '\0') {
      ASSERT_EQ(capture.Messages("ERROR").size(), errors + 1);
      EXPECT_EQ(capture.Messages("ERROR").back(), step.error);
    } else {
      EXPECT_EQ(capture.Messages("ERROR").size(), errors);
    }
  }
  // Over all the steps only the unknown text is logged as FATAL, in its original spelling; the
  // missing node is not.
  EXPECT_EQ(capture.Messages("FATAL"), std::vector<std::string>{"invalid trace level in config file: Verbose"});
}

TEST_F(LogHandlingPolicyTest, DiskSpaceStatusAppliesLoglevelAndThrottlesOnlyLevelsLouderThanInfo) {
  // Plain is a file without the throttling marker, Marker one that contains it, and Missing no
  // file at all.
  enum class File { Plain, Marker, Missing };
  struct Row {
    const char* name;
    std::optional<std::string> loglevel;
    const char* low;
    int before;
    File file;
    int after;
    std::vector<std::string> warnings;
    std::vector<std::string> infos;
  };
  const std::string lowLine = "disk space is low; setting log level to INFO";
  // Low space brings DEBUG and ALL down to INFO. INFO, WARN and OFF stay, since moving the quieter
  // ones to INFO would write more to a disk that is nearly full. The marker turns the throttling
  // off, but a missing file only adds a warning. LOGLEVEL is applied before the disk check: in the
  // last row "Trace" first raises WARN to TRACE, and low space then takes that to INFO; in the
  // other order WARN would not have been throttled and TRACE would remain.
  const std::vector<Row> rows = {
      {"enough space", std::nullopt, "0", Level(LogLevel::Debug), File::Plain, Level(LogLevel::Debug), {}, {}},
      {"low at debug", std::nullopt, "1", Level(LogLevel::Debug), File::Plain, Level(LogLevel::Info), {lowLine}, {}},
      {"low at all", std::nullopt, "1", kLogLevelAll, File::Plain, Level(LogLevel::Info), {lowLine}, {}},
      {"low at info", std::nullopt, "1", Level(LogLevel::Info), File::Plain, Level(LogLevel::Info), {}, {}},
      {"low at warn", std::nullopt, "1", Level(LogLevel::Warn), File::Plain, Level(LogLevel::Warn), {}, {}},
      {"low while off stays off", std::nullopt, "1", kLogLevelOff, File::Plain, kLogLevelOff, {}, {}},
      {"low with the marker",
       std::nullopt,
       "1",
       Level(LogLevel::Debug),
       File::Marker,
       Level(LogLevel::Debug),
       {"low disk space log throttling has been disabled"},
       {}},
      {"low without a configuration file",
       std::nullopt,
       "1",
       Level(LogLevel::Debug),
       File::Missing,
       Level(LogLevel::Info),
       {"cannot open log config file: " + ConfigFile().string(), lowLine},
       {}},
      {"LOGLEVEL debug", "debug", "0", Level(LogLevel::Info), File::Plain, Level(LogLevel::Debug), {}, {}},
      {"LOGLEVEL info is only logged",
       "info",
       "0",
       Level(LogLevel::Info),
       File::Plain,
       Level(LogLevel::Info),
       {},
       {"LOGLEVEL environment variable: INFO"}},
      {"LOGLEVEL trace and low",
       "Trace",
       "1",
       Level(LogLevel::Warn),
       File::Plain,
       Level(LogLevel::Info),
       {lowLine},
       {}},
  };
  auto policy = Make();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScopedEnv loglevel("LOGLEVEL", row.loglevel);
    // Removed for each row, so that the file of the row before cannot stand in where none is
    // wanted.
    fs::remove(ConfigFile());
    if (row.file != File::Missing) {
      // The marker sits in an XML comment, so the file stays a valid logging configuration with
      // the same settings as the plain one.
      WriteConfig("DEBUG", row.file == File::Marker
                               ? "  <!-- " + std::string(LogHandlingPolicy::kThrottlingMarker) + " -->\n"
                               : std::string());
    }
    // One capture for each row, so the complete lists of warnings and infos can be compared below.
    test::LogCapture capture;
    SetProgramLogLevel(row.before);
    policy->OnDiskSpaceNotification(Event("DiskSpaceStatus", json{{"low", row.low}}));
    EXPECT_EQ(GetProgramLogLevel(), row.after);
    SetProgramLogLevel(kLogLevelAll);  // so that the capture's records are all there is to compare
    EXPECT_EQ(capture.Messages("WARN"), row.warnings);
    EXPECT_EQ(capture.Messages("INFO"), row.infos);
  }
  // A status without "low" leaves the handler for the dispatcher to report.
  EXPECT_THROW(policy->OnDiskSpaceNotification(Event("DiskSpaceStatus", json::object())), std::exception);
}

// The upload itself is the jobs library's; the pool here never runs it.
TEST_F(LogHandlingPolicyTest, LogRequestsQueueOneUploadAtATime) {
  // The address is logged without its query: the signature of a signed address is a credential.
  struct Row {
    const char* uploadPath;
    bool accepted;
    const char* method;
    const char* host;
    const char* urlPath;     // as logged
    const char* loggedPath;  // the upload path as logged
  };
  // The method is what stands before "://" and may be missing; the host keeps its port; the path
  // starts at the first slash after the host. The last row has no such slash, hence no path, and
  // is refused. In the first row "?sig=1" is absent from both logged values.
  const std::vector<Row> rows = {
      {"https://logs.example.com/upload/abc?sig=1", true, "https", "logs.example.com", "/upload/abc",
       "https://logs.example.com/upload/abc"},
      {"http://logs.example.com:8080/a/b", true, "http", "logs.example.com:8080", "/a/b",
       "http://logs.example.com:8080/a/b"},
      {"logs.example.com/a", true, "", "logs.example.com", "/a", "logs.example.com/a"},
      {"logs.example.com", false, "", "", "", "logs.example.com"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uploadPath);
    // A fresh pool for each row: an upload still queued from the row before would get this request
    // refused. Declared before the policy, it also outlives it.
    Taskmaster pool;
    auto policy = Make(pool, mIdleDispatcher);
    test::LogCapture capture;
    policy->OnLogRequest(Event("RequestLogs", json{{"RequestId", "req-1"}, {"UploadPath", row.uploadPath}}));
    if (!row.accepted) {
      EXPECT_EQ(capture.Messages("ERROR"), std::vector<std::string>{std::string("could not parse: ") + row.loggedPath});
      EXPECT_FALSE(pool.HasTaskContaining("LogUploadTask"));
      continue;
    }
    EXPECT_TRUE(pool.HasTaskContaining("LogUploadTask (idle)"));
    EXPECT_EQ(capture.Messages("INFO"),
              (std::vector<std::string>{"request ID: req-1", std::string("upload path: ") + row.loggedPath,
                                        std::string("host name: ") + row.host, std::string("url_path: ") + row.urlPath,
                                        std::string("security method: ") + row.method}));

    // Another request while the upload waits is refused.
    policy->OnLogRequest(Event("RequestLogs", json{{"RequestId", "req-2"}, {"UploadPath", row.uploadPath}}));
    // The refusal comes before anything about the second request is logged: the INFO lines remain
    // the five of the first.
    EXPECT_EQ(capture.Messages("ERROR"),
              std::vector<std::string>{"Log upload task already running, not scheduling another one."});
    EXPECT_EQ(capture.Messages("INFO").size(), 5u);
  }

  // A request without its members is logged and dropped.
  Taskmaster pool;
  test::LogCapture capture;
  // "UploadPath" is missing. The handler deals with that itself and logs one warning, unlike the
  // disk space handler, which throws when "low" is missing.
  Make(pool, mIdleDispatcher)->OnLogRequest(Event("RequestLogs", json{{"RequestId", "req-3"}}));
  EXPECT_FALSE(pool.HasTaskContaining("LogUploadTask"));
  ASSERT_EQ(capture.Messages("WARN").size(), 1u);
}

TEST_F(LogHandlingPolicyTest, AChangedConfigurationFileIsAppliedAfterTheFirstCheck) {
  auto policy = Make();
  {
    test::LogCapture capture;
    policy->UpdateLogConfiguration();  // no file yet: logged, nothing else
    ASSERT_EQ(capture.Messages("WARN").size(), 1u);
    EXPECT_NE(capture.Messages("WARN")[0].find("log4cxx.xml"), std::string::npos) << capture.Messages("WARN")[0];
  }
  WriteConfig("WARN");
  const fs::file_time_type written = fs::last_write_time(ConfigFile());
  // DEBUG differs from the WARN in the file, so the level afterwards tells whether the file was
  // applied.
  SetProgramLogLevel(Level(LogLevel::Debug));
  policy->UpdateLogConfiguration();  // the first reading only records the time
  EXPECT_EQ(GetProgramLogLevel(), Level(LogLevel::Debug));
  EXPECT_FALSE(fs::exists(LogFile()));

  // What counts is a time different from the last one seen, not a later one, so a file replaced by
  // an older copy is applied too. The times are set explicitly, so the result does not depend on
  // how fast the test runs or how finely the file system keeps time.
  const struct {
    const char* name;
    fs::file_time_type time;
    bool applied;
  } steps[] = {
      {"newer", written + std::chrono::seconds(5), true},
      {"unchanged", written + std::chrono::seconds(5), false},
      {"older", written - std::chrono::seconds(5), true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    fs::last_write_time(ConfigFile(), step.time);
    // Set again in each step, because an applied file leaves the level at WARN.
    SetProgramLogLevel(Level(LogLevel::Debug));
    policy->UpdateLogConfiguration();
    EXPECT_EQ(GetProgramLogLevel(), step.applied ? Level(LogLevel::Warn) : Level(LogLevel::Debug));
  }
  // Applying the configuration opened its file appender, which created the log file that was
  // absent after the first reading.
  EXPECT_TRUE(fs::exists(LogFile()));
}

TEST_F(LogHandlingPolicyTest, ARemovedLogFileComesBackWithTheLevelInForce) {
  WriteConfig("WARN");
  auto policy = Make();
  // Applying the file creates the log through its appender, so that there is something to remove
  // below.
  ConfigureLoggingFromXml(Path(ConfigFile().string()));
  ASSERT_TRUE(fs::exists(LogFile()));
  policy->OnCheckLogfileExistence();  // there: nothing happens
  EXPECT_EQ(GetProgramLogLevel(), Level(LogLevel::Warn));

  // The configuration says WARN, so restarting from it alone would end there. Both DEBUG and OFF
  // must be put back after the restart.
  for (const int level : {Level(LogLevel::Debug), kLogLevelOff}) {
    SCOPED_TRACE(level);
    SetProgramLogLevel(level);
    fs::remove(LogFile());
    policy->OnCheckLogfileExistence();
    EXPECT_TRUE(fs::exists(LogFile()));
    EXPECT_EQ(GetProgramLogLevel(), level);  // OFF too, though it has no level code
  }
  // Once more at DEBUG, because the notice of the restart is a DEBUG line and the level OFF left
  // by the loop would suppress it. The file was just removed, so the text read below was written
  // since; "%p %m%n" puts the level in front of the message.
  SetProgramLogLevel(Level(LogLevel::Debug));
  fs::remove(LogFile());
  policy->OnCheckLogfileExistence();
  std::ifstream in(LogFile());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("DEBUG Log file was removed externally. The logging system is restarted."), std::string::npos)
      << text;
}

TEST_F(LogHandlingPolicyTest, SetUpMakesTheLogsPrivateAndSubscribesUntilTheTearDown) {
  const auto writeFile = [](const fs::path& file) { std::ofstream(file) << "x"; };
  fs::permissions(LogFolder(), fs::perms(0755));
  writeFile(LogFile());
  writeFile(LogFolder() / "stowagent.log.3");
  writeFile(LogFolder() / "notes.txt");
  writeFile(mFolder.Get() / "elsewhere");
  // The link bears the name of a rotated log but points out of the folder. Changing its mode by
  // following it would alter "elsewhere".
  fs::create_symlink(mFolder.Get() / "elsewhere", LogFolder() / "stowagent.log.1");
  // Set explicitly, as the mode of a newly created file depends on the umask. Starting wide open
  // makes a change visible.
  for (const fs::path& file :
       {LogFile(), LogFolder() / "stowagent.log.3", LogFolder() / "notes.txt", mFolder.Get() / "elsewhere"}) {
    fs::permissions(file, fs::perms(0644));
  }

  test::RunningDispatcher dispatcher;
  // Events go through the running dispatcher while the checks are queued on the pool that never
  // runs, so the queued tasks can be looked up without a race.
  auto policy = Make(mIdle, dispatcher.Get());
  ASSERT_TRUE(policy->SetUp());
  const auto mode = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    return status.st_mode & 07777;
  };
  EXPECT_EQ(mode(LogFolder()), 0700u);
  EXPECT_EQ(mode(LogFile()), 0600u);
  EXPECT_EQ(mode(LogFolder() / "stowagent.log.3"), 0600u);
  // A file in the log folder that is not named like the agent's log keeps its mode.
  EXPECT_EQ(mode(LogFolder() / "notes.txt"), 0644u);
  EXPECT_EQ(mode(mFolder.Get() / "elsewhere"), 0644u);  // a link is not followed
  EXPECT_TRUE(mIdle.HasTaskContaining("log4cxx.xml modification checker (idle)"));
  EXPECT_TRUE(mIdle.HasTaskContaining("Logfile existence checker (idle)"));

  // Subscribed after the policy, the collector's handler runs after the policy's in each notification.
  test::EventCollector collector(dispatcher.Get(), {"RequestLogs", "ConfigurationLoaded"});
  dispatcher.Get().Publish("RequestLogs", json{{"RequestId", "req-1"}, {"UploadPath", "https://logs.example.com/u"}},
                           false);
  ASSERT_EQ(collector.WaitFor(1).size(), 1u);
  EXPECT_TRUE(mIdle.HasTaskContaining("LogUploadTask (idle)"));
  test::LoadDocument(mHolder.Get(), R"({"SystemPreferences": {"Logging": {"Level": "TRACE"}}})");
  dispatcher.Get().Publish("ConfigurationLoaded", false);
  // The collector counts over the whole test, so the second event makes two, although it has
  // another name than the first.
  ASSERT_EQ(collector.WaitFor(2).size(), 2u);
  EXPECT_EQ(GetProgramLogLevel(), Level(LogLevel::Trace));

  policy->TearDown();
  EXPECT_EQ(GetProgramLogLevel(), kLogLevelOff);  // logging is off
  test::LoadDocument(mHolder.Get(), R"({"SystemPreferences": {"Logging": {"Level": "DEBUG"}}})");
  dispatcher.Get().Publish("ConfigurationLoaded", false);
  // The collector is still subscribed, so its third event shows that the load was delivered. The
  // level is OFF because the policy no longer listens, not because the event is still on its way.
  ASSERT_EQ(collector.WaitFor(3).size(), 3u);
  EXPECT_EQ(GetProgramLogLevel(), kLogLevelOff);  // no longer subscribed
}

// The checks end with the policy, also on a running pool.
TEST_F(LogHandlingPolicyTest, TheChecksEndWithThePolicy) {
  // Here the checks are on a pool that really runs, so the policy may be destroyed while they are
  // in use. Declared first, the dispatcher and its pool outlive the policy.
  test::RunningDispatcher dispatcher;
  auto policy = Make(dispatcher.Pool(), dispatcher.Get());
  ASSERT_TRUE(policy->SetUp());
  EXPECT_TRUE(dispatcher.Pool().HasTaskContaining("checker"));
  // There is no TearDown before this: destroying the policy must by itself take both checks off
  // the pool. "checker" occurs in the names of both tasks.
  policy.reset();
  EXPECT_FALSE(dispatcher.Pool().HasTaskContaining("checker"));
}

}  // namespace
}  // namespace zel
