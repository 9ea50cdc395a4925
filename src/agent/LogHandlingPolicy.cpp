/*
 * Keeps logging configured while the agent runs, through two periodic checks and three event
 * handlers. The policy is a thin shell around State, which holds the logic and which the tasks and
 * handlers share, so they need no policy object. The constructor fills State before set-up queues
 * or subscribes anything; afterwards just the watched file, its write time and the last configured
 * code change. Configuration loads, LOGLEVEL and the low-disk rule all set the same level, so the
 * one that sets it last wins.
 */
#include "agent/LogHandlingPolicy.h"

#include "agent/AgentLogging.h"
#include "agent/LogFiles.h"
#include "config/Configuration.h"
#include "foundation/Checks.h"
#include "foundation/LogSetup.h"
#include "foundation/WholeFile.h"
#include "jobs/LogUploadTask.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/format.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <utility>

namespace zel {

struct LogHandlingPolicy::State {
  // Set at construction.
  Path configurationDirectory;
  Path logDirectory;
  Path logFile;
  Taskmaster* taskmaster;
  Dispatcher* dispatcher;
  Configuration* configuration;
  Seams seams;

  // The modification check's, one run at a time: the file watched (fixed at the first run) and the write time
  // last seen (none until the first run that could read one).
  std::optional<Path> watchedFile;
  // Holds whole seconds, as UpdateLogConfiguration casts them, not the file clock's own ticks. Two
  // writes within the same second therefore count as one.
  std::optional<std::filesystem::file_time_type::rep> lastWriteTime;

  // The level code last taken from the configuration; 7 until then.
  std::mutex levelLock;
  int lastConfiguredCode = AgentLogging::kNone;  // guarded by levelLock

  Path ConfigurationFile() const { return configurationDirectory / kConfigurationFileName; }

  void UpdateLogConfiguration();
  void CheckLogfileExistence();
  void OnConfigurationLoaded();
  void OnDiskSpaceNotification(const DispatcherEvent& event);
  void OnLogRequest(const DispatcherEvent& event);
};

namespace {

// The level code of a configured level text; the current code for "keep". 9019 for any other text.
int CodeOfLevelText(const std::string& text) {
  const std::string lowered = boost::algorithm::to_lower_copy(text);
  ZEL_LOG_WARN("config trace level: " << lowered);
  static const struct {
    const char* text;
    int code;
  } kLevels[] = {
      {"fatal", AgentLogging::kFatal}, {"error", AgentLogging::kError}, {"warn", AgentLogging::kWarn},
      {"info", AgentLogging::kInfo},   {"debug", AgentLogging::kDebug}, {"trace", AgentLogging::kTrace},
      {"all", AgentLogging::kAll},
  };
  for (const auto& level : kLevels) {
    // The whole lowered text must match: "Debug" becomes "debug" and is found, while "warning" or
    // "debug" with a trailing blank falls through to the throw.
    if (lowered == level.text) {
      return level.code;
    }
  }
  if (lowered == "keep") {
    // The caller then finds no difference from the level in force, yet still stores this code as
    // the last configured one.
    return AgentLogging::GetLogLevel();
  }
  // A bad text changes no level: OnConfigurationLoaded catches the exception before it has stored
  // or applied a code.
  ZEL_LOG_FATAL("invalid trace level in config file: " << text);
  ZEL_THROW(ExCode::InvalidTraceLevel, boost::format("invalid trace level in config file (%1%)") % text);
}

}  // namespace

LogHandlingPolicy::LogHandlingPolicy(Path configurationDirectory, const Path& logDirectory)
    : LogHandlingPolicy(std::move(configurationDirectory), logDirectory, Seams()) {}

LogHandlingPolicy::LogHandlingPolicy(Path configurationDirectory, const Path& logDirectory, Seams seams)
    : AgentPolicy("Log Handling"),
      mTaskmaster(seams.taskmaster != nullptr ? *seams.taskmaster : *Taskmaster::GetInstance()),
      mState(std::make_shared<State>()) {
  State& state = *mState;
  state.logDirectory = logDirectory;
  state.configurationDirectory = std::move(configurationDirectory);
  ZEL_ASSERT(!state.configurationDirectory.IsEmpty());
  ZEL_ASSERT(!state.logDirectory.IsEmpty());
  state.logFile = state.logDirectory / kLogFileName;
  state.taskmaster = &mTaskmaster;
  state.dispatcher = seams.dispatcher != nullptr ? seams.dispatcher : Dispatcher::GetInstance();
  state.configuration = seams.configuration != nullptr ? seams.configuration : &Configuration::GetInstance();
  if (!seams.now) {
    seams.now = SteadyNow;
  }
  // Moved last, because the initializers and the lines above still read seams. Its pointers are
  // stored as they came, possibly null, so State's code uses its own taskmaster, dispatcher and
  // configuration fields instead.
  state.seams = std::move(seams);
}

LogHandlingPolicy::~LogHandlingPolicy() {
  // An exception that left the destructor would end the process, so a failed cancel is logged
  // instead.
  try {
    mTaskmaster.Cancel(kModificationCheckerName, false);
    mTaskmaster.Cancel(kLogfileCheckerName, false);
  }
  ZEL_CATCH_AND_LOG()
}

bool LogHandlingPolicy::PerformSetup() {
  const std::shared_ptr<State> state = mState;
  try {
    MakeLogFilesPrivate(state->logDirectory);
    // Each call makes a new schedule, so the two tasks keep separate due times. Capturing the
    // local by reference is fine because the lambda is used within this function alone.
    const auto every = [&state] {
      return SchedulePtr(new IntervalSchedule(state->seams.interval, true, state->seams.now));
    };
    mTaskmaster.Queue(new Task(
        kModificationCheckerName, [state] { state->UpdateLogConfiguration(); }, every()));
    mTaskmaster.Queue(new Task(
        kLogfileCheckerName, [state] { state->CheckLogfileExistence(); }, every()));

    Dispatcher& dispatcher = *state->dispatcher;
    mSubscriptions.Subscribe(dispatcher, "ConfigurationLoaded",
                             [state](boost::shared_ptr<DispatcherEvent>) { state->OnConfigurationLoaded(); });
    mSubscriptions.Subscribe(dispatcher, "DiskSpaceStatus", [state](boost::shared_ptr<DispatcherEvent> event) {
      state->OnDiskSpaceNotification(*event);
    });
    mSubscriptions.Subscribe(dispatcher, "RequestLogs",
                             [state](boost::shared_ptr<DispatcherEvent> event) { state->OnLogRequest(*event); });
    return true;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: Could not initialize logging handling policy: " << e.what() << std::endl;
    return false;
  }
}

void LogHandlingPolicy::PerformTeardown() {
  // The order matters: with the subscriptions ended first, later events start no handler during
  // the pause, and the reset follows the pause because it stops all output.
  mSubscriptions.Clear();
  boost::this_thread::sleep_for(boost::chrono::milliseconds(mState->seams.teardownPause.count()));
  ResetLogging();
}

void LogHandlingPolicy::OnConfigurationLoaded(const boost::shared_ptr<DispatcherEvent>&) {
  mState->OnConfigurationLoaded();
}

// The event must not be null, here and in OnLogRequest: both dereference it, whereas
// OnConfigurationLoaded ignores its argument.
void LogHandlingPolicy::OnDiskSpaceNotification(const boost::shared_ptr<DispatcherEvent>& event) {
  mState->OnDiskSpaceNotification(*event);
}

void LogHandlingPolicy::OnLogRequest(const boost::shared_ptr<DispatcherEvent>& event) {
  mState->OnLogRequest(*event);
}

void LogHandlingPolicy::UpdateLogConfiguration() {
  mState->UpdateLogConfiguration();
}

void LogHandlingPolicy::OnCheckLogfileExistence() {
  mState->CheckLogfileExistence();
}

Path LogHandlingPolicy::GetConfigurationFile() const {
  return mState->ConfigurationFile();
}

void LogHandlingPolicy::ChangeLogLevel(int code) {
  if (code != AgentLogging::GetLogLevel()) {
    AgentLogging::SetLogLevel(code);
  }
}

void LogHandlingPolicy::State::UpdateLogConfiguration() {
  if (!watchedFile) {
    watchedFile = ConfigurationFile();
  }
  try {
    // This overload throws when the file is missing. The run then ends in the catch with
    // lastWriteTime untouched, so a file that comes back with a different time is applied at the
    // next run.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::filesystem::last_write_time(watchedFile->ToString()).time_since_epoch())
                             .count();
    if (!lastWriteTime) {
      lastWriteTime = seconds;
      return;
    }
    // Any difference counts, not just a later time: after 1000, another 1000 returns here, while
    // 940 from a restored older copy goes on and is applied.
    if (*lastWriteTime == seconds) {
      return;
    }
    ZEL_LOG_INFO("Log configuration file modified. Re-applying configuration.");
    // Stored before the file is applied, so a file that makes the call below throw is tried once
    // per change and not again at every interval.
    lastWriteTime = seconds;
    ConfigureLoggingFromXml(*watchedFile);
  }
  ZEL_CATCH_AND_LOG()
}

void LogHandlingPolicy::State::CheckLogfileExistence() {
  try {
    std::error_code error;
    // A file that is merely absent sets no error. When the lookup itself fails, for example on a
    // denied folder, the answer is unknown and counts as present, so logging is not restarted on a
    // guess.
    if (std::filesystem::exists(logFile.ToString(), error) || error) {
      return;
    }
    // The level itself, not its code: OFF has no code and would not come back.
    const ProgramLogLevel saved = AgentLogging::SaveLogLevel();
    // Applying the file can bring in the level written there, hence the save before this call and
    // the restore after it.
    ConfigureLoggingFromXml(ConfigurationFile());
    AgentLogging::RestoreLogLevel(saved);
    ZEL_LOG_DEBUG("Log file was removed externally. The logging system is restarted.");
  }
  ZEL_CATCH_AND_LOG()
}

void LogHandlingPolicy::State::OnConfigurationLoaded() {
  constexpr char kWhile[] = "while attempting to change trace level";
  try {
    const std::string text = configuration->GetSection("SystemPreferences.Logging").get<std::string>("Level");
    const int code = CodeOfLevelText(text);
    // Covers the comparison, the store and the change together, so of two loads at the same time
    // the one that stores its code last also applies its level last.
    std::lock_guard<std::mutex> lock(levelLock);
    // Compared with the last configured code, not with the level in force. If "debug" was
    // configured and low disk space has since set INFO, another load with "debug" returns here and
    // INFO stays.
    if (code == lastConfiguredCode) {
      return;
    }
    lastConfiguredCode = code;
    ChangeLogLevel(code);
  } catch (const Exception& e) {
    ZEL_LOG_ERROR("exception: " << kWhile << ": " << e.GetDescription());
  } catch (const boost::thread_interrupted&) {
    // boost::thread_interrupted does not derive from std::exception, so it needs its own clause.
    // The interruption ends here and the handler returns normally.
    ZEL_LOG_WARN("interrupted");
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("exception: " << kWhile << ": " << e.what());
  }
}

void LogHandlingPolicy::State::OnDiskSpaceNotification(const DispatcherEvent& event) {
  // Applied at every disk status, low or not, and ahead of the low-disk rule. With LOGLEVEL=debug
  // and "low" at "1", the level is set to DEBUG and then, without the marker, lowered to INFO in
  // the same call.
  if (const char* variable = std::getenv("LOGLEVEL")) {
    const std::string level = boost::algorithm::to_upper_copy(std::string(variable));
    if (level == "ALL") {
      AgentLogging::SetLogLevel(AgentLogging::kAll);
    } else if (level == "DEBUG") {
      AgentLogging::SetLogLevel(AgentLogging::kDebug);
    } else if (level == "TRACE") {
      AgentLogging::SetLogLevel(AgentLogging::kTrace);
    } else {
      // Any other text, such as "WARN", is reported and sets nothing.
      ZEL_LOG_INFO("LOGLEVEL environment variable: " << level);
    }
  }

  // A missing or mistyped "low" leaves the handler; the dispatcher reports it.
  if (event.GetPayloadString("low") != "1") {
    // Nothing in this branch raises the level again when space returns; without LOGLEVEL it stays
    // at INFO until another rule changes it.
    return;
  }
  // Only a level louder than INFO is lowered: OFF and the quieter levels stay.
  if (!AgentLogging::IsMoreVerboseThanInfo()) {
    return;
  }
  // Read anew for each event that gets this far, so adding or removing the marker takes effect
  // without a restart.
  const Path file = ConfigurationFile();
  std::string text;
  if (!ReadWholeFile(file, text)) {
    // A file that cannot be read cannot show the marker, so the level is lowered all the same.
    ZEL_LOG_WARN("cannot open log config file: " << file.ToString());
  } else if (text.find(kThrottlingMarker) != std::string::npos) {
    ZEL_LOG_WARN("low disk space log throttling has been disabled");
    return;
  }
  ZEL_LOG_WARN("disk space is low; setting log level to INFO");
  AgentLogging::SetLogLevel(AgentLogging::kInfo);
}

void LogHandlingPolicy::State::OnLogRequest(const DispatcherEvent& event) {
  // Uploads go to the pool chosen at construction, the one the two checks run on, so a pool passed
  // in through the seams receives them too.
  LogUploadTask::QueueForRequest(event, logDirectory, *taskmaster);
}

}  // namespace zel
