#pragma once

// zel::LogHandlingPolicy ("Log Handling"), the first policy of the chain and the last torn down. Logging already
// runs when it starts (the logging stand-up applied "log4cxx.xml"); the policy keeps it running while the agent
// lives:
//
//   "log4cxx.xml modification checker"  task, every interval: re-applies "log4cxx.xml" when its write time changes
//                                       (the first run only records the time)
//   "Logfile existence checker"         task, every interval: re-applies it when "stowagent.log" is gone, keeping
//                                       the level in force
//   "ConfigurationLoaded"               the level of "SystemPreferences.Logging" "Level" (fatal ... all, or keep)
//   "DiskSpaceStatus"                   the level of the environment variable "LOGLEVEL" (ALL, DEBUG, TRACE); while
//                                       the disk is low, anything louder than INFO becomes INFO (unless "log4cxx.xml"
//                                       holds the throttling marker)
//   "RequestLogs"                       one task "LogUploadTask" per accepted request, at most one at a time
//                                       (LogUploadTask::QueueForRequest)
//
// At set-up the log folder and the agent's log files in it are made private (LogFiles.h). The tear-down pauses
// briefly, so that the asynchronous appender writes what it holds, and switches logging off.
//
// Ownership: the tasks and handlers work on state shared with the policy, so a run or notification under way when
// the policy goes finishes on state that still exists. The tear-down ends the subscriptions; the destructor cancels
// both tasks (also after a failed set-up).
//
// Threads: the tasks and handlers run on workers of the pool, possibly at the same time; level changes of different
// rules may interleave (each a read and a set). A request's check for a running upload and the queuing of the
// upload are one step (LogUploadTask.h).

#include "agent/AgentPolicy.h"
#include "agent/ScopedSubscriptions.h"
#include "foundation/Path.h"
#include "tasks/Schedule.h"

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zel {

class Configuration;
class Dispatcher;
class DispatcherEvent;
class Taskmaster;

class LogHandlingPolicy : public AgentPolicy {
 public:
  static constexpr char kLogFileName[] = "stowagent.log";
  static constexpr char kConfigurationFileName[] = "log4cxx.xml";
  static constexpr char kModificationCheckerName[] = "log4cxx.xml modification checker";
  static constexpr char kLogfileCheckerName[] = "Logfile existence checker";
  // Anywhere in "log4cxx.xml" (an XML comment serves), switches the low-disk throttling off.
  static constexpr char kThrottlingMarker[] = "7F3C19E2-D0B8-4E6A-9C51-2B8E07A3D6F4";

  // Seams for tests; the agent uses the defaults.
  struct Seams {
    Taskmaster* taskmaster = nullptr;        // null: the process-wide pool
    Dispatcher* dispatcher = nullptr;        // null: the process-wide dispatcher
    Configuration* configuration = nullptr;  // null: the process-wide holder
    std::chrono::milliseconds interval{60000};
    std::chrono::milliseconds teardownPause{100};
    NowFunction now;  // the clock of the two checks' schedules; empty: the steady clock
  };

  LogHandlingPolicy(Path configurationDirectory, const Path& logDirectory);
  LogHandlingPolicy(Path configurationDirectory, const Path& logDirectory, Seams seams);
  // Cancels both tasks by name.
  ~LogHandlingPolicy() override;

  // Makes the log files private, queues the two checks (first due one interval from now, then every interval) and
  // subscribes the three handlers. On a failure it writes "ERROR: Could not initialize logging handling policy: "
  // and the text to standard error and returns false.
  bool PerformSetup() override;
  // Ends the subscriptions, pauses (interruptibly) and resets logging: from then on nothing is logged.
  void PerformTeardown() override;

  // The handlers and task bodies (for the pool and for tests).
  void OnConfigurationLoaded(const boost::shared_ptr<DispatcherEvent>& event);
  void OnDiskSpaceNotification(const boost::shared_ptr<DispatcherEvent>& event);
  void OnLogRequest(const boost::shared_ptr<DispatcherEvent>& event);
  void UpdateLogConfiguration();
  void OnCheckLogfileExistence();

  // The configuration directory joined with "log4cxx.xml".
  Path GetConfigurationFile() const;
  // Sets the level code (AgentLogging.h) only when it differs from the current one.
  static void ChangeLogLevel(int code);

  struct State;

 private:
  Taskmaster& mTaskmaster;
  const std::shared_ptr<State> mState;
  ScopedSubscriptions mSubscriptions;
};

}  // namespace zel
