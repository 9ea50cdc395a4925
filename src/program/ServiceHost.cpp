/*
 * Carries one run of the agent from certificate check to final status report. Run does the work on
 * the service thread: it makes the agent, starts it, blocks in WaitForStop, stops it and returns
 * the exit code. OnControlStop and OnConsoleEvent come from other threads and only leave a stop
 * request under mMutex, which WaitForStop picks up. Progress goes through mStatus; failure texts
 * are kept for the getters.
 */
#include "program/ServiceHost.h"

#include "foundation/Checks.h"
#include "program/EventLog.h"
#include "program/ProgramHelpers.h"

#include <boost/thread/exceptions.hpp>

#include <iostream>

namespace zel {
namespace {

// Milliseconds. NotifyText turns a hint into microseconds: 2000 becomes
// EXTEND_TIMEOUT_USEC=2000000.
constexpr std::uint32_t kServiceStartHint = 1000;
constexpr std::uint32_t kStartHint = 2000;
constexpr std::uint32_t kStopHint = 5000;
constexpr std::uint32_t kFailedStartHint = 2000;

}  // namespace

// mStatus takes its sink from the member mOptions, not from the moved-from parameter, so mOptions
// must stay declared before mStatus.
ServiceHost::ServiceHost(AgentSettings settings, Options options)
    : mSettings(std::move(settings)), mOptions(std::move(options)), mStatus(mOptions.statusSink) {}

ServiceHost::~ServiceHost() = default;

void ServiceHost::Event(const std::string& text, bool information) {
  if (mOptions.eventLog) {
    mOptions.eventLog(text, information);
  } else {
    WriteEventLogEntry(text, information);
  }
}

std::shared_ptr<RunnableAgent> ServiceHost::GetAgent() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mAgent;
}

// The first request wins: after a console event, a later stop from the service manager does not
// change which one WaitForStop sees.
void ServiceHost::RequestStop(StopRequest request) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopRequest == StopRequest::None) {
      mStopRequest = request;
    }
  }
  mStopChanged.notify_all();
}

void ServiceHost::OnControlStop() {
  {
    // Under the host's lock, so that the service thread's report of the running state cannot come between.
    std::lock_guard<std::mutex> lock(mMutex);
    // While starting, no stop is reported; the recorded request is found by WaitForStop once
    // Running has been reported. Otherwise StopPending goes out twice, each time with a new
    // checkpoint.
    if (mStatus.GetState() != ServiceState::StartPending) {
      mStatus.Report(ServiceState::StopPending, 0, 0);
      mStatus.Report(mStatus.GetState(), 0, 0);
    }
    if (mStopRequest == StopRequest::None) {
      mStopRequest = StopRequest::ServiceManager;
    }
  }
  mStopChanged.notify_all();
}

// A value outside the enumeration logs nothing but still requests the stop.
void ServiceHost::OnConsoleEvent(ConsoleEvent::Type event) {
  switch (event) {
    case ConsoleEvent::CtrlC:
      ZEL_LOG_INFO("Got CTRL+C event. Shutting down.");
      break;
    case ConsoleEvent::Break:
      ZEL_LOG_INFO("Got BREAK event. Shutting down.");
      break;
    case ConsoleEvent::Close:
      ZEL_LOG_INFO("Got CLOSE event. Shutting down.");
      break;
  }
  RequestStop(StopRequest::Console);
}

int ServiceHost::RunService() {
  mStatus.Report(ServiceState::StartPending, 0, kServiceStartHint);
  return Run();
}

// The request is tested before the first wait, so one made during the start ends the wait at once
// although its notification found nobody waiting.
void ServiceHost::WaitForStop(RunnableAgent& agent) {
  std::unique_lock<std::mutex> lock(mMutex);
  for (;;) {
    if (mStopRequest == StopRequest::ServiceManager) {
      // Released first, because the event writer may be the caller's own function and could call a
      // getter that takes this lock.
      lock.unlock();
      ZEL_LOG_INFO("Stopped by SCM. Shutting down.");
      Event("Stow Agent Stopped by SCM", true);
      return;
    }
    if (mStopRequest == StopRequest::Console) {
      return;
    }
    // The agent's flag is polled: nothing signals its change.
    if (mStopChanged.wait_for(lock, mOptions.waitSlice) == std::cv_status::timeout && agent.IsShutDown()) {
      return;
    }
  }
}

std::string ServiceHost::GetStartFailure() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStartFailure;
}

std::string ServiceHost::GetStopCause() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStopCause;
}

int ServiceHost::EndFailedStart(const std::string& failure, int exitCode) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Keeps the first line only: "a\nb" becomes "a". Without a line break find gives npos and the
    // whole text stays.
    mStartFailure = failure.substr(0, failure.find('\n'));
  }
  Event("Stow Agent Engine OnStartup ERROR - exiting", false);
  mStatus.Report(ServiceState::StopPending, 0, kFailedStartHint);
  mStatus.Report(ServiceState::Stopped, static_cast<std::uint32_t>(exitCode), 0);
  return exitCode;
}

int ServiceHost::Run() {
  // Before the agent exists: without the authorities it trusts, its first connection would fail on a certificate
  // after minutes of repetitions, and the message would not name the missing file.
  const Path certificateFile = mSettings.mConfigurationDirectory / "cacert.pem";
  const bool certificateExists = mOptions.certificateExists
                                     ? mOptions.certificateExists(mSettings.mConfigurationDirectory)
                                     : PathExists(certificateFile);
  if (!certificateExists) {
    const std::string failure = "cert file does not exist: " + certificateFile.GetText();
    ZEL_LOG_ERROR(failure);
    return EndFailedStart(failure, kFailedStartExitCode);
  }

  std::shared_ptr<RunnableAgent> agent;
  bool started = false;
  bool credentialsRefused = false;
  std::string failure;
  try {
    agent = mOptions.makeAgent(mSettings);
    ZEL_ASSERT_NOT_NULL(agent);
    {
      // Published before Start, so GetAgent already returns the agent while it is starting, and
      // still does after a failed start.
      std::lock_guard<std::mutex> lock(mMutex);
      mAgent = agent;
    }
    mStatus.Report(ServiceState::StartPending, 0, kStartHint);
    Event("Stow Agentservice starting", true);
    started = agent->Start();
    if (!started) {
      failure = agent->GetStartFailure();
      credentialsRefused = agent->WereCredentialsRefused();
    }
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_WARN("The agent's start was interrupted");
    failure = "The start was interrupted";
  } catch (const Exception& e) {
    e.Log("The agent could not be started");
    failure = e.GetOriginatingDescription();
  } catch (const std::exception& e) {
    ZEL_LOG_WARN("The agent could not be started: " << e.what());
    failure = e.what();
  }
  // Stop is not called here: Start's contract is to tear down what it had set up before returning
  // false.
  if (!started) {
    return EndFailedStart(failure, credentialsRefused ? kRefusedCredentialsExitCode : kFailedStartExitCode);
  }

  {
    // Pairs with the lock in OnControlStop: a stop comes either wholly before this report and is
    // only recorded, or wholly after it, so Running never follows that stop's StopPending.
    std::lock_guard<std::mutex> lock(mMutex);
    mStatus.Report(ServiceState::Running, 0, 0);
  }
  ZEL_LOG_INFO("Process started");
  WaitForStop(*agent);
  // An agent that shut itself down because its credentials were refused ends the process as a refusal at start
  // does: no restart can help until the machine is registered anew.
  const bool refusedWhileRunning = agent->WereCredentialsRefused();
  if (refusedWhileRunning) {
    Event("Stow Agent credentials refused - exiting", false);
    std::lock_guard<std::mutex> lock(mMutex);
    mStopCause =
        "The account service refused the agent's credentials: register the machine again (stowagent "
        "--configure)";
  }
  ZEL_LOG_INFO("Process exiting");
  mStatus.Report(ServiceState::StopPending, 0, kStopHint);
  agent->Stop();
  const int exitCode = refusedWhileRunning ? kRefusedCredentialsExitCode : 0;
  mStatus.Report(ServiceState::Stopped, static_cast<std::uint32_t>(exitCode), 0);
  return exitCode;
}

// Looks at the disk directly, whereas Run lets Options::certificateExists replace the check.
bool CertExists(const Path& configurationDirectory) {
  const Path file = configurationDirectory / "cacert.pem";
  if (PathExists(file)) {
    return true;
  }
  ZEL_LOG_ERROR("cert file does not exist: " << file.GetText());
  std::cerr << "cert file does not exist: " << file.GetText() << std::endl;
  return false;
}

// Tells the console only; nothing is logged.
bool BootstrapFileExists(const Path& configurationDirectory) {
  const Path file = configurationDirectory / "bootstrap.json";
  if (PathExists(file)) {
    return true;
  }
  std::cerr << std::endl;
  std::cerr << "ERROR: bootstrap file " << file.GetText() << " does not exist" << std::endl;
  std::cerr << "Run stowagent --configure as root to create one." << std::endl;
  return false;
}

}  // namespace zel
