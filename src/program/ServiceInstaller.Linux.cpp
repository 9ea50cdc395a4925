#include "program/ServiceInstaller.h"

#include "foundation/Checks.h"
#include "foundation/WholeFile.h"
#include "os/Accounts.h"
#include "os/Environment.h"
#include "os/Registry.h"
#include "program/ServiceHost.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace zel {
namespace {

constexpr char kPassPhraseVariable[] = "STOW_BOOTSTRAP_PASS_PHRASE";

void RefuseControlCharacters(const std::string& text, const std::string& what) {
  if (text.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
    ZEL_THROW(ExCode::NotImplemented, what + " holds a line break or a NUL, which a unit cannot hold");
  }
}

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

ServiceInstallPlan MakeServiceInstallPlan(const Path& configurationDirectory) {
  ServiceInstallPlan plan;
  plan.executable = Environment::GetExecutablePath().GetText();
  const std::string unit = EnvironmentValue(kSystemdUnitVariable);
  plan.unitFile = Path(unit.empty() ? kDefaultSystemdUnit : unit);
  plan.environmentFile = configurationDirectory / kServiceEnvironmentFile;
  const std::string passPhrase = EnvironmentValue(kPassPhraseVariable);
  if (!passPhrase.empty()) {
    plan.passPhrase = passPhrase;
  }
  for (const char* name : {windows::kCommonDataRootVariable, regstore::kRootVariable}) {
    const std::string value = EnvironmentValue(name);
    if (!value.empty()) {
      plan.environment[name] = value;
    }
  }
  const std::string systemctl = EnvironmentValue(kSystemctlVariable);
  plan.reloadCommand = {systemctl.empty() ? "systemctl" : systemctl, "daemon-reload"};
  return plan;
}

std::string QuoteUnitWord(const std::string& word) {
  RefuseControlCharacters(word, "A word of the unit");
  std::string quoted = "\"";
  for (const char c : word) {
    switch (c) {
      case '\\':
      case '"':
        quoted += '\\';
        quoted += c;
        break;
      case '%':
        quoted += "%%";
        break;
      case '$':
        quoted += "$$";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + "\"";
}

std::string MakeEnvironmentLine(const std::string& name, const std::string& value) {
  RefuseControlCharacters(value, "The value of " + name);
  std::string line = name + "=\"";
  for (const char c : value) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') {
      line += '\\';
    }
    line += c;
  }
  return line + "\"\n";
}

std::string MakeUnitText(const ServiceInstallPlan& plan) {
  std::string text =
      "[Unit]\n"
      "Description=Stow Agent\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=" +
      QuoteUnitWord(plan.executable) +
      "\n"
      // A start that fails (the account service down at boot, a configuration that cannot be downloaded) or a
      // crash is tried again a minute later, for as long as it takes. The start's own waits for the services
      // (repeated requests, time-outs of 20 s and more) take minutes, which systemd's default 90 s would cut short.
      "Restart=on-failure\n"
      "RestartSec=60\n"
      // Refused credentials (kRefusedCredentialsExitCode) stay refused however often the start is repeated.
      "RestartPreventExitStatus=" +
      std::to_string(kRefusedCredentialsExitCode) +
      "\n"
      "TimeoutStartSec=15min\n"
      // Room for deep restores and parallel transfers; a fixed limit rather than "infinity" (the kernel's maximum),
      // which would make every loop over possible descriptors (a library's closing them before an exec) that long.
      "LimitNOFILE=65536\n";
  for (const auto& [name, value] : plan.environment) {
    text += "Environment=" + QuoteUnitWord(name + "=" + value) + "\n";
  }
  if (plan.passPhrase) {
    // The file's path is taken as it stands (no quotes), "%" being the only specifier character.
    std::string path = plan.environmentFile.GetText();
    RefuseControlCharacters(path, "The environment file's path");
    std::string escaped;
    for (const char c : path) {
      escaped += c == '%' ? std::string("%%") : std::string(1, c);
    }
    text += "EnvironmentFile=" + escaped + "\n";
  }
  text +=
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return text;
}

int RunProgramAndWait(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return -1;
  }
  std::vector<char*> arguments;
  for (const std::string& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The child starts with the default signal mask, not the program's blocked stop signals.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, arguments[0], &actions, &attributes, arguments.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool InstallService(const ServiceInstallPlan& plan, std::string& failure) {
  std::string unit;
  std::string environmentLine;
  try {
    unit = MakeUnitText(plan);
    if (plan.passPhrase) {
      environmentLine = MakeEnvironmentLine("STOW_BOOTSTRAP_PASS_PHRASE", *plan.passPhrase);
    }
  } catch (const Exception& e) {
    failure = e.GetOriginatingDescription();
    return false;
  }
  if (plan.passPhrase && !WriteWholeFile(environmentLine, plan.environmentFile, true)) {
    failure = "cannot write " + plan.environmentFile.GetText();
    return false;
  }
  if (!WriteWholeFile(unit, plan.unitFile, true)) {
    failure = "cannot write " + plan.unitFile.GetText();
    return false;
  }
  const int reloaded = RunProgramAndWait(plan.reloadCommand);
  if (reloaded != 0) {
    failure = plan.reloadCommand.front() + " daemon-reload failed (exit status " + std::to_string(reloaded) + ")";
    return false;
  }
  return true;
}

}  // namespace zel
