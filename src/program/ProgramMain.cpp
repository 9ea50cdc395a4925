/*
 * Turns a command line into one run of the program and its exit code. RunProgram parses the
 * options, derives the folders, stands up logging and then picks a single path: registration or
 * fingerprint update, install, console run or systemd service. Both agent runs build a ServiceHost
 * from the same settings and factory, and differ in how signals reach it and whether status is
 * passed on to systemd. The order of the checks matters, since it decides which message and exit
 * code a user with several problems sees.
 */
#include "program/ProgramMain.h"

#include "foundation/Checks.h"
#include "os/Environment.h"
#include "program/CommandLine.h"
#include "program/EventLog.h"
#include "program/FingerprintUpdate.h"
#include "program/LoggingStandUp.h"
#include "program/ProgramHelpers.h"
#include "program/Registration.h"
#include "program/ServiceInstaller.h"
#include "program/SignalWatcher.h"
#include "program/SystemdNotifier.h"

#include <boost/algorithm/string/predicate.hpp>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

namespace zel {
namespace {

constexpr char kDataFolderName[] = "stowagent";

// SIGTERM, like any signal not named here, becomes Close.
ConsoleEvent::Type ConsoleEventOf(int signal) {
  switch (signal) {
    case SIGINT:
      return ConsoleEvent::CtrlC;
    case SIGQUIT:
      return ConsoleEvent::Break;
    default:
      return ConsoleEvent::Close;
  }
}

// The standard input conflict is tested first, so when "cacert.pem" is missing as well the result
// is still the usage error code and not 1. With both actions requested, configure wins, and mForce
// is looked at only for the fingerprint update.
int RunRegistrationAction(const AgentSettings& settings, const StartupOptions& options) {
  // Ctrl+C ends a one-shot action at once, as it ends any console program.
  UnblockStopSignals();
  if (const std::string conflict = StandardInputConflict(settings.mConfigurationDirectory, options);
      !conflict.empty()) {
    WriteUsageError(std::cerr, conflict);
    return kUsageErrorExitCode;
  }
  if (!CertExists(settings.mConfigurationDirectory)) {
    return 1;
  }
  if (options.mConfigure) {
    return SelfRegister(settings.mConfigurationDirectory, options) ? 0 : 1;
  }
  if (!options.mForce) {
    std::cerr << "ERROR: You must explicitly use --force with this command." << std::endl;
    return 1;
  }
  return UpdateFingerprint(settings.mConfigurationDirectory, options) ? 0 : 1;
}

int RunInstall(const AgentSettings& settings) {
  // No SignalWatcher exists on this path, so stop signals left blocked by the caller would not
  // interrupt the installation.
  UnblockStopSignals();
  std::string failure;
  if (!InstallService(MakeServiceInstallPlan(settings.mConfigurationDirectory), failure)) {
    WriteEventLogEntry("SvcInstall CreateService ERROR", false);
    ZEL_LOG_ERROR("The service could not be installed: " << failure);
    std::cerr << "ERROR: The service could not be installed: " << failure << std::endl;
    return 1;
  }
  return 0;
}

// A run that ends with a failure tells its cause on the console (and so in the service's journal), then where the
// log is: a failed start, or a run that ended because the agent's credentials were refused.
void ReportFailure(const AgentSettings& settings, const ServiceHost& host) {
  // A stop cause takes precedence; without one the failure is reported as a failed start, and the
  // colon is left out when that cause is empty too.
  const std::string stopCause = host.GetStopCause();
  if (!stopCause.empty()) {
    std::cerr << "ERROR: The agent stopped: " << stopCause << std::endl;
  } else {
    const std::string cause = host.GetStartFailure();
    std::cerr << "ERROR: The agent could not be started" << (cause.empty() ? std::string() : ": " + cause) << std::endl;
  }
  std::cerr << "Its log is in " << settings.mLogDirectory.GetText() << std::endl;
}

// The service mode typed in a console: there is no service manager to report to.
int ReportNotUnderServiceManager() {
  // No system call has failed at this point, so errno is given a fitting value before the entry is
  // written.
  errno = ENOTCONN;
  WriteEventLogEntry("StartServiceCtrlDispatcher", false);
  std::cerr << "ERROR: Not started by the service manager (NOTIFY_SOCKET is not set). Use \"stowagent standalone\" to "
               "run the agent in this console, or \"stowagent install\" and \"systemctl start stow-agent\" to run "
               "it as the service."
            << std::endl;
  return 1;
}

int RunStandalone(const AgentSettings& settings, const ServiceHost::AgentFactory& makeAgent) {
  ServiceHost::Options options;
  options.makeAgent = makeAgent;
  ServiceHost host(settings, options);
  // Declared after host because its callback holds a reference to host: locals are destroyed in
  // reverse order, so the watcher goes first and no signal can reach a destroyed host. The same
  // order is needed in RunAsService.
  const SignalWatcher watcher([&host](int signal) { host.OnConsoleEvent(ConsoleEventOf(signal)); });
  const int status = host.Run();
  if (status != 0) {
    ReportFailure(settings, host);
  }
  return status;
}

int RunAsService(const AgentSettings& settings, const ServiceHost::AgentFactory& makeAgent,
                 const SystemdNotifier& notifier) {
  ServiceHost::Options options;
  options.makeAgent = makeAgent;
  // The sink captures its own copy of the notifier, so it does not depend on the lifetime of the
  // caller's object.
  options.statusSink = [notifier](const ServiceStatus& status) { notifier.Notify(NotifyText(status)); };
  ServiceHost host(settings, options);
  // The signal number is ignored: under the service manager each watched signal means the same
  // stop request.
  const SignalWatcher watcher([&host](int) { host.OnControlStop(); });
  const int status = host.RunService();
  if (status != 0) {
    ReportFailure(settings, host);
  }
  return status;
}

}  // namespace

AgentSettings MakeAgentSettings() {
  AgentSettings settings;
  // The log and vss folders are derived from this path, so it has to be set first.
  settings.mConfigurationDirectory = Environment::GetUserDataPath(kDataFolderName);
  settings.mLogDirectory = settings.mConfigurationDirectory / "log";
  settings.mCacheDirectory = settings.mConfigurationDirectory;
  settings.mVssDirectory = settings.mConfigurationDirectory / "vss";
  return settings;
}

int RunProgram(int argc, const char* const* argv, const ServiceHost::AgentFactory& makeAgent) {
  StartupOptions options;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  // A value here means the command line already settled the outcome, such as help or a usage
  // error; the process ends before any folder or log is touched.
  if (const std::optional<int> exitCode = ParseCommandLine(argc, argv, options)) {
    return *exitCode;
  }

  ::setenv(kUseCommonDataVariable, "true", 1);
  AgentSettings settings;
  try {
    // Runs after the variable is set, because that variable selects the all-users data folder.
    // Without a configuration folder no later step can work, so a failure ends the run.
    settings = MakeAgentSettings();
  } catch (const std::exception& e) {
    std::cerr << "ERROR: The configuration folder cannot be used: " << e.what() << std::endl;
    return 1;
  }

  // An exception here is reported on the console and in the event log, but the chosen action still
  // runs. The log folder is made before logging is stood up in it.
  try {
    CreateFolders(settings.mLogDirectory);
    CreateFolders(settings.mCacheDirectory);
    LoggingStandUp::StandUpLogging(settings.mConfigurationDirectory, settings.mLogDirectory);
  } catch (const std::exception& e) {
    std::cout << "EXCEPTION: " << e.what() << std::endl;
    std::cout << "WARNING! Failed to set up logging." << std::endl;
    WriteEventLogEntry("Stow Agent WARNING! Failed to set up logging.", false);
  }

  // Handled before the mode word and the bootstrap check, since registration is what creates
  // "bootstrap.json" and needs no service manager.
  if (options.mConfigure || options.mFingerprintUpdate) {
    return RunRegistrationAction(settings, options);
  }
  // Case does not matter, so "Install" works too. Any other word, or none, leaves both flags false
  // and selects the service mode.
  const bool install = boost::algorithm::iequals(options.mAction, "install");
  const bool standalone = boost::algorithm::iequals(options.mAction, "standalone");
  const SystemdNotifier notifier = SystemdNotifier::FromEnvironment();
  // The service mode typed in a console is a mistake whatever else is missing: how to run the agent is said first.
  if (!install && !standalone && !notifier.IsActive()) {
    return ReportNotUnderServiceManager();
  }
  if (!BootstrapFileExists(settings.mConfigurationDirectory)) {
    // An agent that is not registered cannot start: the exit code of every failed start.
    return install ? 1 : kFailedStartExitCode;
  }
  if (install) {
    return RunInstall(settings);
  }
  if (standalone) {
    return RunStandalone(settings, makeAgent);
  }
  return RunAsService(settings, makeAgent, notifier);
}

}  // namespace zel
