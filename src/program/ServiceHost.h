#pragma once

// zel::ServiceHost: runs the agent as the service body, in a console ("standalone") or under the service manager
// (systemd, Type=notify): creates the agent, starts it, waits until it has to stop, stops it, and reports every
// step to the service manager (ServiceStatus.h) and the event log (EventLog.h).
//
// What ends the wait, checked in slices (1 s by default):
//   a stop from the service manager (SIGTERM, SIGINT or SIGHUP under systemd): "Stopped by SCM. Shutting down.";
//   a console event (standalone: SIGINT "Got CTRL+C event", SIGQUIT "Got BREAK event", SIGTERM or SIGHUP "Got CLOSE
//   event"), which only raises the stop request: the agent is started and stopped on the service thread alone;
//   the agent's own shutdown flag (a refused sign-in).
// A stop asked for while the start is under way waits for the start to end and is then carried out.
//
// Status reports: START_PENDING (2000), RUNNING, then on a stop from the manager STOP_PENDING twice (0), then
// STOP_PENDING (5000) and STOPPED with exit code 0, or 6 when the agent shut itself down because the account
// service refused its credentials. A failed start: STOP_PENDING (2000), STOPPED with exit code 5 (6 when the agent's
// credentials were refused). A configuration folder without "cacert.pem" is a failed start before the agent is
// made: nothing connects anywhere, and the missing file is the cause. An exception out of the agent's construction
// or start counts as a failed start.
//
// Run returns the process exit status: 0 after a normal stop, 5 after a failed start, 6 after a start or a run
// whose credentials the account service refused.
//
// Threads: Run on the service thread; OnControlStop and OnConsoleEvent on the signal thread (or any other).

#include "agent/AgentSettings.h"
#include "program/RunnableAgent.h"
#include "program/ServiceStatus.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zel {

namespace ConsoleEvent {
enum Type : int {
  CtrlC = 0,
  Break = 1,
  Close = 2,
};
}  // namespace ConsoleEvent

// The exit status of a service whose start failed.
inline constexpr int kFailedStartExitCode = 5;
// The exit status of a start that failed because the account service refused the agent's credentials: the unit
// does not restart it (RestartPreventExitStatus), as no later attempt can succeed until the agent is registered anew.
inline constexpr int kRefusedCredentialsExitCode = 6;

class ServiceHost {
 public:
  using AgentFactory = std::function<std::shared_ptr<RunnableAgent>(const AgentSettings& settings)>;
  using CertificateCheck = std::function<bool(const Path& configurationDirectory)>;
  using EventLogWriter = std::function<void(const std::string& text, bool information)>;

  struct Options {
    AgentFactory makeAgent;                  // required
    CertificateCheck certificateExists;      // empty: whether "cacert.pem" is in the folder
    EventLogWriter eventLog;                 // empty: WriteEventLogEntry
    ServiceStatusReporter::Sink statusSink;  // empty: nothing reported (a console run)
    std::chrono::milliseconds waitSlice{1000};
  };

  ServiceHost(AgentSettings settings, Options options);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // The service run: START_PENDING (1000), then the service body.
  int RunService();
  // The service body (also the whole of a standalone run).
  int Run();

  // The service manager's stop: STOP_PENDING, the stop request, and the current state once more. During the start
  // only the request is recorded.
  void OnControlStop();
  // A console event: its log line, then the stop request.
  void OnConsoleEvent(ConsoleEvent::Type event);

  // The agent of the run (null before it is made).
  std::shared_ptr<RunnableAgent> GetAgent() const;
  // Why the run's start failed, in one line (the agent's own account, or the exception that ended it); empty
  // after a start that did not fail, or when nothing tells.
  std::string GetStartFailure() const;
  // Why a run that had started ended with a non-zero status (refused credentials), in one line; empty otherwise.
  std::string GetStopCause() const;

 private:
  enum class StopRequest { None, ServiceManager, Console };

  void Event(const std::string& text, bool information);
  void RequestStop(StopRequest request);
  // Waits until a stop is asked for or the agent shut itself down.
  void WaitForStop(RunnableAgent& agent);
  // Records the failure, reports the stop with the exit code and returns it.
  int EndFailedStart(const std::string& failure, int exitCode);

  // Set at construction.
  const AgentSettings mSettings;
  const Options mOptions;
  ServiceStatusReporter mStatus;

  mutable std::mutex mMutex;
  std::condition_variable mStopChanged;
  // Guarded by mMutex.
  std::shared_ptr<RunnableAgent> mAgent;
  StopRequest mStopRequest = StopRequest::None;
  std::string mStartFailure;
  std::string mStopCause;
};

// Whether "cacert.pem" is in the configuration folder; when not, logs and writes to standard error "cert file does
// not exist: " and the path.
bool CertExists(const Path& configurationDirectory);

// Whether "bootstrap.json" is in the configuration folder; when not, tells on standard error how to make one.
bool BootstrapFileExists(const Path& configurationDirectory);

}  // namespace zel
